// Running a real executable in a child process: its standard input as a pipe to write
// commands to, its output read back as it comes, signals sent to it, and how it ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/memory.h"

namespace hs::test {

class Child {
 public:
  // Starts argv[0] with the arguments that follow, SIGINT at its default action and no
  // signal blocked. With merge_streams the error stream goes into the same pipe as
  // standard output, so that their order can be checked.
  explicit Child(const std::vector<std::string>& argv, bool merge_streams = false);
  ~Child();  // kills a child that is still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Writes text to the child's standard input.
  void Send(const std::string& text);

  // Sends a signal to the child.
  void Signal(int signal);

  // Reads output until standard output holds text (from the start), the child closes
  // its output, or the time is up; whether the text was seen.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);

  // Waits for the child to end, reading all its output; the wait() status.
  int Wait();

  // Seconds from the start of the child to its end (valid after Wait).
  double seconds() const { return seconds_; }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads what is there within the time given; false once both streams are closed.
  bool Pump(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::chrono::steady_clock::time_point start_;
  double seconds_ = 0;
  bool reaped_ = false;
  int status_ = 0;
};

// A piece of this process's work done in a forked copy of it, which may set limits on
// itself first: what it wrote to its standard output and error stream (the descriptors)
// and how it ended. A fatal routine that ends the run there (the test binaries' seam)
// ends the copy with the status it asks for, an internal error with SIGABRT; an
// exception that escapes ends it as an uncaught one does.
struct Forked {
  int status = 0;  // as wait() reports it
  std::string out;
  std::string err;
};
Forked RunForked(const std::function<void()>& body);

// Lets the process map nothing more and takes every byte that its heap can still hand
// out: what a run meets when its address space runs out. For forked copies only.
void UseUpMemory();
// Runs body(i) for i from 0 to count - 1 on threads of their own, at most parallel at a
// time, and returns when all are done.
void InParallel(size_t count, size_t parallel, const std::function<void(size_t)>& body);

}  // namespace hs::test
