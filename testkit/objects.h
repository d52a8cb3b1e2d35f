// Objects in a database's areas, as the test kit reads and builds them.
//
// Every object is preceded by its length word: bits 0-23 the length in words, 24-29
// the kinds (25 code, 26 entry word, 27 stack), 30 mutable, 31 never set in a file.
// Kinds are told apart in the order stack, code, plain (no kind bit), raw data.
//
// Code segment of n words:  [entry word] code... 0 offset extra... constants... count
//   the offset word holds its own distance in bytes from word 0; the constant count k
//   is the last word and the k constants stand just before it.
// Stack segment of n words: 0: free, 1: saved pc, 2: saved sp (address in the segment),
//   3: handler, 4: register count r, 5..4+r: registers, dead words, live stack from the
//   saved sp to the end.
#pragma once

#include "testkit/format.h"

namespace tk {

constexpr Word LENGTH_MASK = 0x00FFFFFF;
constexpr Word KIND_MASK = 0x3F000000;
constexpr Word RAW_BIT = 0x01000000;  // a kind bit with no meaning of its own: raw data
constexpr Word CODE_BIT = 0x02000000;
constexpr Word ENTRY_WORD_BIT = 0x04000000;
constexpr Word STACK_BIT = 0x08000000;
constexpr Word MUTABLE_BIT = 0x40000000;
constexpr Word TOP_BIT = 0x80000000;

constexpr Word SPARC_CODE_WORD = 0x9E13E002;

enum class Kind { kPlain, kRaw, kCode, kStack };

constexpr Word LengthOf(Word lw) {
  return lw & LENGTH_MASK;
}
constexpr bool IsMutable(Word lw) {
  return (lw & MUTABLE_BIT) != 0;
}
constexpr Kind KindOf(Word lw) {
  if (lw & STACK_BIT) return Kind::kStack;
  if (lw & CODE_BIT) return Kind::kCode;
  if ((lw & KIND_MASK) == 0) return Kind::kPlain;
  return Kind::kRaw;
}
constexpr bool HasEntryWord(Word lw) {
  return KindOf(lw) == Kind::kCode && (lw & ENTRY_WORD_BIT);
}
const char* KindName(Word lw);

// Value words.
constexpr bool IsShort(Word w) {
  return (w & 1) != 0;
}
constexpr bool IsCodePointer(Word w) {
  return (w & 3) == 2;
}
constexpr Word ShortInt(int32_t v) {
  return static_cast<Word>(v) << 1 | 1;
}

// Stack segment word indexes.
constexpr Word kSavedPc = 1;
constexpr Word kSavedSp = 2;
constexpr Word kHandler = 3;
constexpr Word kRegisterCount = 4;
constexpr Word kFirstRegister = 5;

// I/O entries of a database's I/O area: entry k as an object pointer, and the return
// address into it (2 bytes past its start).
inline Addr IoEntry(const IoRec& io, Word k) {
  return io.io_bottom + 4 * io.io_spacing * k;
}
inline Word IoReturn(const IoRec& io, Word k) {
  return IoEntry(io, k) + 2;
}

}  // namespace tk
