// A builder of valid databases: objects placed back to back in either area, a root,
// a parent, and a file written like a committed database.
//
//   tk::DbBuilder b;                         // the layout of a new database at 0x4000000
//   Addr s = b.String("hello");
//   Addr cell = b.Plain({tk::ShortInt(1), s});
//   b.SetRoot(cell);
//   b.Write(path);
//
// Addresses are known at once (Add returns word 0; Next tells where the next object of
// an area goes), so cycles are made by predicting an address or by SetWord afterwards.
// Misuse (a full area, a code word of 0, a too long parent path) throws.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testkit/format.h"
#include "testkit/objects.h"

namespace tk {

class DbImage;

constexpr Addr kDefaultBase = 0x4000000;

struct CodeSpec {
  bool entry_word = false;  // ENTRY_WORD_BIT: word 0 holds the address of word 1
  std::vector<Word> code;   // the code words; none may be 0
  std::vector<Word> extra;  // words between the offset word and the constants
  std::vector<Word> constants;
  Word extra_kind_bits = 0;  // further length-word bits (MUTABLE_BIT, bit 24, ...)
};

// Where the parts of a placed code segment lie.
struct CodeSeg {
  Addr start = 0;  // word 0
  Word length = 0;
  Word first_code = 0;  // index of the first code word
  Word end_marker = 0;  // index of the end marker
  Word first_constant = 0;
  Word constant_count = 0;

  Addr WordAddr(Word index) const { return start + 4 * index; }
  // A return address into code word j (j = code size gives the end marker's word).
  Word CodePointer(Word j) const { return WordAddr(first_code + j) + 2; }
  Addr ConstantAddr(Word j) const { return WordAddr(first_constant + j); }
};

struct StackSpec {
  Area area = Area::kM;  // the m area with MUTABLE_BIT, as the run-time system writes it;
                         // the i area without it, as a collection leaves it
  Word word0 = 0;
  Word saved_pc = 0;
  Word handler = 0;
  std::vector<Word> registers;
  std::vector<Word> dead;  // between the registers and the saved sp: not interpreted
  std::vector<Word> live;  // from the saved sp to the end
  // Words to set to the address of another word of the same segment:
  // {word index, index of the word addressed}; index = length addresses the end.
  std::vector<std::pair<Word, Word>> interior;
};

struct StackSeg {
  Addr start = 0;
  Word length = 0;
  Word sp_index = 0;  // index of the word that the saved sp addresses
  Addr WordAddr(Word index) const { return start + 4 * index; }
};

// Choices for writing a file that is not plainly committed.
struct WriteOptions {
  enum class Order { kAddress, kReverse, kShuffle };
  Order order = Order::kAddress;  // how file page numbers are handed to the used pages
  uint64_t shuffle_seed = 1;
  Word entry_bits = 0;      // ORed into every used entry (PAGE_DIRTY, other bits)
  int32_t first_page = -1;  // first number handed out; -1: right after the tables
  // Used pages left without a file page: their entries stay NO_PAGE and their contents
  // are not written.
  std::vector<std::pair<Area, int32_t>> holes;
};

class DbBuilder {
 public:
  explicit DbBuilder(const Layout& layout = Layout::New(kDefaultBase),
                     int32_t created_date = kDefaultCreated);

  const Layout& layout() const { return layout_; }
  // The header that Write starts from; area pointers, next_page and file_length are
  // computed from the contents when writing. Everything else is written as it stands.
  Header& header() { return header_; }
  const Header& header() const { return header_; }

  // Places an object: its length word, then its words. Returns the address of word 0.
  // The length word is written as given, whatever it says.
  Addr Add(Area area, Word length_word, std::span<const Word> words);
  Addr Add(Area area, Word length_word, std::initializer_list<Word> words) {
    return Add(area, length_word, std::span<const Word>(words.begin(), words.size()));
  }
  // The address that the next Add into area returns.
  Addr Next(Area area) const;

  // Plain word objects: immutable in the i area, mutable (MUTABLE_BIT) in the m area.
  Addr Plain(std::span<const Word> words);
  Addr Plain(std::initializer_list<Word> words) { return Plain(Span(words)); }
  Addr Mutable(std::span<const Word> words);
  Addr Mutable(std::initializer_list<Word> words) { return Mutable(Span(words)); }
  // Raw data: words that are never read as values. kind_bits must make it raw data.
  Addr Raw(std::span<const Word> words, Word kind_bits = RAW_BIT, Area area = Area::kI);
  // Bytes padded with zeros to whole words, as raw data.
  Addr Bytes(std::string_view bytes, Word kind_bits = RAW_BIT, Area area = Area::kI);
  // A string: word 0 the number of characters, then the characters padded to words.
  Addr String(std::string_view text);
  CodeSeg Code(const CodeSpec& plan);
  StackSeg Stack(const StackSpec& plan);

  // I/O entries of this database's I/O area.
  Addr IoEntry(Word k) const { return tk::IoEntry(header_.io, k); }
  Word IoReturn(Word k) const { return tk::IoReturn(header_.io, k); }
  Word nil() const { return header_.io.nil; }

  // Words already placed (length words included).
  void SetWord(Addr a, Word w);
  Word GetWord(Addr a) const;
  void SetLengthWord(Addr object, Word lw) { SetWord(object - 4, lw); }

  void SetRoot(Word root) { header_.root = root; }
  void SetParent(std::string_view path, int32_t parent_created);
  void SetCreated(int32_t t);

  uint64_t ObjectCount() const { return objects_; }
  uint64_t UsedBytes(Area a) const { return 4 * words_[Index(a)].size(); }

  FileImage Image(const WriteOptions& options = {}) const;
  void Write(const std::string& path, const WriteOptions& options = {}) const;
  // The database as its written file would read back, without touching the disk.
  DbImage Read(const WriteOptions& options = {}) const;

 private:
  static std::span<const Word> Span(std::initializer_list<Word> w) {
    return std::span<const Word>(w.begin(), w.size());
  }
  Word* WordPtr(Addr a);

  Layout layout_;
  Header header_;
  std::vector<Word> words_[2];
  uint64_t objects_ = 0;
};

}  // namespace tk
