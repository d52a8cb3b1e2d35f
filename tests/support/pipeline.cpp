/*
 * Runs the program's stages inside the test process and judges the files they leave. RunInProcess
 * clears the global state and hands a body to RunTracked, which stacks a file tracker, the fault
 * seam and the output capture around it and collects what they saw. Checking works from a Snapshot
 * taken before the run: the files on disk are compared with its bytes, and anything other than the
 * source is parsed and its graph compared with the one the snapshot's bytes describe.
 */
#include "tests/support/pipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <set>

#include "driver/cmdline.h"
#include "driver/run.h"
#include "driver/settings.h"
#include "platform/interrupt.h"
#include "platform/sys.h"
#include "platform/window.h"
#include "store/format.h"
#include "testkit/testkit.h"

namespace hs::test {
namespace {

// The files a run opened and has not closed: a run that ends early leaves them open,
// as the program does when it ends; the test process closes them afterwards.
struct FileTracker {
  // Static because the table's entries are plain functions without an object. Two trackers alive
  // at once would therefore share this state.
  static inline std::set<int> open_files;
  // The table as it was found; the wrappers call on through it, and the destructor restores the
  // three entries from it.
  static inline SysCalls next;

  static int Open(const char* path, int flags, mode_t mode) {
    const int fd = next.open(path, flags, mode);
    if (fd >= 0) open_files.insert(fd);
    return fd;
  }
  static int Dup(int fd) {
    const int copy = next.dup(fd);
    if (copy >= 0) open_files.insert(copy);
    return copy;
  }
  static int Close(int fd) {
    const int r = next.close(fd);
    // A descriptor whose close did not succeed stays recorded and is closed by the destructor. A
    // close that the seam fails never gets here, so it stays recorded too.
    if (r == 0) open_files.erase(fd);
    return r;
  }
  FileTracker() {
    next = g_sys;
    g_sys.open = Open;
    g_sys.dup = Dup;
    g_sys.close = Close;
  }
  ~FileTracker() {
    g_sys.open = next.open;
    g_sys.dup = next.dup;
    g_sys.close = next.close;
    // Goes straight to the real call, which leaves the set alone while it is being walked.
    for (int fd : open_files) kRealSysCalls.close(fd);
    open_files.clear();
  }
};

// A missing file gives nullopt and an empty file an empty vector, so the two are told apart.
std::optional<std::vector<uint8_t>> ReadIfThere(const std::string& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  return tk::ReadFileBytes(path);
}

// The source chain as the kit reads it from the bytes of before the run.
std::vector<tk::DbImage> SourceChain(const Snapshot& before) {
  // Begins with the database itself and follows each header's parent name until one is empty. The
  // bytes come from the snapshot, since the run may have replaced the files.
  std::vector<tk::DbImage> chain;
  chain.push_back(tk::ParseDatabase(before.db_bytes, before.db));
  while (!chain.back().header.ParentText().empty()) {
    const std::string name = chain.back().header.ParentText();
    const std::vector<uint8_t>* bytes = nullptr;
    for (const auto& [path, b] : before.parents) {
      if (path == name) bytes = &b;
    }
    // The bound ends a chain that loops, such as a parent naming itself. At most 65 files are
    // gathered before it throws.
    if (bytes == nullptr || chain.size() > 64) throw std::runtime_error("parent not in snapshot");
    chain.push_back(tk::ParseDatabase(*bytes, name));
  }
  return chain;
}

// "" when the file at path is the complete collection of the source.
std::string CheckResult(const Snapshot& before, const std::vector<uint8_t>& bytes,
                        const std::string& path, const tk::GraphOptions& options, bool* compared) {
  tk::DbImage result;
  try {
    result = tk::ParseDatabase(bytes, path);
  } catch (const std::exception& e) {
    return path + " cannot be read: " + e.what();
  }
  if (std::string e = tk::CheckCommitted(result, true); !e.empty()) {
    return path + " is not a committed database: " + e;
  }
  std::vector<tk::DbImage> chain;
  // Kept apart from the parsing of the result: an unreadable result is an error, while an
  // unreadable source, as hostile input may give, only leaves nothing to compare with.
  try {
    chain = SourceChain(before);
  } catch (const std::exception&) {
    *compared = false;  // the kit cannot read the source; the result is only checked as a file
    return "";
  }
  if (std::string e = tk::CompareGraphs(chain, result, options); !e.empty()) {
    return path + " does not hold the source's graph: " + e;
  }
  return "";
}

}  // namespace

// Done before a run and not after it, as a run that ends early leaves its state behind. RunTracked
// does not call this, so a caller with its own body has to see to it.
void ResetProcessState() {
  ResetWindow();
  ForgetDatabasePaths();
  g_settings = RunSettings{};
  g_target_exists.store(0);
  AllowInterrupts(1);
}

InProcessRun RunInProcess(const std::vector<std::string>& args,
                          const std::optional<FaultPlan>& plan) {
  ResetProcessState();
  std::vector<std::string> words = {"hoardsift"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into words, which must not change or go away until the run is over.
  for (std::string& w : words) argv.push_back(w.data());
  return RunTracked(plan, [&](InProcessRun& run) {
    StartRun(static_cast<int>(argv.size()), argv.data());
    // Reached only if StartRun returns; when the run ends before this, completed keeps its false.
    run.completed = CollectionRun() == 0;
  });
}

InProcessRun RunTracked(const std::optional<FaultPlan>& plan,
                        const std::function<void(InProcessRun&)>& body) {
  InProcessRun run;
  // Made before the seam, so the seam's wrappers lie over the tracker's. They must come off in the
  // reverse order, as each puts back the entries it found; the inner block sees to that.
  FileTracker files;
  {
    FaultSeam seam(plan);
    run.outcome = Capture([&] { body(run); });
    // The counts live in the seam and have to be copied out before the block ends.
    for (int k = 0; k < kCallKinds; ++k) run.calls[k] = seam.count(static_cast<Call>(k));
    run.fault_hit = seam.hit();
    run.fault_detail = seam.hit_detail();
    run.calls_at_rename = seam.counts_at_rename();
  }
  return run;
}

Snapshot TakeSnapshot(const std::string& db, const std::vector<std::string>& parents) {
  Snapshot s;
  s.db = db;
  s.db_bytes = tk::ReadFileBytes(db);
  for (const std::string& p : parents) s.parents.emplace_back(p, tk::ReadFileBytes(p));
  return s;
}

tk::GraphOptions OptionsFor(bool c_flag, bool s_flag) {
  tk::GraphOptions options;
  options.copy_order = true;  // a -c result too is laid out in the order of the copy
  if (c_flag) {
    options.shared = true;
    // -s has an effect on the check only together with -c; alone it is ignored here.
    if (s_flag) options.tolerate = tk::AllowStrippedCodeWords();
  }
  return options;
}

const char* StandingName(Standing s) {
  switch (s) {
    case Standing::kSource:
      return "source intact";
    case Standing::kResult:
      return "result under the source's name";
    case Standing::kNeither:
      return "neither the source nor the result";
  }
  return "";
}

Aftermath CheckAftermath(const Snapshot& before, const tk::GraphOptions& options, bool completed) {
  Aftermath a;
  const std::string target = before.db + "~";
  for (const auto& [path, bytes] : before.parents) {
    // A parent that is gone counts as changed, since nullopt differs from whatever bytes were
    // recorded.
    if (ReadIfThere(path) != bytes) a.error = "parent " + path + " changed; ";
  }
  const std::optional<std::vector<uint8_t>> db = ReadIfThere(before.db);
  std::string e;
  if (db && *db == before.db_bytes) {
    a.standing = Standing::kSource;
    // An intact source is right for a run that ended early, but a completed one must have replaced
    // it. A target left beside the intact source is not reported.
    if (completed) e = "the run completed but " + before.db + " is still the source";
  } else if (db) {
    // Set for whatever bytes differ from the source, before they are checked: kResult vouches for
    // a complete result only when error is empty. A run that did not complete may also end here,
    // if it got as far as the rename.
    a.standing = Standing::kResult;
    e = CheckResult(before, *db, before.db, options, &a.compared);
    if (e.empty() && std::filesystem::exists(target)) e = target + " is left beside the result";
  } else {
    a.standing = Standing::kNeither;
    e = before.db + " is gone";
  }
  // Appended, so that a message about a parent is kept in front.
  a.error += e;
  return a;
}

std::string CheckResultFile(const Snapshot& before, const std::string& path,
                            const tk::GraphOptions& options) {
  const std::optional<std::vector<uint8_t>> bytes = ReadIfThere(path);
  if (!bytes) return path + " does not exist";
  // Required by CheckResult but not passed on: "" can also mean that the source could not be read
  // for comparison.
  bool compared = true;
  return CheckResult(before, *bytes, path, options, &compared);
}

}  // namespace hs::test
