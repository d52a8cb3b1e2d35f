#include "base/messages.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace hs {
namespace {

// Formats one conversion of a checked format. The conversion is rebuilt from the
// parsed flags and width, so the host's printf only ever sees conversions that fit the
// 32-bit argument given.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void AppendConversion(std::string& out, const std::string& flags, char conversion,
                      const MsgArg& arg) {
  char buffer[64];
  std::string pattern = "%" + flags;
  int n = 0;
  switch (conversion) {
    case 'd':
    case 'i':
      pattern += 'd';
      n = std::snprintf(buffer, sizeof buffer, pattern.c_str(), static_cast<int32_t>(arg.value));
      break;
    case 'u':
    case 'x':
    case 'X':
      pattern += conversion;
      n = std::snprintf(buffer, sizeof buffer, pattern.c_str(), static_cast<unsigned>(arg.value));
      break;
    case 'c':
      pattern += 'c';
      n = std::snprintf(buffer, sizeof buffer, pattern.c_str(), static_cast<int>(arg.value & 0xFF));
      break;
    case 'p':
      n = std::snprintf(buffer, sizeof buffer, "%08X", static_cast<unsigned>(arg.value));
      break;
    case 's': {
      const char* text = arg.text != nullptr ? arg.text : "";
      if (flags.empty()) {
        out += text;
        return;
      }
      pattern += 's';
      int needed = std::snprintf(nullptr, 0, pattern.c_str(), text);
      if (needed > 0) {
        std::string piece(static_cast<size_t>(needed) + 1, '\0');
        std::snprintf(piece.data(), piece.size(), pattern.c_str(), text);
        piece.resize(static_cast<size_t>(needed));
        out += piece;
      }
      return;
    }
    default:
      return;
  }
  if (n > 0) out.append(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}
#pragma GCC diagnostic pop

void Write(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

const TerminationSeam* Seam() {
  return hoardsift_termination_seam != nullptr ? hoardsift_termination_seam() : nullptr;
}

// Hands a message to the seam's sink; false when there is none.
bool Sink(MessageKind kind, const std::string& text, int error) {
  const TerminationSeam* seam = Seam();
  if (seam == nullptr || seam->sink == nullptr) return false;
  seam->sink(kind, text.c_str(), error);
  return true;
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
  std::string out;
  int used = 0;
  for (const char* f = format; *f != '\0'; ++f) {
    if (*f != '%') {
      out += *f;
      continue;
    }
    ++f;
    if (*f == '%') {
      out += '%';
      continue;
    }
    std::string flags;
    while (*f == '-' || *f == '0' || *f == '+' || *f == ' ' || *f == '#' ||
           (*f >= '0' && *f <= '9') || *f == '.') {
      flags += *f++;
    }
    if (*f == 'l') ++f;  // every argument is 32 bits wide
    if (*f == '\0') break;
    if (used < count) AppendConversion(out, flags, *f, args[used]);
    ++used;
  }
  return out;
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
  if (e <= 0) return "";
  if ((e >= 1 && e <= 14) || (e >= 16 && e <= 25) || (e >= 27 && e <= 34)) {
    const std::string t = std::strerror(e);
    return t + ": " + t + "\n";
  }
  char line[64];
  if (e == 15 || e == 26 || e == 35 || e == 37 || e > 42) {
    std::snprintf(line, sizeof line, "ERROR NUMBER %i : Not on PC\n", e);
  } else {
    std::snprintf(line, sizeof line, "ERROR NUMBER %i : Different error on PC\n", e);
  }
  return line;
}

void ProgressV(const char* format, const MsgArg* args, int count) {
  const std::string text = RenderMessage(format, args, count);
  if (!Sink(MessageKind::kProgress, text, 0)) Write(stdout, text);
}

void FatalMessageV(const char* format, const MsgArg* args, int count) {
  const std::string text = RenderMessage(format, args, count);
  if (!Sink(MessageKind::kFatal, text, 0)) {
    Write(stdout, "\n" + text + "\n");
    std::fflush(stdout);
  }
  Pause();
  End(1, false);
}

void SystemErrorMessageV(const char* format, const MsgArg* args, int count) {
  // The error number is the one the failing call left; the writes below must not
  // change what is reported.
  const int e = errno;
  const std::string text = RenderMessage(format, args, count);
  if (!Sink(MessageKind::kSystemError, text, e)) {
    std::fflush(stdout);
    Write(stderr, "\n" + text + "\n");
    std::fflush(stderr);
    Write(stderr, ErrorNumberLine(e));
    std::fflush(stderr);
  }
  Pause();
  End(1, false);
}

void InternalErrorMessageV(const char* format, const MsgArg* args, int count) {
  const std::string text = RenderMessage(format, args, count);
  if (!Sink(MessageKind::kInternalError, text, 0)) {
    Write(stdout, "\n" + text + "\n");
    std::fflush(stdout);
  }
  Pause();
  End(0, true);
}

}  // namespace hs
