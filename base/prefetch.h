// The hint that a cache line will be used soon.
#pragma once

namespace hs {

// Asks for the cache line that holds p, to be read (or written) soon; never faults, and
// p need not be accessible.
//
// An instruction the compiler must keep: to the compiler the prefetch builtin has no
// effect, so a function that does nothing but prefetch, and every call to it, or a loop
// of nothing else, is removed as dead code once it is seen to change nothing.
inline void PrefetchLine(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
  asm volatile("" : : "r"(p));
#endif
}

}  // namespace hs
