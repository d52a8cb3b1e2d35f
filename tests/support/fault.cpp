/*
 * Puts counting wrappers into the g_sys table for as long as a FaultSeam lives, and makes at most
 * one planned call fail or transfer less. The wrappers are static functions without an object, so
 * they find the counts, the plan and the saved table through g_seam. Each counts its call through
 * Fails before passing it to the saved entry.
 */
#include "tests/support/fault.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

namespace hs::test {

namespace {
FaultSeam* g_seam = nullptr;  // the one seam in place
}  // namespace

const char* CallName(Call call) {
  // The enumerator's value is the index, so the names must stay in the order of Call. A name
  // missing at the end would leave a null pointer.
  static const char* const kNames[kCallKinds] = {
      "open",  "close",  "read",   "write",    "lseek",   "fstat",   "dup",    "ftruncate",
      "fsync", "stat",   "lstat",  "readlink", "remove",  "rename",  "fchmod", "fchown",
      "mmap",  "commit", "munmap", "malloc",   "opendir", "readdir", "getcwd"};
  return kNames[static_cast<int>(call)];
}

const char* WayName(Way w) {
  return w == Way::kError ? "error" : w == Way::kInterrupted ? "EINTR" : "short";
}

FaultPlan PlanFor(const FailingCall& f, uint64_t at) {
  // A short transfer is not an error, so its plan carries error 0 and sets the flag instead.
  return FaultPlan{f.call, at, f.way == Way::kShort ? 0 : f.error, f.way == Way::kShort};
}

// The wrappers: each counts its call and either fails it as planned or passes it on to
// the entry that was in the table before the seam.
struct FaultCalls {
  // Counts a call of this kind; true when it is the one to fail (errno is then set).
  static bool Fails(Call call, const std::string& detail = "") {
    FaultSeam& s = *g_seam;
    // Counting comes before the comparison, so at is 1-based: 3 picks the third call of that kind.
    // Calls are counted even without a plan.
    const uint64_t n = ++s.counts_[static_cast<int>(call)];
    if (!s.plan_ || s.plan_->call != call || s.plan_->at != n) return false;
    s.hit_ = true;
    s.hit_detail_ = detail;
    // A planned short transfer is recorded as hit but must still go through, so the caller is told
    // not to fail it.
    if (s.plan_->short_transfer) return false;
    errno = s.plan_->error;
    return true;
  }
  // Must follow Fails for the same call: the count then already includes it and equals at for the
  // planned one. Asked earlier, it would pick the call after.
  static bool Shortens(Call call) {
    const FaultSeam& s = *g_seam;
    return s.plan_ && s.plan_->short_transfer && s.plan_->call == call &&
           s.plan_->at == s.counts_[static_cast<int>(call)];
  }
  static std::string FdKind(int fd) {
    struct stat st;
    // Goes to the real fstat, not through the table, so that this look neither counts as a call
    // nor uses up the planned failure.
    if (kRealSysCalls.fstat(fd, &st) != 0) return "closed";
    return S_ISDIR(st.st_mode) ? "folder" : "file";
  }
  static const SysCalls& Next() { return g_seam->saved_; }

