// What a collection would make of a database, worked out by the collector itself in
// memory: the source opened as the collection opens it (copy-on-write, its file closed
// at once), with sharing the sharing pass over it, and the copy into a target that lives
// only in memory, laid out as a new database's file would be, in the range the
// collection would choose. Nothing is written to any file.
#pragma once

#include <cstdint>
#include <string>

namespace hs::inspect {

struct Projection {
  uint64_t objects[2] = {0, 0};  // copies in the result's i and m areas
  uint64_t bytes[2] = {0, 0};    // their bytes, length words included
  int32_t pages[2] = {0, 0};     // pages in use of each area
  int32_t file_pages = 0;        // of the whole result file
  uint64_t file_bytes = 0;
  uint32_t base = 0;  // the address range the result would get
  uint64_t objects_total() const { return objects[0] + objects[1]; }
  uint64_t bytes_total() const { return bytes[0] + bytes[1]; }
};

// The collection of the database at path, with or without the sharing pass. A failure
// of the collection ends the command with the collector's message.
Projection ProjectCollection(const std::string& path, bool share);

}  // namespace hs::inspect
