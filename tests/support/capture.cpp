/*
 * Diverts the two output streams, runs a body and gathers what happened into an Outcome. A fatal
 * routine reaches the seam's functions: one counts into g_pauses, the other throws RunEnded, which
 * Run turns into result fields. g_streams_only picks between diverting descriptors and swapping
 * the stream variables.
 */
#include "tests/support/capture.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/messages.h"

namespace hs::test {
namespace {

int g_pauses = 0;

void SeamPause() {
  ++g_pauses;
}
void SeamEnd(int status, bool aborted) {
  throw RunEnded{status, aborted};
}

const TerminationSeam kSeam = {SeamPause, SeamEnd};

// Sends one of the standard streams to a temporary file until Stop.
class Redirect {
 public:
  explicit Redirect(FILE* stream) : stream_(stream), fd_(fileno(stream)) {
    // Text buffered before the capture must leave now, or it would be written to the temporary
    // file later.
    std::fflush(stream_);
    file_ = std::tmpfile();
    // dup2 below closes what fd_ referred to, so this duplicate is what Stop restores from.
    saved_ = dup(fd_);
    dup2(fileno(file_), fd_);
  }
  std::string Stop() {
    // Flushing must come before the descriptor is put back, or the tail of the output would miss
    // the file.
    std::fflush(stream_);
    dup2(saved_, fd_);
    close(saved_);
    std::string text;
    // fd_ shared this file's offset, so after the writes it stands at the end.
    std::rewind(file_);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
    std::fclose(file_);
    return text;
  }

 private:
  FILE* stream_;
  int fd_;
  FILE* file_;
  int saved_;
};

// Puts a memory stream in the place of one of the standard streams until Stop.
class Replace {
 public:
  explicit Replace(FILE*& stream) : stream_(stream), saved_(stream) {
    std::fflush(saved_);
    stream_ = open_memstream(&buffer_, &size_);
  }
  std::string Stop() {
    // Closing brings buffer_ and size_ up to date; the buffer then belongs to the caller, hence
    // the free below.
    std::fclose(stream_);
    stream_ = saved_;
    std::string text(buffer_, size_);
    std::free(buffer_);
    return text;
  }

 private:
  FILE*& stream_;
  FILE* saved_;
  char* buffer_ = nullptr;
  size_t size_ = 0;
};

bool g_streams_only = false;

void Run(const std::function<void()>& body, Outcome& outcome) {
  try {
    body();
  } catch (const RunEnded& e) {
    outcome.ended = true;
    outcome.status = e.status;
    outcome.aborted = e.aborted;
  }
}

}  // namespace

void CaptureStreamsOnly(bool streams) {
  g_streams_only = streams;
}

Outcome Capture(const std::function<void()>& body) {
  Outcome outcome;
  g_pauses = 0;
  if (g_streams_only) {
    Replace out(stdout);
    Replace err(stderr);
    Run(body, outcome);
    outcome.err = err.Stop();
    outcome.out = out.Stop();
  } else {
    Redirect out(stdout);
    Redirect err(stderr);
    Run(body, outcome);
    outcome.err = err.Stop();
    outcome.out = out.Stop();
  }
  outcome.pauses = g_pauses;
  return outcome;
}

std::string ErrnoLine(int e) {
  return std::string(std::strerror(e)) + ": " + std::strerror(e) + "\n";
}

std::string FileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) {
  return std::filesystem::exists(path);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "hoardsift-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace hs::test

// The test binaries' termination seam (the program itself has none).
extern "C" const hs::TerminationSeam* hoardsift_termination_seam() {
  return &hs::test::kSeam;
}
