/*
 * Builds and takes apart the bytes of a database file: the header record, the layout of tables and
 * areas, and the whole file image. A Layout is computed first, InitialHeader turns it into a
 * Header, and FileImage gathers the encoded header, two page tables and numbered pages, which
 * Bytes lays into one buffer for Write. On the way back, ReadFileBytes returns raw bytes and
 * Header::Decode reads the record at their start. Bad arguments, short input and I/O failures are
 * reported by exceptions.
 */
#include "testkit/format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tk {

// Pads to eight upper-case digits, so 255 gives 0x000000FF.
std::string Hex(Word w) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", w);
  return buf;
}

namespace {

// Reads or writes the header record field by field at its fixed offsets. One routine
// serves both directions so that the two cannot disagree about an offset.
template <bool kWrite>
class Fields {
 public:
  using Bytes = std::conditional_t<kWrite, uint8_t*, const uint8_t*>;
  // The field routines don't check bounds, so p must address a full header record.
  explicit Fields(Bytes p) : p_(p) {}

  template <class T>
  void Word32(uint32_t offset, T& field) {
    // A field of another size would be cut short or no longer match the four bytes its offset
    // allows for.
    static_assert(sizeof(T) == 4);
    if constexpr (kWrite) {
      StoreLe(p_ + offset, static_cast<Word>(field));
    } else {
      field = static_cast<T>(LoadLe(p_ + offset));
    }
  }
  template <size_t N>
  void Raw(uint32_t offset, std::array<uint8_t, N>& field) {
    if constexpr (kWrite) {
      std::memcpy(p_ + offset, field.data(), N);
    } else {
      std::memcpy(field.data(), p_ + offset, N);
    }
  }
  // A descriptor is ten words, 40 bytes: the m area at 32 ends at 72, where its bitmap size
  // follows.
  void Area(uint32_t o, AreaDesc& a) {
    Word32(o + 0, a.max_pages);
    Word32(o + 4, a.page_offset);
    Word32(o + 8, a.table_length);
    Word32(o + 12, a.area_tag);
    Word32(o + 16, a.protection);
    Word32(o + 20, a.map_flags);
    Word32(o + 24, a.page_table);
    Word32(o + 28, a.bottom);
    Word32(o + 32, a.top);
    Word32(o + 36, a.pointer);
  }

  // The single list of offsets for both directions. The offsets leave 32 bytes for cpu (144 to
  // 176) and 512 for parent (176 to 688); the last word ends at 744.
  template <class H>
  void All(H& h) {
    Raw(0, h.magic);
    Word32(4, h.header);
    Word32(8, h.header_length);
    Word32(12, h.initial_length);
    Word32(16, h.file_length);
    Word32(20, h.file_handle);
    Word32(24, h.mode);
    Word32(28, h.path);
    Area(32, h.m_area);
    Word32(72, h.m_bitmap_size);
    Word32(76, h.m_bitmap);
    Area(80, h.i_area);
    Word32(120, h.i_bitmap_size);
    Word32(124, h.i_bitmap);
    Word32(128, h.next_page);
    Word32(132, h.root);
    Word32(136, h.created_date);
    Word32(140, h.modified_date);
    Raw(144, h.cpu);
    Raw(176, h.parent);
    Word32(688, h.parent_header);
    Word32(692, h.io.nil);
    Word32(696, h.io.io_bottom);
    Word32(700, h.io.io_top);
    Word32(704, h.io.io_spacing);
    Word32(708, h.space.base);
    Word32(712, h.space.i_low);
    Word32(716, h.space.i_high);
    Word32(720, h.space.m_low);
    Word32(724, h.space.m_high);
    Word32(728, h.space.next);
    Word32(732, h.parent_created);
    Word32(736, h.page_size);
    Word32(740, h.RTS_IF_version);
  }

