// The memory that a run takes, for the checks that a database file cannot make the
// program take more than its size allows.
#pragma once

#include <cstdint>

namespace hs::test {

// A field of /proc/self/status ("VmSize", "VmHWM", ...) in bytes; 0 when it is absent.
uint64_t ProcStatusBytes(const char* field);

// The peak of this process's resident memory from the moment it is made, over what was
// resident then: what the work done meanwhile took. Needs a kernel that lets a process
// set its peak back (Linux 4.0 and later); available() tells.
class PeakMemory {
 public:
  PeakMemory();
  bool available() const { return available_; }
  uint64_t Taken() const;

 private:
  bool available_ = false;
  uint64_t start_ = 0;
};

// Whether this is built with AddressSanitizer, whose allocator ends the process when
// memory runs out instead of failing the allocation, and whose shadow memory and
// quarantine of freed blocks count in the process's resident memory.
constexpr bool kUnderAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// The most that a run on database files of file_bytes in all may take: a small multiple of
// their size, which also bounds what the result needs, and the program's own few MB; under
// AddressSanitizer also what the sanitizer takes beside the run (up to some 40 MB seen in
// fuzzing runs of small files).
constexpr uint64_t RunMemoryBound(uint64_t file_bytes) {
  return 16 * file_bytes + (32u << 20) + (kUnderAddressSanitizer ? (96u << 20) : 0);
}

}  // namespace hs::test
