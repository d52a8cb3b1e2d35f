// floor DB RESULT_BYTES
//
// The file work of one collection and nothing else, the yardstick of bench/run: reads DB
// whole into fresh memory, copies RESULT_BYTES of it into fresh memory again (as the copy
// fills the result), writes them as DB~, flushes that file and the current folder, deletes
// DB, renames DB~ to DB and flushes the folder again. Run it in DB's folder. bench/run
// compiles it (cc -O2) into the build folder and times it on the same file as each run,
// with RESULT_BYTES the size of the plain run's result, restoring DB before each.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static void* fresh(size_t n) {
  void* p = mmap(0, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  madvise(p, n, MADV_HUGEPAGE);
  return p;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: floor DB RESULT_BYTES\n");
    return 2;
  }
  const char* db = argv[1];
  size_t out = strtoull(argv[2], 0, 10);
  int fd = open(db, O_RDONLY);
  struct stat st;
  fstat(fd, &st);
  char* src = fresh(st.st_size);
  size_t got = 0;
  while (got < (size_t)st.st_size) {
    ssize_t r = read(fd, src + got, st.st_size - got);
    if (r <= 0) return 1;
    got += r;
  }
  close(fd);
  char* dst = fresh(out);
  for (size_t i = 0; i < out; i += 4096) {
    size_t k = out - i < 4096 ? out - i : 4096;
    memcpy(dst + i, src + (i * 7) % (st.st_size - 4096), k);
  }
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s~", db);
  int t = open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0644);
  size_t w = 0;
  while (w < out) {
    size_t k = out - w < 65536 ? out - w : 65536;
    ssize_t r = write(t, dst + w, k);
    if (r <= 0) return 1;
    w += r;
  }
  fsync(t);
  close(t);
  int d = open(".", O_RDONLY | O_DIRECTORY);
  fsync(d);
  unlink(db);
  rename(tmp, db);
  fsync(d);
  close(d);
  return 0;
}