 private:
  Bytes p_;
};

// Stops at the first zero byte or at N, so an array filled to the end without a terminator is
// still read within bounds.
template <size_t N>
std::string TextOf(const std::array<uint8_t, N>& a) {
  size_t n = 0;
  while (n < N && a[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(a.data()), n);
}

template <size_t N>
void SetText(std::array<uint8_t, N>& a, std::string_view text, const char* what) {
  // Refusing size N keeps at least one zero after the text.
  if (text.size() >= N) throw std::length_error(std::string(what) + " text too long");
  // Clears what a longer earlier text would leave behind the new one.
  a.fill(0);
  std::memcpy(a.data(), text.data(), text.size());
}

// unit must not be 0. With unit 0x10000, 240 gives 0x10000, while 0 and exact multiples stay as
// they are.
Word RoundUp(Word v, Word unit) {
  return (v + unit - 1) / unit * unit;
}

}  // namespace

std::array<uint8_t, kHeaderSize> Header::Encode() const {
  std::array<uint8_t, kHeaderSize> out{};
  // The field routines take mutable references even when writing, so a const header has to be
  // copied first.
  Header copy = *this;
  Fields<true>(out.data()).All(copy);
  return out;
}

Header Header::Decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) {
    throw std::runtime_error("a header record needs 744 bytes, got " +
                             std::to_string(bytes.size()));
  }
  Header h;
  Fields<false>(bytes.data()).All(h);
  return h;
}

uint32_t Header::PageSize() const {
  // A stored 0 means the default size; the field itself stays 0 and is encoded so.
  return page_size != 0 ? static_cast<uint32_t>(page_size) : DEFAULT_PAGE_SIZE;
}

std::string Header::CpuText() const {
  return TextOf(cpu);
}
std::string Header::ParentText() const {
  return TextOf(parent);
}
void Header::SetCpuText(std::string_view text) {
  SetText(cpu, text, "cpu");
}
void Header::SetParentText(std::string_view text) {
  SetText(parent, text, "parent");
}

// At base 0x4000000 this gives tables up to offset 0x40000, the m area from 0x4040000 to 0x4400000
// and the i area from there to 0x6400000.
Layout Layout::New(Addr base) {
  return Custom(base, 512, 60, 0x10000);
}

Layout Layout::Custom(Addr base, int32_t i_pages, int32_t m_pages, int32_t page_size) {
  if (page_size < 0 || page_size % 4096 != 0) {
    throw std::invalid_argument("page size must be 0 or a positive multiple of 4096");
  }
  if (i_pages < 0 || m_pages < 0) throw std::invalid_argument("negative page count");
  Layout l;
  l.base = base;
  l.page_size = page_size;
  // Later sizes use this resolved value, since page_size may be 0.
  const Word ps = l.PageSize();
  l.header_length = RoundUp(0x10000, ps);

  AreaDesc& i = l.i_area;
  i.max_pages = i_pages;
  i.page_offset = l.header_length;
  // One 4-byte entry per page, with a minimum: 512 pages need 2048 bytes, so 0x20000 applies.
  i.table_length = std::max<Word>(0x20000, RoundUp(4 * static_cast<Word>(i_pages), ps));
  i.area_tag = I_AREA_TAG;

  AreaDesc& m = l.m_area;
  m.max_pages = m_pages;
  m.page_offset = i.page_offset + i.table_length;
  m.table_length = std::max<Word>(0x10000, RoundUp(4 * static_cast<Word>(m_pages), ps));
  m.area_tag = M_AREA_TAG;

  const uint64_t tables_end = uint64_t{m.page_offset} + m.table_length;
  // In memory the m area comes first, though in the file the i table precedes the m table.
  const uint64_t m_bottom = base + RoundUp(static_cast<Word>(tables_end), 0x10000);
  const uint64_t m_top = m_bottom + uint64_t{ps} * static_cast<uint64_t>(m_pages);
  const uint64_t i_bottom = (m_top + 0xFFFF) / 0x10000 * 0x10000;
  const uint64_t i_top = i_bottom + uint64_t{ps} * static_cast<uint64_t>(i_pages);
  if (i_top > 0x100000000ull) throw std::invalid_argument("layout runs past 4 GiB");

  i.page_table = base + i.page_offset;
  m.page_table = base + m.page_offset;
  // The pointer starts at the bottom: the area is empty.
  m.bottom = m.pointer = static_cast<Addr>(m_bottom);
  m.top = static_cast<Addr>(m_top);
  i.bottom = i.pointer = static_cast<Addr>(i_bottom);
  i.top = static_cast<Addr>(i_top);
  return l;
}

