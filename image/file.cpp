/*
 * Turns database files into checked in-memory images and links a database to its ancestors.
 * DbFile::Read loads the bytes, copies the header record and runs ReadTable for the i and then the
 * m area; the page offsets found there serve the later lookups by address. Chain::Read does this
 * for the first file and then for the parent that the last header names, while a map of occupied
 * address ranges, shared by the whole loop, finds databases that collide. Failed checks throw a
 * Failure; milder findings become notes or, on request, a moved parent.
 */
#include "image/file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/retry.h"
#include "platform/primitives.h"
#include "platform/sys.h"
#include "store/store.h"

namespace hs::image {
namespace {

// No page of a database lies beyond a 32-bit signed file offset.
constexpr uint64_t kLargestRead = uint64_t{INT32_MAX} + 1;

// unit need not be a power of two. With 65536, 0 stays 0, 65536 stays 65536 and 65537 becomes
// 131072.
uint64_t RoundUp(uint64_t v, uint64_t unit) {
  return (v + unit - 1) / unit * unit;
}

[[noreturn]] void Fail(const std::string& message) {
  throw Failure(message);
}

// Whether the open could commit length bytes of private memory at address: granule by
// granule from a 64 KB boundary above the first granule, all inside the 4 GB range.
bool Placeable(Addr address, uint64_t length) {
  return address % ALLOC_GRANULE == 0 && address >= ALLOC_GRANULE &&
         address + RoundUp(length, ALLOC_GRANULE) <= kWindowSize;
}

bool Overlap(uint64_t a, uint64_t a_len, uint64_t b, uint64_t b_len) {
  return a_len != 0 && b_len != 0 && a < b + b_len && b < a + a_len;
}

}  // namespace

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Measuring the text uses up args, so the pass that writes it needs its own copy of the list. A
  // format error gives an empty string.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

bool IdentifyFile(const std::string& path, FileIdentity* id, bool* regular) {
  struct stat st;
  if (RetryOnEintr([&] { return g_sys.stat(path.c_str(), &st); }) != 0) return false;
  *id = FileIdentity{st.st_dev, st.st_ino};
  if (regular != nullptr) *regular = S_ISREG(st.st_mode);
  return true;
}

bool ReadHeaderRecord(const std::string& path, DatabaseHeader* header) {
  int error = 0;
  return ReadHeader(path, header, &error) == HeaderRead::kRead;
}

HeaderRead ReadHeader(const std::string& path, DatabaseHeader* header, int* error) {
  *error = 0;
  const File file = OpenRetry(path.c_str(), O_RDONLY | kNoWaiting);
  if (file < 0) {
    *error = errno;
    return HeaderRead::kUnreadable;
  }
  uint8_t bytes[sizeof(DatabaseHeader)];
  const int64_t got = ReadUpTo(file, bytes, sizeof bytes);
  if (got < 0) *error = errno;
  g_sys.close(file);
  if (got < 0) return HeaderRead::kUnreadable;
  // The magic is judged before the length: a 3-byte file is no database, while one that has the
  // magic and then breaks off is unreadable.
  if (got < 4 || std::memcmp(bytes, kMagic, 4) != 0) return HeaderRead::kNoDatabase;
  if (got != static_cast<int64_t>(sizeof bytes)) return HeaderRead::kUnreadable;
  std::memcpy(header, bytes, sizeof bytes);
  return HeaderRead::kRead;
}

// The checks build on each other: a size is proved before the fields behind it are read, and the
// page size is set before ReadTable computes offsets with it. Another order could read past the
// bytes held.
DbFile DbFile::Read(const std::string& path, bool older_ok) {
  DbFile db;
  db.path_ = path;
  const char* p = path.c_str();

  const File file = OpenRetry(p, O_RDONLY | kNoWaiting);
  if (file < 0) Fail(Format("Unable to open %s: %s", p, std::strerror(errno)));
  struct stat st;
  if (g_sys.fstat(file, &st) != 0) {
    // errno is saved before close, which may overwrite it.
    const int error = errno;
    g_sys.close(file);
    Fail(Format("Unable to read %s: %s", p, std::strerror(error)));
  }
  if (!S_ISREG(st.st_mode)) {
    g_sys.close(file);
    Fail(Format("%s is not a mapped database", p));
  }
  db.id_ = FileIdentity{st.st_dev, st.st_ino};
  db.file_size_ = static_cast<uint64_t>(st.st_size);
  db.bytes_.resize(std::min(db.file_size_, kLargestRead));
  const int64_t got = ReadUpTo(file, db.bytes_.data(), db.bytes_.size());
  const int error = errno;
  g_sys.close(file);
  if (got < 0) Fail(Format("Unable to read %s: %s", p, std::strerror(error)));
  db.bytes_.resize(static_cast<size_t>(got));
  db.file_size_ = std::max<uint64_t>(db.file_size_, db.bytes_.size());

  // The checks of the collector's open, in its order and with its messages.
  const std::vector<uint8_t>& b = db.bytes_;
  if (b.size() < 4) Fail(Format("%s is too short to be a mapped database", p));
  if (std::memcmp(b.data(), kMagic, 4) != 0) Fail(Format("%s is not a mapped database", p));
  if (b.size() < 12) Fail(Format("%s is too short to be a mapped database", p));
  const Addr address = LoadLe(b.data() + 4);
  const Word header_length = LoadLe(b.data() + 8);
  if (header_length < sizeof(DatabaseHeader) || header_length > b.size() ||
      header_length > INT32_MAX) {
    Fail(Format("%s is too short to be a mapped database", p));
  }
  if (!Placeable(address, header_length)) Fail(Format("Cannot map to address %08X", address));
  std::memcpy(&db.header_, b.data(), sizeof(DatabaseHeader));
  const DatabaseHeader& h = db.header_;

  const int32_t v = h.RTS_IF_version;
  if (v != RTS_IF_VERSION) {
    if (older_ok && v < RTS_IF_VERSION) {
      db.notes_.push_back(
          Format("%s database version = %d, hoardsift version = %d", p, v, RTS_IF_VERSION));
    } else {
      Fail(Format("Database %s (version %d) is incompatible with this RTS (version %d).", p, v,
                  RTS_IF_VERSION));
    }
  }
  db.page_size_ = static_cast<uint32_t>(PageSize(&h));
  if (IoAreaOverlaps(h.io, &h)) Fail(Format("%s is not a mapped database", p));
  // A page size of 4096 gives shift 12. A size that is no power of two leaves -1, which sends
  // PageOf and Readable to division.
  if (std::has_single_bit(db.page_size_)) db.page_shift_ = std::countr_zero(db.page_size_);
  FilePagesNamed named;
  db.ReadTable(kAreaI, named);
  db.ReadTable(kAreaM, named);

  if (static_cast<int64_t>(db.file_size_) != h.file_length) {
    db.notes_.push_back(Format("%s:File length %lld does not agree with recorded length %d", p,
                               static_cast<long long>(db.file_size_), h.file_length));
  }
  char cpu[sizeof h.cpu + 1] = {};
  std::memcpy(cpu, h.cpu, sizeof h.cpu);
  if (std::strcmp(cpu, kCpuType) != 0) {
    db.notes_.push_back(Format("Database CPU type = %s, executable CPU type = %s", cpu, kCpuType));
  }
  if (h.parent[0] != '\0' && std::memchr(h.parent, '\0', sizeof h.parent) == nullptr) {
    Fail(Format("%s is not a mapped database", p));
  }
  return db;
}

// The page table of an area as the open reads it, and the file offset of every page.
void DbFile::ReadTable(int a, FilePagesNamed& named) {
  const char* p = path_.c_str();
  const AreaDescriptor& d = area(a);
  const AreaDescriptor& other = area(a == kAreaI ? kAreaM : kAreaI);
  if (!AreaIsSound(&header_, &d, &other)) Fail(Format("%s is not a mapped database", p));
  if (d.table_length > INT32_MAX) Fail(Format("%s is too short to be a mapped database", p));
  if (d.table_length != 0) {
    const bool on_header = Overlap(d.page_table, d.table_length, header_.header,
                                   RoundUp(header_.header_length, ALLOC_GRANULE));
    // The i area's table is read first; the m area's must stay clear of it.
    const bool on_table = a == kAreaM && header_.i_area.table_length != 0 &&
                          Overlap(d.page_table, d.table_length, header_.i_area.page_table,
                                  RoundUp(header_.i_area.table_length, ALLOC_GRANULE));
    if (!Placeable(d.page_table, d.table_length) || on_header || on_table) {
      Fail(Format("Cannot map to address %08X", d.page_table));
    }
  }
  if (uint64_t{d.page_offset} + d.table_length > bytes_.size()) {
    Fail(Format("%s is too short to be a mapped database", p));
  }
  std::vector<Word>& table = tables_[a];
  table.resize(static_cast<size_t>(d.max_pages));
  for (size_t k = 0; k < table.size(); ++k)
    table[k] = LoadLe(bytes_.data() + d.page_offset + 4 * k);
  for (const Word e : table) {
    if (e != NO_PAGE && !named.Name(e)) Fail(Format("%s is not a mapped database", p));
  }

  Pages& pages = pages_[a];
  pages.bottom = d.bottom;
  pages.end = d.bottom + uint64_t{page_size_} * table.size();
  // -1 stands both for a hole and for a page that the file is too short to hold; PageMissing tells
  // them apart by the entry.
  pages.offsets.assign(table.size(), -1);
  for (size_t k = 0; k < table.size(); ++k) {
    if (table[k] == NO_PAGE) continue;
    // With 4096-byte pages, page number 5 gives offset 20480, and the page counts as present when
    // at least 24576 bytes were read.
    const uint64_t offset = uint64_t{page_size_} * (table[k] & PAGE_NUMBER_MASK);
    if (offset > INT32_MAX) Fail(Format("%s is not a mapped database", p));
    if (offset + page_size_ <= bytes_.size()) pages.offsets[k] = static_cast<int64_t>(offset);
  }
}

std::string DbFile::parent() const {
  return std::string(header_.parent, strnlen(header_.parent, sizeof header_.parent));
}

bool DbFile::Readable(Addr x, uint64_t n) const {
  if (n == 0) return true;
  const uint64_t end = uint64_t{x} + 4 * n;
  if (end > kWindowSize) return false;
  // One word on every page that the words touch: the word that holds the page's first
  // byte, or the first word asked for.
  Word w;
  // A page is either wholly held or absent, so one probe settles it. For x = 0x1FFC, n = 2 and
  // 4096-byte pages, first is 0x1000 and the probes are 0x1FFC and 0x2000.
  const uint64_t first = page_shift_ >= 0 ? uint64_t{x} >> page_shift_ << page_shift_
                                          : uint64_t{x} / page_size_ * page_size_;
  for (uint64_t page = first; page < end; page += page_size_) {
    // With a page size that is no multiple of 4, the word probed may begin on the page before: a
    // page that starts at 4098 is probed through word 4096.
    const uint64_t word = std::max<uint64_t>(x, page / 4 * 4);
    if (!Load(static_cast<Addr>(word), &w)) return false;
  }
  return true;
}

// The span ends at the nearest of three limits: the bytes asked for, the end of x's page, the end
// of the bytes held. For more, a caller asks again at x + *got, since the next page may lie
// elsewhere in the file.
const unsigned char* DbFile::Span(Addr x, uint64_t bytes, uint64_t* got) const {
  *got = 0;
  uint64_t at, in_page;
  if (!Locate(x, &at, &in_page) || at >= bytes_.size()) return nullptr;
  *got = std::min({bytes, uint64_t{page_size_} - in_page, bytes_.size() - at});
  return bytes_.data() + at;
}

bool DbFile::LoadAcrossPages(Addr x, Word* w) const {
  Word value = 0;
  // Neighbouring pages can lie far apart in the file, so each byte is located by itself and put in
  // its little-endian place. One absent byte fails the word and leaves *w as it was.
  for (uint64_t i = 0; i < 4; ++i) {
    uint64_t at, in_page;
    if (!Locate(uint64_t{x} + i, &at, &in_page) || at >= bytes_.size()) return false;
    value |= Word{bytes_[at]} << (8 * i);
  }
  *w = value;
  return true;
}

bool DbFile::PageMissing(int a, int32_t k) const {
  return tables_[a][static_cast<size_t>(k)] != NO_PAGE &&
         pages_[a].offsets[static_cast<size_t>(k)] < 0;
}

TableSummary DbFile::Summary(int a) const {
  const AreaDescriptor& d = area(a);
  TableSummary s;
  s.max_pages = d.max_pages;
  // Rounds up, so a page used in part counts: with 4096-byte pages, 5000 used bytes make 2 pages
  // and an empty area makes 0.
  s.used_pages =
      static_cast<int64_t>((uint64_t{d.pointer} - d.bottom + page_size_ - 1) / page_size_);
  const std::vector<Word>& table = tables_[a];
  for (size_t k = 0; k < table.size(); ++k) {
    const Word e = table[k];
    const bool used = static_cast<int64_t>(k) < s.used_pages;
    if (e == NO_PAGE) {
      if (used) ++s.holes;
      continue;
    }
    ++s.in_use;
    if ((e & PAGE_DIRTY) != 0) ++s.dirty;
    if (PageMissing(a, static_cast<int32_t>(k))) ++s.past_end;
    if (!used) ++s.above_pointer;
    // Page numbers 7, 8, NO_PAGE, 9 make two runs: 8 continues 7, and the hole makes 9 start anew.
    // The flags are masked off, so a dirty page does not split a run.
    const bool continues = k > 0 && table[k - 1] != NO_PAGE &&
                           (e & PAGE_NUMBER_MASK) == (table[k - 1] & PAGE_NUMBER_MASK) + 1;
    if (!continues) ++s.runs;
  }
  return s;
}

std::vector<std::pair<uint64_t, uint64_t>> DbFile::Regions() const {
  std::vector<std::pair<uint64_t, uint64_t>> regions;
  auto add = [&](uint64_t low, uint64_t length) {
    // Empty ranges are left out because Chain::Read files ranges by their low end, where an empty
    // one would replace the range that starts at the same address.
    if (length != 0) regions.emplace_back(low, low + length);
  };
  add(header_.header, RoundUp(header_.header_length, ALLOC_GRANULE));
  for (int a : {kAreaI, kAreaM}) {
    add(area(a).page_table, RoundUp(area(a).table_length, ALLOC_GRANULE));
    const std::vector<Word>& table = tables_[a];
    for (size_t k = 0; k < table.size(); ++k) {
      if (table[k] != NO_PAGE) add(area(a).bottom + uint64_t{page_size_} * k, page_size_);
    }
  }
  return regions;
}

Chain Chain::Read(const std::string& path, const ChainOptions& options) {
  Chain chain;
  chain.dbs_.push_back(DbFile::Read(path, true));
  // Where the databases read so far lie: an ancestor that overlaps them could not be
  // opened beside them.
  std::map<uint64_t, std::pair<uint64_t, size_t>> taken;  // low -> (high, database)
  // Takes the regions of db, the database of that index, one by one; false at the first
  // that meets one taken before (of db itself too), with the database there and the
  // address.
  auto take = [&](const DbFile& db, size_t index, size_t* other, uint64_t* at) {
    for (const auto& [low, high] : db.Regions()) {
      // The ranges in taken are disjoint, so the two neighbours decide. With [0x10000, 0x20000)
      // taken, [0x18000, 0x30000) meets no later start, but the range before it ends above
      // 0x18000, which becomes the shared address.
      auto next = taken.lower_bound(low);
      if (next != taken.end() && next->first < high) {
        *other = next->second.second;
        *at = next->first;
        return false;
      }
      if (next != taken.begin() && std::prev(next)->second.first > low) {
        *other = std::prev(next)->second.second;
        *at = low;
        return false;
      }
      // Ranges added before a collision stay in the map. That has no effect, since both uses of
      // take stop reading the chain at a collision.
      taken[low] = {high, index};
    }
    return true;
  };
  auto overlap = [&](size_t other, const DbFile& db, uint64_t at) {
    // A parent that collides with itself has index dbs_.size(), as it has not joined the chain
    // yet; db then stands in for that entry.
    const DbFile& there = other < chain.dbs_.size() ? chain.dbs_[other] : db;
    Fail(Format("%s and %s occupy the same addresses (0x%08llX)", there.path().c_str(),
                db.path().c_str(), static_cast<unsigned long long>(at)));
  };
  size_t other = 0;
  uint64_t at = 0;
  if (!take(chain.db(), 0, &other, &at)) overlap(other, chain.db(), at);
  while (!chain.dbs_.back().parent().empty()) {
    // child refers into dbs_, and the push_back below may move the elements, so nothing after it
    // may use child.
    const DbFile& child = chain.dbs_.back();
    const std::string recorded = child.parent();
    std::string parent = recorded;
    FileIdentity id;
    if (!options.parents_beside.empty()) {
      const std::string beside =
          options.parents_beside + "/" + std::filesystem::path(recorded).filename().string();
      bool regular = false;
      if (IdentifyFile(beside, &id, &regular) && regular) parent = beside;
    }
    // Asked again even when a file beside was found, so that id belongs to the path finally
    // chosen.
    if (!IdentifyFile(parent, &id)) {
      Fail(Format("Unable to open %s (the parent of %s): %s", parent.c_str(), child.path().c_str(),
                  std::strerror(errno)));
    }
    // Device and inode are compared, not names, so a loop through links or other spellings is
    // found. Without this test the file would be reported as colliding with its own addresses,
    // which hides the cause.
    for (const DbFile& earlier : chain.dbs_) {
      if (earlier.id() == id) {
        Fail(Format("%s: its parent chain comes back to %s", path.c_str(), earlier.path().c_str()));
      }
    }
    DbFile db = DbFile::Read(parent, false);
    const size_t index = chain.dbs_.size();
    if (!take(db, index, &other, &at)) {
      // other == index means that the parent's own regions collide, which no move explains, so
      // that still fails.
      if (options.stop_at_moved_parent && other != index &&
          db.header().created_date != child.header().parent_created) {
        // The moved parent does not join dbs_, so InParents and Mismatches take no account of it.
        chain.moved_ = MovedParent{db.path(), db.header(), other, at};
        break;
      }
      overlap(other, db, at);
    }
    chain.dbs_.push_back(std::move(db));
    // No I/O area of the chain may overlap a parent's areas, nor that of the database which
    // a collection makes beside the same parents.
    const DatabaseHeader& added = chain.dbs_.back().header();
    // The bound leaves out the database just added, whose own I/O area DbFile::Read has already
    // compared with its areas.
    for (size_t i = 0; i + 1 < chain.dbs_.size(); ++i) {
      if (IoAreaOverlaps(chain.dbs_[i].io(), &added)) {
        Fail(Format("%s is not a mapped database", chain.dbs_[i].path().c_str()));
      }
    }
    if (IoAreaOverlaps(NewDatabaseIoRecord(), &added)) {
      Fail(Format("%s is not a mapped database", path.c_str()));
    }
  }
  return chain;
}

bool Chain::InParents(Addr x) const {
  for (size_t i = 1; i < dbs_.size(); ++i) {
    if (dbs_[i].AreaOf(x) >= 0) return true;
  }
  return false;
}

// Compares neighbours in dbs_, so the last database is not judged as a child, even when it names a
// parent that ended the chain.
std::vector<size_t> Chain::Mismatches() const {
  std::vector<size_t> children;
  for (size_t i = 0; i + 1 < dbs_.size(); ++i) {
    if (dbs_[i].header().parent_created != dbs_[i + 1].header().created_date) children.push_back(i);
  }
  return children;
}

}  // namespace hs::image
