// Runs a command and writes the wall-clock, user and system time it took, in microseconds,
// to a file: on a virtual machine whose host backs fresh memory slowly at times, the user
// time of two builds tells them apart where the wall clock swings with the host.
// Build: cc -O2 -o cputime cputime.c   Run: cputime OUT COMMAND [ARG...]
#define _GNU_SOURCE
#include <stdio.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long Micros(struct timeval t) {
  return t.tv_sec * 1000000LL + t.tv_usec;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: cputime OUT COMMAND [ARG...]\n");
    return 2;
  }
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t pid = fork();
  if (pid < 0) {
    perror("cputime: fork");
    return 1;
  }
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    perror("cputime: exec");
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) < 0) {
    perror("cputime: wait");
    return 1;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  FILE* out = fopen(argv[1], "w");
  if (out == NULL) {
    perror("cputime: open");
    return 1;
  }
  const long long wall =
      (end.tv_sec - start.tv_sec) * 1000000LL + (end.tv_nsec - start.tv_nsec) / 1000;
  fprintf(out, "%lld %lld %lld\n", wall, Micros(usage.ru_utime), Micros(usage.ru_stime));
  if (fclose(out) != 0) {
    perror("cputime: write");
    return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
