// The walk of everything reachable from a database's root, by the collector's rules and
// in the collector's order: depth first from the root; a plain object's words from word 0
// up, a code segment's constants from the last down to the first, a stack segment's saved
// pc, saved sp, handler, registers and live stack. Zero, nil and short integers lead
// nowhere; I/O entries and the objects of parent databases are not entered. Where the
// collector would stop with an internal error, the walk notes a problem and goes on.
//
// The walk keeps the objects under way on an explicit stack, so that at every moment the
// stack is a path of references from the root; it never reads outside the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "heap/extents.h"
#include "heap/object.h"
#include "heap/rules.h"
#include "image/file.h"

namespace hs::image {

// A step of a path of references from a database's root: an object and the index of the
// word followed in it; the last step may be the object that the path leads to, without
// a word.
constexpr Word kNoWord = 0xFFFFFFFF;
struct PathStep {
  Addr object;
  Word word;  // kNoWord for the object the path leads to
};

enum class ProblemKind {
  kBadPointer,       // a value that leads outside the database, its parents and the I/O area
  kBadIoValue,       // an object pointer into the I/O area that is no entry's start, or
                     // the start of an entry that a collected database's I/O area lacks
  kBadIoReturn,      // a code pointer into the I/O area that is not 2 past an entry's start,
                     // or into an entry that a collected database's I/O area lacks
  kBadCodePointer,   // a code pointer into the database that no code segment holds
  kBadObject,        // an object whose length word or words lie outside its area or the file,
                     // or overlap another object's
  kBadCodeSegment,   // a code segment whose constants run outside it
  kBadStackSegment,  // a stack segment whose fixed words, registers or saved sp lie outside it
  kStoredForward,    // a stored length word that is a forwarding pointer
  kStoredMark,       // a stored length word that is a level mark
  kTimestamp,        // a parent created earlier than its child records, clear of its addresses
  kParentMoved,      // a parent collected or rebuilt without its child: created later than
                     // the child records, or lying on the addresses of a database below it
  kMissingPage,      // a page-table entry whose page lies past the end of the file
};
const char* ProblemName(ProblemKind kind);

struct Problem {
  ProblemKind kind;
  Addr address;         // the value or object concerned (0 where there is none)
  std::string message;  // one line
  std::string path;     // from the root ("" for problems of the files themselves)
  uint64_t path_length = 0;
  std::vector<PathStep> steps;  // the path whole, when the walk keeps whole paths
};

// The name of an object's kind: "plain", "raw", "code" or "stack".
const char* KindName(Word length_word);
enum KindIndex { kPlain, kRaw, kCode, kStack, kKinds };
KindIndex KindOf(Word length_word);

// Reads a database's file image by the heap rules' reader interface.
class FileReader {
 public:
  explicit FileReader(const DbFile& db) : db_(&db) {}
  bool Readable(Addr a, uint64_t bytes) const {
    return a % 4 == 0 && bytes % 4 == 0 && db_->Readable(a, bytes / 4);
  }
  Word Load(Addr a) const {
    Word w = 0;
    db_->Load(a, &w);
    return w;
  }
  const unsigned char* Span(Addr a, uint64_t bytes, uint64_t* got) const {
    return db_->Span(a, bytes, got);
  }

