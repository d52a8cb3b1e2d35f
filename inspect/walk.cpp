/*
 * Follows references from the database's root and reports each place where the collector's copy
 * would fail. Run hands the root to ObjectValue and then calls Step until the stack is empty or
 * the observer is done. Step takes one word from the top frame and passes it to Value, ObjectValue
 * or CodePointer, which either drop it, report it or give an object to Reach. Reach marks the
 * object, has CheckObject examine it and pushes a frame for its words. The frames double as the
 * path in reports, so a frame's current word must be set before that word is followed.
 */
#include "inspect/walk.h"

#include <algorithm>

#include "heap/object.h"
#include "store/store.h"

namespace hs::inspect {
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
  // Indexed by KindIndex, so the names must stand in the order of its enumerators. A kind added
  // before kKinds without a name here would leave a null pointer.
  static const char* const kNames[kKinds] = {"plain", "raw", "code", "stack"};
  return kNames[KindOf(length_word)];
}

// Only references are kept: the chain and its database must outlive the walker.
Walker::Walker(const Chain& chain) : chain_(chain), db_(chain.db()) {}

// All state of an earlier run is reset first, so a walker can run again with another observer.
// Done is asked between steps, so a single step always completes. The observer is held for the
// length of the run only.
void Walker::Run(WalkObserver& observer) {
  observer_ = &observer;
  stack_.clear();
  max_depth_ = 0;
  for (int a : {kAreaI, kAreaM}) {
    // Widened before the subtraction; one bit stands for one 4-byte word. The next line rounds up,
    // so that 65 words get two 64-bit elements.
    const uint64_t words = (uint64_t{db_.area(a).pointer} - db_.area(a).bottom) / 4;
    visited_[a].assign((words + 63) / 64, 0);
  }
  SourceRanges ranges;
  ranges.i_low = db_.area(kAreaI).bottom;
  ranges.i_high = db_.area(kAreaI).pointer;
  ranges.m_low = db_.area(kAreaM).bottom;
  ranges.m_high = db_.area(kAreaM).pointer;
  extents_.Reset(ranges);
  // The stack is still empty here, so a problem with the root value itself has the bare path
  // "root". A root that leads nowhere pushes no frame and the loop ends at once.
  ObjectValue(db_.header().root);
  while (!stack_.empty() && !observer.Done()) Step();
  observer_ = nullptr;
}

Word Walker::WordOf(Addr object, Word i) const {
  Word w = 0;
  db_.Load(object + 4 * i, &w);  // the object's words were found readable when it was reached
  return w;
}

Word Walker::LengthWord(Addr object) const {
  Word w = 0;
  db_.Load(object - 4, &w);
  return w;
}

// Follows the top frame by one word, or finishes it. A word that leads to an object not
// reached before pushes that object's frame, which runs before this one goes on.
void Walker::Step() {
  // This reference dies when a push makes the vector grow. Every change to the frame must
  // therefore come before the call that follows the word, and nothing may use f after it.
  Frame& f = stack_.back();
  const Addr object = f.object;
  switch (f.stage) {
    case Stage::kWords:
      if (f.next == f.end) {
        stack_.pop_back();
        return;
      }
      f.current = f.next++;
      ObjectValue(WordOf(object, f.current));
      return;
    case Stage::kConstants:
      if (f.next == f.end) {
        stack_.pop_back();
        return;
      }
      // Decremented before use, since next is one past the constant to be taken.
      f.current = --f.next;
      Value(WordOf(object, f.current), Rule::kConstant, 0, 0);
      return;
    case Stage::kSavedPc:
      f.current = kStackSavedPc;
      f.stage = Stage::kSavedSp;
      CodePointer(WordOf(object, kStackSavedPc));
      return;
    case Stage::kSavedSp:
      // The saved sp lies inside the segment (checked when it was reached).
      f.current = kStackSavedSp;
      f.stage = Stage::kHandler;
      return;
    case Stage::kHandler: {
      // The address just past the last word. Value counts it as interior, so the bound is
      // inclusive there.
      const Addr end = object + 4 * LengthOf(LengthWord(object));
      f.current = kStackHandler;
      f.stage = Stage::kRegisters;
      f.next = kStackFirstRegister;
      // CheckObject has bounded the register count, so this end cannot pass the segment's length.
      f.end = kStackFirstRegister + WordOf(object, kStackRegisterCount);
      Value(WordOf(object, kStackHandler), Rule::kStackWord, object, end);
      return;
    }
    case Stage::kRegisters:
    case Stage::kLiveStack: {
      const Word n = LengthOf(LengthWord(object));
      // Registers and live stack share this code. When the registers run out, the frame jumps to
      // the saved sp, and the words between are not followed. In a segment of 20 words at
      // 0x04400010, a saved sp of 0x04400050 gives next = 16 and words 16 to 19. A saved sp at the
      // segment's end gives next = end, and the next step pops the frame.
      if (f.next == f.end) {
        if (f.stage == Stage::kLiveStack) {
          stack_.pop_back();
          return;
        }
        f.stage = Stage::kLiveStack;
        f.next = (WordOf(object, kStackSavedSp) - object) / 4;
        f.end = n;
        return;
      }
      f.current = f.next++;
      Value(WordOf(object, f.current), Rule::kStackWord, object, object + 4 * n);
      return;
    }
  }
}

