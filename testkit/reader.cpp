/*
 * Turns database files into DbImages and judges their form. ParseDatabase decodes the header and
 * page tables and has Index map area pages to file offsets; ReadChain and the ReadFamily functions
 * build on it to gather a database with its parents or a whole family. Parsing accepts much that
 * is malformed, such as a page table cut short by the end of the file, and leaves it to
 * CheckCommitted to report.
 */
#include "testkit/reader.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <unordered_set>

namespace tk {

// Needs the header and both page tables in place, so ParseDatabase calls it last. A page without a
// file page gets offset -1, and page_shift_ stays -1 when the page size is not a power of two.
void DbImage::Index() {
  const uint64_t ps = PageSize();
  page_shift_ = -1;
  for (int shift = 0; shift < 32; ++shift) {
    if (uint64_t{1} << shift == ps) page_shift_ = shift;
  }
  for (Area a : kAreas) {
    const AreaDesc& d = area(a);
    const std::vector<Word>& t = table(a);
    PageMap& m = maps_[tk::Index(a)];
    // The smaller count wins, so a max_pages of 8 over a table of 6 entries maps 6 pages, and a
    // negative max_pages maps none.
    const uint64_t count = d.max_pages > 0 ? std::min<uint64_t>(d.max_pages, t.size()) : 0;
    m.bottom = d.bottom;
    m.end = d.bottom + ps * count;
    m.offsets.assign(count, -1);
    for (uint64_t k = 0; k < count; ++k) {
      if (t[k] != NO_PAGE) m.offsets[k] = static_cast<int64_t>(ps * (t[k] & PAGE_NUMBER_MASK));
    }
  }
}

bool DbImage::Has(Addr a) const {
  Word w;
  return TryWord(a, w);
}

Word DbImage::WordAt(Addr a) const {
  Word w;
  if (!TryWord(a, w)) throw std::out_of_range(Hex(a) + " cannot be read in " + path);
  return w;
}

bool DbImage::HasWords(Addr a, uint64_t n) const {
  if (n == 0) return true;
  const uint64_t end = uint64_t{a} + 4 * n;
  // The sum is made in 64 bits so that a range running past the top of the address space is
  // refused rather than wrapped; one that ends exactly there passes.
  if (end > 0x100000000ull) return false;
  const uint32_t ps = PageSize();
  // One word per page touched, and the last word, decide it.
  for (uint64_t p = a; p < end; p = (p / ps + 1) * ps) {
    if (!Has(static_cast<Addr>(p & ~uint64_t{3}))) return false;
  }
  return Has(static_cast<Addr>(end - 4));
}

// Walks from the bottom by length words. The zero words at the end of the used part are cut off
// first, since each would read as the length word of an empty object. An object that itself ends
// in zeros is still listed, because only its length word must lie below the cut: for a length word
// 3 and words 5, 0, 0 the cut falls after the 5.
std::vector<Addr> DbImage::Objects(Area which) const {
  const AreaDesc& d = area(which);
  std::vector<Addr> out;
  if (d.pointer <= d.bottom) return out;
  // The end of the last word that is not zero.
  Addr last = d.bottom;
  for (Addr p = d.pointer - 4;; p -= 4) {
    Word w = 0;
    // An unreadable word counts as not zero, so objects below it are kept; the walk up stops when
    // it meets a length word it cannot read.
    if (!TryWord(p, w) || w != 0) {
      last = p + 4;
      break;
    }
    // Ends the loop before p steps below the bottom, which needs pointer and bottom to be a whole
    // number of words apart.
    if (p == d.bottom) break;
  }
  Addr p = d.bottom;
  while (p < last) {
    Word lw;
    if (!TryWord(p, lw)) break;
    const uint64_t next = uint64_t{p} + 4 + 4 * uint64_t{LengthOf(lw)};
    if (next > d.pointer) break;
    out.push_back(p + 4);
    p = static_cast<Addr>(next);
  }
  return out;
}

DbImage ParseDatabase(std::vector<uint8_t> bytes, std::string path) {
  DbImage img;
  img.path = std::move(path);
  img.header = Header::Decode(bytes);
  if (img.header.page_size < 0 || img.header.page_size % 4 != 0) {
    throw std::runtime_error(img.path + ": unusable page size " +
                             std::to_string(img.header.page_size));
  }
  for (Area a : kAreas) {
    const AreaDesc& d = img.header.area(a);
    std::vector<Word>& t = a == Area::kI ? img.i_table : img.m_table;
    // Both ends are held to the file size, so a table that runs past the end comes out short:
    // offset 980 and length 40 in a file of 1000 bytes give 5 entries.
    const uint64_t start = std::min<uint64_t>(d.page_offset, bytes.size());
    const uint64_t end = std::min<uint64_t>(uint64_t{d.page_offset} + d.table_length, bytes.size());
    t.resize((end - start) / 4);
    for (size_t k = 0; k < t.size(); ++k) t[k] = LoadLe(bytes.data() + start + 4 * k);
  }
  img.bytes = std::move(bytes);
  img.Index();
  return img;
}

DbImage ReadDatabase(const std::string& path) {
  return ParseDatabase(ReadFileBytes(path), path);
}

std::vector<DbImage> ReadChain(const std::string& path, const std::string& folder) {
  std::vector<DbImage> chain;
  chain.push_back(ReadDatabase(path));
  while (!chain.back().header.ParentText().empty()) {
    // Parent names that form a cycle would otherwise be read without end.
    if (chain.size() > 64) throw std::runtime_error(path + ": parent chain longer than 64");
    const std::string name = chain.back().header.ParentText();
    chain.push_back(ReadDatabase(folder.empty() ? name : ResolveParentName(name, folder)));
  }
  return chain;
}

std::string ResolveParentName(const std::string& name, const std::string& folder) {
  const std::filesystem::path p(name);
  // Normalizing works on the text alone, so the file need not exist and symbolic links are not
  // followed. NormalPath gives the same form, which lets ReadFamily compare the two as strings.
  if (p.is_absolute()) return p.lexically_normal().string();
  const std::filesystem::path from =
      folder.empty() ? std::filesystem::current_path() : std::filesystem::absolute(folder);
  return (from / p).lexically_normal().string();
}

std::string NormalPath(const std::string& path) {
  return std::filesystem::absolute(path).lexically_normal().string();
}

namespace {

// The family of members and links, with the top member's ancestors read by their names.
FamilyImages WithOutside(std::vector<DbImage> members, std::vector<int> parent,
                         const std::string& folder) {
  if (parent.size() != members.size()) throw std::invalid_argument("one parent link per member");
  const auto top = std::find(parent.begin(), parent.end(), -1);
  // The tests must stand in this order: top + 1 is valid only once a top member has been found.
  if (members.empty() || top == parent.end() ||
      std::find(top + 1, parent.end(), -1) != parent.end()) {
    throw std::runtime_error("a family needs exactly one member whose parent is not a member");
  }
  FamilyImages out;
  const DbImage& t = members[top - parent.begin()];
  if (!t.header.ParentText().empty()) {
    out.outside = ReadChain(ResolveParentName(t.header.ParentText(), folder), folder);
  }
  out.members = std::move(members);
  out.parent = std::move(parent);
  return out;
}

}  // namespace

// Links each member to the path that its recorded parent name resolves to. A name that matches no
// other path leaves -1, so a second such member makes WithOutside throw.
FamilyImages ReadFamily(const std::vector<std::string>& paths, const std::string& folder) {
  std::vector<DbImage> members;
  for (const std::string& p : paths) members.push_back(ReadDatabase(p));
  std::vector<int> parent(paths.size(), -1);
  for (size_t m = 0; m < members.size(); ++m) {
    const std::string name = members[m].header.ParentText();
    if (name.empty()) continue;
    const std::string file = ResolveParentName(name, folder);
    for (size_t p = 0; p < paths.size(); ++p) {
      if (p != m && NormalPath(paths[p]) == file) parent[m] = static_cast<int>(p);
    }
  }
  return WithOutside(std::move(members), std::move(parent), folder);
}

// The caller's links are taken as they are; of the recorded parent names only those of the top
// member and its ancestors are followed.
FamilyImages ReadFamily(const std::vector<std::string>& paths, const std::vector<int>& parent,
                        const std::string& folder) {
  std::vector<DbImage> members;
  for (const std::string& p : paths) members.push_back(ReadDatabase(p));
  return WithOutside(std::move(members), parent, folder);
}

// Returns the first rule broken. The checks build on each other: the tables must be fully in the
// file, and max_pages must fit them, before entries are read by index.
std::string CheckCommitted(const DbImage& img, bool numbered_in_order) {
  const Header& h = img.header;
  if (std::memcmp(h.magic.data(), "mm17", 4) != 0) return "magic is not mm17";
  if (h.RTS_IF_version != RTS_IF_VERSION) {
    return "RTS_IF_version is " + std::to_string(h.RTS_IF_version);
  }
  if (h.CpuText() != kCpuType) return "cpu is \"" + h.CpuText() + "\"";
  const uint64_t ps = img.PageSize();
  const uint64_t size = img.bytes.size();
  if (h.file_length < 0 || uint64_t(h.file_length) != size) {
    return "file is " + std::to_string(size) + " bytes, file_length says " +
           std::to_string(h.file_length);
  }
  if (h.next_page < 0 || ps * uint64_t(h.next_page) != size) {
    return "file is " + std::to_string(size) + " bytes, next_page is " +
           std::to_string(h.next_page);
  }
  if (h.header_length < kHeaderSize || h.header_length > size) return "bad header_length";
  uint64_t tables_end = h.header_length;
  for (Area a : kAreas) {
    const AreaDesc& d = h.area(a);
    if (uint64_t{d.page_offset} + d.table_length > size ||
        img.table(a).size() * 4 != d.table_length) {
      return std::string(Letter(a)) + " page table is not in the file";
    }
    tables_end = std::max<uint64_t>(tables_end, uint64_t{d.page_offset} + d.table_length);
  }
  // The header and tables take whole pages, rounded up: a tables_end of 5000 with pages of 4096
  // bytes gives 2, so area pages may start at page 2.
  const uint64_t first_page = (tables_end + ps - 1) / ps;
  uint64_t expected = first_page;
  // Shared by both areas, so that a file page cannot serve one area and the other as well.
  std::unordered_set<Word> used_numbers;
  for (Area a : kAreas) {
    const AreaDesc& d = h.area(a);
    const std::string name = std::string(Letter(a)) + " area";
    if (!(d.bottom <= d.pointer && d.pointer <= d.top)) {
      return name + ": pointer " + Hex(d.pointer) + " outside " + Hex(d.bottom) + ".." + Hex(d.top);
    }
    if ((d.pointer - d.bottom) % ps != 0) return name + ": pointer not on a page boundary";
    if (d.max_pages < 0 || uint64_t(d.max_pages) * 4 > d.table_length) {
      return name + ": max_pages does not fit the table";
    }
    const uint64_t used = (d.pointer - d.bottom) / ps;
    if (used > uint64_t(d.max_pages)) return name + ": more pages in use than max_pages";
    const std::vector<Word>& t = img.table(a);
    for (uint64_t k = 0; k < uint64_t(d.max_pages); ++k) {
      const Word e = t[k];
      const std::string at = name + " entry " + std::to_string(k) + " (" + Hex(e) + ")";
      if (k >= used) {
        if (e != NO_PAGE) return at + ": above the used part but not NO_PAGE";
        continue;
      }
      // Tested before the flag and the number, which have a meaning only in an entry that names a
      // page.
      if (e == NO_PAGE) return at + ": used page without a file page";
      if (e & PAGE_DIRTY) return at + ": PAGE_DIRTY left set";
      const Word number = e & PAGE_NUMBER_MASK;
      if (number < first_page || number >= uint64_t(h.next_page)) {
        return at + ": page number outside the area pages of the file";
      }
      if (!used_numbers.insert(number).second) return at + ": page number used twice";
      // The expected number runs on from one area into the next: if the first uses pages 2 to 4,
      // the second must start at 5.
      if (numbered_in_order && number != expected) {
        return at + ": expected page number " + std::to_string(expected);
      }
      ++expected;
    }
  }
  return "";
}

}  // namespace tk
