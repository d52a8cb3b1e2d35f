/*
 * Starts child processes and gathers what they print. Child spawns a program on pipes; Pump is the
 * one place that reads them, and both WaitForOutput and Wait are loops around it. RunForked
 * instead runs a function in a forked copy of the test process, with its own reading loop, which
 * suits work that spoils the process, such as UseUpMemory. In both, output is drained before the
 * process is waited for, because a child blocked on a full pipe would not exit.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/support/capture.h"
#include "tests/support/memory.h"

extern char** environ;

namespace hs::test {
namespace {

void MakePipe(int fds[2]) {
  // Without close-on-exec, a child would inherit the parent's ends, and those of other children
  // started at the same time. A stray write end keeps a pipe from ever reaching its end.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, bool merge_streams) {
  // err stays -1 when the streams are merged; Pump and the destructor pass over negative
  // descriptors.
  int in[2], out[2], err[2] = {-1, -1};
  MakePipe(in);
  MakePipe(out);
  if (!merge_streams) MakePipe(err);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // dup2 clears close-on-exec on the copy, so descriptors 0 to 2 survive into the program. Merged,
  // both streams share one pipe and err() stays empty.
  posix_spawn_file_actions_adddup2(&actions, merge_streams ? out[1] : err[1], 2);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, interrupt;
  sigemptyset(&none);
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  // Blocked and ignored signals are inherited across exec. An empty mask and the default SIGINT
  // make the child react to an interrupt however the tests were started.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &interrupt);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  start_ = std::chrono::steady_clock::now();
  // The program is taken as a path, with no search through PATH. Failure comes back as the return
  // value.
  const int r = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child has its own copies by now. Were out[1] kept open here, reading the output would
  // never come to an end.
  close(in[0]);
  close(out[1]);
  if (!merge_streams) close(err[1]);
  in_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (r != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() {
  if (!reaped_) {
    // A child nobody waited for is killed and reaped, so a failing test leaves neither a running
    // process nor a zombie.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_fd_, err_fd_}) {
    if (fd >= 0) close(fd);
  }
}

void Child::Send(const std::string& text) {
  // One write has to take the whole text; a partial one counts as failure.
  if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot write to the child");
  }
}

void Child::Signal(int signal) {
  kill(pid_, signal);
}

// Waits up to limit for output and reads at most one buffer from each stream. False means that
// both streams have ended; a timeout gives true, so the caller needs its own deadline.
bool Child::Pump(std::chrono::milliseconds limit) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return false;
  if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(limit.count())) <= 0) return true;
  for (int i = 0; i < n; ++i) {
    // A hangup without data also sets revents; read then returns 0 and the stream is closed below.
    if (fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
    // Settled before the descriptor is set to -1, as the comparison picks both the text and the
    // member to clear.
    const bool is_out = fds[i].fd == out_fd_;
    if (got > 0) {
      (is_out ? out_ : err_).append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close(fds[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    }
  }
  return true;
}

bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  // Fixed once, so a child that keeps printing other text cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Pump(left)) return out_.find(text) != std::string::npos;
  }
  return true;
}

int Child::Wait() {
  // A child can be reaped only once; later calls return the saved status. It is the raw value of
  // waitpid, to be read with WIFEXITED and its kin.
  if (reaped_) return status_;
  while (Pump(std::chrono::milliseconds(1000))) {
  }
  while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  reaped_ = true;
  return status_;
}

Forked RunForked(const std::function<void()>& body) {
  int out[2], err[2];
  MakePipe(out);
  MakePipe(err);
  // Text still buffered at the fork would exist in both processes, and the copy would print it
  // into its pipe.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    int status = 0;
    try {
      body();
    } catch (const RunEnded& e) {
      // The copy really aborts, so the parent sees death by a signal and not an exit status.
      if (e.aborted) std::abort();
      status = e.status;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Leaves without the exit handlers and static destructors that belong to the test process,
    // which is why the streams are flushed by hand.
    _exit(status);
  }
  close(out[1]);
  close(err[1]);
  Forked result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&result.out, &result.err};
  for (int open_streams = 2; open_streams > 0;) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        texts[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

// The stack takes address space as it grows: it is grown by more than the rest of a
// forked copy's work needs before the address space is closed.
__attribute__((noinline)) void GrowStack() {
  volatile char stack[1 << 20];
  // One write per 4096 bytes touches the whole megabyte; volatile keeps the compiler from dropping
  // the writes.
  for (size_t i = 0; i < sizeof stack; i += 4096) stack[i] = 0;
  if (stack[0] != 0) std::abort();
}

void UseUpMemory() {
  GrowStack();
  const rlim_t size = ProcStatusBytes("VmSize");
  // The limit is the present size, so no new mapping fits and malloc can only use what is already
  // mapped. The hard limit drops too, which an unprivileged process cannot undo: call this in a
  // forked copy.
  const rlimit limit{size, size};
  if (setrlimit(RLIMIT_AS, &limit) != 0) throw std::runtime_error("setrlimit failed");
  // Chunks kept for one size are handed out only for that size: every size is asked
  // for. The memory taken is chained, so that it stays taken.
  static void* kept = nullptr;
  // Stops at the size of a pointer, since each block stores the link to the one before. With
  // 8-byte pointers that makes 512 sizes, each asked for until malloc returns null.
  for (size_t n = 4096; n >= sizeof(void*); n -= 8) {
    while (void* p = std::malloc(n)) {
      *static_cast<void**>(p) = kept;
      kept = p;
    }
  }
}

void InParallel(size_t count, size_t parallel, const std::function<void(size_t)>& body) {
  // Works in batches, each waiting for its slowest thread: count 10 and parallel 4 give 0 to 3, 4
  // to 7, then 8 and 9. parallel must not be 0, or first would not advance. An exception leaving
  // body ends the process.
  for (size_t first = 0; first < count; first += parallel) {
    std::vector<std::thread> threads;
    for (size_t i = first; i < std::min(count, first + parallel); ++i) {
      threads.emplace_back(body, i);
    }
    for (std::thread& th : threads) th.join();
  }
}

}  // namespace hs::test
