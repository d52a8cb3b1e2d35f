/*
 * Puts together what the run prints: notes, progress text, and fatal messages made from the
 * library's text, the member being worked on and what is left on disk. ProgramMessage joins the
 * parts of a fatal message and asks Aftermath for the last line. Aftermath reads g_made, which the
 * run keeps up to date, so its answer depends on how far the run has come.
 */
#include "family/messages.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "family/collect.h"

namespace hs::family {
namespace {

std::string g_context;
bool g_verbose = false;
std::atomic<bool> g_interrupted{false};

}  // namespace

void Note(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: note: %s\n", kProgram, text.c_str());
  std::fflush(stderr);
}

void SetContext(const std::string& path) {
  g_context = path;
}

void SetInterrupted() {
  g_interrupted.store(true);
}

void SetVerbose(bool verbose) {
  g_verbose = verbose;
}

std::string Aftermath() {
  // Tested first: once the renames may have begun, the claim below that every database is as it
  // was could be untrue.
  if (g_made.replacing.load()) {
    return "the journal " + g_made.journal +
           " stands: run hoardsift-family again on the same database to finish the renames it "
           "lists";
  }
  if (g_made.files.empty()) return "";
  std::string names;
  for (size_t i = 0; i < g_made.files.size(); ++i) {
    // Three names read "a, b and c".
    if (i > 0) names += i + 1 == g_made.files.size() ? " and " : ", ";
    names += g_made.files[i].first;
  }
  return "every database is as it was; remove " + names + " before running again";
}

void ProgramMessage(MessageKind kind, const char* text, int error) {
  if (kind == MessageKind::kProgress) {
    if (g_verbose) std::fputs(text, stdout);
    return;
  }
  std::string message = MessageOnOneLine(text);
  // The interrupt mark is tested first, so the handler's thread does not read g_context while the
  // run may be changing it.
  if (!g_interrupted.load() && !g_context.empty() && message.find(g_context) == std::string::npos) {
    message = g_context + ": " + message;
  }
  std::string line = std::string(kProgram) + ": " + message;
  if (kind == MessageKind::kSystemError && error > 0)
    line += std::string(": ") + std::strerror(error);
  line += '\n';
  const std::string after = Aftermath();
  if (!after.empty()) line += std::string(kProgram) + ": " + after + "\n";
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace hs::family
