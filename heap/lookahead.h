// A look ahead of a depth-first walk of a database's objects (the copy, the level walk):
// the objects that the walk will reach soon have their memory asked for before it gets
// there.
//
// On a heap whose objects lie anywhere, each object that the walk meets costs a wait for
// memory, and along a chain of references (the cells of a list) each wait must end
// before the next object is known. The walk's order is fixed (the result's layout), but
// the chains that it will follow later can be walked now, beside it: a few cursors take
// words that the walk's frames will come to later (the walk hands them out, the most
// imminent first) and follow the chain from there, one object a step, noting the objects
// met in the order in which a depth-first walk meets them (the words of an object, then
// the chain goes on from its last word). Their loads do not wait for one another, nor for
// the walk's. When the walk comes to the first object of such a note, it follows the note
// and asks for the objects some way ahead of it, all at once.
//
// Along a chain whose objects were made one shortly before the other (each refers to one
// made a little before it), the walk goes down through memory a few lines a step: the
// lines below the walk are asked for some way ahead of it as it goes (unless it follows a
// note).
//
// The cursors and the sweep run only while the walk jumps about the heap (on a heap laid
// out in the order of the walk the memory system fetches ahead by itself); a cursor takes
// at most one step per memory latency, so that a step finds its object in the cache.
//
// The look ahead only reads: it writes nothing, decides nothing and ends no run. It reads
// words of the own ranges only, and only when both are mapped whole, so that a word of an
// untrusted file leads it nowhere that could fault; what it reads may be stale or
// nonsense, which costs a useless fetch and nothing else.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "heap/extents.h"
#include "heap/object.h"
#include "heap/ranges.h"
#include "platform/window.h"

namespace hs {

class Lookahead {
 public:
  static constexpr unsigned kCursors = 8;
  static constexpr Word kWords = 16;  // the words of an object that a cursor looks at
  // The objects that one cursor notes at most, and how far ahead of the walk a note is
  // fetched.
  static constexpr uint32_t kNote = 1 << 15;
  static constexpr uint32_t kFetchAhead = 16;
  // The two rules by which both walks ask for what a long chain leads to. As a walk
  // resumes frames, the objects that the words of the frame kResumeAhead below the top
  // lead to are asked for, and the words of the frame twice as far below. A walk that has
  // pushed kLongDescent frames without resuming one descends a long chain: the objects that
  // the other words of an object lead to are met only when it comes back up, long after
  // (the first rule asks for them then), so only the first word's is asked for at the
  // visit; asked for at once, they would be gone from the cache again, and crowd out the
  // misses that the descent waits for.
  static constexpr size_t kResumeAhead = 8;
  static constexpr uint32_t kLongDescent = 16;

  Lookahead() = default;
  // own: the ranges whose objects are looked at; whole: whether both are mapped whole
  // (else nothing is looked at).
  // extents, when given, are the walk's claims, whose memory is asked for with each
  // object of a note.
  Lookahead(const SourceRanges& own, bool whole, const ObjectExtents* extents = nullptr);

  // Whether w can be an object of the own ranges with its length word in the same range.
  bool Candidate(Word w) const {
    return w % 4 == 0 && (w - i_low_ < i_size_ || w - m_low_ < m_size_);
  }

  // The walk visits obj (an object met for the first time): whether the walk jumps about
  // decides whether the cursors run, and a note that obj begins or goes on with is
  // followed. Inline in the walks' loops, where it runs at every object (called out of
  // line it cost a sequential copy 10-17 % more instructions).
  [[gnu::always_inline]] void Visit(Addr obj) {
    if (--window_left_ == 0) Decide();
    if (obj - last_ + kNear > 2 * kNear) ++jumps_;
    const Addr last = last_;
    last_ = obj;
    if (!active_) return;
    // A note followed has the objects ahead asked for already: the lines below are not.
    if (following_ != nullptr && Follow(obj)) return;
    if (obj < last && last - obj < kSweepNear) Sweep(obj);
    Attach(obj);
  }

  bool active() const { return active_; }
  // The objects visited so far.
  uint64_t visits() const { return windows_ + (kWindow - window_left_); }
  // Whether the walk follows a note: the objects noted ahead of it are asked for already.
  bool following() const { return following_ != nullptr; }

  // One step of each cursor that is due. A free cursor takes the next word of the wide
  // object at hand (see Step), else the next value from seed(), which gives 0 when it has
  // none.
  // Out of line: the walk's loop stays as small on a heap laid out in visiting order, where
  // the cursors never run.
  template <class Seed>
  [[gnu::noinline]] void Advance(Seed seed) {
    if (!active_) return;
    const uint64_t seen = visits();
    const uint64_t now = Ticks();
    for (Cursor& c : cursors_) {
      // A note that the walk does not come to is given up: once the walk has visited its
      // first object by another way (while it followed another note), or after a while.
      if (c.state != State::kFree && &c != following_ && seen - c.checked > kRecheck) {
        c.checked = seen;
        if (seen - c.since > kStale || !Unvisited(LoadWord(c.note[0] - 4))) {
          c.state = State::kFree;
        }
      }
      if (c.state == State::kDone) continue;
      if (c.state == State::kWalking) {
        if (now - c.stepped < kPace) continue;
      } else {
        if (seen < rest_until_) continue;
        Word s = 0;
        while (wide_ != 0 && s == 0) s = NextWide();
        if (s == 0) s = seed();
        if (s == 0) return;
        if (!Candidate(s)) continue;
        Begun(seen);
        c.state = State::kWalking;
        c.at = s;
        c.length = 0;
        c.since = c.checked = seen;
        c.note[c.length++] = s;
        PrefetchWord(s - 4);
      }
      c.stepped = now;
      Step(c);
    }
  }