 private:
  const DbFile* db_;
};

// The heap rules of a database read from its file, with its parents: of the chain's
// database, or of its ancestor dbs()[level].
HeapRules RulesOf(const Chain& chain, size_t level = 0);

// How the copy would take the object whose word 0 is at object (in one of the database's
// used parts): its length word and the checks made before copying it, that the object
// lies with its length word inside its area on pages of the file, that its length word
// is neither a forwarding pointer nor a level mark, and that a code or stack segment's
// layout lies inside it. With fault set, *problem tells what is wrong.
struct ObjectCheck {
  bool sound = false;
  Word length_word = 0;
  ProblemKind fault = ProblemKind::kBadObject;
  std::string message;
};
ObjectCheck CheckObject(const DbFile& db, Addr object);

// Whether v is the start of an I/O entry of io plus extra (0 for an object pointer, 2 for
// a return address); *number and *entry receive the entry that holds v.
bool IsIoEntry(const IoRecord& io, Word v, Word extra, Word* number, Addr* entry);

// The start of the zero words that end the used part of the area after reach_end (the end
// of its last reachable object): memory that no object uses. Words without a file page
// count as zero.
uint64_t UnusedStart(const DbFile& db, int area, uint64_t reach_end);

// A path of references from the root as text: "root -> " and then the steps, long paths
// shown by their ends; step(i) gives step i of total.
template <class StepText>
std::string PathText(uint64_t total, StepText step);

class Walker;

// What the walk tells as it goes.
class WalkObserver {
 public:
  virtual ~WalkObserver() = default;
  // An object reached for the first time whose layout is sound; w.PathTo(object) is its
  // path from the root.
  virtual void Reached(const Walker& /*w*/, Addr /*object*/, Word /*length_word*/, int /*area*/) {}
  virtual void Found(const Walker& /*w*/, const Problem& /*problem*/) {}
  // A value that leads into a parent database, which the walk does not enter: an object
  // of a parent (code false), or a code pointer into a parent's ranges (code true).
  virtual void IntoParent(const Walker& /*w*/, Word /*value*/, bool /*code*/) {}
  // Whether the walk may stop.
  virtual bool Done() const { return false; }
};

// A value from which a walk starts besides the database's root, in the role it plays:
// Role::kWord for an object value, Role::kSavedPc for a code pointer.
struct RootValue {
  Word value;
  Role role;
};

class Walker {
 public:
  explicit Walker(const Chain& chain);
  // The database alone, by the rules given (its own ranges and its parents').
  Walker(const DbFile& db, const HeapRules& rules);

  // Walks from the root, then from each of the further roots in turn.
  void Run(WalkObserver& observer, const std::vector<RootValue>& more = {});
  // Which root the walk is following: 0 the database's root, i the further root i - 1.
  size_t root_index() const { return root_index_; }
  // Whether the problems found carry their paths whole (steps) besides the text.
  void KeepWholePaths(bool keep) { whole_paths_ = keep; }

  // The path from the root to the word now being followed: "root -> 0x04400008[1] ->
  // 0x04400010[2]" (object and word index). With object, the path goes on to it. Long
  // paths are shown by their ends.
  std::string PathHere() const;
  std::string PathTo(Addr object) const;
  uint64_t PathLength(bool to_object) const { return stack_.size() + (to_object ? 1 : 0); }
  // The same paths whole, step by step.
  std::vector<PathStep> StepsHere() const;
  std::vector<PathStep> StepsTo(Addr object) const;
  // The most objects under way at once: the longest chain of references from the root
  // along which the walk reached each object first. (The copy's own work stack stays
  // shallower: it lets an object go before following its last word.)
  uint64_t max_depth() const { return max_depth_; }
  const Chain& chain() const { return *chain_; }

 private:
  // An object under way, and the words of it still to follow.
  struct Frame {
    Addr object;
    Word lw;
    Word current;    // the word being followed, for paths
    RunCursor scan;  // the words still to follow
  };

  void Step();
  void Value(Word w, Role role, const Segment& segment);
  void IoValue(Word v, Word extra);
  void CodePointer(Word pc);
  void Reach(Addr object);
  Word WordOf(Addr object, Word i) const;
  void Report(ProblemKind kind, Addr address, std::string message, bool to_object);
  std::string Path(const Addr* last) const;

  const Chain* chain_ = nullptr;  // null for a database walked alone
  const DbFile& db_;
  const HeapRules rules_;
  const FileReader reader_;
  WalkObserver* observer_ = nullptr;
  std::vector<Frame> stack_;
  std::vector<uint64_t> visited_[2];  // one bit per word of each area's used part
  ObjectExtents extents_;             // the words of the objects reached
  uint64_t max_depth_ = 0;
  size_t root_index_ = 0;
  bool whole_paths_ = false;
};

template <class StepText>
std::string PathText(uint64_t total, StepText step) {
  constexpr uint64_t kHead = 6, kTail = 5;
  std::string text = "root";
  for (uint64_t i = 0; i < total; ++i) {
    if (total > kHead + kTail + 1 && i == kHead) {
      text += " -> ... (" + std::to_string(total - kHead - kTail) + " more) ...";
      i = total - kTail - 1;
      continue;
    }
    text += " -> " + step(i);
  }
  return text;
}

}  // namespace hs::image