// Takes the furthest end of header and tables, in whichever order they lie, and rounds up to a
// whole page. For Layout::New the end is 0x40000, which makes page 4.
int32_t Layout::FirstAreaPage() const {
  uint64_t end = header_length;
  for (Area a : kAreas) {
    end = std::max<uint64_t>(end, uint64_t{area(a).page_offset} + area(a).table_length);
  }
  return static_cast<int32_t>((end + PageSize() - 1) / PageSize());
}

Addr Layout::End() const {
  return std::max(i_area.top, m_area.top);
}

Header InitialHeader(const Layout& l, int32_t created_date) {
  Header h;
  h.header = l.base;
  h.header_length = l.header_length;
  // The new file ends exactly where its first area page would go: 4 pages of 0x10000 give 0x40000.
  h.initial_length = static_cast<Word>(l.FirstAreaPage()) * l.PageSize();
  h.file_length = static_cast<int32_t>(h.initial_length);
  h.m_area = l.m_area;
  h.i_area = l.i_area;
  h.next_page = l.FirstAreaPage();
  h.created_date = created_date;
  h.modified_date = created_date;
  h.SetCpuText(kCpuType);
  h.io = l.io;
  h.page_size = l.page_size;
  h.RTS_IF_version = RTS_IF_VERSION;
  return h;
}

Header FileImage::GetHeader() const {
  return Header::Decode(header_region);
}

// Replaces only the record; a longer region keeps its length and the bytes after the record.
void FileImage::PutHeader(const Header& h) {
  if (header_region.size() < kHeaderSize) header_region.resize(kHeaderSize, 0);
  const auto bytes = h.Encode();
  std::copy(bytes.begin(), bytes.end(), header_region.begin());
}

void FileImage::SetHeaderRegion(const Header& h, uint32_t region_length) {
  header_region.assign(std::max(region_length, kHeaderSize), 0);
  PutHeader(h);
  // Cutting comes last because PutHeader would grow a shorter region back to the full record. A
  // region_length of 100 thus yields a truncated header.
  header_region.resize(region_length);
}

// The size is the furthest end of any part unless length is set, which then cuts parts off or pads
// with zeros. Gaps between parts are zero, and where parts overlap the later put wins: header, i
// table, m table, pages.
std::vector<uint8_t> FileImage::Bytes() const {
  uint64_t end = header_region.size();
  auto table_end = [](const Table& t) { return uint64_t{t.offset} + 4 * t.entries.size(); };
  end = std::max({end, table_end(i_table), table_end(m_table)});
  for (const auto& [number, bytes] : pages) {
    end = std::max(end, uint64_t{page_size} * number + bytes.size());
  }
  const uint64_t total = length.value_or(end);
  if (total > 0xFFFFFFFFull) throw std::length_error("file image longer than 4 GiB");
  std::vector<uint8_t> out(total, 0);
  auto put = [&](uint64_t offset, const uint8_t* data, uint64_t n) {
    // Without this return, total - offset would wrap around for a part that starts past the end.
    if (offset >= total) return;
    std::memcpy(out.data() + offset, data, std::min(n, total - offset));
  };
  put(0, header_region.data(), header_region.size());
  for (const Table* t : {&i_table, &m_table}) {
    std::vector<uint8_t> raw(4 * t->entries.size());
    for (size_t k = 0; k < t->entries.size(); ++k) StoreLe(&raw[4 * k], t->entries[k]);
    put(t->offset, raw.data(), raw.size());
  }
  for (const auto& [number, bytes] : pages) {
    put(uint64_t{page_size} * number, bytes.data(), bytes.size());
  }
  return out;
}

void FileImage::Write(const std::string& path) const {
  WriteFileBytes(path, Bytes());
}

void WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot create " + path);
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose is evaluated first, so the file is closed even after a short write, and an error while
  // flushing buffered data is noticed too. A failed write can leave a partial file.
  if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot open " + path);
  std::vector<uint8_t> out;
  // Stays -1 when seeking fails, which the check below treats like a failing ftell.
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  bool ok = size >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    out.resize(static_cast<size_t>(size));
    ok = std::fread(out.data(), 1, out.size(), f) == out.size();
  }
  // Closes before the throw so that a failed read doesn't leak the handle. An empty file isn't an
  // error and gives an empty vector.
  std::fclose(f);
  if (!ok) throw std::runtime_error("cannot read " + path);
  return out;
}

}  // namespace tk
