// The real hoardsift-family as a current command-line tool: --help and --version, a wrong
// command line with exit status 2 and the usage on the error stream, a failure as one line
// on the error stream naming its file, with what it leaves, exit status 1 and no pause;
// quiet without -v, each member's run under a line naming it with -v.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "tests/support/family_run.h"
#include "tests/support/process.h"

namespace hs {
namespace {

constexpr char kUsage[] = "Usage: hoardsift-family [-c [-s]] [-v] [-n] <dbase> <folder>...\n";

struct Ran {
  int status = 0;  // the exit status, or -1 for an end by signal
  std::string out, err;
  double seconds = 0;
};

Ran Family(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {HOARDSIFT_FAMILY_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  test::Child run(argv);
  const int status = run.Wait();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, run.out(), run.err(), run.seconds()};
}

TEST(FamilyCli, HelpAndVersion) {
  const Ran help = Family({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind(kUsage, 0), 0u) << help.out;
  EXPECT_NE(help.out.find("<dbase>.family"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");
  const Ran version = Family({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out,
            std::string("hoardsift-family version ") + HOARDSIFT_EXPECTED_VERSION + "\n");
}

TEST(FamilyCli, AWrongCommandLineExitsWithStatus2AndTheUsage) {
  const struct {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{}, "a database and at least one folder are needed"},
      {{"a.db"}, "a database and at least one folder are needed"},
      {{"-x", "a.db", "dir"}, "unknown option -x"},
      {{"-cq", "a.db", "dir"}, "unknown option -q"},
      {{"--verbose", "a.db", "dir"}, "unknown option --verbose"},
      {{"-s", "a.db", "dir"}, "-s needs -c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const Ran r = Family(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("hoardsift-family: ") + c.reason + "\n" + kUsage);
  }
}

TEST(FamilyCli, AFailureIsOneLineNamingItsFileWithoutPause) {
  test::TempDir dir;
  const std::string db = dir.File("none.db");
  const Ran r = Family({db, dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "hoardsift-family: Can't continue: stat failed on " + db +
                       ": No such file or directory\n");
  EXPECT_LT(r.seconds, 5);
}

TEST(FamilyCli, QuietWithoutVAndEachMembersRunUnderItsNameWithV) {
  for (const bool verbose : {false, true}) {
    auto f = test::WriteTestFamily(tk::MakeFamily("family"));
    const Ran r =
        Family(f->Args(verbose ? std::vector<std::string>{"-v"} : std::vector<std::string>{}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(test::CheckFamilyCollected(*f, test::FamilyOptionsFor(false, false)), "");
    const std::string last = "Collected " + f->paths[0] + " and 3 databases of its family\n";
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << r.out;
    const std::string member =
        "== " + f->paths[1] + " (generation 2, parent " + f->paths[0] + ")\n";
    const size_t at = r.out.find(member);
    if (!verbose) {
      EXPECT_EQ(at, std::string::npos);
      EXPECT_EQ(r.out.find("Mapping"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("Wrote " + f->paths[1] + "~: "), std::string::npos) << r.out;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.compare(at + member.size(), 8, "Mapping "), 0) << r.out;
    EXPECT_NE(r.out.find("Renaming " + f->paths[3] + "~ to " + f->paths[3] + "\n"),
              std::string::npos)
        << r.out;
  }
}

// A write that fails once results stand: the message names the file, and the next line
// says what is left to remove; every member is as it was.
TEST(FamilyCli, AFailureAfterResultsWereMadeSaysWhatToRemove) {
  auto f = test::WriteTestFamily(tk::MakeFamily("family"));
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  const pid_t child = fork();
  if (child == 0) {
    const rlimit limit{0x50000, 0x50000};  // room for the smaller results only
    setrlimit(RLIMIT_FSIZE, &limit);
    dup2(err[1], 2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(HOARDSIFT_FAMILY_BINARY, HOARDSIFT_FAMILY_BINARY, f->paths[0].c_str(), f->folder.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(err[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string target = f->paths[0] + "~";
  EXPECT_EQ(text.rfind("hoardsift-family: Write " + target + ":", 0), 0u) << text;
  EXPECT_NE(text.find(" failed: File too large\nhoardsift-family: every database is as it was; "
                      "remove " +
                      target + " before running again\n"),
            std::string::npos)
      << text;
  const test::FamilyAftermath after =
      test::CheckFamilyAftermath(*f, test::FamilyOptionsFor(false, false), false);
  EXPECT_EQ(after.error, "");
  EXPECT_EQ(after.standing, test::FamilyStanding::kAsItWas);
}

}  // namespace
}  // namespace hs
