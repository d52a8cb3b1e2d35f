/*
 * Gives access to the header record of an opened database, prints it as a report, and keeps the
 * path texts. GetIoRecord and GetSpace return pointers into the record itself, so a write through
 * them changes the header in place. Paths are held in one process-wide map keyed by the header's
 * window address; MapDatabase records a path before it maps the areas, since MapSpace and
 * CheckArea fetch it with DatabasePath.
 */
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "base/messages.h"
#include "store/format.h"
#include "store/store.h"

namespace hs {
namespace {

std::map<Addr, std::string>& Paths() {
  static std::map<Addr, std::string> paths;
  return paths;
}

void PrintArea(char c, const AreaDescriptor& a, int32_t ps) {
  Progress("%cpage_offset   is %ld\n", c, static_cast<int32_t>(a.page_offset));
  Progress("%cmax_pages     is %d\n", c, a.max_pages);
  Progress("%cpage_table    is 0x%p..0x%p\n", c, a.page_table,
           a.page_table + 4 * static_cast<Word>(a.max_pages));
  Progress("%c_bottom       is 0x%p\n", c, a.bottom);
  Progress("%c_top          is 0x%p\n", c, a.top);
  // (pointer - bottom + ps - 1) / ps in 32-bit arithmetic; the division is done wider
  // so that no recorded value can make it overflow.
  const int32_t sum = static_cast<int32_t>(a.pointer - a.bottom + static_cast<uint32_t>(ps) - 1u);
  // A partly used page counts as a whole one: with 0x10001 bytes in use and ps 0x10000, sum is
  // 0x20000, which gives 2 pages.
  const int32_t pages = static_cast<int32_t>(int64_t{sum} / ps);
  Progress("%c_pointer      is 0x%p (%d pages)\n", c, a.pointer, pages);
}

}  // namespace

IoRecord* GetIoRecord(DatabaseHeader* h) {
  return &h->io;
}
SpaceDescriptor* GetSpace(DatabaseHeader* h) {
  return &h->space;
}
Word GetRoot(const DatabaseHeader* h) {
  return h->root;
}
// Changes the header in memory only; the file gets the new root when CommitMappedDatabase writes
// the header region.
Word SetRoot(DatabaseHeader* h, Word value) {
  h->root = value;
  return value;
}

// Describes the unused rest of each area, from its pointer up to its top, with base and next left
// 0.
SpaceDescriptor* MakeToSpace(SpaceDescriptor* out, const DatabaseHeader* h) {
  *out = SpaceDescriptor{0, h->i_area.pointer, h->i_area.top, h->m_area.pointer, h->m_area.top, 0};
  return out;
}

// Taken from a throwaway header image laid out at base 0, because the I/O record is the same for
// every layout; no file is touched.
IoRecord NewDatabaseIoRecord() {
  SpaceDescriptor layout;
  SpaceAt(0, &layout);
  DatabaseHeader image;
  NewHeaderImage(&image, &layout, "", 0);
  return image.io;
}

const SpaceDescriptor* ParentChain(DatabaseHeader* h) {
  const Addr next = GetSpace(h)->next;
  return next != 0 ? SpaceAtAddress(next) : nullptr;
}

// Ranges are half-open, so an empty one matches nothing. For opened databases MapDatabase sets the
// high ends to the area pointers, so unused pages above them do not count.
bool InSpaces(const SpaceDescriptor* first, Addr a) {
  for (const SpaceDescriptor* d = first; d != nullptr;
       d = d->next != 0 ? SpaceAtAddress(d->next) : nullptr) {
    if ((d->i_low <= a && a < d->i_high) || (d->m_low <= a && a < d->m_high)) return true;
  }
  return false;
}

// The form of the date text: "Mon Jan 05 09:04:03 1998", local time, English names and
// a two-digit day of the month (the host's ctime() pads the day with a blank instead).
const char* DateText(int32_t t) {
  static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Each call overwrites this buffer, so a caller that needs two dates at once must copy the
  // first, as CtimeText does.
  static char text[64];
  const time_t value = t;
  const struct tm* parts = std::localtime(&value);
  if (parts == nullptr) {
    std::snprintf(text, sizeof text, "(no date)");
    return text;
  }
  std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %d", kDays[parts->tm_wday % 7],
                kMonths[parts->tm_mon % 12], parts->tm_mday, parts->tm_hour, parts->tm_min,
                parts->tm_sec, parts->tm_year + 1900);
  return text;
}

void SetDatabasePath(const DatabaseHeader* h, const char* path) {
  Paths()[AddressOf(h)] = path;
}

// The pointer belongs to the map and lasts until that path is set again or all are forgotten. A
// header without a recorded path yields an empty string, not null.
const char* DatabasePath(const DatabaseHeader* h) {
  auto it = Paths().find(AddressOf(h));
  return it == Paths().end() ? "" : it->second.c_str();
}

void ForgetDatabasePaths() {
  Paths().clear();
}

void PrintHeader(const DatabaseHeader* h) {
  const int32_t ps = PageSize(h);
  Progress("Header record at: 0x%p\n", AddressOf(h));
  std::fflush(stdout);
  Progress("header         is 0x%p\n", h->header);
  std::fflush(stdout);
  Progress("header_length  is %ld\n", static_cast<int32_t>(h->header_length));
  std::fflush(stdout);
  Progress("initial_length is %ld\n", static_cast<int32_t>(h->initial_length));
  std::fflush(stdout);
  Progress("file_length    is %ld\n", h->file_length);
  std::fflush(stdout);
  PrintArea('i', h->i_area, ps);
  PrintArea('m', h->m_area, ps);
  Progress("next_page      is %d\n", h->next_page);
  Addr lowest = h->io.io_bottom;
  if (h->i_area.bottom < lowest) lowest = h->i_area.bottom;
  if (h->m_area.bottom < lowest) lowest = h->m_area.bottom;
  Addr highest = h->io.io_top;
  if (h->i_area.top > highest) highest = h->i_area.top;
  if (h->m_area.top > highest) highest = h->m_area.top;
  Progress("Lowest         is 0x%p\n", lowest);
  Progress("Highest        is 0x%p\n", highest);
  Progress("root           is 0x%p\n", h->root);
  Progress("nil            is 0x%p\n", h->io.nil);
  Progress("io_bottom      is 0x%p\n", h->io.io_bottom);
  Progress("io_top         is 0x%p\n", h->io.io_top);
  Progress("io_spacing     is %d\n", static_cast<int32_t>(h->io.io_spacing));
  Progress("created_date   is %s\n", DateText(h->created_date));
  Progress("modified_date  is %s\n", DateText(h->modified_date));
  // The extra zero byte ends the text even when the field fills all its bytes without a NUL.
  char cpu[sizeof h->cpu + 1] = {};
  std::memcpy(cpu, h->cpu, sizeof h->cpu);
  Progress("cpu            is %s\n", static_cast<const char*>(cpu));
  char parent[sizeof h->parent + 1] = {};
  std::memcpy(parent, h->parent, sizeof h->parent);
  Progress("parent         is %s\n", static_cast<const char*>(parent));
  // Printed as recorded, so it may show 0 although the page counts above used DEFAULT_PAGE_SIZE.
  Progress("page_size      is %i\n", h->page_size);
  Progress("RTS_IF_version is %i\n", h->RTS_IF_version);
  Progress("\n");
  std::fflush(stdout);
}

}  // namespace hs
