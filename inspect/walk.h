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

#include "heap/object.h"
#include "inspect/dbfile.h"

namespace hs::inspect {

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
  kTimestamp,        // a parent created at another time than its child records
  kMissingPage,      // a page-table entry whose page lies past the end of the file
};
const char* ProblemName(ProblemKind kind);

struct Problem {
  ProblemKind kind;
  Addr address;         // the value or object concerned (0 where there is none)
  std::string message;  // one line
  std::string path;     // from the root ("" for problems of the files themselves)
  uint64_t path_length = 0;
};

// The name of an object's kind: "plain", "raw", "code" or "stack".
const char* KindName(Word length_word);
enum KindIndex { kPlain, kRaw, kCode, kStack, kKinds };
KindIndex KindOf(Word length_word);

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

// The word 0 of the code segment that the code pointer pc (in the used part of area)
// leads into, found by its end marker and offset word, and the offset word's address;
// 0 when the used part holds no end marker and offset word after pc.
Addr CodeSegmentOf(const DbFile& db, Word pc, int area, Addr* offset_word);

// Whether v is the start of an I/O entry of io plus extra (0 for an object pointer, 2 for
// a return address); *number and *entry receive the entry that holds v.
bool IsIoEntry(const IoRecord& io, Word v, Word extra, Word* number, Addr* entry);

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
  // Whether the walk may stop.
  virtual bool Done() const { return false; }
};

class Walker {
 public:
  explicit Walker(const Chain& chain);

  // Walks from the root.
  void Run(WalkObserver& observer);

  // The path from the root to the word now being followed: "root -> 0x04400008[1] ->
  // 0x04400010[2]" (object and word index). With object, the path goes on to it. Long
  // paths are shown by their ends.
  std::string PathHere() const;
  std::string PathTo(Addr object) const;
  uint64_t PathLength(bool to_object) const { return stack_.size() + (to_object ? 1 : 0); }
  // The most objects under way at once: the longest chain of references the walk
  // followed from the root (the depth the collector's copy reaches).
  uint64_t max_depth() const { return max_depth_; }
  const Chain& chain() const { return chain_; }

 private:
  enum class Stage : uint8_t {
    kWords,      // plain object: words next .. end - 1
    kConstants,  // code segment: constants from next - 1 down to end
    kSavedPc,
    kSavedSp,
    kHandler,
    kRegisters,  // words next .. end - 1
    kLiveStack,  // words next .. end - 1
  };
  struct Frame {
    Addr object;
    Word next;
    Word end;
    Word current;  // the word being followed, for paths
    Stage stage;
  };
  enum class Rule { kObject, kConstant, kStackWord };

  void Step();
  void Value(Word w, Rule rule, Addr start, Addr end);
  void ObjectValue(Word v);
  void IoValue(Word v, Word extra);
  void CodePointer(Word pc);
  void Reach(Addr object);
  Word WordOf(Addr object, Word i) const;
  Word LengthWord(Addr object) const;
  void Report(ProblemKind kind, Addr address, std::string message, bool to_object);
  std::string Path(const Addr* last) const;

  const Chain& chain_;
  const DbFile& db_;
  WalkObserver* observer_ = nullptr;
  std::vector<Frame> stack_;
  std::vector<uint64_t> visited_[2];  // one bit per word of each area's used part
  ObjectExtents extents_;             // the words of the objects reached
  uint64_t max_depth_ = 0;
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

}  // namespace hs::inspect
