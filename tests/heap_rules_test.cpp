// The tests of values that the passes make with one comparison or two.
#include "heap/rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace hs {
namespace {

// IsPlainOwnObjectWithLengthWord(w) is true only for a plain own object whose length word
// lies in the same range, and for every such object but one at the start of a range whose
// length word ends the other: around every edge of the ranges, laid apart, adjacent and
// with nil inside them (where no value is a plain own object by one test).
TEST(HeapRules, APlainOwnObjectWithItsLengthWordByOneTestOfEachRange) {
  struct Case {
    SourceRanges own;
    Word nil;
  };
  const Case cases[] = {
      {{0x04400000, 0x06400000, 0x04040000, 0x043A0000}, 1},
      {{0x04400000, 0x04400008, 0x04040000, 0x04400000}, 1},           // m ends where i begins
      {{0x04400000, 0x04400004, 0x04040000, 0x04040000}, 1},           // a range of one word, none
      {{0x04400000, 0x06400000, 0x04040000, 0x043A0000}, 0x04400010},  // nil inside
  };
  for (const Case& c : cases) {
    const IoArea io{c.nil, 0x0D000000, 0x0D002000, 8};
    const HeapRules rules(io, c.own, ParentRanges{});
    std::vector<Word> values;
    for (const Addr edge : {c.own.i_low, c.own.i_high, c.own.m_low, c.own.m_high}) {
      for (Word d = 0; d < 24; ++d) values.insert(values.end(), {edge - 12 + d, edge + d});
    }
    for (const Word w : values) {
      const bool plain = rules.IsPlainOwnObject(w) && c.own.Contains(w - 4);
      const bool same_range =
          (c.own.InI(w) && c.own.InI(w - 4)) || (c.own.InM(w) && c.own.InM(w - 4));
      EXPECT_EQ(rules.IsPlainOwnObjectWithLengthWord(w), plain && same_range)
          << std::hex << "w 0x" << w << " i_low 0x" << c.own.i_low;
    }
  }
}

}  // namespace
}  // namespace hs
