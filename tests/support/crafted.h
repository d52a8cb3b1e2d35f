// Small crafted database files for the store's tests: the bytes of an empty database
// as testkit writes it, edited in place.
#pragma once

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "store/format.h"
#include "testkit/builder.h"
#include "tests/support/store_probe.h"

namespace hs::test {

constexpr Word kPage = 0x10000;
constexpr size_t kITable = 0x10000;  // file offsets of the page tables of a new database
constexpr size_t kMTable = 0x30000;

// An empty database of the layout of a new one at a base, edited in place.
struct Crafted {
  std::vector<unsigned char> bytes;
  Addr base;

  explicit Crafted(Addr b) : bytes(tk::DbBuilder(tk::Layout::New(b)).Image().Bytes()), base(b) {}
  Addr i_bottom() const { return base + 0x400000; }
  Addr m_bottom() const { return base + 0x40000; }
  Crafted& Set(size_t offset, Word w) {
    if (bytes.size() < offset + 4) bytes.resize(offset + 4);
    std::memcpy(bytes.data() + offset, &w, 4);
    return *this;
  }
  Crafted& Text(size_t offset, const std::string& s, size_t field) {
    std::memset(bytes.data() + offset, 0, field);
    std::memcpy(bytes.data() + offset, s.data(), std::min(s.size(), field));
    return *this;
  }
  // File pages up to `pages`, page p filled with the word 0x1000 + p; the recorded
  // length follows unless asked otherwise.
  Crafted& Pages(size_t pages, bool record = true) {
    const size_t old = bytes.size() / kPage;
    bytes.resize(pages * kPage);
    for (size_t p = old; p < pages; ++p) {
      for (size_t i = 0; i < kPage; i += 4) Set(p * kPage + i, 0x1000 + static_cast<Word>(p));
    }
    if (record) Set(16, static_cast<Word>(bytes.size()));
    return *this;
  }
  // bottom, top and pointer of the area descriptor at header offset desc.
  Crafted& Bounds(size_t desc, Addr bottom, Addr top, Addr pointer) {
    return Set(desc + 28, bottom).Set(desc + 32, top).Set(desc + 36, pointer);
  }
  Crafted& IEntry(size_t k, Word e) { return Set(kITable + 4 * k, e); }
  Crafted& MEntry(size_t k, Word e) { return Set(kMTable + 4 * k, e); }
  Crafted& Parent(const std::string& path, const Crafted& parent) {
    Text(176, path, 512);
    return Set(732, WordAt(parent.bytes, 136));
  }
  int32_t created() const { return static_cast<int32_t>(WordAt(bytes, 136)); }
  void Save(const std::string& path) const {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
};

}  // namespace hs::test
