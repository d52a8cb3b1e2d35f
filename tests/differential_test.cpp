// hoardsift-inspect check and the collector read objects by the same rules, so they must
// agree on every database: check finds no problem exactly when a collection completes,
// and a collection that ends with an internal error (an object that breaks the format)
// is one whose problems check lists. Held on the fuzzer's kept inputs and on seeded
// mutants of the test kit's shapes, without and with -c.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "testkit/format.h"
#include "testkit/shapes.h"
#include "tests/support/capture.h"
#include "tests/support/fuzz_input.h"
#include "tests/support/inspect_run.h"
#include "tests/support/pipeline.h"

namespace hs {
namespace {

// The database db in dir (with its parent, if any, where db names it) checked by
// hoardsift-inspect and collected in process, without and with -c, each from a copy of
// the same bytes. "" when the verdicts agree; *clean (when given) tells whether check
// found the database clean.
std::string Disagreement(const std::string& dir, const std::vector<uint8_t>& bytes,
                         bool* clean = nullptr) {
  const std::string db = dir + "/db";
  tk::WriteFileBytes(db, bytes);
  const test::Ran check = test::Inspect({"check", db});
  if (check.status < 0 || check.status > 2) return "check ran into: " + check.err;
  if (clean != nullptr) *clean = check.status == 0;
  for (const bool share : {false, true}) {
    tk::WriteFileBytes(db, bytes);
    std::remove((db + "~").c_str());
    std::vector<std::string> args;
    if (share) args.push_back("-c");
    args.push_back(db);
    const test::InProcessRun run = test::RunInProcess(args);
    const char* mode = share ? "with -c" : "without -c";
    if (run.completed != (check.status == 0)) {
      return std::string("the collection ") + mode + (run.completed ? " completes" : " fails") +
             " but check exits " + std::to_string(check.status) + "\ncheck: " + check.out +
             check.err + "\ncollection: " + run.outcome.out + run.outcome.err;
    }
    if (run.outcome.aborted && check.status != 2) {
      return std::string("the collection ") + mode + " ends with an internal error but check " +
             "exits " + std::to_string(check.status) + ":\n" + run.outcome.out;
    }
  }
  return "";
}

// Works in a folder of its own, as the fuzz inputs name their parent "p" from the
// current folder.
class InFolder {
 public:
  explicit InFolder(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InFolder() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

TEST(Differential, CheckAndTheCollectorAgreeOnTheFuzzersKeptInputs) {
  int inputs = 0;
  for (const char* folder :
       {HOARDSIFT_FUZZ_FOLDER "/corpus", HOARDSIFT_FUZZ_FOLDER "/regressions"}) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(folder)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      SCOPED_TRACE(file.string());
      test::TempDir dir;
      const InFolder in(dir.path());
      const std::vector<uint8_t> input = tk::ReadFileBytes(file.string());
      const test::FuzzCase c = test::DecodeFuzzInput(input.data(), input.size());
      if (c.parent) tk::WriteFileBytes(dir.File("p"), *c.parent);
      EXPECT_EQ(Disagreement(dir.path(), c.db), "");
      ++inputs;
    }
  }
  EXPECT_GT(inputs, 0);
}

// The file offset of the word at a of the image's areas, or -1.
int64_t OffsetOf(const tk::DbImage& image, tk::Addr a) {
  const uint64_t ps = image.PageSize();
  for (const tk::Area area : {tk::Area::kI, tk::Area::kM}) {
    if (!image.InUsed(area, a)) continue;
    const uint64_t k = (a - image.area(area).bottom) / ps;
    if (k >= image.table(area).size()) return -1;
    const tk::Word entry = image.table(area)[k];
    if (entry == tk::NO_PAGE) return -1;
    return static_cast<int64_t>((entry & 0xFFFF) * ps + (a - image.area(area).bottom) % ps);
  }
  return -1;
}

// A word of a live object (or its length word) replaced by a value that the rules tell
// apart: zero, nil, short integers, neighbouring addresses, a flipped bit, the kind bits
// of a length word, a forwarding pointer or level mark, or a random word.
TEST(Differential, CheckAndTheCollectorAgreeOnMutants) {
  const char* const kShapes[] = {"mixed", "code", "stacks", "io", "cycles", "dags", "parent"};
  constexpr int kMutantsPerShape = 40;
  int clean = 0, refused = 0;
  for (const char* name : kShapes) {
    test::TempDir dir;
    tk::Shape shape = tk::MakeShape(name, 0.05, 7);
    const std::string db = dir.File("db");
    tk::WriteShape(shape, db);
    const std::vector<uint8_t> original = tk::ReadFileBytes(db);
    const tk::DbImage image = tk::ParseDatabase(original);
    const std::vector<tk::Addr> live = tk::Reachable(tk::ReadChain(db), true).order;
    ASSERT_FALSE(live.empty()) << name;
    std::mt19937 random(11);
    for (int k = 0; k < kMutantsPerShape; ++k) {
      const tk::Addr object = live[random() % live.size()];
      const tk::Word n = image.WordAt(object - 4) & 0x00FFFFFF;
      const tk::Addr at = object - 4 + 4 * static_cast<tk::Addr>(random() % (n + 1));
      const int64_t offset = OffsetOf(image, at);
      ASSERT_GE(offset, 0);
      std::vector<uint8_t> bytes = original;
      uint32_t w;
      std::memcpy(&w, &bytes[static_cast<size_t>(offset)], 4);
      const uint32_t values[] = {0,
                                 1,
                                 3,
                                 w + 4,
                                 w - 4,
                                 w + 2,
                                 w ^ (1u << (random() % 32)),
                                 0x08000006,
                                 0x02000005,
                                 0x80000000 | (w >> 2),
                                 0xC0000001,
                                 static_cast<uint32_t>(random())};
      w = values[random() % (sizeof values / sizeof values[0])];
      std::memcpy(&bytes[static_cast<size_t>(offset)], &w, 4);
      SCOPED_TRACE(std::string(name) + " mutant " + std::to_string(k) + ": word at " +
                   std::to_string(at) + " = " + std::to_string(w));
      bool found_clean = false;
      EXPECT_EQ(Disagreement(dir.path(), bytes, &found_clean), "");
      ++(found_clean ? clean : refused);
    }
  }
  // The mutants reach both verdicts, or the agreement would say little.
  EXPECT_GT(clean, 30);
  EXPECT_GT(refused, 30);
}

}  // namespace
}  // namespace hs
