// A reader of database files: the header, both page tables and the file's bytes, with
// words of the areas resolved through the page tables (page k of an area lies at
// bottom + ps x k and is file page entry & 0xFFFF; page size 0 means 0x10000).
//
// The reader accepts any file of at least 744 bytes; missing table words or pages just
// make addresses unreadable (Has is false). CheckCommitted tells whether the file is
// the way a commit leaves it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testkit/format.h"
#include "testkit/objects.h"

namespace tk {

class DbImage {
 public:
  std::string path;
  Header header;
  std::vector<Word> i_table;  // the table words present in the file
  std::vector<Word> m_table;
  std::vector<uint8_t> bytes;  // the whole file

  uint32_t PageSize() const { return header.PageSize(); }
  const AreaDesc& area(Area a) const { return header.area(a); }
  const std::vector<Word>& table(Area a) const { return a == Area::kI ? i_table : m_table; }
  const IoRec& io() const { return header.io; }
  Word nil() const { return header.io.nil; }
  Word root() const { return header.root; }

  // Whether a lies in the used part [bottom, pointer) of an area.
  bool InUsed(Area which, Addr a) const {
    return a >= area(which).bottom && a < area(which).pointer;
  }
  std::optional<Area> UsedAreaOf(Addr a) const {
    if (InUsed(Area::kI, a)) return Area::kI;
    if (InUsed(Area::kM, a)) return Area::kM;
    return std::nullopt;
  }
  // Whether the aligned word at a can be read through a page table (any page of the
  // area's max_pages that has an entry and whose bytes are in the file).
  bool Has(Addr a) const;
  // The word at a; throws std::out_of_range when !Has(a).
  Word WordAt(Addr a) const;
  bool TryWord(Addr a, Word& w) const {
    if (a % 4 != 0) return false;
    for (const PageMap& m : maps_) {
      if (a < m.bottom || a >= m.end) continue;
      const uint64_t rel = a - m.bottom;
      const uint64_t k = page_shift_ >= 0 ? rel >> page_shift_ : rel / PageSize();
      const int64_t page = m.offsets[k];
      if (page < 0) return false;
      const uint64_t off = static_cast<uint64_t>(page) + (rel - k * PageSize());
      if (off + 4 > bytes.size()) return false;
      w = LoadLe(bytes.data() + off);
      return true;
    }
    return false;
  }
  // Whether the words [a, a + 4 n) can all be read.
  bool HasWords(Addr a, uint64_t n) const;

  // Word 0 addresses of the objects laid back to back in the used part of an area, from
  // its bottom, stopping where only zero words are left (so trailing objects of length 0
  // cannot be told from the zero words after the last object) or where a word cannot be
  // read or an object would run past the used part.
  std::vector<Addr> Objects(Area area) const;

  // Rebuilds the page lookup; ParseDatabase calls it.
  void Index();

 private:
  struct PageMap {
    Addr bottom = 0;
    uint64_t end = 0;              // bottom + ps x pages looked up
    std::vector<int64_t> offsets;  // file offset of each page, -1 for none
  };
  PageMap maps_[2];
  int page_shift_ = -1;  // log2 of the page size, when it is a power of two
};

// Parses the bytes of a database file; throws std::runtime_error when they cannot hold
// a header record or name an unusable page size.
DbImage ParseDatabase(std::vector<uint8_t> bytes, std::string path = "");
DbImage ReadDatabase(const std::string& path);
// The database and its ancestors, each opened by the parent path its child records
// (relative names from folder, the current folder when "").
std::vector<DbImage> ReadChain(const std::string& path, const std::string& folder = "");

// A family of databases: a database (the top member) and the databases made against it,
// their children, and so on, each with its parent among the members; the top member's own
// ancestors lie outside the family. Members may be in any order.
struct FamilyImages {
  std::vector<DbImage> members;
  std::vector<int> parent;       // index of each member's parent in members; -1 for the top
  std::vector<DbImage> outside;  // the top member's ancestors, nearest first
};

// The file that a recorded parent name names: an absolute name as it is, a relative one
// from folder (the current folder when ""), as the run-time system resolves it from its
// current folder; lexically normalised, so that names can be compared.
std::string ResolveParentName(const std::string& name, const std::string& folder = "");
// A path of the process (relative ones from its current folder), lexically normalised.
std::string NormalPath(const std::string& path);

// Reads the members of a family from paths: each member's parent is the member whose path
// its recorded parent name resolves to (relative names from folder); the one member whose
// parent is none of them is the top, and its ancestors are read by their names in turn.
// Throws std::runtime_error when no member or more than one is the top, or a file
// cannot be read.
FamilyImages ReadFamily(const std::vector<std::string>& paths, const std::string& folder = "");
// The same with the parent links given: for a copy of a family whose parent names lead to
// the original files (absolute names copied as they are).
FamilyImages ReadFamily(const std::vector<std::string>& paths, const std::vector<int>& parent,
                        const std::string& folder = "");

// "" when the file is as a commit leaves it, else what is wrong: magic, version, cpu;
// the length equals file_length and page size x next_page; each area's bottom <= pointer
// <= top with whole pages in use; every used page has an entry without PAGE_DIRTY whose
// page lies after the tables, below next_page and in the file; no page number is used
// twice; every entry above the used part is NO_PAGE. With numbered_in_order the used
// pages also carry consecutive numbers from the first page after the tables, in address
// order, the i area first (a single commit of a fresh database).
std::string CheckCommitted(const DbImage& image, bool numbered_in_order = true);

}  // namespace tk
