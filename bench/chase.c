// chase N
//
// The time to follow a chain of N pointers scattered over a 37 MB area, one load waiting
// for the other: the part of a collection of a scattered heap that no prefetch can shorten
// (its deepest chain of references). Prints milliseconds; N is capped at the area's
// 2,424,832 slots (the loads made are printed too). bench/run compiles it (cc -O2) into
// the build folder and runs it beside each run with N the shape's deepest chain of
// references from the root, as hoardsift-inspect stats prints it.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: chase N\n");
    return 2;
  }
  const size_t bytes = (size_t)37 << 20, slots = bytes / 16;
  size_t n = strtoull(argv[1], 0, 10);
  if (n < 1 || n > slots) n = slots;
  uint32_t* m = mmap(0, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  madvise(m, bytes, MADV_HUGEPAGE);
  uint32_t* perm = malloc(sizeof *perm * slots);
  for (size_t i = 0; i < slots; i++) perm[i] = i;
  srand(1);
  for (size_t i = slots - 1; i > 0; i--) {
    size_t j = ((size_t)rand() * RAND_MAX + rand()) % (i + 1);
    uint32_t t = perm[i];
    perm[i] = perm[j];
    perm[j] = t;
  }
  for (size_t i = 0; i + 1 < n; i++) m[perm[i] * 4] = perm[i + 1];
  m[perm[n - 1] * 4] = UINT32_MAX;
  // Out of the caches first, as a heap read long before its chain is followed.
  const size_t flush_bytes = (size_t)128 << 20;
  volatile unsigned char* flush = malloc(flush_bytes);
  for (size_t i = 0; i < flush_bytes; i += 64) flush[i] = (unsigned char)i;
  const double t0 = Now();
  size_t hops = 0;
  for (uint32_t p = perm[0]; p != UINT32_MAX; p = m[p * 4]) hops++;
  const double t1 = Now();
  printf("%.1f ms for %zu dependent loads (%.1f ns each)\n", (t1 - t0) * 1e3, hops,
         (t1 - t0) * 1e9 / hops);
  return 0;
}