  static int Open(const char* path, int flags, mode_t mode) {
    return Fails(Call::kOpen, path) ? -1 : Next().open(path, flags, mode);
  }
  static int Close(int fd) { return Fails(Call::kClose, FdKind(fd)) ? -1 : Next().close(fd); }
  static ssize_t Read(int fd, void* buffer, size_t n) {
    if (Fails(Call::kRead, FdKind(fd))) return -1;
    // Half the length is asked for, so 4096 becomes 2048 and the caller sees a true short count. A
    // length of 1 is left alone, since half would be 0 and a read of 0 bytes looks like the end of
    // the file.
    return Next().read(fd, buffer, Shortens(Call::kRead) && n > 1 ? n / 2 : n);
  }
  static ssize_t Write(int fd, const void* buffer, size_t n) {
    if (Fails(Call::kWrite, FdKind(fd))) return -1;
    return Next().write(fd, buffer, Shortens(Call::kWrite) && n > 1 ? n / 2 : n);
  }
  static off_t Lseek(int fd, off_t offset, int whence) {
    // The detail tells only seeks from the end apart; a seek from the current position is also
    // noted as "set".
    return Fails(Call::kLseek, whence == SEEK_END ? "end" : "set")
               ? -1
               : Next().lseek(fd, offset, whence);
  }
  static int Fstat(int fd, struct stat* st) {
    return Fails(Call::kFstat, FdKind(fd)) ? -1 : Next().fstat(fd, st);
  }
  static int Dup(int fd) { return Fails(Call::kDup, FdKind(fd)) ? -1 : Next().dup(fd); }
  static int Ftruncate(int fd, off_t length) {
    return Fails(Call::kFtruncate) ? -1 : Next().ftruncate(fd, length);
  }
  static int Fsync(int fd) { return Fails(Call::kFsync, FdKind(fd)) ? -1 : Next().fsync(fd); }
  static int Stat(const char* path, struct stat* st) {
    return Fails(Call::kStat, path) ? -1 : Next().stat(path, st);
  }
  static int Lstat(const char* path, struct stat* st) {
    return Fails(Call::kLstat, path) ? -1 : Next().lstat(path, st);
  }
  static ssize_t Readlink(const char* path, char* buffer, size_t size) {
    return Fails(Call::kReadlink, path) ? -1 : Next().readlink(path, buffer, size);
  }
  static int Remove(const char* path) {
    return Fails(Call::kRemove, path) ? -1 : Next().remove(path);
  }
  static int Rename(const char* from, const char* to) {
    if (Fails(Call::kRename, from)) return -1;
    const int r = Next().rename(from, to);
    // Only the first rename that succeeds takes this copy, and its own call is already in the
    // counts. Later calls can thus be told from those made up to that point.
    if (r == 0 && !g_seam->counts_at_rename_) g_seam->counts_at_rename_ = g_seam->counts_;
    return r;
  }
  static int Fchmod(int fd, mode_t mode) {
    return Fails(Call::kFchmod, FdKind(fd)) ? -1 : Next().fchmod(fd, mode);
  }
  static int Fchown(int fd, uid_t owner, gid_t group) {
    return Fails(Call::kFchown, FdKind(fd)) ? -1 : Next().fchown(fd, owner, group);
  }
  static void* Mmap(void* address, size_t length, int prot, int flags, int fd, off_t offset) {
    // mmap reports failure with MAP_FAILED, not null, and the commit entry follows the same
    // convention.
    return Fails(Call::kMmap) ? MAP_FAILED : Next().mmap(address, length, prot, flags, fd, offset);
  }
  static void* Commit(void* address, size_t length) {
    return Fails(Call::kCommit) ? MAP_FAILED : Next().commit(address, length);
  }
  static int Munmap(void* address, size_t length) {
    return Fails(Call::kMunmap) ? -1 : Next().munmap(address, length);
  }
  static void* Malloc(size_t n) { return Fails(Call::kMalloc) ? nullptr : Next().malloc(n); }
  static DIR* Opendir(const char* path) {
    return Fails(Call::kOpendir, path) ? nullptr : Next().opendir(path);
  }
  static struct dirent* Readdir(DIR* folder) {
    // readdir returns null at the end of a folder as well; the errno set by Fails is what marks
    // this as an error.
    return Fails(Call::kReaddir) ? nullptr : Next().readdir(folder);
  }
  static char* Getcwd(char* buffer, size_t size) {
    return Fails(Call::kGetcwd) ? nullptr : Next().getcwd(buffer, size);
  }
};

FaultSeam::FaultSeam(std::optional<FaultPlan> plan) : saved_(g_sys), plan_(plan) {
  // A second seam would save the wrappers themselves as the entries to pass on to, and each call
  // would then recurse without end. Throwing here leaves the first seam and the table untouched.
  if (g_seam != nullptr) throw std::logic_error("one FaultSeam at a time");
  // Set before the table is changed, because each wrapper dereferences g_seam.
  g_seam = this;
  g_sys.open = FaultCalls::Open;
  g_sys.close = FaultCalls::Close;
  g_sys.read = FaultCalls::Read;
  g_sys.write = FaultCalls::Write;
  g_sys.lseek = FaultCalls::Lseek;
  g_sys.fstat = FaultCalls::Fstat;
  g_sys.dup = FaultCalls::Dup;
  g_sys.ftruncate = FaultCalls::Ftruncate;
  g_sys.fsync = FaultCalls::Fsync;
  g_sys.stat = FaultCalls::Stat;
  g_sys.lstat = FaultCalls::Lstat;
  g_sys.readlink = FaultCalls::Readlink;
  g_sys.remove = FaultCalls::Remove;
  g_sys.rename = FaultCalls::Rename;
  g_sys.fchmod = FaultCalls::Fchmod;
  g_sys.fchown = FaultCalls::Fchown;
  g_sys.mmap = FaultCalls::Mmap;
  g_sys.commit = FaultCalls::Commit;
  g_sys.munmap = FaultCalls::Munmap;
  g_sys.malloc = FaultCalls::Malloc;
  g_sys.opendir = FaultCalls::Opendir;
  g_sys.readdir = FaultCalls::Readdir;
  g_sys.getcwd = FaultCalls::Getcwd;
}

FaultSeam::~FaultSeam() {
  // The table goes back first, so no wrapper can be reached through it once g_seam is null.
  g_sys = saved_;
  g_seam = nullptr;
}

}  // namespace hs::test
