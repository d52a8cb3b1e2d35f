// Fresh host memory backed ahead of its first use, by a thread of its own.
//
// On a virtual machine the first touch of fresh memory is the dearest part of a
// collection's file work: the system zeroes each page and the host backs it, several
// milliseconds for each megabyte that the host has taken back. The source is read into
// fresh memory and the target is written into fresh memory, and both are touched once,
// front to back. A second thread can take that cost while the run reads the file or
// copies objects: it asks the system to back the memory ahead of the run, a huge page at
// a time, from the top of each range down, so that it meets the run in the middle (a
// range read front to back) or stays ahead of it (a block mapped beyond an area growing
// up).
//
// Backing changes no byte: the memory reads as zero before and after, so nothing that
// the run sees depends on when or whether it is done. The thread only ever asks the
// system to back memory, and how (huge pages or small); memory unmapped or remapped
// meanwhile is refused by the system or backed in vain. With one processor to run on, or
// without a thread, nothing is done.
//
// Huge pages are the cheapest fresh memory while the host still backs them, and by far
// the dearest once it has taken them back (a host may take back what the system has kept
// free for a while): the thread times a huge page of its own before its first step and
// each huge page it backs, and after one that was dear has the process take small pages
// only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hs {

// Asks for [p, p + n), fresh read-write memory that the caller will touch, to be backed
// from its top down while the caller goes on.
void Provide(void* p, size_t n);

// The same for memory not advised for huge pages: each whole huge page of it is advised
// as one just before it is backed. What the caller reaches first stays in small pages,
// which it touches before the thread has found whether huge pages are dear. False when
// no thread takes the range: nothing is advised then.
bool ProvideInHugePages(void* p, size_t n);

// Drops every range asked that overlaps [p, p + n): what of it is not begun is not done
// (a step under way ends by itself).
void Withdraw(void* p, size_t n);

// An array of fresh memory written front to back (a list that grows by appending): the
// memory some way past what is written is asked for as the writing goes on, and no more,
// so that room the list never reaches stays untouched. Arrays under a huge page are not
// followed.
class FillAhead {
 public:
  // [base, base + bytes) is fresh memory of which the first `written` bytes are written.
  void Start(void* base, size_t bytes, size_t written);
  // The first `written` bytes are written.
  void Written(size_t written) {
    if (written >= next_) More(written);
  }

 private:
  static constexpr size_t kAhead = size_t{2} << 20;  // a huge page
  void More(size_t written);
  unsigned char* base_ = nullptr;
  size_t bytes_ = 0;
  size_t provided_ = 0;     // asked for up to here
  size_t next_ = SIZE_MAX;  // asks for more once the writing gets here
};

}  // namespace hs
