/*
 * Reads the process's own memory figures from /proc and measures a peak as the difference of two
 * readings.
 */
#include "tests/support/memory.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace hs::test {

uint64_t ProcStatusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) {
      // The kernel gives kB: for "VmRSS:   1234 kB" strtoull skips the blanks, stops at the unit
      // and yields 1234 * 1024 = 1263616.
      return std::strtoull(line.c_str() + prefix.size(), nullptr, 10) * 1024;
    }
  }
  return 0;
}

PeakMemory::PeakMemory() {
  // "5" sets the peak back to the present resident memory.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // Flushed so that a refused write shows in good().
  clear.flush();
  available_ = clear.good() && ProcStatusBytes("VmHWM") != 0;
  start_ = ProcStatusBytes("VmRSS");
}

uint64_t PeakMemory::Taken() const {
  const uint64_t peak = ProcStatusBytes("VmHWM");
  // Keeps the unsigned difference from wrapping when the peak is below the start.
  return peak > start_ ? peak - start_ : 0;
}

}  // namespace hs::test
