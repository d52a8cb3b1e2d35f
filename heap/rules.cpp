/*
 * Ends the run with a message for a broken layout or a stray pointer, searches code for zero
 * words, and tells which window memory can be read. FindCodeSegment joins the last two: it takes
 * bytes from a reader's Span, and FirstZeroWord finds the end marker in them. WindowReader tests
 * both own ranges once, when built, so that later reads inside a range mapped whole need no test
 * of their pages.
 */
#include "heap/rules.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/messages.h"

namespace hs {

// The cases need no break, as InternalErrorMessage does not return; kNone goes on to the last
// message, so that this function never returns either.
void EndWithLayoutFault(LayoutFault fault, Addr obj, Word lw) {
  switch (fault) {
    case LayoutFault::kNone:
      break;
    case LayoutFault::kLengthWordOutside:
    case LayoutFault::kLengthOutside:
    case LayoutFault::kUnreadable:
      InternalErrorMessage("Bad object 0x%08x: its length runs outside its area", obj);
    case LayoutFault::kStoredForward:
      InternalErrorMessage("Bad forwarding pointer in object 0x%08x", obj);
    case LayoutFault::kStoredMark:
      InternalErrorMessage("Bad length word 0x%08x of object 0x%08x", lw, obj);
    case LayoutFault::kStackTooShort:
      InternalErrorMessage("Bad stack segment 0x%08x: too short for its fixed words", obj);
    case LayoutFault::kStackRegisters:
    case LayoutFault::kStackPointer:
      InternalErrorMessage(
          "Bad stack segment 0x%08x: its saved sp or register count lies outside it", obj);
    case LayoutFault::kCodeConstants:
      InternalErrorMessage("Bad code segment 0x%08x: its constant count lies outside it", obj);
    case LayoutFault::kOverlap:
      InternalErrorMessage("Bad object 0x%08x: it overlaps another object", obj);
  }
  InternalErrorMessage("Bad object 0x%08x", obj);
}

void EndWithBadPointer(Word w) {
  InternalErrorMessage("Bad pointer 0x%08x", w);
}

void EndWithBadCodePointer(Word pc) {
  InternalErrorMessage("Bad code pointer 0x%08x: no code segment holds it", pc);
}

// The index of the first zero among the n words from p on, or n. Eight words are tested
// at a time with vector compares: code segments can be long, and every code pointer into
// one scans it to its end.
size_t FirstZeroWord(const unsigned char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 8 <= n; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * i + 16));
    const __m128i z = _mm_or_si128(_mm_cmpeq_epi32(a, zero), _mm_cmpeq_epi32(b, zero));
    // This tells that the block holds a zero, not where. With n = 19 and a zero at word 11, words
    // 0 to 7 pass, the block from 8 stops here, and the loop below finds 11.
    if (_mm_movemask_epi8(z) != 0) break;
  }
#endif
  for (; i < n; ++i) {
    Word w;
    std::memcpy(&w, p + 4 * i, sizeof w);
    if (w == 0) return i;
  }
  return n;
}

// An empty range counts as whole without asking Accessible, so it does not keep Whole() from being
// true.
WindowReader::WindowReader(const SourceRanges& own, bool write)
    : own_(own),
      write_(write),
      i_whole_(own.i_low >= own.i_high || Accessible(own.i_low, own.i_high - own.i_low, write)),
      m_whole_(own.m_low >= own.m_high || Accessible(own.m_low, own.m_high - own.m_low, write)) {}

const unsigned char* WindowReader::Span(Addr a, uint64_t bytes, uint64_t* got) const {
  *got = 0;
  if (Readable(a, bytes)) {
    *got = bytes;
  } else {
    // The readable host pages from a, one at a time.
    uint64_t end = a;
    // Stops at the first page that fails, so *got is an unbroken prefix. With pages of 4096 bytes,
    // a = 5000 and bytes = 10000, end goes to 8192, 12288 and 15000.
    while (end < uint64_t{a} + bytes) {
      const uint64_t page_end =
          std::min(end / kHostPage * kHostPage + kHostPage, uint64_t{a} + bytes);
      if (!Accessible(static_cast<Addr>(end), page_end - end, write_)) break;
      end = page_end;
    }
    *got = end - a;
  }
  return *got != 0 ? static_cast<const unsigned char*>(HostPtr(a)) : nullptr;
}

}  // namespace hs
