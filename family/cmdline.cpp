/*
 * Turns the command line into Settings and runs the family collection with them. Main parses
 * before it installs any handler, so help, version and usage errors end the program without
 * touching a database. Otherwise it sets up interrupts and signals, calls RunFamily, and holds
 * interrupts off again before returning the result.
 */
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "base/messages.h"
#include "family/family.h"
#include "family/messages.h"
#include "platform/interrupt.h"

#ifndef HOARDSIFT_VERSION
#define HOARDSIFT_VERSION "unknown"
#endif

namespace hs::family {
namespace {

constexpr char kUsage[] = "Usage: hoardsift-family [-c [-s]] [-v] [-n] <dbase> <folder>...\n";

constexpr char kHelp[] =
    "Collects <dbase> and every database in the folders given (the folders themselves, not\n"
    "below them) whose parent chain includes <dbase>, so that all of them still open: each\n"
    "holds what it reaches from its root through its new parents, and nothing else.\n"
    "  -c         run the sharing pass before each copy (as hoardsift -c)\n"
    "  -s         with -c: the sharing pass also writes 1 into code segments (as hoardsift -s)\n"
    "  -v         print each member's run as hoardsift -v does, under a line naming it\n"
    "  -n         dry run: print the family, the order and what each member would write;\n"
    "             write nothing\n"
    "  --help     print this text;  --version  print the version\n"
    "  --         end the options: the words after it are names\n"
    "After a crash or a kill during the renames, the journal <dbase>.family stands: run\n"
    "hoardsift-family again on the same <dbase> to finish the renames it lists.\n"
    "Exit status: 0 done; 1 a failure; 2 a wrong command line.\n";

int WrongCommandLine(const std::string& reason) {
  std::fprintf(stderr, "%s: %s\n%s", kProgram, reason.c_str(), kUsage);
  return 2;
}

}  // namespace

// Returns -1 when the run should go on, or else the exit status: 0 after help or version, 2 for a
// wrong command line. Options and names may be mixed: "-cs db f1 f2" sets both flags, takes db as
// the database and leaves f1 and f2 as folders. Settings may be partly filled when the status is
// not -1.
int ParseCommandLine(int argc, char** argv, Settings* settings) {
  std::vector<std::string> words;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (options && word == "--") {
      // Only the first "--" is dropped; a later one is taken as a name.
      options = false;
    } else if (options && (word == "--help" || word == "-h")) {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    } else if (options && word == "--version") {
      std::printf("%s version %s\n", kProgram, HOARDSIFT_VERSION);
      // A lone "-" fails the size test and is taken as a name.
      return 0;
    } else if (options && word.size() > 1 && word[0] == '-') {
      // Refused here so that the message shows the whole word; the loop below would complain of a
      // second dash as a letter.
      if (word[1] == '-') return WrongCommandLine("unknown option " + word);
      // Letters can be joined, so -cv means the same as -c -v.
      for (size_t k = 1; k < word.size(); ++k) {
        switch (word[k]) {
          case 'c':
            settings->c_flag = true;
            break;
          case 's':
            settings->s_flag = true;
            break;
          case 'v':
            settings->v_flag = true;
            break;
          case 'n':
            settings->n_flag = true;
            break;
          default:
            return WrongCommandLine(std::string("unknown option -") + word[k]);
        }
      }
    } else {
      words.push_back(word);
    }
  }
  if (words.size() < 2) return WrongCommandLine("a database and at least one folder are needed");
  // Checked after all words are read, so that -s may come before -c.
  if (settings->s_flag && !settings->c_flag) return WrongCommandLine("-s needs -c");
  settings->dbase = words[0];
  settings->folders.assign(words.begin() + 1, words.end());
  return -1;
}

int Main(int argc, char** argv) {
  Settings settings;
  const int status = ParseCommandLine(argc, argv, &settings);
  // Status 0 ends the run too: help and version have already printed all they have to say.
  if (status >= 0) return status;
  SetVerbose(settings.v_flag);
  InstallInterruptHandler(OnInterrupt);
  // Output that cannot be written is ignored; a write past the file-size limit fails as a
  // write to a full disk does, with its message.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  // Stays 1, a failure, unless RunFamily returns a status of its own.
  int result = 1;
  try {
    result = RunFamily(settings);
  } catch (const std::bad_alloc&) {
    // Set by hand, because the exception itself need not leave the reason in errno for the
    // message.
    errno = ENOMEM;
    SystemErrorMessage("Out of memory");
  }
  // An interrupt whose handler has begun ends the process itself; none may begin while
  // the program returns.
  AllowInterrupts(0);
  std::fflush(stdout);
  return result;
}

}  // namespace hs::family
