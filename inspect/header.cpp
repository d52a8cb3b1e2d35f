// header: the header report as hoardsift -v prints it, and what each page table holds.
#include <cstring>

#include "image/file.h"
#include "inspect/commands.h"
#include "inspect/json.h"
#include "platform/primitives.h"

namespace hs::inspect {
namespace {

// The report of the library itself, for a copy of the record placed where the database
// records it, as its open places it.
std::string HeaderReport(const DbFile& db) {
  const Addr address = db.header().header;
  // The library prints from an address in this process, so memory is mapped at the recorded
  // address before the copy; a result other than 0 means the range could not be had.
  if (MapZeroes(address, sizeof(DatabaseHeader)) != 0) {
    throw Failure(Format("Cannot map to address %08X", address));
  }
  std::memcpy(HostPtr(address), &db.header(), sizeof(DatabaseHeader));
  std::string text;
  {
    // The inner block ends the collecting before the text is returned, so that later library
    // output does not go to a string that is gone.
    LibraryOutput collect(&text);
    PrintHeader(HeaderAt(address));
  }
  // The mapping must last until here, because PrintHeader reads the record at this address.
  FreeZeroes(address, sizeof(DatabaseHeader));
  return text;
}

// The rows repeat the column widths of the heading, so a width changed in one must change in the
// other.
std::string TableText(const DbFile& db) {
  std::string text =
      Format("%-10s %9s %10s %7s %6s %5s %6s %9s %14s\n", "page table", "max_pages", "used pages",
             "in use", "holes", "runs", "dirty", "past end", "above pointer");
  for (int a : {kAreaI, kAreaM}) {
    const TableSummary s = db.Summary(a);
    text += Format("%-10s %9d %10lld %7lld %6lld %5lld %6lld %9lld %14lld\n", AreaLetter(a),
                   s.max_pages, static_cast<long long>(s.used_pages),
                   static_cast<long long>(s.in_use), static_cast<long long>(s.holes),
                   static_cast<long long>(s.runs), static_cast<long long>(s.dirty),
                   static_cast<long long>(s.past_end), static_cast<long long>(s.above_pointer));
  }
  text += Format("file is %llu bytes\n", static_cast<unsigned long long>(db.file_size()));
  for (const std::string& note : db.notes()) text += "note: " + note + "\n";
  return text;
}

// A fixed-size field may be full with no closing zero, so size bounds the length: the bytes a, b,
// 0, 0 give "ab", and four letters give all four.
std::string Text(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

void AreaJson(JsonWriter& j, const AreaDescriptor& a, uint32_t ps, const TableSummary& s) {
  j.BeginObject();
  j.Field("max_pages", a.max_pages);
  j.Field("page_offset", a.page_offset);
  j.Field("table_length", a.table_length);
  j.Field("area_tag", a.area_tag);
  j.Field("page_table", a.page_table);
  j.Field("bottom", a.bottom);
  j.Field("top", a.top);
  j.Field("pointer", a.pointer);
  // Rounds up to whole pages, so a partly filled last page counts: with 4096-byte pages and the
  // pointer 5000 bytes above bottom, (5000 + 4095) / 4096 gives 2, and an empty area gives 0. The
  // sum is made in 64 bits so that adding ps - 1 cannot wrap.
  j.Field("used_pages", static_cast<int64_t>((uint64_t{a.pointer} - a.bottom + ps - 1) / ps));
  j.Key("page_table_entries");
  j.BeginObject();
  j.Field("in_use", s.in_use);
  j.Field("holes", s.holes);
  j.Field("runs", s.runs);
  j.Field("dirty", s.dirty);
  j.Field("past_end_of_file", s.past_end);
  j.Field("above_pointer", s.above_pointer);
  j.EndObject();
  j.EndObject();
}

std::string Json(const DbFile& db) {
  const DatabaseHeader& h = db.header();
  JsonWriter j;
  j.BeginObject();
  j.Field("database", db.path());
  j.Field("file_bytes", db.file_size());
  j.Field("header", h.header);
  j.Field("header_length", h.header_length);
  j.Field("initial_length", h.initial_length);
  j.Field("file_length", h.file_length);
  j.Key("i_area");
  AreaJson(j, h.i_area, db.page_size(), db.Summary(kAreaI));
  j.Key("m_area");
  AreaJson(j, h.m_area, db.page_size(), db.Summary(kAreaM));
  j.Field("next_page", h.next_page);
  j.Field("root", h.root);
  j.Field("nil", h.io.nil);
  j.Field("io_bottom", h.io.io_bottom);
  j.Field("io_top", h.io.io_top);
  j.Field("io_spacing", h.io.io_spacing);
  j.Field("created_date", h.created_date);
  j.Field("created_text", DateText(h.created_date));
  j.Field("modified_date", h.modified_date);
  j.Field("modified_text", DateText(h.modified_date));
  j.Field("cpu", Text(h.cpu, sizeof h.cpu));
  j.Field("parent", db.parent());
  j.Field("parent_created", h.parent_created);
  j.Field("page_size", h.page_size);
  j.Field("RTS_IF_version", h.RTS_IF_version);
  // The key is written even when there are no notes; the array is then [].
  j.Key("notes");
  j.BeginArray();
  for (const std::string& note : db.notes()) j.String(note);
  j.EndArray();
  j.EndObject();
  return j.Text();
}

}  // namespace

// Needs at least one word in o.args, the database's path.
int HeaderCommand(const Options& o, std::string& out) {
  const DbFile db = DbFile::Read(o.args[0], true);
  // The + binds tighter than ?:, so the output is either the JSON alone or the report followed by
  // the table.
  out += o.json ? Json(db) : HeaderReport(db) + TableText(db);
  return 0;
}

}  // namespace hs::inspect
