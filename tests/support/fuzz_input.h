// One fuzz input: a database file, an optional parent file and the run's flags, and the
// whole run on them with its checks. The fuzzer and the replay of its kept inputs share
// this code, so a case found by the one is checked the same way by the other.
//
// The framing (all numbers little-endian):
//   byte 0      flags: 1 -c, 2 -s, 4 -v, 8 a parent file follows the database
//   file        u32 length, u16 number of pieces, then each piece: u32 file offset,
//               u16 size, size bytes
// The database is written as "db" and the parent as "p" in the working directory; a
// database names its parent by the text in its header, so seeds name "p". A file is
// zero bytes except for its pieces; pieces that run past the file's length are cut, and
// an input that ends early ends the file there. Lengths above kMaxFileLength are cut to
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hs::test {

constexpr uint32_t kMaxFileLength = 8u << 20;

struct FuzzCase {
  bool c_flag = false;
  bool s_flag = false;
  bool v_flag = false;
  std::vector<uint8_t> db;
  std::optional<std::vector<uint8_t>> parent;
};

FuzzCase DecodeFuzzInput(const uint8_t* data, size_t size);
// The framing of a case: each file as pieces of its bytes between runs of zeros.
std::vector<uint8_t> EncodeFuzzInput(const FuzzCase& c);

// Runs the case with dir as the working directory (its files "db", "db~" and "p" are
// replaced; the directory is the process's own again afterwards) and checks what the
// run promises. "" when it kept the promise, else what went wrong. A crash, a sanitizer
// report or a hang are the fuzzer's to see.
// With output, the run's standard output and error stream are appended to it.
std::string RunFuzzCase(FuzzCase c, const std::string& dir, std::string* output = nullptr);

}  // namespace hs::test
