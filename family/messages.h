// How hoardsift-family reports: the library's fatal messages as one line on the error
// stream after the name of the member concerned, followed by what the failure leaves; its
// progress text only with -v; notes on the error stream.
#pragma once

#include <string>

#include "base/messages.h"

namespace hs::family {

constexpr char kProgram[] = "hoardsift-family";

// Writes "hoardsift-family: note: <text>" on the error stream.
void Note(const std::string& text);

// The member that the run is working on ("" for none): a fatal message of the library
// names it first, unless the message names it already.
void SetContext(const std::string& path);
// From the interrupt handler's thread: its message names no member.
void SetInterrupted();

// Where the library's messages go in the program: progress text to standard output when
// verbose is set, else nowhere; a fatal message as one line on the error stream (with the
// reason of the error number for a system error), then a line on what the failure leaves:
// the members as they were and the unfinished results to remove, or the journal that
// stands and how to finish it.
void ProgramMessage(MessageKind kind, const char* text, int error);
void SetVerbose(bool verbose);

// The aftermath line that ProgramMessage adds to a fatal message ("" for none).
std::string Aftermath();

}  // namespace hs::family
