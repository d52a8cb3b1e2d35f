// Making one chosen system call fail.
//
// A FaultSeam puts counting wrappers around the entries of the system-call table (and
// the sharing pass's malloc) while it lives. Every call of each kind is counted; with a
// plan, call number `at` of one kind fails with the planned errno instead of reaching
// the system, or (for reads and writes) transfers fewer bytes than asked. Walking `at`
// from 1 until a run no longer reaches it covers every call of that kind in the run.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/sys.h"

namespace hs::test {

enum class Call {
  kOpen,
  kClose,
  kRead,
  kWrite,
  kLseek,
  kFstat,
  kDup,
  kFtruncate,
  kFsync,
  kStat,
  kLstat,
  kReadlink,
  kRemove,
  kRename,
  kFchmod,
  kFchown,
  kMmap,    // file views
  kCommit,  // fresh memory of the window
  kMunmap,
  kMalloc,  // the sharing pass's buckets and entry arrays
  kOpendir,
  kReaddir,
  kGetcwd,
};
constexpr int kCallKinds = static_cast<int>(Call::kGetcwd) + 1;

const char* CallName(Call call);

struct FaultPlan {
  Call call;
  uint64_t at;  // the call to fail, counting from 1
  int error;    // errno of the failure
  // Reads and writes only: instead of failing, the call moves half the bytes asked
  // (at least one), as a short transfer may; the caller must ask again for the rest.
  bool short_transfer = false;
};

// The ways a call is made to fail, and a call failed in one of them.
enum class Way { kError, kInterrupted, kShort };
const char* WayName(Way w);
struct FailingCall {
  Call call;
  Way way;
  int error;  // for kError (kInterrupted fails with EINTR)
};
// The plan that fails call number at of the kind, in the way f says.
FaultPlan PlanFor(const FailingCall& f, uint64_t at);

class FaultSeam {
 public:
  explicit FaultSeam(std::optional<FaultPlan> plan = std::nullopt);
  ~FaultSeam();  // puts back the entries it found
  FaultSeam(const FaultSeam&) = delete;
  FaultSeam& operator=(const FaultSeam&) = delete;

  uint64_t count(Call call) const { return counts_[static_cast<int>(call)]; }
  // Whether the planned call was reached, and what it was given (a path, or the kind of
  // file a descriptor names: "file", "folder").
  bool hit() const { return hit_; }
  const std::string& hit_detail() const { return hit_detail_; }
  // The counts as they stood when the first rename succeeded: calls after it come after
  // the collected database took the source's name.
  const std::optional<std::array<uint64_t, kCallKinds>>& counts_at_rename() const {
    return counts_at_rename_;
  }

 private:
  friend struct FaultCalls;
  SysCalls saved_;
  std::optional<FaultPlan> plan_;
  std::array<uint64_t, kCallKinds> counts_{};
  bool hit_ = false;
  std::string hit_detail_;
  std::optional<std::array<uint64_t, kCallKinds>> counts_at_rename_;
};

}  // namespace hs::test
