// Databases read from their files: the header record, both page tables and the words
// of the areas found through them. Nothing is mapped and nothing is written, so two
// databases that record the same addresses can be read side by side.
//
// A file is checked as the collector's open checks it, with the same messages; two
// findings that would stop the open are kept instead, for the check to report: pages
// whose entries lie past the end of the file (their words read as absent), and a parent
// created at another time than the one its child records.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "store/format.h"
#include "store/store.h"

namespace hs::image {

// A failure that ends a command; what() is its one-line message.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// printf into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The two areas, in the order in which they are handled: i, then m.
constexpr int kAreaI = 0;
constexpr int kAreaM = 1;
inline const char* AreaLetter(int a) {
  return a == kAreaI ? "i" : "m";
}

// What a page table holds, entry by entry.
struct TableSummary {
  int32_t max_pages = 0;
  int64_t used_pages = 0;     // pages of the used part [bottom, pointer)
  int64_t in_use = 0;         // entries other than NO_PAGE
  int64_t holes = 0;          // NO_PAGE entries of pages of the used part
  int64_t runs = 0;           // runs of consecutive file pages: one view each when mapped
  int64_t dirty = 0;          // entries in use with PAGE_DIRTY
  int64_t past_end = 0;       // entries in use whose page lies past the end of the file
  int64_t above_pointer = 0;  // entries in use above the used part
};

class DbFile {
 public:
  // Reads and checks the database at path. older_ok: a format version below the
  // current one is accepted with a note, as for the collector's source; otherwise only
  // the current version is.
  static DbFile Read(const std::string& path, bool older_ok);

  const std::string& path() const { return path_; }
  const FileIdentity& id() const { return id_; }
  const DatabaseHeader& header() const { return header_; }
  const AreaDescriptor& area(int a) const { return a == kAreaI ? header_.i_area : header_.m_area; }
  const IoRecord& io() const { return header_.io; }
  uint32_t page_size() const { return page_size_; }
  uint64_t file_size() const { return file_size_; }
  // The parent field's text ("" without a parent).
  std::string parent() const;
  // Warnings of the open that do not stop it: an older version, a recorded length that
  // differs from the file's, another CPU type.
  const std::vector<std::string>& notes() const { return notes_; }

  // Which area's used part [bottom, pointer) holds x: kAreaI, kAreaM, or -1.
  int AreaOf(Addr x) const {
    for (int a : {kAreaI, kAreaM}) {
      if (area(a).bottom <= x && x < area(a).pointer) return a;
    }
    return -1;
  }

  // The aligned word at x, read through the page tables; false when no page of the file
  // holds it.
  bool Load(Addr x, Word* w) const {
    uint64_t at, in_page;
    if (x % 4 != 0 || !Locate(x, &at, &in_page)) return false;
    if (in_page + 4 > page_size_) return LoadAcrossPages(x, w);
    if (at + 4 > bytes_.size()) return false;
    *w = LoadLe(bytes_.data() + at);
    return true;
  }
  // Whether all n words from x can be read.
  bool Readable(Addr x, uint64_t n) const;
  // The bytes of the file that hold x and the bytes after it on x's page, *got of them (at
  // most bytes), or null when no page of the file holds x.
  const unsigned char* Span(Addr x, uint64_t bytes, uint64_t* got) const;

  Word entry(int a, int32_t k) const { return tables_[a][static_cast<size_t>(k)]; }
  // Whether page k of the area has an entry whose file page lies past the end of the file.
  bool PageMissing(int a, int32_t k) const;
  TableSummary Summary(int a) const;

  // The address ranges that the database occupies once opened: its header region, its
  // page tables and the pages that have file pages, each [first, second).
  std::vector<std::pair<uint64_t, uint64_t>> Regions() const;

