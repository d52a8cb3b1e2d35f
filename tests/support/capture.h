// Running library code that may end the run, in the test process.
//
// The test binaries link a termination seam: the fatal routines skip their pause and
// throw RunEnded instead of exiting or aborting. Capture runs a piece of code, catches
// that, and returns what it wrote to standard output and the error stream.
#pragma once

#include <functional>
#include <string>

namespace hs::test {

struct RunEnded {
  int status;    // the exit status asked for (1); 0 with aborted
  bool aborted;  // the internal-error message's abnormal end
};

struct Outcome {
  bool ended = false;  // a fatal routine ended the run
  int status = 0;
  bool aborted = false;
  int pauses = 0;  // pauses that the fatal routines asked for
  std::string out;
  std::string err;
};

Outcome Capture(const std::function<void()>& body);

// By default Capture sends the two standard descriptors to files. With streams set it
// replaces the standard streams stdout and stderr themselves (which is all the program
// writes through) by memory streams, and leaves the descriptors alone: the fuzzer's and
// the sanitizers' own reports then still reach the terminal.
void CaptureStreamsOnly(bool streams);

// The error-number line that follows a system-error message for an errno of the first
// group of the table: the library's text of it twice, joined by ": ".
std::string ErrnoLine(int e);

// The whole contents of a file ("" when it cannot be read), and whether it exists.
std::string FileContents(const std::string& path);
bool FileExists(const std::string& path);

// A fresh directory under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace hs::test
