// The objects of a database's areas.
//
// Value words:
//   0                    zero: no value
//   == the database nil  nil (tested before bit 0, so a nil of 1 is nil)
//   bit 0 set            short integer
//   low bits 10          code pointer (into a code segment, or 2 past an I/O entry)
//   low bits 00          object pointer (word 0 of an object, or an I/O entry)
//
// Every object is preceded by its length word:
//
//   31  30  29 28 27 26 25 24  23 ................ 0
//  +---+---+--+--+--+--+--+--+----------------------+
//  | F | M |  |  | S | E| C |  |   length in words    |
//  +---+---+--+--+--+--+--+--+----------------------+
//   F  forwarding pointer / level mark, never set in a length word
//   M  MUTABLE_BIT     S  STACK_BIT     E  ENTRY_WORD_BIT     C  CODE_BIT
//   bits 24, 28, 29: other kinds, with no meaning here
//
// With F set and M clear the word is a forwarding pointer (the new address >> 2 in the
// low 30 bits); with both set it is a level mark of the sharing pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/function_ref.h"
#include "platform/window.h"
#include "platform/workmem.h"

namespace hs {

constexpr Word LENGTH_MASK = 0x00FFFFFF;
constexpr Word KIND_MASK = 0x3F000000;
constexpr Word CODE_BIT = 0x02000000;
constexpr Word ENTRY_WORD_BIT = 0x04000000;
constexpr Word STACK_BIT = 0x08000000;
constexpr Word MUTABLE_BIT = 0x40000000;
constexpr Word FORWARD_BIT = 0x80000000;
constexpr Word LEVEL_MARK = 0xC0000000;
constexpr Word TOP_BITS = 0xC0000000;

constexpr Word SPARC_CODE_WORD = 0x9E13E002;  // first code word of SPARC machine code
constexpr Word MAX_INTERPRETED_CODE_WORD = 0x3FFFFF;

// An operation on a value word, and a callback that applies one to a database's root.
using WordOp = FunctionRef<Word(Word)>;
using RootCallback = FunctionRef<void(WordOp)>;

// Word 0 of objects of a source in the order in which a walk first met them.
using VisitOrder = std::vector<Addr, HugePageAllocator<Addr>>;

// What a source's sharing pass hands to the copy: the objects that it forwarded to a
// representative, by word 0, in no particular order (the copy follows only such forwarding
// within the source); and the objects of the stretches of its walk that jumped about the
// heap, in the order in which the walk met them. The copy meets them in much the same
// order, and asks for them some way ahead; that order guides its reads only, and may be
// anything.
class MergedObjects {
 public:
  MergedObjects() = default;
  explicit MergedObjects(std::vector<Addr> objects, VisitOrder order = {})
      : objects_(std::move(objects)), order_(std::move(order)) {}
  size_t size() const { return objects_.size(); }
  template <class F>
  void ForEach(F f) const {
    for (Addr a : objects_) f(a);
  }
  const VisitOrder& order() const { return order_; }

 private:
  std::vector<Addr> objects_;
  VisitOrder order_;
};

// --- Value words ---
constexpr bool IsShortInteger(Word w) {
  return (w & 1) != 0;
}
constexpr bool IsCodePointer(Word w) {
  return (w & 3) == 2;
}
constexpr bool IsObjectPointer(Word w) {
  return (w & 3) == 0;
}

// --- Length words ---
constexpr Word LengthOf(Word lw) {
  return lw & LENGTH_MASK;
}
constexpr bool IsForwarded(Word lw) {
  return (lw & TOP_BITS) == FORWARD_BIT;
}
constexpr bool IsLevelMark(Word lw) {
  return (lw & TOP_BITS) == LEVEL_MARK;
}
constexpr Addr ForwardTarget(Word lw) {
  return lw << 2;
}
constexpr Word ForwardingPointer(Addr target) {
  return FORWARD_BIT | (target >> 2);
}
constexpr Word LevelOf(Word mark) {
  return mark & ~TOP_BITS;
}
constexpr Word LevelMark(Word level) {
  return LEVEL_MARK | level;
}

constexpr bool IsMutable(Word lw) {
  return (lw & MUTABLE_BIT) != 0;
}
// The kinds, in the order in which they are told apart.
constexpr bool IsStackSegment(Word lw) {
  return (lw & STACK_BIT) != 0;
}
constexpr bool IsCodeSegment(Word lw) {
  return !IsStackSegment(lw) && (lw & CODE_BIT) != 0;
}
constexpr bool IsWordObject(Word lw) {
  return (lw & KIND_MASK) == 0;
}
// Whether lw is the own length word of a plain object, mutable or not: no kind, neither
// forwarded nor marked by a pass.
constexpr bool IsPlainLengthWord(Word lw) {
  return (lw & ~(MUTABLE_BIT | LENGTH_MASK)) == 0;
}
constexpr bool IsRawData(Word lw) {
  return !IsStackSegment(lw) && !IsCodeSegment(lw) && !IsWordObject(lw);
}
// Whether lw is the own length word of raw data, mutable or not: neither forwarded nor
// marked by a pass.
constexpr bool IsRawLengthWord(Word lw) {
  return (lw & FORWARD_BIT) == 0 && IsRawData(lw);
}
constexpr bool HasEntryWord(Word lw) {
  return IsCodeSegment(lw) && (lw & ENTRY_WORD_BIT) != 0;
}

// --- Objects in the window ---
// Word i of the object whose word 0 is at obj.
inline Addr WordAddr(Addr obj, Word i) {
  return obj + 4 * i;
}
inline Word LengthWordOf(Addr obj) {
  return LoadWord(obj - 4);
}
inline void SetLengthWord(Addr obj, Word lw) {
  StoreWord(obj - 4, lw);
}
inline Word ObjectWord(Addr obj, Word i) {
  return LoadWord(obj + 4 * i);
}
inline void SetObjectWord(Addr obj, Word i, Word w) {
  StoreWord(obj + 4 * i, w);
}

// Stack segment words.
constexpr Word kStackSavedPc = 1;
constexpr Word kStackSavedSp = 2;
constexpr Word kStackHandler = 3;
constexpr Word kStackRegisterCount = 4;
constexpr Word kStackFirstRegister = 5;

// The class of a code segment's first code word, for the statistics of the copy.
enum class CodeClass { kSparc, kInterpreted, kOther };
constexpr CodeClass ClassifyCode(Word first_code_word) {
  if (first_code_word == SPARC_CODE_WORD) return CodeClass::kSparc;
  if (first_code_word > MAX_INTERPRETED_CODE_WORD) return CodeClass::kOther;
  return CodeClass::kInterpreted;
}

}  // namespace hs