 private:
  enum class State : uint8_t { kFree, kWalking, kDone };
  struct Cursor {
    State state = State::kFree;
    Addr at = 0;  // the object to look at next (kWalking)
    uint64_t stepped = 0;
    uint64_t since = 0;    // the walk's visits when the note began
    uint64_t checked = 0;  // and when it was last checked for a first object visited
    uint32_t length = 0;
    std::unique_ptr<Addr[]> note;  // the objects in the order a walk meets them
  };

  static constexpr Word kNear = 1024;  // a visit this close to the one before is no jump
  // A visit at most kSweepNear bytes below the one before goes down a chain; the lines
  // down to kSweepWindow bytes below it are asked for, at most kSweepLines a visit.
  static constexpr Addr kSweepNear = 4096, kSweepWindow = 16384;
  // A few lines a visit: a burst of 16 filled the memory system's queue for misses, and
  // the visit's own prefetches and stores waited behind it.
  static constexpr int kSweepLines = 4;
  static constexpr unsigned kWindow = 256;  // a power of two
  static_assert((kWindow & (kWindow - 1)) == 0);
  static constexpr uint64_t kStale = 1 << 20;
  static constexpr uint64_t kRecheck = 512;
  // Notes that the walk seldom comes to cost their steps and give nothing (on a dag whose
  // objects point back anywhere, most chains that a cursor follows are copied already
  // when the walk gets there): of every kTrial notes begun, when fewer than one in
  // kFewest was come to, no note is begun for the next kRest visits.
  static constexpr uint32_t kTrial = 64, kFewest = 4;
  static constexpr uint64_t kRest = 1 << 12;
  // Ticks between two steps of a cursor: about one load from memory while the walk's own
  // loads are in flight (some 300 ns; 160-180 ns on an idle memory system). A step that
  // comes sooner waits for its object, and the walk with it: at 500 ticks such waits took
  // 7 % of a plain run's time on a heap of scattered lists.
  static constexpr uint64_t kPace = 800;

  static uint64_t Ticks() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_ia32_rdtsc();
#else
    return kPace;  // every call is a step
#endif
  }

  // Whether lw is the length word of a plain object that no pass has visited (marked or
  // forwarded).
  static bool Unvisited(Word lw) {
    return IsPlainLengthWord(lw);
  }
  // The next word of the wide object whose words the cursors take as seeds, if it can be
  // an object (else 0).
  Word NextWide() {
    const Word w = LoadWord(wide_ + 4 * wide_next_);
    if (++wide_next_ == wide_words_) wide_ = 0;
    return Candidate(w) ? w : 0;
  }
  // Asks for the memory that the walk reads of the object obj of a note.
  void FetchNoted(Addr obj) const {
    PrefetchWord(obj - 4);
    if (extents_ != nullptr) extents_->Prefetch(obj);
  }
  // The walk went down through memory by a little, as it does along a chain of objects
  // each made shortly before the one that refers to it: the memory below, where such a
  // chain goes on, is asked for some way ahead of the walk, with the claims of its
  // objects. The walk cannot ask for the next object of a chain before it has the one
  // that names it; the lines below can be had at once.
  void Sweep(Addr obj) {
    if (sweep_ > obj || obj - sweep_ > kSweepWindow) sweep_ = obj & ~Addr{63};
    const Addr low = obj > kSweepWindow ? obj - kSweepWindow : 0;
    for (int k = 0; k < kSweepLines && sweep_ >= low + 128; ++k) {
      sweep_ -= 64;
      if (!Candidate(sweep_)) continue;
      PrefetchWord(sweep_);
      if (extents_ != nullptr && sweep_ % 1024 == 0) extents_->Prefetch(sweep_);
    }
  }
  // A note is begun; every kTrial of them, the yield decides whether the cursors rest.
  void Begun(uint64_t visits) {
    if (++begun_ < kTrial) return;
    if (attached_ * kFewest < begun_) rest_until_ = visits + kRest;
    begun_ = attached_ = 0;
  }
  void Decide();
  bool Follow(Addr obj);
  void Attach(Addr obj);
  void Step(Cursor& c);

  bool enabled_ = false;
  const ObjectExtents* extents_ = nullptr;
  // The own ranges, for word 0 of an object: from 4 past each range's low end.
  Addr i_low_ = 0;
  Word i_size_ = 0;
  Addr m_low_ = 0;
  Word m_size_ = 0;
  Addr i_high_ = 0, m_high_ = 0;
  Cursor cursors_[kCursors];
  Cursor* following_ = nullptr;        // the note the walk follows
  uint32_t position_ = 0;              // the next object of that note
  uint32_t begun_ = 0, attached_ = 0;  // notes begun in this trial, and come to
  uint64_t rest_until_ = 0;            // no note is begun before this many visits
  // The visits before the window under way, and the visits left in it: counted down, the
  // window's end is found by one decrement.
  uint64_t windows_ = 0;
  unsigned window_left_ = kWindow;
  bool active_ = false;
  unsigned jumps_ = 0;  // in the window of kWindow visits under way
  Addr last_ = 0;
  Addr sweep_ = 0;  // the lowest line asked for below a walk going down
  // A wide object met by a cursor, whose words the cursors take as seeds (0: none), and
  // the next of its words and their number.
  Addr wide_ = 0;
  Word wide_next_ = 0, wide_words_ = 0;
};

}  // namespace hs
