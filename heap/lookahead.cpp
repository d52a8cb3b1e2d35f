#include "heap/lookahead.h"

namespace hs {

Lookahead::Lookahead(const SourceRanges& own, bool whole, const ObjectExtents* extents)
    : enabled_(whole),
      extents_(extents),
      i_low_(own.i_low + 4),
      i_size_(own.i_high > own.i_low + 4 ? own.i_high - own.i_low - 4 : 0),
      m_low_(own.m_low + 4),
      m_size_(own.m_high > own.m_low + 4 ? own.m_high - own.m_low - 4 : 0),
      i_high_(own.i_high),
      m_high_(own.m_high) {}

// Every kWindow visits: the cursors run in the next window when at least one visit in 16
// of this one jumped.
void Lookahead::Decide() {
  windows_ += kWindow;
  window_left_ = kWindow;
  const bool active = enabled_ && jumps_ >= kWindow / 16;
  jumps_ = 0;
  if (active && !active_) {
    for (Cursor& c : cursors_) {
      if (c.note == nullptr) c.note.reset(new (std::nothrow) Addr[kNote]);
      if (c.note == nullptr) return;  // no room to look ahead: the walk goes on without
    }
  }
  active_ = active;
}

// Whether obj is the next object of the note followed (or one of the next few: objects
// copied before are not met again), and then asks for the one kFetchAhead further on.
bool Lookahead::Follow(Addr obj) {
  Cursor& c = *following_;
  for (uint32_t skip = 0; skip < 3 && position_ + skip < c.length; ++skip) {
    if (c.note[position_ + skip] != obj) continue;
    position_ += skip + 1;
    if (position_ + kFetchAhead - 1 < c.length) FetchNoted(c.note[position_ + kFetchAhead - 1]);
    if (position_ == c.length && c.state == State::kDone) {
      c.state = State::kFree;
      following_ = nullptr;
    }
    return true;
  }
  // The walk has left the note, or caught up with its cursor.
  c.state = State::kFree;
  following_ = nullptr;
  return false;
}

// Whether a note begins with obj: the walk follows it from there.
void Lookahead::Attach(Addr obj) {
  for (Cursor& c : cursors_) {
    if (c.state == State::kFree || c.length == 0 || c.note[0] != obj) continue;
    following_ = &c;
    ++attached_;
    position_ = 1;
    for (uint32_t i = 1; i < kFetchAhead && i < c.length; ++i) FetchNoted(c.note[i]);
    return;
  }
}

// One step of cursor c: the object it is at, if it is a plain object that no pass has
// marked or forwarded, gets the objects that its words lead to noted and fetched, and the
// cursor goes on to the last of them.
void Lookahead::Step(Cursor& c) {
  const Addr a = c.at;
  const Word lw = LoadWord(a - 4);
  // A note of its first object alone tells the walk nothing that it does not fetch by
  // itself (on a dag, most are of objects copied already): the cursor is free at once.
  c.state = c.length == 1 ? State::kFree : State::kDone;
  if (!Unvisited(lw)) return;
  const uint64_t high = a - i_low_ < i_size_ ? i_high_ : m_high_;
  uint64_t n = LengthOf(lw) < kWords ? LengthOf(lw) : kWords;
  if (a + 4 * n > high) n = (high - a) / 4;
  // A wide object that a note begins with (the holder of many structures, each of which
  // the walk descends before the next): a note of its words and then of the chain from
  // its last one would part from the walk at its second word. Its words are seeds for the
  // cursors instead, one note each.
  if (wide_ == 0 && c.length == 1 && n == kWords) {
    Word candidates = 0;
    for (Word i = 0; i < n; ++i) candidates += Candidate(LoadWord(a + 4 * i)) ? 1 : 0;
    if (candidates >= kWords / 2) {
      const uint64_t words = a + 4 * uint64_t{LengthOf(lw)} > high ? (high - a) / 4 : LengthOf(lw);
      wide_ = a;
      wide_next_ = 0;
      wide_words_ = static_cast<Word>(words);
      return;
    }
  }
  Addr next = 0;
  for (Word i = 0; i < n && c.length < kNote; ++i) {
    const Word w = LoadWord(a + 4 * i);
    if (!Candidate(w)) continue;
    PrefetchWord(w - 4);
    c.note[c.length++] = w;
    next = w;
  }
  if (next == 0 || c.length == kNote) return;
  c.at = next;
  c.state = State::kWalking;
}

}  // namespace hs