 private:
  struct Pages {
    uint64_t bottom = 0;
    uint64_t end = 0;              // bottom + page size x max_pages
    std::vector<int64_t> offsets;  // file offset of each page; -1 for none
  };
  // The page that holds the byte rel bytes from an area's bottom: a shift for the page
  // sizes of every database made by the system, a division for others.
  uint64_t PageOf(uint64_t rel) const {
    return page_shift_ >= 0 ? rel >> page_shift_ : rel / page_size_;
  }
  // Where the byte x lies in the file (*at), and how far into its page (*in_page); false
  // when no page of the file holds it.
  bool Locate(uint64_t x, uint64_t* at, uint64_t* in_page) const {
    for (const Pages& p : pages_) {
      if (x < p.bottom || x >= p.end) continue;
      const uint64_t rel = x - p.bottom;
      const uint64_t k = PageOf(rel);
      const int64_t offset = p.offsets[k];
      if (offset < 0) return false;
      *in_page = rel - k * page_size_;
      *at = static_cast<uint64_t>(offset) + *in_page;
      return true;
    }
    return false;
  }
  static Word LoadLe(const uint8_t* p) {
    return Word{p[0]} | Word{p[1]} << 8 | Word{p[2]} << 16 | Word{p[3]} << 24;
  }
  // The page table of area a; named holds the file pages that the tables read before
  // name.
  void ReadTable(int a, FilePagesNamed& named);
  // A word whose bytes lie on two pages (a page size that is no multiple of 4).
  bool LoadAcrossPages(Addr x, Word* w) const;

  std::string path_;
  FileIdentity id_;
  std::vector<uint8_t> bytes_;  // the file (its first 2 GB: no page lies beyond)
  uint64_t file_size_ = 0;
  DatabaseHeader header_{};
  uint32_t page_size_ = 0;
  int page_shift_ = -1;          // log2 of the page size, when it is a power of two
  std::vector<Word> tables_[2];  // entries 0 .. max_pages - 1
  Pages pages_[2];
  std::vector<std::string> notes_;
};

// How a chain is read.
struct ChainOptions {
  // A parent that lies on the addresses of a database read before it, and that was
  // created at another time than its child records, ends the chain instead of the read
  // (Chain::moved): so a parent collected without its child lies.
  bool stop_at_moved_parent = false;
  // A folder where each parent is looked for first, by the last part of the name its
  // child records; a parent with no regular file of that name there is read by its
  // recorded name. "": by the recorded names alone.
  std::string parents_beside;
};

// The parent that ended a chain read with stop_at_moved_parent.
struct MovedParent {
  std::string path;
  DatabaseHeader header{};
  size_t overlaps = 0;   // the database of the chain whose addresses it lies on
  uint64_t address = 0;  // the first address they share
};

// A database and its ancestors, each read by the parent name that its child records
// (a relative name from the current folder, as the collector opens it).
class Chain {
 public:
  static Chain Read(const std::string& path, const ChainOptions& options = {});

  const DbFile& db() const { return dbs_.front(); }
  const std::vector<DbFile>& dbs() const { return dbs_; }
  // Whether x lies in the used part of an area of one of the database's ancestors.
  bool InParents(Addr x) const;
  // Each child whose recorded parent creation time differs from its parent's: its index.
  std::vector<size_t> Mismatches() const;
  // The parent of dbs().back() that ended the chain, if one did.
  const MovedParent* moved() const { return moved_.path.empty() ? nullptr : &moved_; }

 private:
  std::vector<DbFile> dbs_;
  MovedParent moved_;
};

// The header record at the start of a file, with its parent field; false when the file
// cannot be read or does not begin with a header record.
bool ReadHeaderRecord(const std::string& path, DatabaseHeader* header);

// How reading a header record ended: read; the file is no database (it does not begin
// with the magic); or it could not be read (it could not be opened or read, *error the
// errno, or it begins with the magic but is too short for a header record, *error 0).
enum class HeaderRead { kRead, kNoDatabase, kUnreadable };
HeaderRead ReadHeader(const std::string& path, DatabaseHeader* header, int* error);

// The identity of the file at path; false when it cannot be examined.
bool IdentifyFile(const std::string& path, FileIdentity* id, bool* regular = nullptr);

}  // namespace hs::image
