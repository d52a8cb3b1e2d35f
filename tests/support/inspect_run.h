// Runs the real hoardsift-inspect (and hoardsift) in a child process.
#pragma once

#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace hs::test {

struct Ran {
  int status = -1;  // the exit status, or -1 when the program did not exit
  std::string out;
  std::string err;
  double seconds = 0;
};

inline bool Contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

inline Ran RunProgram(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child(argv);
  const int status = child.Wait();
  return Ran{WIFEXITED(status) ? WEXITSTATUS(status) : -1, child.out(), child.err(),
             child.seconds()};
}

inline Ran Inspect(const std::vector<std::string>& args) {
  return RunProgram(HOARDSIFT_INSPECT_BINARY, args);
}

inline Ran Collect(const std::vector<std::string>& args) {
  return RunProgram(HOARDSIFT_BINARY, args);
}

}  // namespace hs::test
