#include "platform/behind.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "platform/interrupt.h"
#include "platform/sys.h"
#include "platform/threads.h"

namespace hs {

bool BackgroundWriter::Start(int file, const unsigned char* base, int64_t offset) {
  if (started_ || !SeveralProcessors()) return false;
  file_ = file;
  base_ = base;
  offset_ = offset;
  pwrite_ = g_sys.pwrite;
  sync_range_ = g_sys.sync_range;
  started_ = StartQuietThread(Main, this, /*detached=*/false, &thread_);
  return started_;
}

void BackgroundWriter::Publish(size_t n) {
  if (!started_) return;
  {
    std::lock_guard<std::mutex> held(lock_);
    if (n <= published_) return;
    published_ = n;
  }
  more_.notify_one();
}

size_t BackgroundWriter::Finish() {
  if (!started_) return 0;
  {
    std::lock_guard<std::mutex> held(lock_);
    closing_ = true;
  }
  more_.notify_one();
  pthread_join(thread_, nullptr);
  started_ = false;
  return written_;
}

void* BackgroundWriter::Main(void* self) {
  static_cast<BackgroundWriter*>(self)->Serve();
  return nullptr;
}

void BackgroundWriter::Serve() {
  size_t synced = 0;  // the writing to disk is started up to here
  std::unique_lock<std::mutex> held(lock_);
  for (;;) {
    more_.wait(held, [this] { return published_ > written_ || closing_; });
    if (published_ == written_) return;  // closing, and all of it written
    const size_t from = written_;
    const size_t n = std::min(published_ - from, kChunk);
    held.unlock();
    size_t done = 0;
    {
      // Nothing is written once the interrupt handler has begun: it removes the target,
      // or leaves it as the run created it when it came before the run noted it.
      const HandlerHeldOff held_off;
      while (done < n) {
        const ssize_t put =
            pwrite_(file_, base_ + from + done, n - done,
                    static_cast<off_t>(offset_ + static_cast<int64_t>(from + done)));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        done += static_cast<size_t>(put);
      }
    }
    if (done == n && from + n - synced >= kChunk) {
      // A hint, as for the commit's own writes: its failure changes nothing.
      sync_range_(file_, static_cast<off_t>(offset_ + static_cast<int64_t>(synced)),
                  static_cast<off_t>(from + n - synced), SYNC_FILE_RANGE_WRITE);
      synced = from + n;
    }
    held.lock();
    written_ = from + done;
    if (done < n) return;  // the rest is the caller's
  }
}

}  // namespace hs
