// The database file format, byte exact, for writing and reading test files.
//
// This is an independent rendering of the format: the header record with every field by
// name, the layout of a new database, and a file image made of pieces (header region,
// two page tables, pages by file page number) that can describe valid and hostile
// files alike. All words are 32-bit little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tk {

using Word = uint32_t;
using Addr = uint32_t;

constexpr uint32_t kHeaderSize = 744;
constexpr uint32_t DEFAULT_PAGE_SIZE = 0x10000;
constexpr Word NO_PAGE = 0xDEADDEAD;
constexpr Word PAGE_DIRTY = 0x40000000;
constexpr Word PAGE_NUMBER_MASK = 0xFFFF;
constexpr int32_t RTS_IF_VERSION = 330;
constexpr char kCpuType[] = "WNT - i386";
constexpr Word M_AREA_TAG = 0x1111;
constexpr Word I_AREA_TAG = 0x5555;
constexpr uint32_t DATABASE_SPAN = 0x2400000;
constexpr uint32_t kInitialLength = 0x40000;

// The I/O record of a new database.
constexpr Word kNewNil = 1;
constexpr Addr kNewIoBottom = 0x0D000000;
constexpr Addr kNewIoTop = 0x0D002000;
constexpr Word kNewIoSpacing = 8;

// The bases at which new databases are placed, in the order they are tried.
constexpr Addr kCandidateBases[] = {0x4000000, 0x6400000, 0x8800000, 0xAC00000};

// A fixed creation time for built databases, so that files are reproducible.
constexpr int32_t kDefaultCreated = 1000000000;

inline Word LoadLe(const uint8_t* p) {
  return Word{p[0]} | Word{p[1]} << 8 | Word{p[2]} << 16 | Word{p[3]} << 24;
}
inline void StoreLe(uint8_t* p, Word w) {
  p[0] = static_cast<uint8_t>(w);
  p[1] = static_cast<uint8_t>(w >> 8);
  p[2] = static_cast<uint8_t>(w >> 16);
  p[3] = static_cast<uint8_t>(w >> 24);
}

// "0x" and 8 upper-case hex digits.
std::string Hex(Word w);

// The two heap areas. Wherever both are handled in turn, the i area comes first.
enum class Area : int { kI = 0, kM = 1 };
constexpr Area kAreas[] = {Area::kI, Area::kM};
inline int Index(Area a) {
  return static_cast<int>(a);
}
inline const char* Letter(Area a) {
  return a == Area::kI ? "i" : "m";
}

struct AreaDesc {
  int32_t max_pages = 0;
  Word page_offset = 0;
  Word table_length = 0;
  Word area_tag = 0;
  Word protection = 0;
  Word map_flags = 0;
  Addr page_table = 0;
  Addr bottom = 0;
  Addr top = 0;
  Addr pointer = 0;
};

struct IoRec {
  Word nil = 0;
  Addr io_bottom = 0;
  Addr io_top = 0;
  Word io_spacing = 0;
};

struct SpaceWords {
  Addr base = 0;
  Addr i_low = 0;
  Addr i_high = 0;
  Addr m_low = 0;
  Addr m_high = 0;
  Addr next = 0;
};

// The 744-byte header record. Text fields are raw bytes so that files without a NUL
// in them can be made.
struct Header {
  std::array<uint8_t, 4> magic{'m', 'm', '1', '7'};
  Addr header = 0;
  Word header_length = 0;
  Word initial_length = 0;
  int32_t file_length = 0;
  Word file_handle = 0;
  Word mode = 0;
  Word path = 0;
  AreaDesc m_area;
  Word m_bitmap_size = 0;
  Word m_bitmap = 0;
  AreaDesc i_area;
  Word i_bitmap_size = 0;
  Word i_bitmap = 0;
  int32_t next_page = 0;
  Word root = 0;
  int32_t created_date = 0;
  int32_t modified_date = 0;
  std::array<uint8_t, 32> cpu{};
  std::array<uint8_t, 512> parent{};
  Addr parent_header = 0;
  IoRec io;
  SpaceWords space;
  int32_t parent_created = 0;
  int32_t page_size = 0;
  int32_t RTS_IF_version = 0;

