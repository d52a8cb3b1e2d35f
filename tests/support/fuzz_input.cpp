/*
 * Turns bytes into a test case and back, and runs a case against files in a directory. Decoding
 * accepts whatever bytes come: a cursor checks each read against what is left, and a read that
 * does not fit leaves the rest of the file zero. Encoding walks a file and keeps its nonzero
 * stretches as pieces. Running writes the case out, keeps the same bytes as a snapshot, starts the
 * program in this process, and then judges memory, ending and files in that order, returning the
 * first failure as text.
 */
#include "tests/support/fuzz_input.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "testkit/format.h"
#include "tests/support/memory.h"
#include "tests/support/pipeline.h"

namespace hs::test {
namespace {

constexpr uint8_t kShare = 1, kStrip = 2, kVerbose = 4, kHasParent = 8;
constexpr size_t kMaxPiece = 0xFFFF;
// A gap shorter than this stays inside a piece, since a new piece costs 6 bytes of its own for
// offset and size.
constexpr size_t kZeroRun = 32;  // zeros that end a piece when encoding

// A cursor over bytes it does not own, so the input must outlive it. at_ stays at or below size_,
// which keeps the subtraction in Get and left from wrapping around.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // Takes n bytes or none: on false both out and the position are unchanged, so callers preset
  // their variables. The bytes are copied in the machine's order, which agrees with Put on a
  // little-endian machine.
  bool Get(void* out, size_t n) {
    if (size_ - at_ < n) return false;
    std::memcpy(out, data_ + at_, n);
    at_ += n;
    return true;
  }
  size_t left() const { return size_ - at_; }
  const uint8_t* here() const { return data_ + at_; }
  // Stops at the end of the input, so a piece that claims more than is left cannot push at_ past
  // size_.
  void Skip(size_t n) { at_ += std::min(n, left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

std::vector<uint8_t> DecodeFile(Reader& in) {
  uint32_t length = 0;
  uint16_t pieces = 0;
  if (!in.Get(&length, 4)) return {};
  // Cut before the allocation: four input bytes could otherwise ask for almost 4 GB.
  length = std::min(length, kMaxFileLength);
  std::vector<uint8_t> file(length, 0);
  if (!in.Get(&pieces, 2)) return file;
  for (uint16_t i = 0; i < pieces; ++i) {
    uint32_t offset = 0;
    uint16_t size = 0;
    if (!in.Get(&offset, 4) || !in.Get(&size, 2)) break;
    // The size claimed is held to the bytes present before anything is copied, so the copy below
    // stays inside the input.
    const size_t n = std::min<size_t>(size, in.left());
    if (offset < length) {
      // The second limit is the file's end. With length 10, offset 8 and size 5, two bytes are
      // copied. Where pieces overlap, the later one wins.
      std::memcpy(file.data() + offset, in.here(), std::min<size_t>(n, length - offset));
    }
    // The whole piece is consumed even if it was cut or lies past the file, because the next
    // piece's header begins after it.
    in.Skip(n);
  }
  return file;
}

// Writes the low byte first, whatever the machine's own order: 0x0102 in 2 bytes becomes 02 01.
void Put(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void EncodeFile(std::vector<uint8_t>& out, const std::vector<uint8_t>& file) {
  struct Piece {
    size_t offset, size;
  };
  std::vector<Piece> pieces;
  size_t i = 0;
  while (i < file.size()) {
    if (file[i] == 0) {
      ++i;
      continue;
    }
    // A piece runs to the first run of kZeroRun zeros, at most kMaxPiece bytes.
    size_t end = i, zeros = 0;
    // Nonzero bytes at 100 to 104 and then 40 zeros: end stops at 137 with zeros at 32, which
    // gives size 137 - 100 - 32 = 5.
    while (end < file.size() && end - i < kMaxPiece && zeros < kZeroRun) {
      zeros = file[end] == 0 ? zeros + 1 : 0;
      ++end;
    }
    // Zeros at the tail are dropped, also when the file's end or kMaxPiece stopped the loop. The
    // size is at least 1, as file[i] is not zero, so the outer loop moves on.
    const size_t size = end - i - zeros;
    pieces.push_back({i, size});
    i += size;
  }
  Put(out, file.size(), 4);
  Put(out, pieces.size(), 2);
  for (const Piece& p : pieces) {
    Put(out, p.offset, 4);
    Put(out, p.size, 2);
    out.insert(out.end(), file.begin() + static_cast<ptrdiff_t>(p.offset),
               file.begin() + static_cast<ptrdiff_t>(p.offset + p.size));
  }
}

// The process works in a directory while one of these lives.
class WorkingDirectory {
 public:
  // The old directory is saved before the change. A dir that cannot be entered throws, and nothing
  // needs to be put back then.
  explicit WorkingDirectory(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirectory() {
    std::error_code ec;
    // The form with an error code is used because an exception out of a destructor would end the
    // process.
    std::filesystem::current_path(saved_, ec);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path saved_;
};

}  // namespace

FuzzCase DecodeFuzzInput(const uint8_t* data, size_t size) {
  FuzzCase c;
  Reader in(data, size);
  uint8_t flags = 0;
  in.Get(&flags, 1);
  c.c_flag = (flags & kShare) != 0;
  c.s_flag = (flags & kStrip) != 0;
  c.v_flag = (flags & kVerbose) != 0;
  c.db = DecodeFile(in);
  // With the flag set but no bytes left the parent is still there, as an empty file, which is a
  // different case from no parent.
  if ((flags & kHasParent) != 0) c.parent = DecodeFile(in);
  return c;
}

std::vector<uint8_t> EncodeFuzzInput(const FuzzCase& c) {
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>((c.c_flag ? kShare : 0) | (c.s_flag ? kStrip : 0) |
                                     (c.v_flag ? kVerbose : 0) | (c.parent ? kHasParent : 0)));
  EncodeFile(out, c.db);
  if (c.parent) EncodeFile(out, *c.parent);
  return out;
}

std::string RunFuzzCase(FuzzCase c, const std::string& dir, std::string* output) {
  const WorkingDirectory in(dir);
  // Files of the case before must go: an old "p" would serve as parent to a case without one, and
  // an old "db~" would be reported beside the result.
  for (const char* name : {"db", "db~", "p"}) std::remove(name);
  tk::WriteFileBytes("db", c.db);
  if (c.parent) tk::WriteFileBytes("p", *c.parent);
  Snapshot before;
  before.db = "db";
  // Moved only after the file is written. From here on the sizes have to come from before, as c.db
  // and c.parent no longer hold the bytes.
  before.db_bytes = std::move(c.db);
  if (c.parent) before.parents.emplace_back("p", std::move(*c.parent));

  const uint64_t file_bytes =
      before.db_bytes.size() + (before.parents.empty() ? 0 : before.parents[0].second.size());
  std::vector<std::string> args;
  if (c.c_flag) args.push_back("-c");
  if (c.s_flag) args.push_back("-s");
  if (c.v_flag) args.push_back("-v");
  args.push_back("db");
  // Made right before the run, so that the case's own bytes, already resident, do not count. Taken
  // is read before the checks below allocate memory of their own.
  const PeakMemory memory;
  const InProcessRun run = RunInProcess(args);
  const uint64_t taken = memory.Taken();
  const Outcome& o = run.outcome;
  if (output != nullptr) *output += o.out + o.err;
  // Whatever the files say, the run takes memory by their size.
  if (memory.available() && taken > RunMemoryBound(file_bytes)) {
    return "the run took " + std::to_string(taken >> 20) + " MB at its peak, more than the " +
           std::to_string(RunMemoryBound(file_bytes) >> 20) + " MB allowed for " +
           std::to_string(file_bytes) + " bytes of database files";
  }
  if (!o.ended && !run.completed) return "the run neither ended nor completed";
  // An ended run ends with its message: a line of its own after an empty one.
  if (o.ended) {
    const std::string& text = o.err.empty() ? o.out : o.err;
    // The text must end in a newline that is not its first one: "\nfailed\n" passes, "failed\n"
    // does not.
    if (text.size() < 2 || text.back() != '\n' || text.find("\n") == text.size() - 1) {
      return "the run ended without its message:\n" + o.out + o.err;
    }
  }
  const Aftermath after =
      CheckAftermath(before, OptionsFor(c.c_flag, c.c_flag && c.s_flag), run.completed);
  if (!after.error.empty()) {
    return after.error + "\n(standing: " + StandingName(after.standing) + ")\n" + o.out + o.err;
  }
  return "";
}

}  // namespace hs::test