// The rules by which the copy replaces a word: the constants of code segments and the
// words of stack segments test bit 0 first and follow code pointers; stack segments
// keep their interior pointers (the address just past the last word included).
void Walker::Value(Word w, Rule rule, Addr start, Addr end) {
  if (rule != Rule::kObject) {
    if (IsShortInteger(w)) return;
    if (IsCodePointer(w)) {
      CodePointer(w);
      return;
    }
    // Without this, an aligned interior address would go to Reach and be examined as an object.
    // For 20 words at 0x04400010 the range is 0x04400010 to 0x04400060, both included.
    if (rule == Rule::kStackWord && start <= w && w <= end) return;
  }
  ObjectValue(w);
}

// A value in the I/O area: an entry's start, plus 2 for a return address, of an entry
// that the I/O area of a collection's result has too.
void Walker::IoValue(Word v, Word extra) {
  // Built on the first call and shared by all walkers, as it depends on no particular database.
  static const IoRecord result_io = NewDatabaseIoRecord();
  Word k;
  Addr entry;
  // The number and entry are filled in even when the answer is no; the messages below rely on
  // that.
  if (IsIoEntry(db_.io(), v, extra, &k, &entry)) {
    if (IoEntryFits(k, result_io)) return;
    Report(extra == 0 ? ProblemKind::kBadIoValue : ProblemKind::kBadIoReturn, v,
           Format("%s 0x%08X leads to I/O entry %u, past the last of the %llu entries of a "
                  "collected database's I/O area",
                  extra == 0 ? "value" : "code pointer", v, k,
                  static_cast<unsigned long long>(
                      IoEntryCount(result_io.io_bottom, result_io.io_top, result_io.io_spacing))),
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

void Walker::ObjectValue(Word v) {
  const IoRecord& io = db_.io();
  // Nil is accepted before the range tests, wherever it lies.
  if (v == 0 || v == io.nil || IsShortInteger(v)) return;
  if (io.io_bottom <= v && v < io.io_top) {
    IoValue(v, 0);
    return;
  }
  // Must come before the test for the database's own areas, which would report a parent's object
  // as a bad pointer.
  if (chain_.InParents(v)) return;
  if (db_.AreaOf(v) < 0) {
    Report(ProblemKind::kBadPointer, v,
           Format("value 0x%08X leads outside the database, its parents and the I/O area", v),
           false);
    return;
  }
  // Short integers have left already. Reach needs a multiple of 4, as it turns the address into a
  // word index.
  if (v % 4 != 0) {
    Report(ProblemKind::kBadPointer, v,
           Format("value 0x%08X is a code pointer where only objects may stand", v), false);
    return;
  }
  Reach(v);
}

// Finds the segment that holds pc and walks it as a whole; the pointer itself may be unaligned.
void Walker::CodePointer(Word pc) {
  if (db_.AreaOf(pc) >= 0) {
    Addr offset_word = 0;
    const Addr s = CodeSegmentOf(db_, pc, db_.AreaOf(pc), &offset_word);
    const int area = s != 0 ? db_.AreaOf(s) : -1;
    // Reach indexes visited_ by area, so an address in no area must not get there.
    if (area < 0 || s % 4 != 0) {
      Report(ProblemKind::kBadCodePointer, pc,
             Format("code pointer 0x%08X: no code segment holds it", pc), false);
      return;
    }
    // The moved pointer and the segment's end marker must lie inside the segment.
    Word lw;
    // A length word that cannot be read or has the forward bit set is passed over here, because
    // Reach has CheckObject examine it.
    if (db_.AreaOf(s - 4) >= 0 && db_.Load(s - 4, &lw) && (lw & FORWARD_BIT) == 0) {
      const uint64_t size = 4 * uint64_t{LengthOf(lw)};
      // The differences are unsigned, so one comparison catches both sides. With s = 0x04400010, a
      // pc of 0x0440000E gives 0xFFFFFFFE, which is past any size the segment can have.
      if (static_cast<Word>(pc - s) >= size || static_cast<Word>(offset_word - s) >= size) {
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
    // Also done after a report above, so that whatever the segment leads to is still walked.
    Reach(s);
    return;
  }
  const IoRecord& io = db_.io();
  if (io.io_bottom <= pc && pc < io.io_top) IoValue(pc, 2);
  // A code pointer to anywhere else stays as it is.
}

// Rounds v down to an entry and compares. With io_bottom 0x1000 and spacing 2, entries are 8
// bytes: v = 0x1012 falls in entry 2 at 0x1010, and matches for extra = 2 only. The caller must
// have checked that v is not below io_bottom, or the difference wraps. A spacing of zero yields
// entry 0 instead of a division by zero.
bool IsIoEntry(const IoRecord& io, Word v, Word extra, Word* number, Addr* entry) {
  const Word entry_bytes = 4 * io.io_spacing;
  *number = entry_bytes != 0 ? (v - io.io_bottom) / entry_bytes : 0;
  *entry = io.io_bottom + entry_bytes * *number;
  return v == *entry + extra;
}

Addr CodeSegmentOf(const DbFile& db, Word pc, int area, Addr* offset_word) {
  const uint64_t limit = db.area(area).pointer;
  // Scans upward from the word that holds pc to the first zero word, the end marker; the word
  // after it tells how many bytes back word 0 lies. A marker at 0x04400028 and an offset of 0x1C
  // at 0x0440002C give 0x04400010. Both words must lie below the limit, hence the 8. The result is
  // unchecked: CodePointer tests it.
  for (Addr x = pc & ~Word{3}; uint64_t{x} + 8 <= limit; x += 4) {
    Word w;
    if (!db.Load(x, &w)) return 0;
    if (w != 0) continue;
    Word offset;
    if (!db.Load(x + 4, &offset)) return 0;
    *offset_word = x + 4;
    return x + 4 - offset;
  }
  return 0;
}

// The order matters: each check makes the reads of the next ones valid, and the layout is read
// only once the words are known to lie in the area and on pages of the file. The first fault found
// is the one returned.
ObjectCheck CheckObject(const DbFile& db, Addr object) {
  ObjectCheck c;
  auto fault = [&](ProblemKind kind, std::string message) {
    c.fault = kind;
    c.message = std::move(message);
    return c;
  };
  // The object belongs to the area that holds its length word: an object of length 0
  // that ends a full area has its word 0 at the start of the next one.
  const int area = db.AreaOf(object - 4);
  // An alias, so the caller gets the length word even with most faults.
  Word& lw = c.length_word;
  if (area < 0 || !db.Load(object - 4, &lw)) {
    return fault(ProblemKind::kBadObject,
                 Format("object 0x%08X: its length word lies outside its area", object));
  }
  const AreaDescriptor& d = db.area(area);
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
  // In 64 bits, since a large length would wrap: 0x04400010 plus 4 * 0x3FFFFFFF is 0x0440000C in
  // 32 bits, below the object, and would pass the test.
  const uint64_t end = uint64_t{object} + 4 * uint64_t{n};
  if (end > d.pointer) {
    return fault(ProblemKind::kBadObject,
                 Format("object 0x%08X: its length %u runs outside its area", object, n));
  }
  if (!db.Readable(object, n)) {
    return fault(
        ProblemKind::kBadObject,
        Format("object 0x%08X: its %u words lie on a page that the file does not hold", object, n));
  }
  auto word = [&](Word i) {
    Word w = 0;
    db.Load(object + 4 * i, &w);
    return w;
  };
  if (IsStackSegment(lw)) {
    // Must precede the register test, whose subtraction would wrap for a shorter segment.
    if (n < kStackFirstRegister) {
      return fault(ProblemKind::kBadStackSegment,
                   Format("stack segment 0x%08X: its length %u leaves no room for its fixed words",
                          object, n));
    }
    const Word r = word(kStackRegisterCount);
    const Word sp = word(kStackSavedSp);
    if (r > n - kStackFirstRegister) {
      return fault(
          ProblemKind::kBadStackSegment,
          Format("stack segment 0x%08X: its register count %u runs outside it", object, r));
    }
    const uint64_t registers_end = uint64_t{object} + 4 * (uint64_t{kStackFirstRegister} + r);
    // A saved sp equal to end is an empty live stack and is sound. Step relies on this test for an
    // exact division by 4 and a start no later than the end.
    if (sp % 4 != 0 || sp < registers_end || sp > end) {
      return fault(ProblemKind::kBadStackSegment,
                   Format("stack segment 0x%08X: its saved sp 0x%08X lies outside its live stack",
                          object, sp));
    }
  } else if (IsCodeSegment(lw)) {
    // The last word holds the constant count. For n = 0 it is not read, and the length test fails
    // before n - 1 can matter.
    const Word k = n >= 1 ? word(n - 1) : 0;
    if (n < (HasEntryWord(lw) ? 2u : 1u) || k > n - 1) {
      return fault(ProblemKind::kBadCodeSegment,
                   Format("code segment 0x%08X: its constant count %u runs outside it", object, k));
    }
  }
  c.sound = true;
  return c;
}

// The address must lie in one of the database's areas, which both callers check. An object 0x110
// bytes above the bottom has index 68: element 1, bit 4.
void Walker::Reach(Addr object) {
  const int a = db_.AreaOf(object);
  const uint64_t index = (object - db_.area(a).bottom) / 4;
  uint64_t& bits = visited_[a][index / 64];
  const uint64_t bit = uint64_t{1} << (index % 64);
  if ((bits & bit) != 0) return;
  // Set before the checks, so a bad object is reported once however many references lead to it,
  // and a cycle ends here.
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
  Frame f{object, 0, n, 0, Stage::kWords};
  if (IsStackSegment(lw)) {
    f.stage = Stage::kSavedPc;
  } else if (IsCodeSegment(lw)) {
    f.stage = Stage::kConstants;
    f.next = n - 1;
    // Constants lie just before the count. With n = 10 and a count of 3, next starts at 9 and end
    // is 6, so words 8, 7 and 6 are followed.
    f.end = n - 1 - WordOf(object, n - 1);
  }
  // Counted before raw objects leave, so they add to the depth although they get no frame.
  max_depth_ = std::max<uint64_t>(max_depth_, stack_.size() + 1);
  // Told before the push: PathTo adds the object to the frames, and would name it twice if its own
  // frame were there already.
  observer_->Reached(*this, object, lw, db_.AreaOf(object - 4));
  if (IsRawData(lw)) return;
  stack_.push_back(f);
}

// Needs the observer, so it may be called during Run only. With to_object the path goes on to the
// address itself, for an object that has no frame yet; otherwise it ends at the word that holds
// the value.
void Walker::Report(ProblemKind kind, Addr address, std::string message, bool to_object) {
  Problem p{kind, address, std::move(message), to_object ? PathTo(address) : PathHere(),
            PathLength(to_object)};
  observer_->Found(*this, p);
}

std::string Walker::PathHere() const {
  return Path(nullptr);
}

std::string Walker::PathTo(Addr object) const {
  return Path(&object);
}

std::string Walker::Path(const Addr* last) const {
  return PathText(stack_.size() + (last != nullptr ? 1 : 0), [&](uint64_t i) {
    if (i < stack_.size()) return Format("0x%08X[%u]", stack_[i].object, stack_[i].current);
    return Format("0x%08X", *last);
  });
}

}  // namespace hs::inspect
