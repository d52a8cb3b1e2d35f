/*
 * Builds a database for tests in memory and turns it into a file image. Objects are appended to
 * one word vector per area, length word first, and a word's index fixes its address, so an address
 * is final once given. Image works out pages, page tables and header from these vectors without
 * changing them, so one builder can give several images with different options; Write and Read
 * both start from it.
 */
#include "testkit/builder.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <set>
#include <stdexcept>

#include "testkit/random.h"
#include "testkit/reader.h"

namespace tk {

DbBuilder::DbBuilder(const Layout& layout, int32_t created_date)
    : layout_(layout), header_(InitialHeader(layout, created_date)) {}

// The address that the next Add to this area will return, past its length word. Code and Stack use
// it for words that point into their own segment, so no other Add to the area may come between.
Addr DbBuilder::Next(Area area) const {
  return layout_.area(area).bottom + 4 * static_cast<Addr>(words_[Index(area)].size()) + 4;
}

Addr DbBuilder::Add(Area area, Word length_word, std::span<const Word> words) {
  std::vector<Word>& v = words_[Index(area)];
  const AreaDesc& d = layout_.area(area);
  // Checked before anything is stored, so a throw leaves the builder as it was. An object may end
  // exactly at top. Three words take four with the length word, and in an empty area the object
  // begins at bottom + 4.
  const uint64_t end = uint64_t{d.bottom} + 4 * (v.size() + 1 + words.size());
  if (end > d.top) {
    throw std::length_error(std::string("the ") + Letter(area) + " area is full");
  }
  v.push_back(length_word);
  const Addr object = d.bottom + 4 * static_cast<Addr>(v.size());
  v.insert(v.end(), words.begin(), words.end());
  ++objects_;
  return object;
}

Addr DbBuilder::Plain(std::span<const Word> words) {
  return Add(Area::kI, static_cast<Word>(words.size()), words);
}

Addr DbBuilder::Mutable(std::span<const Word> words) {
  return Add(Area::kM, MUTABLE_BIT | static_cast<Word>(words.size()), words);
}

// The area does not set MUTABLE_BIT here: the length word gets just the kind bits passed in and
// the size.
Addr DbBuilder::Raw(std::span<const Word> words, Word kind_bits, Area area) {
  if (KindOf(kind_bits) != Kind::kRaw) throw std::invalid_argument("kind bits are not raw data");
  return Add(area, kind_bits | static_cast<Word>(words.size()), words);
}

Addr DbBuilder::Bytes(std::string_view bytes, Word kind_bits, Area area) {
  // Bytes are packed lowest first and the last word is padded with zeros: "abc" becomes
  // 0x00636261. The length word counts words, so the exact byte count is not kept.
  std::vector<Word> words((bytes.size() + 3) / 4, 0);
  for (size_t i = 0; i < bytes.size(); ++i) {
    words[i / 4] |= Word{static_cast<uint8_t>(bytes[i])} << (8 * (i % 4));
  }
  return Raw(words, kind_bits, area);
}

Addr DbBuilder::String(std::string_view text) {
  // Unlike Bytes, the first word keeps the byte count: "abcd" gives 4 and 0x64636261, and an empty
  // text the single word 0.
  std::vector<Word> words(1 + (text.size() + 3) / 4, 0);
  words[0] = static_cast<Word>(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    words[1 + i / 4] |= Word{static_cast<uint8_t>(text[i])} << (8 * (i % 4));
  }
  return Raw(words);
}

CodeSeg DbBuilder::Code(const CodeSpec& plan) {
  if (plan.code.empty()) throw std::invalid_argument("a code segment needs code");
  for (Word w : plan.code) {
    // A 0 word marks the end of the code, so one inside it would end it early.
    if (w == 0) throw std::invalid_argument("code words may not be 0");
  }
  CodeSeg seg;
  // Order: entry word if wanted, code, 0, offset word, extra, constants, constant count. With an
  // entry word, 3 code words, 1 extra and 2 constants, the end marker is at 4, the offset word at
  // 5, the first constant at 7, and the length is 10.
  seg.first_code = plan.entry_word ? 1 : 0;
  seg.end_marker = seg.first_code + static_cast<Word>(plan.code.size());
  const Word offset_word = seg.end_marker + 1;
  seg.first_constant = offset_word + 1 + static_cast<Word>(plan.extra.size());
  seg.constant_count = static_cast<Word>(plan.constants.size());
  seg.length = seg.first_constant + seg.constant_count + 1;

  std::vector<Word> w;
  w.reserve(seg.length);
  const Area area = IsMutable(plan.extra_kind_bits) ? Area::kM : Area::kI;
  seg.start = Next(area);
  // The entry word holds the address of the word after it, the first code word.
  if (plan.entry_word) w.push_back(seg.start + 4);
  w.insert(w.end(), plan.code.begin(), plan.code.end());
  w.push_back(0);
  // The offset word holds its own distance from the segment's start in bytes, 20 when its index is
  // 5.
  w.push_back(4 * offset_word);
  w.insert(w.end(), plan.extra.begin(), plan.extra.end());
  w.insert(w.end(), plan.constants.begin(), plan.constants.end());
  w.push_back(seg.constant_count);
  const Word lw =
      CODE_BIT | (plan.entry_word ? ENTRY_WORD_BIT : 0) | plan.extra_kind_bits | seg.length;
  Add(area, lw, w);
  return seg;
}

StackSeg DbBuilder::Stack(const StackSpec& plan) {
  StackSeg seg;
  const Word r = static_cast<Word>(plan.registers.size());
  // Five fixed words precede the registers, and kFirstRegister must agree with that. With 2
  // registers, 1 dead and 3 live words, sp_index is 8 and the length 11; without live words the
  // stack pointer is one past the end.
  seg.sp_index = kFirstRegister + r + static_cast<Word>(plan.dead.size());
  seg.length = seg.sp_index + static_cast<Word>(plan.live.size());
  seg.start = Next(plan.area);

  std::vector<Word> w = {plan.word0, plan.saved_pc, seg.WordAddr(seg.sp_index), plan.handler, r};
  w.insert(w.end(), plan.registers.begin(), plan.registers.end());
  w.insert(w.end(), plan.dead.begin(), plan.dead.end());
  w.insert(w.end(), plan.live.begin(), plan.live.end());
  for (const auto& [index, target] : plan.interior) {
    // A target may be one past the end, but the word changed must exist. These pointers go in last
    // and replace what was placed at their index.
    if (index >= seg.length || target > seg.length) {
      throw std::out_of_range("interior pointer outside the stack segment");
    }
    w[index] = seg.WordAddr(target);
  }
  const Word lw = STACK_BIT | (plan.area == Area::kM ? MUTABLE_BIT : 0) | seg.length;
  Add(plan.area, lw, w);
  return seg;
}

// Finds length words as well as object words. The pointer holds only until the next Add to that
// area, which may move the vector.
Word* DbBuilder::WordPtr(Addr a) {
  for (Area area : kAreas) {
    const Addr bottom = layout_.area(area).bottom;
    std::vector<Word>& v = words_[Index(area)];
    if (a >= bottom && a % 4 == 0 && (a - bottom) / 4 < v.size()) return &v[(a - bottom) / 4];
  }
  throw std::out_of_range(Hex(a) + " is not a placed word");
}

void DbBuilder::SetWord(Addr a, Word w) {
  *WordPtr(a) = w;
}

Word DbBuilder::GetWord(Addr a) const {
  return *const_cast<DbBuilder*>(this)->WordPtr(a);
}

void DbBuilder::SetParent(std::string_view path, int32_t parent_created) {
  header_.SetParentText(path);
  header_.parent_created = parent_created;
}

void DbBuilder::SetCreated(int32_t t) {
  header_.created_date = t;
  header_.modified_date = t;
}

FileImage DbBuilder::Image(const WriteOptions& options) const {
  const uint32_t ps = layout_.PageSize();
  FileImage img;
  img.page_size = ps;
  Header h = header_;

  struct UsedPage {
    Area area;
    uint32_t k;
  };
  std::set<std::pair<Area, int32_t>> holes(options.holes.begin(), options.holes.end());
  std::vector<UsedPage> numbered;
  for (Area a : kAreas) {
    const AreaDesc& d = layout_.area(a);
    const uint64_t bytes = 4 * uint64_t{words_[Index(a)].size()};
    const uint32_t pages = static_cast<uint32_t>((bytes + ps - 1) / ps);
    // The pointer is rounded up to a whole page: with 4096-byte pages, 1025 words take 2 pages and
    // the rest of the second is zero. Holes count here too, but get no file page, so their words
    // are left out of the image.
    h.area(a).pointer = d.bottom + pages * ps;
    for (uint32_t k = 0; k < pages; ++k) {
      if (!holes.count({a, static_cast<int32_t>(k)})) numbered.push_back({a, k});
    }
  }

  const int32_t first = options.first_page >= 0 ? options.first_page : layout_.FirstAreaPage();
  std::vector<Word> numbers(numbered.size());
  std::iota(numbers.begin(), numbers.end(), static_cast<Word>(first));
  // The order changes only which file page holds which area page: from 10, three pages in reverse
  // get 12, 11 and 10.
  if (options.order == WriteOptions::Order::kReverse) {
    std::reverse(numbers.begin(), numbers.end());
  } else if (options.order == WriteOptions::Order::kShuffle) {
    Rng rng(options.shuffle_seed);
    for (size_t i = numbers.size(); i > 1; --i) std::swap(numbers[i - 1], numbers[rng.Below(i)]);
  }
  if (first + numbers.size() > 0x10000) throw std::length_error("more than 65536 file pages");

  for (Area a : kAreas) {
    const AreaDesc& d = layout_.area(a);
    FileImage::Table& t = img.table(a);
    t.offset = d.page_offset;
    t.entries.assign(d.table_length / 4, 0);
    // Entries beyond max_pages stay 0, not NO_PAGE; the minimum keeps the fill inside a table
    // shorter than that.
    std::fill_n(t.entries.begin(), std::min<size_t>(d.max_pages, t.entries.size()), NO_PAGE);
  }
  for (size_t i = 0; i < numbered.size(); ++i) {
    const UsedPage& u = numbered[i];
    // The extra bits go into the table entry only; the page itself is filed under its plain
    // number. at throws when the area has more pages than its table has entries.
    img.table(u.area).entries.at(u.k) = numbers[i] | options.entry_bits;
    const std::vector<Word>& v = words_[Index(u.area)];
    std::vector<uint8_t> page(ps, 0);
    const size_t from = size_t{u.k} * (ps / 4);
    const size_t to = std::min(v.size(), from + ps / 4);
    for (size_t j = from; j < to; ++j) StoreLe(&page[4 * (j - from)], v[j]);
    img.pages[numbers[i]] = std::move(page);
  }
  // The header is written last, as its pointers, next page and length are known only now. First
  // page 10 and three pages of 4096 bytes give next page 13 and length 53248.
  h.next_page = first + static_cast<int32_t>(numbers.size());
  h.file_length = static_cast<int32_t>(uint64_t{ps} * static_cast<uint32_t>(h.next_page));
  img.SetHeaderRegion(h, layout_.header_length);
  img.length = static_cast<uint32_t>(h.file_length);
  return img;
}

void DbBuilder::Write(const std::string& path, const WriteOptions& options) const {
  Image(options).Write(path);
}

DbImage DbBuilder::Read(const WriteOptions& options) const {
  // Parses the bytes that Write would put on disk, without making a file.
  return ParseDatabase(Image(options).Bytes(), "(built database)");
}

}  // namespace tk
