#include "base/messages.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

namespace hs {
namespace {

// Where the pieces of a message go: a string, or a stream written at once. Rendering
// takes no memory of its own, so a run that ends for want of memory can still say so.
struct Output {
  virtual void Put(const char* text, size_t n) = 0;

 protected:
  ~Output() = default;
};

struct ToString final : Output {
  std::string text;
  void Put(const char* p, size_t n) override { text.append(p, n); }
};

// Gathers the pieces in a buffer of its own, so that a message reaches an unbuffered
// stream in one write where it fits.
class ToStream final : public Output {
 public:
  explicit ToStream(FILE* stream) : stream_(stream) {}
  ~ToStream() { Flush(); }
  void Put(const char* p, size_t n) override {
    if (used_ + n > sizeof buffer_) Flush();
    if (n > sizeof buffer_) {
      std::fwrite(p, 1, n, stream_);
      return;
    }
    std::memcpy(buffer_ + used_, p, n);
    used_ += n;
  }
  void Flush() {
    if (used_ != 0) std::fwrite(buffer_, 1, used_, stream_);
    used_ = 0;
  }

 private:
  FILE* stream_;
  char buffer_[1024];
  size_t used_ = 0;
};

// The flags, width and precision of one conversion, as written in the format.
struct Flags {
  char text[24] = {};  // '%', the flags, width and precision, then the conversion
  size_t length = 1;
  bool left = false;
  int width = 0;
  int precision = -1;
};

// A %s conversion with flags: the text cut to the precision and padded to the width.
void PutText(Output& out, const Flags& flags, const char* text) {
  const size_t n =
      flags.precision < 0 ? std::strlen(text) : strnlen(text, static_cast<size_t>(flags.precision));
  const size_t pad = flags.width > 0 && static_cast<size_t>(flags.width) > n
                         ? static_cast<size_t>(flags.width) - n
                         : 0;
  if (!flags.left) {
    for (size_t i = 0; i < pad; ++i) out.Put(" ", 1);
  }
  out.Put(text, n);
  if (flags.left) {
    for (size_t i = 0; i < pad; ++i) out.Put(" ", 1);
  }
}

// Formats one conversion of a checked format. The conversion is rebuilt from the parsed
// flags and width, so the host's printf only ever sees conversions that fit the 32-bit
// argument given.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void PutConversion(Output& out, Flags flags, char conversion, const MsgArg& arg) {
  char buffer[64];
  int n = 0;
  const char* pattern = flags.text;
  switch (conversion) {
    case 'd':
    case 'i':
      flags.text[flags.length] = 'd';
      n = std::snprintf(buffer, sizeof buffer, pattern, static_cast<int32_t>(arg.value));
      break;
    case 'u':
    case 'x':
    case 'X':
      flags.text[flags.length] = conversion;
      n = std::snprintf(buffer, sizeof buffer, pattern, static_cast<unsigned>(arg.value));
      break;
    case 'c':
      flags.text[flags.length] = 'c';
      n = std::snprintf(buffer, sizeof buffer, pattern, static_cast<int>(arg.value & 0xFF));
      break;
    case 'p':
      n = std::snprintf(buffer, sizeof buffer, "%08X", static_cast<unsigned>(arg.value));
      break;
    case 's':
      PutText(out, flags, arg.text != nullptr ? arg.text : "");
      return;
    default:
      return;
  }
  if (n > 0) out.Put(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}
#pragma GCC diagnostic pop

void Render(Output& out, const char* format, const MsgArg* args, int count) {
  int used = 0;
  const char* f = format;
  while (*f != '\0') {
    const char* plain = f;
    while (*f != '\0' && *f != '%') ++f;
    if (f != plain) out.Put(plain, static_cast<size_t>(f - plain));
    if (*f == '\0') break;
    ++f;
    if (*f == '%') {
      out.Put("%", 1);
      ++f;
      continue;
    }
    Flags flags;
    flags.text[0] = '%';
    bool in_precision = false;
    while (*f == '-' || *f == '0' || *f == '+' || *f == ' ' || *f == '#' ||
           (*f >= '0' && *f <= '9') || *f == '.') {
      if (*f == '-') flags.left = true;
      if (*f == '.') {
        in_precision = true;
        flags.precision = 0;
      } else if (*f >= '0' && *f <= '9' && (in_precision || *f != '0' || flags.width > 0)) {
        int& field = in_precision ? flags.precision : flags.width;
        field = std::min(field * 10 + (*f - '0'), 4096);
      }
      if (flags.length + 2 < sizeof flags.text) flags.text[flags.length++] = *f;
      ++f;
    }
    if (*f == 'l') ++f;  // every argument is 32 bits wide
    if (*f == '\0') break;
    if (used < count) PutConversion(out, flags, *f, args[used]);
    ++used;
    ++f;
  }
}

// The error-number line for errno e, in a buffer of the caller's ("" for none).
void ErrorNumberText(int e, char (&line)[160]) {
  line[0] = '\0';
  if (e <= 0) return;
  if ((e >= 1 && e <= 14) || (e >= 16 && e <= 25) || (e >= 27 && e <= 34)) {
    const char* t = std::strerror(e);
    std::snprintf(line, sizeof line, "%s: %s\n", t, t);
  } else if (e == 15 || e == 26 || e == 35 || e == 37 || e > 42) {
    std::snprintf(line, sizeof line, "ERROR NUMBER %i : Not on PC\n", e);
  } else {
    std::snprintf(line, sizeof line, "ERROR NUMBER %i : Different error on PC\n", e);
  }
}

const TerminationSeam* Seam() {
  return hoardsift_termination_seam != nullptr ? hoardsift_termination_seam() : nullptr;
}

// Hands a message to the seam's sink; false when there is none.
bool Sink(MessageKind kind, const char* format, const MsgArg* args, int count, int error) {
  const TerminationSeam* seam = Seam();
  if (seam == nullptr || seam->sink == nullptr) return false;
  seam->sink(kind, RenderMessage(format, args, count).c_str(), error);
  return true;
}

// A fatal message on its stream, between two newlines.
void WriteFatal(FILE* stream, const char* format, const MsgArg* args, int count) {
  ToStream out(stream);
  out.Put("\n", 1);
  Render(out, format, args, count);
  out.Put("\n", 1);
  out.Flush();
  std::fflush(stream);
}

void Pause() {
  if (const TerminationSeam* seam = Seam()) {
    seam->pause();
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));
}

[[noreturn]] void End(int status, bool aborted) {
  if (const TerminationSeam* seam = Seam()) seam->end(status, aborted);
  if (aborted) std::abort();
  // The interrupt handler ends the process from its own thread while the run may still
  // be at work, so the end destroys no static data under that thread: the two output
  // streams are flushed as exit() would flush them (the program registers no exit
  // handlers), and the process ends at once. Standard input is left alone: the run's
  // thread may hold its lock.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

TerminationSeam ImmediateSeam(void (*sink)(MessageKind kind, const char* text, int error)) {
  return TerminationSeam{[] {},
                         [](int, bool) {
                           std::fflush(stdout);
                           std::fflush(stderr);
                           std::_Exit(1);
                         },
                         sink};
}

void msg_detail::FormatMismatch(const char* reason) {
  std::fputs(reason, stderr);
}

std::string RenderMessage(const char* format, const MsgArg* args, int count) {
  ToString out;
  Render(out, format, args, count);
  return std::move(out.text);
}

std::string MessageOnOneLine(const char* text) {
  std::string line;
  for (const char* c = text; *c != '\0'; ++c) {
    const char ch = *c == '\n' ? ' ' : *c;
    if (ch == ' ' && (line.empty() || line.back() == ' ')) continue;
    line += ch;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::string ErrorNumberLine(int e) {
  char line[160];
  ErrorNumberText(e, line);
  return line;
}

void ProgressV(const char* format, const MsgArg* args, int count) {
  if (Sink(MessageKind::kProgress, format, args, count, 0)) return;
  ToStream out(stdout);
  Render(out, format, args, count);
}

void FatalMessageV(const char* format, const MsgArg* args, int count) {
  if (!Sink(MessageKind::kFatal, format, args, count, 0)) WriteFatal(stdout, format, args, count);
  Pause();
  End(1, false);
}

void SystemErrorMessageV(const char* format, const MsgArg* args, int count) {
  // The error number is the one the failing call left; the writes below must not
  // change what is reported.
  const int e = errno;
  if (!Sink(MessageKind::kSystemError, format, args, count, e)) {
    std::fflush(stdout);
    WriteFatal(stderr, format, args, count);
    char line[160];
    ErrorNumberText(e, line);
    std::fputs(line, stderr);
    std::fflush(stderr);
  }
  Pause();
  End(1, false);
}

void InternalErrorMessageV(const char* format, const MsgArg* args, int count) {
  if (!Sink(MessageKind::kInternalError, format, args, count, 0)) {
    WriteFatal(stdout, format, args, count);
  }
  Pause();
  End(0, true);
}

}  // namespace hs
