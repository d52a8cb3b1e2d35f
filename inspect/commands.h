// The commands of hoardsift-inspect. Each reads its databases without writing them,
// appends its output to out and returns the exit status; a failure that stops it is
// thrown as a Failure (inspect/dbfile.h), or ends the process through the library's
// message routines.
#pragma once

#include <string>
#include <vector>

#include "base/messages.h"
#include "image/file.h"

namespace hs::inspect {

// The databases that the commands read, from their files.
using namespace image;

struct Options {
  std::string command;
  bool json = false;
  bool shared = false;
  bool deep = false;              // same: follow references into parents
  bool backup = false;            // same --deep: read the first database's parents beside it
  std::vector<std::string> args;  // the words that are not options, in order
};

int HeaderCommand(const Options& o, std::string& out);
int CheckCommand(const Options& o, std::string& out);
int StatsCommand(const Options& o, std::string& out);
int MapCommand(const Options& o, std::string& out);
int WhyCommand(const Options& o, std::string& out);
int SameCommand(const Options& o, std::string& out);
int ChildrenCommand(const Options& o, std::string& out);

// The whole program: the command line, the command, its output on standard output and
// its failure as one line on the error stream.
int Main(int argc, char** argv);

// A note on the error stream, for a command whose standard output is for a program to
// read (the SVG of map): one line after the program's name.
void Note(const std::string& text);

// Where the library's messages go in this program: progress text is dropped unless a
// LibraryOutput is collecting it; a fatal message becomes one line on the error stream,
// after the context of the step that ran into it.
void LibraryMessage(MessageKind kind, const char* text, int error);

// Collects the library's progress text while it lives (the header report, printed by the
// library itself).
class LibraryOutput {
 public:
  explicit LibraryOutput(std::string* text);
  ~LibraryOutput();
  LibraryOutput(const LibraryOutput&) = delete;
  LibraryOutput& operator=(const LibraryOutput&) = delete;

 private:
  std::string* saved_;
};

// Names the step of the library that runs while it lives, for its failure messages.
class LibraryContext {
 public:
  explicit LibraryContext(std::string context);
  ~LibraryContext();
  LibraryContext(const LibraryContext&) = delete;
  LibraryContext& operator=(const LibraryContext&) = delete;

 private:
  std::string saved_;
};

// The program's name in its messages.
constexpr char kProgram[] = "hoardsift-inspect";

}  // namespace hs::inspect
