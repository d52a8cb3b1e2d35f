// The fuzz target: each input is a database (with an optional parent) and the run's
// flags, framed as tests/support/fuzz_input.h tells, collected by the whole program in
// this process. A run that breaks the promise of the program stops the fuzzer with
// what went wrong; crashes, sanitizer reports and hangs stop it by themselves.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/fuzz_input.h"

namespace {

std::string g_dir;  // the working directory of the runs, this process's own

void RemoveDir() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The files of a run live in a directory of their own, in memory where there is one.
  const char* base = std::getenv("HOARDSIFT_FUZZ_DIR");
  if (base == nullptr) base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/hoardsift-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("hoardsift fuzz: working directory");
    std::abort();
  }
  g_dir = pattern;
  std::atexit(RemoveDir);
  hs::test::CaptureStreamsOnly(true);

  // A crash inside a run happens in that directory: unless told otherwise, the fuzzer
  // writes what it found where it was started.
  bool has_prefix = false;
  for (int i = 1; i < *argc; ++i) {
    has_prefix = has_prefix || std::strncmp((*argv)[i], "-artifact_prefix=", 17) == 0;
  }
  if (!has_prefix) {
    static std::string prefix =
        "-artifact_prefix=" + std::filesystem::current_path().string() + "/";
    static std::vector<char*> args(*argv, *argv + *argc);
    args.insert(args.begin() + 1, prefix.data());
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // HOARDSIFT_FUZZ_SHOW=1 prints each run's output, to see what inputs do.
  static const bool show = std::getenv("HOARDSIFT_FUZZ_SHOW") != nullptr;
  std::string output;
  const std::string failure =
      hs::test::RunFuzzCase(hs::test::DecodeFuzzInput(data, size), g_dir, show ? &output : nullptr);
  if (show) std::fprintf(stderr, "%s", output.c_str());
  if (!failure.empty()) {
    std::fprintf(stderr, "hoardsift fuzz: the run broke its promise: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
