/*
 * Walks the objects reachable from a database's root, and from further roots given to Run, without
 * recursion: a stack of frames holds the objects whose words are still being followed. Step takes
 * the next word of the top frame, Value classifies it, and an object of the database itself goes
 * to Reach, which checks it and pushes a frame if it has words to follow. The visited bits and
 * claimed extents last for the whole run, so an object shared by several roots is entered once.
 * Faults reach the observer through Report, with a path read off the stack.
 */
#include "image/walk.h"

#include <algorithm>

#include "heap/object.h"
#include "store/store.h"

namespace hs::image {
const char* ProblemName(ProblemKind kind) {
  switch (kind) {
    case ProblemKind::kBadPointer:
      return "bad-pointer";
    case ProblemKind::kBadIoValue:
      return "bad-io-value";
    case ProblemKind::kBadIoReturn:
      return "bad-io-return";
    case ProblemKind::kBadCodePointer:
      return "bad-code-pointer";
    case ProblemKind::kBadObject:
      return "bad-object";
    case ProblemKind::kBadCodeSegment:
      return "bad-code-segment";
    case ProblemKind::kBadStackSegment:
      return "bad-stack-segment";
    case ProblemKind::kStoredForward:
      return "stored-forwarding-pointer";
    case ProblemKind::kStoredMark:
      return "stored-level-mark";
    case ProblemKind::kTimestamp:
      return "parent-timestamp";
    case ProblemKind::kParentMoved:
      return "parent-moved";
    case ProblemKind::kMissingPage:
      return "page-past-end-of-file";
  }
  return "problem";
}

KindIndex KindOf(Word length_word) {
  if (IsStackSegment(length_word)) return kStack;
  if (IsCodeSegment(length_word)) return kCode;
  if (IsWordObject(length_word)) return kPlain;
  return kRaw;
}

const char* KindName(Word length_word) {
  // The names stand in the order of the KindIndex values that KindOf returns, so a new kind needs
  // its name at the matching place.
  static const char* const kNames[kKinds] = {"plain", "raw", "code", "stack"};
  return kNames[KindOf(length_word)];
}

// The database at level is the own one, those after it in the chain are parents, and those before
// it do not enter the rules. In a chain of three, level 1 has database 2 as its one parent and
// leaves out database 0.
HeapRules RulesOf(const Chain& chain, size_t level) {
  const DbFile& db = chain.dbs()[level];
  const auto own = [](const DbFile& d) {
    return SourceRanges{d.area(kAreaI).bottom, d.area(kAreaI).pointer, d.area(kAreaM).bottom,
                        d.area(kAreaM).pointer};
  };
  std::vector<AddressRange> parents;
  for (size_t i = level + 1; i < chain.dbs().size(); ++i) {
    const SourceRanges r = own(chain.dbs()[i]);
    parents.push_back(AddressRange{r.i_low, r.i_high});
    parents.push_back(AddressRange{r.m_low, r.m_high});
  }
  return HeapRules(IoArea::Of(db.io()), own(db), ParentRanges(std::move(parents)));
}

Walker::Walker(const Chain& chain)
    : chain_(&chain), db_(chain.db()), rules_(RulesOf(chain)), reader_(chain.db()) {}

Walker::Walker(const DbFile& db, const HeapRules& rules) : db_(db), rules_(rules), reader_(db) {}

void Walker::Run(WalkObserver& observer, const std::vector<RootValue>& more) {
  observer_ = &observer;
  stack_.clear();
  max_depth_ = 0;
  for (int a : {kAreaI, kAreaM}) {
    // One bit stands for each word of the used part, rounded up to whole 64-bit elements: 130
    // words need 3 of them.
    const uint64_t words = (uint64_t{db_.area(a).pointer} - db_.area(a).bottom) / 4;
    visited_[a].assign((words + 63) / 64, 0);
  }
  extents_.Reset(rules_.own());
  root_index_ = 0;
  Value(db_.header().root, Role::kWord, Segment{});
  while (!stack_.empty() && !observer.Done()) Step();
  // The visited bits are not cleared between roots, so what an earlier root reached is not entered
  // again, and a broken object is not reported a second time under a later root.
  for (const RootValue& r : more) {
    if (observer.Done()) break;
    ++root_index_;
    Value(r.value, r.role, Segment{});
    while (!stack_.empty() && !observer.Done()) Step();
  }
  observer_ = nullptr;
}

Word Walker::WordOf(Addr object, Word i) const {
  return reader_.Load(object +
                      4 * i);  // the object's words were found readable when it was reached
}

// Follows the top frame by one word, or finishes a run or the object. A word that leads
// to an object not reached before pushes that object's frame, which runs before this one
// goes on.
void Walker::Step() {
  // f refers into stack_, and Value may push a frame and move the elements, so f must not be used
  // once Value has been called.
  Frame& f = stack_.back();
  if (f.scan.Done()) {
    // Next either sets up the object's next run of words or finds none, and then the frame goes.
    // No word is taken in this step, so Run asks the observer again first.
    if (!f.scan.Next(reader_, f.object, f.lw, ScanOrder::kCopy)) stack_.pop_back();
    return;
  }
  // Kept in the frame because the path of a problem names the word being followed in each open
  // object.
  f.current = f.scan.Take();
  const Segment segment{f.object, f.object + 4 * LengthOf(f.lw)};
  Value(WordOf(f.object, f.current), f.scan.role, segment);
}

// A value by the rules by which the copy replaces it.
void Walker::Value(Word w, Role role, const Segment& segment) {
  switch (rules_.Classify(w, role, segment)) {
    case ValueClass::kIoObject:
      return IoValue(w, 0);
    case ValueClass::kIoReturn:
      return IoValue(w, 2);
    case ValueClass::kBad:
      return Report(
          ProblemKind::kBadPointer, w,
          Format("value 0x%08X leads outside the database, its parents and the I/O area", w),
          false);
    case ValueClass::kUnaligned:
      return Report(ProblemKind::kBadPointer, w,
                    Format("value 0x%08X is a code pointer where only objects may stand", w),
                    false);
    case ValueClass::kOwnObject:
      return Reach(w);
    case ValueClass::kCodePointer:
      return CodePointer(w);
    case ValueClass::kParentObject:
      return observer_->IntoParent(*this, w, false);
    case ValueClass::kOtherCode:
      // Code outside the database is passed on when a parent holds it, with true to tell it from a
      // parent's object; other code is left alone.
      if (rules_.InParents(w)) observer_->IntoParent(*this, w, true);
      return;
    default:
      return;  // kept as it is, or moved with its segment: nothing to enter
  }
}

// A value in the I/O area: an entry's start, plus 2 for a return address, of an entry
// that the I/O area of a collection's result has too.
void Walker::IoValue(Word v, Word extra) {
  static const IoArea result_io = IoArea::Of(NewDatabaseIoRecord());
  Word k;
  Addr entry;
  if (IsIoEntry(db_.io(), v, extra, &k, &entry)) {
    if (result_io.HasEntry(k)) return;
    Report(extra == 0 ? ProblemKind::kBadIoValue : ProblemKind::kBadIoReturn, v,
           Format("%s 0x%08X leads to I/O entry %u, past the last of the %llu entries of a "
                  "collected database's I/O area",
                  extra == 0 ? "value" : "code pointer", v, k,
                  static_cast<unsigned long long>(result_io.EntryCount())),
           false);
    return;
  }
  if (extra == 0) {
    Report(ProblemKind::kBadIoValue, v,
           Format("value 0x%08X points into the I/O area but not at the start of an entry "
                  "(entry %u starts at 0x%08X)",
                  v, k, entry),
           false);
  } else {
    Report(ProblemKind::kBadIoReturn, v,
           Format("code pointer 0x%08X points into the I/O area but not 2 bytes past the start "
                  "of an entry (entry %u starts at 0x%08X)",
                  v, k, entry),
           false);
  }
}

// A code pointer into the database: the copy moves it with its code segment, which must
// hold it and the end marker after it.
void Walker::CodePointer(Word pc) {
  Addr offset_word = 0;
  const Addr s = FindCodeSegment(reader_, rules_.own(), pc, &offset_word);
  if (!PlausibleSegment(rules_.own(), s)) {
    Report(ProblemKind::kBadCodePointer, pc,
           Format("code pointer 0x%08X: no code segment holds it", pc), false);
    return;
  }
  Word lw;
  // A length word that cannot be read or has FORWARD_BIT set gives no usable length, so span and
  // kind are not tested here; Reach leaves such a segment to CheckObject.
  if (LengthWordReadable(reader_, rules_.own(), s) && db_.Load(s - 4, &lw) &&
      (lw & FORWARD_BIT) == 0) {
    if (!SegmentSpans(s, LengthOf(lw), pc, offset_word)) {
      Report(ProblemKind::kBadCodePointer, pc,
             Format("code pointer 0x%08X runs outside the code segment 0x%08X that its end "
                    "marker leads to",
                    pc, s),
             false);
    } else if (!IsCodeSegment(lw)) {
      Report(ProblemKind::kBadCodePointer, pc,
             Format("code pointer 0x%08X leads into 0x%08X, which is not a code segment", pc, s),
             false);
    }
  }
  // Runs even after a report above: the fault of a pointer is reported for each pointer met, while
  // the segment itself is checked and entered once.
  Reach(s);
}

// Goes down from pointer over words that are zero or absent, as far as the higher of bottom and
// reach_end. With bottom 0x10000, reach_end 0x10008, pointer 0x10020 and the last nonzero word at
// 0x10014, the result is 0x10018; with no nonzero word above reach_end it is 0x10008.
uint64_t UnusedStart(const DbFile& db, int area, uint64_t reach_end) {
  const AreaDescriptor& d = db.area(area);
  uint64_t at = d.pointer;
  const uint64_t low = std::max<uint64_t>(d.bottom, reach_end);
  while (at >= low + 4) {
    Word w = 0;
    if (db.Load(static_cast<Addr>(at - 4), &w) && w != 0) break;
    at -= 4;
  }
  return at;
}

// number and entry are set whatever the result, which IoValue needs for its messages. extra is the
// distance from the entry's start: 0 for an object, 2 for a return address.
bool IsIoEntry(const IoRecord& io, Word v, Word extra, Word* number, Addr* entry) {
  const IoArea area = IoArea::Of(io);
  *number = area.EntryNumber(v);
  *entry = area.EntryStart(*number);
  return v == *entry + extra;
}

ObjectCheck CheckObject(const DbFile& db, Addr object) {
  ObjectCheck c;
  auto fault = [&](ProblemKind kind, std::string message) {
    c.fault = kind;
    c.message = std::move(message);
    return c;
  };
  const FileReader reader(db);
  const SourceRanges own{db.area(kAreaI).bottom, db.area(kAreaI).pointer, db.area(kAreaM).bottom,
                         db.area(kAreaM).pointer};
  // The object belongs to the area that holds its length word: an object of length 0
  // that ends a full area has its word 0 at the start of the next one.
  Word& lw = c.length_word;
  if (!LengthWordReadable(reader, own, object) || !db.Load(object - 4, &lw)) {
    return fault(ProblemKind::kBadObject,
                 Format("object 0x%08X: its length word lies outside its area", object));
  }
  // Marks are tested before forwarding pointers, so a word that met both tests would be named a
  // mark. Both come before LengthOf, which expects a real length word.
  if (IsLevelMark(lw)) {
    return fault(ProblemKind::kStoredMark,
                 Format("object 0x%08X: its length word 0x%08X is a level mark", object, lw));
  }
  if (IsForwarded(lw)) {
    return fault(
        ProblemKind::kStoredForward,
        Format("object 0x%08X: its length word 0x%08X is a forwarding pointer", object, lw));
  }
  const Word n = LengthOf(lw);
  switch (CheckLayout(reader, own, object, lw)) {
    case LayoutFault::kNone:
      c.sound = true;
      return c;
    case LayoutFault::kLengthOutside:
      return fault(ProblemKind::kBadObject,
                   Format("object 0x%08X: its length %u runs outside its area", object, n));
    case LayoutFault::kUnreadable:
      return fault(ProblemKind::kBadObject,
                   Format("object 0x%08X: its %u words lie on a page that the file does not hold",
                          object, n));
    case LayoutFault::kStackTooShort:
      return fault(ProblemKind::kBadStackSegment,
                   Format("stack segment 0x%08X: its length %u leaves no room for its fixed words",
                          object, n));
    case LayoutFault::kStackRegisters:
      return fault(ProblemKind::kBadStackSegment,
                   Format("stack segment 0x%08X: its register count %u runs outside it", object,
                          reader.Load(WordAddr(object, kStackRegisterCount))));
    case LayoutFault::kStackPointer:
      return fault(ProblemKind::kBadStackSegment,
                   Format("stack segment 0x%08X: its saved sp 0x%08X lies outside its live stack",
                          object, reader.Load(WordAddr(object, kStackSavedSp))));
    case LayoutFault::kCodeConstants:
      // The constant count is the segment's last word. At length 0 the index n - 1 would wrap to
      // the largest Word, so 0 is shown instead.
      return fault(ProblemKind::kBadCodeSegment,
                   Format("code segment 0x%08X: its constant count %u runs outside it", object,
                          n >= 1 ? reader.Load(WordAddr(object, n - 1)) : 0));
    default:
      break;
  }
  return fault(ProblemKind::kBadObject, Format("object 0x%08X: its layout is unsound", object));
}

// object must lie in the used part of an area, since the area number is used as an index
// unchecked. An object at bottom + 0x104 has index 65, which is bit 1 of element 1.
void Walker::Reach(Addr object) {
  const int a = db_.AreaOf(object);
  const uint64_t index = (object - db_.area(a).bottom) / 4;
  uint64_t& bits = visited_[a][index / 64];
  const uint64_t bit = uint64_t{1} << (index % 64);
  if ((bits & bit) != 0) return;
  // Set before the check, so a broken object is reported for the first pointer that leads to it
  // and later pointers return above.
  bits |= bit;

  const ObjectCheck c = CheckObject(db_, object);
  if (!c.sound) {
    Report(c.fault, object, c.message, true);
    return;
  }
  const Word lw = c.length_word;
  const Word n = LengthOf(lw);
  // A pointer into another object would have the copy write its forwarding pointer over
  // that object's words: the copy refuses objects that overlap.
  if (!extents_.Claim(object, n)) {
    Report(ProblemKind::kBadObject, object,
           Format("object 0x%08X: it overlaps another object", object), true);
    return;
  }
  // The object counts in the depth even if it is raw and gets no frame.
  max_depth_ = std::max<uint64_t>(max_depth_, stack_.size() + 1);
  observer_->Reached(*this, object, lw, db_.AreaOf(object - 4));
  RunCursor scan;
  if (!scan.Start(reader_, object, lw, 0, ScanOrder::kCopy)) return;  // raw data
  stack_.push_back(Frame{object, lw, 0, scan});
}

// A faulty object has no frame yet, so it is added as the path's last step. For a faulty value the
// path ends at the word that holds it, and for a root value it has no steps.
void Walker::Report(ProblemKind kind, Addr address, std::string message, bool to_object) {
  Problem p{kind, address, std::move(message), to_object ? PathTo(address) : PathHere(),
            PathLength(to_object)};
  if (whole_paths_) p.steps = to_object ? StepsTo(address) : StepsHere();
  observer_->Found(*this, p);
}

std::string Walker::PathHere() const {
  return Path(nullptr);
}

std::string Walker::PathTo(Addr object) const {
  return Path(&object);
}

std::vector<PathStep> Walker::StepsHere() const {
  std::vector<PathStep> steps;
  steps.reserve(stack_.size());
  for (const Frame& f : stack_) steps.push_back(PathStep{f.object, f.current});
  return steps;
}

std::vector<PathStep> Walker::StepsTo(Addr object) const {
  std::vector<PathStep> steps = StepsHere();
  // kNoWord marks a step that stands for the object as a whole, as none of its words was followed.
  steps.push_back(PathStep{object, kNoWord});
  return steps;
}

std::string Walker::Path(const Addr* last) const {
  // Steps are formatted by index. With one frame for object 0x00010008 at word 2 and last given as
  // 0x00010020, step 0 is 0x00010008[2] and step 1 is 0x00010020. When last is null the count
  // stops at the stack's size, so it is not dereferenced.
  return PathText(stack_.size() + (last != nullptr ? 1 : 0), [&](uint64_t i) {
    if (i < stack_.size()) return Format("0x%08X[%u]", stack_[i].object, stack_[i].current);
    return Format("0x%08X", *last);
  });
}

}  // namespace hs::image
