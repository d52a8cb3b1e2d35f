// hoardsift-mkdb SHAPE [--fraction F] [--seed N] OUT.db
//
// Writes a database of one of the test kit's shapes (a parent, where the shape has one,
// beside it as OUT.db.parent) and prints a one-line summary.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "testkit/shapes.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: hoardsift-mkdb SHAPE [--fraction F] [--seed N] OUT.db\nshapes:\n");
  for (const auto& [name, description] : tk::ShapeCatalog()) {
    std::fprintf(stderr, "  %-10s %s\n", name.c_str(), description.c_str());
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string shape_name, out;
  double fraction = 1;
  unsigned long long seed = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--fraction" || arg == "--seed") && i + 1 < argc) {
      const char* value = argv[++i];
      char* end = nullptr;
      if (arg == "--fraction") {
        fraction = std::strtod(value, &end);
      } else {
        seed = std::strtoull(value, &end, 0);
      }
      if (end == value || *end != 0) return Usage();
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage();
    } else if (shape_name.empty()) {
      shape_name = arg;
    } else if (out.empty()) {
      out = arg;
    } else {
      return Usage();
    }
  }
  if (shape_name.empty() || out.empty()) return Usage();
  try {
    tk::Shape shape = tk::MakeShape(shape_name, fraction, seed);
    tk::WriteShape(shape, out);
    const tk::ShapeSummary summary = tk::Summarize(shape);
    std::printf("%s -> %s%s%s\n", tk::SummaryLine(shape, summary).c_str(), out.c_str(),
                shape.parent ? ", parent " : "",
                shape.parent ? tk::ParentPathFor(out).c_str() : "");
    if (!summary.error.empty()) {
      std::fprintf(stderr, "hoardsift-mkdb: the shape is malformed: %s\n", summary.error.c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hoardsift-mkdb: %s\n", e.what());
    return 1;
  }
  return 0;
}
