// A run on a file system too small for the result: a tmpfs mounted just for the test,
// sized so that the source fits and the result does not. Where the machine does not let
// the test mount one (no privilege, no tmpfs), the test is skipped and says why.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "tests/support/capture.h"
#include "tests/support/pipeline.h"
#include "tests/support/process.h"

namespace hs {
namespace {

// A tmpfs of the given size at a fresh directory, unmounted when it goes.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(uint64_t bytes) : path_(dir_.File("fs")) {
    ::mkdir(path_.c_str(), 0700);
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error_ = std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (error_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  test::TempDir dir_;
  std::string path_;
  std::string error_;
};

// A database of about 1.2 MB, nearly all of it live.
std::vector<uint8_t> LiveDatabase() {
  tk::DbBuilder b;
  std::vector<tk::Word> root;
  for (int i = 0; i < 12; ++i) root.push_back(b.Bytes(std::string(100000, 'a' + i)));
  b.SetRoot(b.Plain(root));
  return b.Image().Bytes();
}

// Room for the source and this many more bytes.
uint64_t SizeFor(const std::vector<uint8_t>& source, uint64_t more) {
  return (source.size() + more + 4095) / 4096 * 4096;
}

TEST(DiskFull, RunEndsWithTheWriteMessageAndLeavesTheSource) {
  const std::vector<uint8_t> source = LiveDatabase();
  // With room for the target's initial file the commit's page writes fail; with less,
  // the creation's own writes do.
  const struct {
    uint64_t more;
    bool copied;  // the failing write is the commit's, after the copy
  } sizes[] = {{0x40000 + 0x20000, true}, {0x18000, false}};
  for (const auto [more, copied] : sizes) {
    SCOPED_TRACE(more);
    SmallFileSystem fs(SizeFor(source, more));
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << fs.error();
    const std::string db = fs.File("db");
    tk::WriteFileBytes(db, source);
    const test::Snapshot before = test::TakeSnapshot(db);
    const test::InProcessRun run = test::RunInProcess({"-c", db});
    const test::Outcome& o = run.outcome;
    EXPECT_TRUE(o.ended && !o.aborted && o.status == 1) << o.out << o.err;
    EXPECT_EQ(o.out.find("Code segments:") != std::string::npos, copied) << o.out;
    const std::regex message("\nWrite " + db + "~:[0-9]+ failed\n");
    const std::string line = test::ErrnoLine(ENOSPC);
    ASSERT_GT(o.err.size(), line.size()) << o.err;
    EXPECT_TRUE(std::regex_match(o.err.substr(0, o.err.size() - line.size()), message)) << o.err;
    EXPECT_EQ(o.err.substr(o.err.size() - line.size()), line);
    const test::Aftermath after = test::CheckAftermath(before, {}, false);
    EXPECT_EQ(after.error, "");
    EXPECT_EQ(after.standing, test::Standing::kSource);
  }
}

// The real program on a full disk: exit status 1 after its pause, no signal.
TEST(DiskFull, RealProgramExitsOneAndLeavesTheSource) {
  const std::vector<uint8_t> source = LiveDatabase();
  SmallFileSystem fs(SizeFor(source, 0x40000 + 0x20000));
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << fs.error();
  const std::string db = fs.File("db");
  tk::WriteFileBytes(db, source);
  test::Child run({HOARDSIFT_BINARY, db});
  const int status = run.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(run.err().find("\nWrite " + db + "~:"), std::string::npos) << run.err();
  EXPECT_EQ(tk::ReadFileBytes(db), source);
}

}  // namespace
}  // namespace hs