  std::array<uint8_t, kHeaderSize> Encode() const;
  // Reads the first 744 bytes; throws std::runtime_error when there are fewer.
  static Header Decode(std::span<const uint8_t> bytes);

  // page_size, or DEFAULT_PAGE_SIZE where that is 0.
  uint32_t PageSize() const;
  AreaDesc& area(Area a) { return a == Area::kI ? i_area : m_area; }
  const AreaDesc& area(Area a) const { return a == Area::kI ? i_area : m_area; }

  // The text fields up to their first NUL (or whole, without one).
  std::string CpuText() const;
  std::string ParentText() const;
  // Stores text NUL-padded; throws std::length_error when it leaves no room for a NUL.
  void SetCpuText(std::string_view text);
  void SetParentText(std::string_view text);
};

// Where a database lives: its header region, page tables and areas.
struct Layout {
  Addr base = 0;
  Word header_length = 0;
  int32_t page_size = 0;  // the stored field; 0 stands for DEFAULT_PAGE_SIZE
  AreaDesc i_area;        // page table, bounds and page count; pointer = bottom
  AreaDesc m_area;
  IoRec io{kNewNil, kNewIoBottom, kNewIoTop, kNewIoSpacing};

  // The layout of a new database at base: header region 64 KB, i page table 128 KB at
  // +0x10000, m page table 64 KB at +0x30000, m area of 60 pages at +0x40000, i area of
  // 512 pages at +0x400000, page size 0x10000.
  static Layout New(Addr base);
  // The same arrangement with other area sizes and page size: header region, i table,
  // m table, m area, i area. Tables hold at least as much as those of New; areas start
  // on 64 KB boundaries. page_size must be 0 or a positive multiple of 4096.
  static Layout Custom(Addr base, int32_t i_pages, int32_t m_pages, int32_t page_size = 0x10000);

  uint32_t PageSize() const {
    return page_size != 0 ? static_cast<uint32_t>(page_size) : DEFAULT_PAGE_SIZE;
  }
  AreaDesc& area(Area a) { return a == Area::kI ? i_area : m_area; }
  const AreaDesc& area(Area a) const { return a == Area::kI ? i_area : m_area; }
  // The first file page after the header region and both page tables.
  int32_t FirstAreaPage() const;
  // End (exclusive) of everything the layout occupies.
  Addr End() const;
};

// The header image of a new, empty database of this layout (parent none, root 0,
// created and modified at the given time, run-time words 0).
Header InitialHeader(const Layout& layout, int32_t created_date = kDefaultCreated);

// A database file as pieces. Bytes() lays them out in this order, later pieces over
// earlier ones: the header region at 0, the i page table, the m page table, then each
// page at page_size x its number. Gaps are zero bytes. The file is `length` bytes long
// when that is set (cutting pieces short or zero-extending), else it ends with the
// last piece.
struct FileImage {
  struct Table {
    Word offset = 0;
    std::vector<Word> entries;  // the whole table, 4 bytes per entry
  };

  uint32_t page_size = DEFAULT_PAGE_SIZE;
  std::vector<uint8_t> header_region;
  Table i_table;
  Table m_table;
  std::map<uint32_t, std::vector<uint8_t>> pages;  // by file page number
  std::optional<uint64_t> length;

  Table& table(Area a) { return a == Area::kI ? i_table : m_table; }
  // Decodes / encodes the header record at the start of the header region; PutHeader
  // grows the region to 744 bytes when it is shorter.
  Header GetHeader() const;
  void PutHeader(const Header& h);
  // Header region = the encoded header followed by zero bytes, region_length in all.
  void SetHeaderRegion(const Header& h, uint32_t region_length);

  std::vector<uint8_t> Bytes() const;
  // Writes Bytes() to path (created or truncated); throws std::runtime_error on failure.
  void Write(const std::string& path) const;
};

// Writes bytes to a file; throws std::runtime_error on failure.
void WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes);
// Reads a whole file; throws std::runtime_error on failure.
std::vector<uint8_t> ReadFileBytes(const std::string& path);

}  // namespace tk
