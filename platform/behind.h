// A file written by a thread of its own while the run goes on.
//
// The copy fills a new database's largest area from its bottom up, and what lies some
// way below its allocation is done with: those pages can go to the file while the rest
// is copied, on a second processor, instead of all of them after the copy. The thread
// writes one stretch of host memory to consecutive offsets, as far as the caller has
// declared it final; the caller learns at the end how much of it is on file. A write
// that fails ends the thread's writing there and nothing else: the caller writes the
// rest itself, and reports what fails then.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace hs {

class BackgroundWriter {
 public:
  BackgroundWriter() = default;
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;
  ~BackgroundWriter() { Finish(); }

  // Starts the thread that writes [base, base + n) to file at offset as the first n
  // bytes are declared final (Publish). False, and nothing is ever written, with one
  // processor or where the thread cannot start. The memory must stay mapped until Finish.
  bool Start(int file, const unsigned char* base, int64_t offset);
  bool started() const { return started_; }

  // The first n bytes from base are final: they may be written from now on.
  void Publish(size_t n);

  // Waits until everything published is written or the writing has failed, and ends the
  // thread; returns how many bytes from base are on file (0 when it never started).
  size_t Finish();

 private:
  static void* Main(void* self);
  void Serve();

  static constexpr size_t kChunk = size_t{1} << 20;  // at most a write, and the stretch
                                                     // whose writing to disk is started

  int file_ = -1;
  const unsigned char* base_ = nullptr;
  int64_t offset_ = 0;
  bool started_ = false;
  pthread_t thread_{};
  // The calls, read from the system-call table by the caller's thread.
  ssize_t (*pwrite_)(int, const void*, size_t, off_t) = nullptr;
  int (*sync_range_)(int, off_t, off_t, unsigned) = nullptr;

  std::mutex lock_;
  std::condition_variable more_;
  size_t published_ = 0;  // under lock_
  size_t written_ = 0;    // under lock_; the thread's alone until Finish
  bool closing_ = false;  // under lock_
};

}  // namespace hs
