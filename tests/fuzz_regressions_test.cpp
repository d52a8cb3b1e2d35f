// The fuzzer's kept inputs, replayed through the same in-process run and checks as the
// fuzzer makes: the cases it found (fuzz/regressions, one file per fault fixed) and the
// small seed corpus kept with the sources (fuzz/corpus). Under the sanitizers this keeps
// the faults fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/format.h"
#include "tests/support/capture.h"
#include "tests/support/fuzz_input.h"

namespace hs {
namespace {

std::vector<std::string> InputsIn(const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

void Replay(const std::string& folder) {
  const std::vector<std::string> inputs = InputsIn(folder);
  ASSERT_FALSE(inputs.empty()) << folder;
  test::TempDir dir;
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    const std::vector<uint8_t> bytes = tk::ReadFileBytes(input);
    EXPECT_EQ(test::RunFuzzCase(test::DecodeFuzzInput(bytes.data(), bytes.size()), dir.path()), "");
  }
}

TEST(FuzzRegressions, EveryFoundCaseKeepsThePromise) {
  Replay(HOARDSIFT_FUZZ_FOLDER "/regressions");
}

TEST(FuzzRegressions, TheKeptCorpusKeepsThePromise) {
  Replay(HOARDSIFT_FUZZ_FOLDER "/corpus");
}

// The framing reads back what it wrote, and cuts what runs past a file's end.
TEST(FuzzRegressions, FramingRoundTrip) {
  test::FuzzCase c;
  c.c_flag = true;
  c.v_flag = true;
  c.db.assign(5000, 0);
  c.db[10] = 7;
  c.db[4000] = 9;
  c.db[4999] = 1;
  c.parent = std::vector<uint8_t>(100, 3);
  const std::vector<uint8_t> framed = test::EncodeFuzzInput(c);
  const test::FuzzCase back = test::DecodeFuzzInput(framed.data(), framed.size());
  EXPECT_TRUE(back.c_flag && !back.s_flag && back.v_flag);
  EXPECT_EQ(back.db, c.db);
  EXPECT_EQ(back.parent, c.parent);
  // An input cut short ends its files there: the database keeps its length and the
  // pieces read so far, the parent is empty.
  const test::FuzzCase cut = test::DecodeFuzzInput(framed.data(), 9);
  EXPECT_EQ(cut.db, std::vector<uint8_t>(5000, 0));
  EXPECT_EQ(cut.parent, std::vector<uint8_t>{});
}

}  // namespace
}  // namespace hs
