// Progress output and the three routines that end a run.
//
// A message is a printf format with at most five arguments, each a 32-bit integer
// (a value or a database address) or a string. The format must be a string literal:
// it is checked at compile time against the arguments, so outside text can only ever
// be an argument, never a format. Conversions: %d %i %u %x %X %c %s and %p, with
// flags, width and an optional 'l'; %p prints a 32-bit address as exactly eight
// upper-case hexadecimal digits and %ld a 32-bit value, as on the 32-bit original.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>

namespace hs {

// One message argument, as the formatter sees it.
struct MsgArg {
  bool is_text;
  uint32_t value;
  const char* text;
};

namespace msg_detail {

enum class ArgClass { kInteger, kText, kUnsupported };

template <class T>
consteval ArgClass Classify() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return ArgClass::kText;
  } else if constexpr (std::is_enum_v<U>) {
    return sizeof(U) <= 4 ? ArgClass::kInteger : ArgClass::kUnsupported;
  } else if constexpr (std::is_integral_v<U> && !std::is_same_v<U, bool>) {
    return sizeof(U) <= 4 ? ArgClass::kInteger : ArgClass::kUnsupported;
  } else {
    return ArgClass::kUnsupported;
  }
}

// Not constexpr: reaching it while a format is checked stops the compilation, and the
// compiler's note names the reason.
void FormatMismatch(const char* reason);

consteval bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

template <class... Args>
consteval void CheckFormat(const char* f) {
  static_assert(sizeof...(Args) <= 5, "a message takes at most five arguments");
  constexpr ArgClass classes[] = {Classify<Args>()..., ArgClass::kUnsupported};
  unsigned used = 0;
  for (unsigned i = 0; f[i] != '\0'; ++i) {
    if (f[i] != '%') continue;
    ++i;
    if (f[i] == '%') continue;
    while (f[i] == '-' || f[i] == '0' || f[i] == '+' || f[i] == ' ' || f[i] == '#') ++i;
    while (IsDigit(f[i])) ++i;
    if (f[i] == '.') {
      ++i;
      while (IsDigit(f[i])) ++i;
    }
    if (f[i] == 'l') ++i;
    ArgClass wanted;
    switch (f[i]) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'c':
      case 'p':
        wanted = ArgClass::kInteger;
        break;
      case 's':
        wanted = ArgClass::kText;
        break;
      default:
        FormatMismatch("unsupported conversion in message format");
        return;
    }
    if (used >= sizeof...(Args)) FormatMismatch("more conversions than arguments");
    if (classes[used] != wanted) FormatMismatch("argument does not fit its conversion");
    ++used;
  }
  if (used != sizeof...(Args)) FormatMismatch("more arguments than conversions");
}

template <class T>
MsgArg ToArg(T v) {
  if constexpr (Classify<T>() == ArgClass::kText) {
    return MsgArg{true, 0, v};
  } else {
    return MsgArg{false, static_cast<uint32_t>(v), nullptr};
  }
}

}  // namespace msg_detail

// A message format checked against the types of its arguments.
template <class... Args>
struct MsgFormat {
  const char* text;
  template <class S>
  requires std::convertible_to<const S&, const char*>
  consteval MsgFormat(const S& s) : text(s) {  // NOLINT(google-explicit-constructor)
    msg_detail::CheckFormat<Args...>(text);
  }
};

template <class... Args>
using Fmt = MsgFormat<std::type_identity_t<Args>...>;

// The formatter: the text of a message with its arguments filled in.
std::string RenderMessage(const char* format, const MsgArg* args, int count);

void ProgressV(const char* format, const MsgArg* args, int count);
[[noreturn]] void FatalMessageV(const char* format, const MsgArg* args, int count);
[[noreturn]] void SystemErrorMessageV(const char* format, const MsgArg* args, int count);
[[noreturn]] void InternalErrorMessageV(const char* format, const MsgArg* args, int count);

// Progress output: the text on standard output; the run goes on.
template <class... Args>
void Progress(Fmt<Args...> format, Args... args) {
  const MsgArg a[] = {msg_detail::ToArg(args)..., MsgArg{}};
  ProgressV(format.text, a, sizeof...(Args));
}

// The plain fatal message: standard output, a pause of 10 seconds, exit status 1.
template <class... Args>
[[noreturn]] void FatalMessage(Fmt<Args...> format, Args... args) {
  const MsgArg a[] = {msg_detail::ToArg(args)..., MsgArg{}};
  FatalMessageV(format.text, a, sizeof...(Args));
}

// The system-error fatal message: the error stream and a line about errno, a pause of
// 10 seconds, exit status 1.
template <class... Args>
[[noreturn]] void SystemErrorMessage(Fmt<Args...> format, Args... args) {
  const MsgArg a[] = {msg_detail::ToArg(args)..., MsgArg{}};
  SystemErrorMessageV(format.text, a, sizeof...(Args));
}

// The internal-error message: standard output, a pause of 10 seconds, abort().
template <class... Args>
[[noreturn]] void InternalErrorMessage(Fmt<Args...> format, Args... args) {
  const MsgArg a[] = {msg_detail::ToArg(args)..., MsgArg{}};
  InternalErrorMessageV(format.text, a, sizeof...(Args));
}

// The error-number line that the system-error message writes for errno e ("" for none).
std::string ErrorNumberLine(int e);

// A message's text on one line, for programs that report a failure on one line: its line
// breaks become blanks, runs of blanks one blank, and none is left at either end.
std::string MessageOnOneLine(const char* text);

// What a message is, for a seam that takes the rendered text.
enum class MessageKind { kProgress, kFatal, kSystemError, kInternalError };

// How a run ends once a fatal routine has written its message. The shipped program
// always pauses and then exits or aborts. A test binary, or another program built on
// the library, may link a definition of hoardsift_termination_seam() that returns its
// own routines; the library declares it weak, so the program itself has none.
struct TerminationSeam {
  void (*pause)();                        // instead of the 10-second pause
  void (*end)(int status, bool aborted);  // instead of exit(status) or abort(); may throw
  // When set, takes the text of every message instead of the standard streams: the
  // progress text as it would be printed, and a fatal message without the newlines
  // around it, with the errno that a system-error message reports (0 for the others).
  void (*sink)(MessageKind kind, const char* text, int error);
};

// The seam of a program with current conventions: a fatal routine ends the program at once
// (no pause) with exit status 1, also for an internal error, and every message goes to
// sink.
TerminationSeam ImmediateSeam(void (*sink)(MessageKind kind, const char* text, int error));

}  // namespace hs

extern "C" const hs::TerminationSeam* hoardsift_termination_seam() __attribute__((weak));
