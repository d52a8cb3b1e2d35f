/*
 * Turns a command line into the run of one command and an exit status. Main answers a lone help or
 * version word itself; otherwise Parse picks a row of the command table and fills an Options, and
 * the row's function appends its report to a string. Main writes that string out only after the
 * function returns, so a run ended by a caught exception leaves a message and none of its report.
 * Messages that arrive through LibraryMessage are steered by two file-level variables, which
 * LibraryOutput and LibraryContext set for a scope and then restore.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "image/file.h"
#include "inspect/commands.h"

#ifndef HOARDSIFT_VERSION
#define HOARDSIFT_VERSION "unknown"
#endif

namespace hs::inspect {
namespace {

constexpr char kUsage[] =
    "Usage: hoardsift-inspect COMMAND [--json] <dbase> ...\n"
    "  header   <dbase>              the header report and a summary of each page table\n"
    "  check    <dbase>              every problem of the database, with its path from the root\n"
    "  stats    <dbase>              what a collection would gain, with and without -c\n"
    "  map      <dbase>              an SVG picture of the pages of both areas (standard output)\n"
    "  why      <dbase> <address>    the path of references from the root to an object;\n"
    "                                the address as 0x0440001C, as hoardsift prints it\n"
    "                                (0440001C) or in decimal; eight digits 0-9 without\n"
    "                                0x read two ways and are refused\n"
    "  same     [--shared] [--deep [--backup]] <dbase1> <dbase2>\n"
    "                                whether two databases hold the same reachable graph\n"
    "  children <dbase> <dir>...     the databases in those folders that depend on <dbase>,\n"
    "                                and the files there whose parent chain cannot be followed\n"
    "Options: --json    the same figures as one JSON object (not for map)\n"
    "         --shared  (same) let <dbase2> hold one object for identical ones, as -c does\n"
    "         --deep    (same) follow references into the parents too, each database of one\n"
    "                   chain paired with the one at its place in the other\n"
    "         --backup  (same --deep) read the parents of <dbase1> from its own folder first,\n"
    "                   by the file names recorded: for a copy of a family taken with it\n"
    "         --        ends the options: the words after it are names\n"
    "Alone, --help, -h or help prints this text and --version the version.\n"
    "Exit status: 0 done; 2 check found problems, why found no path, same found a\n"
    "difference, or children could not follow every file; 1 the command could not run.\n";

// Kept apart from Failure so that Main can print the usage text after the message.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Both limits are inclusive and count the words left in args once the command name and the options
// are taken out.
struct Command {
  const char* name;
  int (*run)(const Options&, std::string&);
  size_t min_args;
  size_t max_args;
};

// The -1 converts to the largest size_t, so children takes one database and any number of folders
// from one up.
constexpr Command kCommands[] = {
    {"header", HeaderCommand, 1, 1},
    {"check", CheckCommand, 1, 1},
    {"stats", StatsCommand, 1, 1},
    {"map", MapCommand, 1, 1},
    {"why", WhyCommand, 2, 2},
    {"same", SameCommand, 2, 2},
    {"children", ChildrenCommand, 2, static_cast<size_t>(-1)},
};

// Options may stand before, between or after the names until "--": "same a.db --deep -- -b.db"
// sets deep and leaves a.db and -b.db in args. The reference returned points into the static
// table, so it outlives the call.
const Command& Parse(int argc, char** argv, Options* o) {
  if (argc < 2) throw UsageError("no command given");
  o->command = argv[1];
  const Command* command = nullptr;
  for (const Command& c : kCommands) {
    if (o->command == c.name) command = &c;
  }
  if (command == nullptr) throw UsageError("unknown command " + o->command);
  bool options = true;
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    if (options && word == "--") {
      options = false;
    } else if (options && word == "--json" && o->command != "map") {
      o->json = true;
    } else if (options && word == "--shared" && o->command == "same") {
      o->shared = true;
    } else if (options && word == "--deep" && o->command == "same") {
      o->deep = true;
    } else if (options && word == "--backup" && o->command == "same") {
      o->backup = true;
    } else if (options && word.size() > 1 && word[0] == '-') {
      // An option that belongs to another command falls through to here as well, as in "map
      // --json". A lone "-" is too short for this test and counts as a name.
      throw UsageError("unknown option " + word + " for " + o->command);
    } else {
      o->args.push_back(word);
    }
  }
  // The commands index args without checking its size, as WhyCommand does with args[1], and rely
  // on this test.
  if (o->args.size() < command->min_args || o->args.size() > command->max_args) {
    throw UsageError("wrong number of arguments for " + o->command);
  }
  // Tested after the loop, so that --backup may come before --deep.
  if (o->backup && !o->deep) throw UsageError("--backup goes with --deep");
  return *command;
}

// Receives progress text; while it is null, that text is dropped. The string belongs to the caller
// and must outlive the LibraryOutput that set it.
std::string* g_collect = nullptr;
// Put before each non-progress message with nothing added between, so a context brings its own
// separator.
std::string g_context;

}  // namespace

// Scopes may nest, but must end in reverse order, since each one restores the value it found.
LibraryOutput::LibraryOutput(std::string* text) : saved_(g_collect) {
  g_collect = text;
}
LibraryOutput::~LibraryOutput() {
  g_collect = saved_;
}

LibraryContext::LibraryContext(std::string context) : saved_(g_context) {
  g_context = std::move(context);
}
LibraryContext::~LibraryContext() {
  g_context = saved_;
}

void Note(const std::string& text) {
  std::fprintf(stderr, "%s: note: %s\n", kProgram, text.c_str());
}

void LibraryMessage(MessageKind kind, const char* text, int error) {
  if (kind == MessageKind::kProgress) {
    if (g_collect != nullptr) *g_collect += text;
    return;
  }
  std::string line = std::string(kProgram) + ": " + g_context + MessageOnOneLine(text);
  if (kind == MessageKind::kSystemError && error > 0)
    line += std::string(": ") + std::strerror(error);
  line += '\n';
  // Flushed first so that earlier standard output comes before the message when both streams go to
  // one place.
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

int Main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                    std::strcmp(argv[1], "help") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s version %s\n", kProgram, HOARDSIFT_VERSION);
    return 0;
  }
  std::string out;
  int status;
  try {
    Options o;
    const Command& command = Parse(argc, argv, &o);
    status = command.run(o, out);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "%s: %s\n%s", kProgram, e.what(), kUsage);
    return 1;
  } catch (const Failure& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    return 1;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: out of memory\n", kProgram);
    return 1;
  }
  // Buffered output may fail only when flushed, so both results count; a failure replaces the
  // command's own status, 0 or 2, with 1.
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "%s: cannot write the output: %s\n", kProgram, std::strerror(errno));
    return 1;
  }
  return status;
}

}  // namespace hs::inspect
