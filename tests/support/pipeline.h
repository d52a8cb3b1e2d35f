// Whole runs in the test process, and what they must leave on disk.
//
// RunInProcess resets what an earlier run left in the process (the address window and
// the paths recorded for it, the settings, the target flag, the interrupt gate), runs
// StartRun and CollectionRun as the program's main does, and closes the files that a run
// which ended early left open. The fault-injection matrix, the
// hostile-file table, the fuzzer and its regression cases all run through it.
//
// CheckAftermath holds the files against the promise of a run: the source is byte for
// byte as it was, or the collected database stands complete under the source's name.
// No moment of a run leaves the source's name without one of the two.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testkit/graph.h"
#include "tests/support/capture.h"
#include "tests/support/fault.h"

namespace hs::test {

// Puts back the process-wide state of the program as a fresh process has it.
void ResetProcessState();

struct InProcessRun {
  Outcome outcome;
  bool completed = false;                    // CollectionRun returned 0
  std::array<uint64_t, kCallKinds> calls{};  // calls of each kind the run made
  bool fault_hit = false;
  std::string fault_detail;
  std::optional<std::array<uint64_t, kCallKinds>> calls_at_rename;  // see FaultSeam
};

// args: the command-line words after the program's name.
InProcessRun RunInProcess(const std::vector<std::string>& args,
                          const std::optional<FaultPlan>& plan = std::nullopt);

// Runs body as a run: under a fault seam with the plan, its output captured, and the files
// it left open closed afterwards; body sets completed.
InProcessRun RunTracked(const std::optional<FaultPlan>& plan,
                        const std::function<void(InProcessRun&)>& body);

// A database file and the files of its parents as they were before a run.
struct Snapshot {
  std::string db;
  std::vector<uint8_t> db_bytes;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> parents;  // by the path recorded
};
// Reads db and the parents named (paths as the databases record them).
Snapshot TakeSnapshot(const std::string& db, const std::vector<std::string>& parents = {});

// The graph check that fits a run with these flags: the exact copy order without -c,
// merged objects with -c, and the words -s overwrites.
tk::GraphOptions OptionsFor(bool c_flag, bool s_flag);

enum class Standing {
  kSource,   // the source, byte for byte
  kResult,   // the complete result under the source's name
  kNeither,  // something else, or nothing, under the source's name
};
const char* StandingName(Standing s);

struct Aftermath {
  Standing standing = Standing::kSource;
  std::string error;     // "" when the promise holds
  bool compared = true;  // false when the kit cannot read the source to compare a result
};

// Checks the files after a run; completed tells whether the run returned normally.
Aftermath CheckAftermath(const Snapshot& before, const tk::GraphOptions& options, bool completed);

// "" when the file at path is the complete collection of the source of before.
std::string CheckResultFile(const Snapshot& before, const std::string& path,
                            const tk::GraphOptions& options);

}  // namespace hs::test
