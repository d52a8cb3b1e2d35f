// A source database's areas committed straight in window memory, with objects laid out
// one after another, for tests of the passes that walk a source's objects.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "heap/object.h"
#include "platform/primitives.h"
#include "store/format.h"

namespace hs::test {

class FakeSource {
 public:
  static constexpr Addr kIBase = 0x30000000;
  static constexpr Addr kMBase = 0x38000000;
  // A parent's descriptor, and its i range, which holds nothing mapped.
  static constexpr Addr kParentDescriptor = 0x3F000000;
  static constexpr Addr kParentLow = 0x40000000;
  static constexpr Addr kParentHigh = 0x40010000;

  explicit FakeSource(uint32_t i_bytes = 0x10000, uint32_t m_bytes = 0x10000)
      : i_top_(kIBase), m_top_(kMBase), i_end_(kIBase + i_bytes), m_end_(kMBase + m_bytes) {
    EXPECT_EQ(MapZeroes(kIBase, static_cast<int32_t>(i_bytes)), 0);
    EXPECT_EQ(MapZeroes(kMBase, static_cast<int32_t>(m_bytes)), 0);
  }

  IoRecord io{1, 0x0D000000, 0x0D002000, 8};

  // An object with its words; it goes into the m area when lw has MUTABLE_BIT.
  Addr Add(Word lw, const std::vector<Word>& words) {
    const Addr v = Reserve(lw);
    for (size_t i = 0; i < words.size(); ++i) SetObjectWord(v, static_cast<Word>(i), words[i]);
    return v;
  }

  // An object whose words are left zero.
  Addr Reserve(Word lw) {
    Addr& top = IsMutable(lw) ? m_top_ : i_top_;
    const Addr end = IsMutable(lw) ? m_end_ : i_end_;
    const Addr v = top + 4;
    top = v + 4 * LengthOf(lw);
    EXPECT_LE(top, end) << "the fake area is too small";
    StoreWord(v - 4, lw);
    return v;
  }

  // A code segment: its code words, the end marker, the offset word, the further words,
  // the constants and their count.
  Addr Code(const std::vector<Word>& code, const std::vector<Word>& further,
            const std::vector<Word>& constants, Word extra_bits = 0) {
    std::vector<Word> words = code;
    words.push_back(0);
    words.push_back(static_cast<Word>(4 * words.size()));
    words.insert(words.end(), further.begin(), further.end());
    words.insert(words.end(), constants.begin(), constants.end());
    words.push_back(static_cast<Word>(constants.size()));
    return Add(CODE_BIT | extra_bits | static_cast<Word>(words.size()), words);
  }

  // The source's descriptor: the used parts of its two areas.
  SpaceDescriptor Space() const {
    return SpaceDescriptor{kIBase, kIBase, i_top_, kMBase, m_top_, 0};
  }

  // A chain of one parent whose i range is [kParentLow, kParentHigh).
  const SpaceDescriptor* Parents() {
    if (!parents_mapped_) {
      EXPECT_EQ(MapZeroes(kParentDescriptor, 0x10000), 0);
      parents_mapped_ = true;
    }
    SpaceDescriptor* d = At<SpaceDescriptor>(kParentDescriptor);
    *d = SpaceDescriptor{kParentLow, kParentLow, kParentHigh, 0, 0, 0};
    return d;
  }

  // The bytes of both used ranges, to compare before and after a pass.
  std::vector<Word> Snapshot() const {
    std::vector<Word> words;
    for (Addr a = kIBase; a < i_top_; a += 4) words.push_back(LoadWord(a));
    for (Addr a = kMBase; a < m_top_; a += 4) words.push_back(LoadWord(a));
    return words;
  }

 private:
  Addr i_top_, m_top_, i_end_, m_end_;
  bool parents_mapped_ = false;
};

}  // namespace hs::test
