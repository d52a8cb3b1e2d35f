// hoardsift-mkdb SHAPE [--fraction F] [--seed N] OUT.db
// hoardsift-mkdb FAMILY [--seed N] [--relative] OUTDIR
//
// Writes a database of one of the test kit's shapes (a parent, where the shape has one,
// beside it as OUT.db.parent) and prints a one-line summary; or writes the members of one
// of the test kit's families into OUTDIR (made when missing), each recording its parent
// by absolute path or, with --relative, by file name alone (the family then opens with
// OUTDIR as the current folder), and prints a line for the family and one per member.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "testkit/family.h"
#include "testkit/shapes.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: hoardsift-mkdb SHAPE [--fraction F] [--seed N] OUT.db\n"
               "       hoardsift-mkdb FAMILY [--seed N] [--relative] OUTDIR\nshapes:\n");
  for (const auto& [name, description] : tk::ShapeCatalog()) {
    std::fprintf(stderr, "  %-13s %s\n", name.c_str(), description.c_str());
  }
  std::fprintf(stderr, "families:\n");
  for (const auto& [name, description] : tk::FamilyCatalog()) {
    std::fprintf(stderr, "  %-13s %s\n", name.c_str(), description.c_str());
  }
  return 2;
}

bool IsFamily(const std::string& name) {
  for (const auto& entry : tk::FamilyCatalog()) {
    if (entry.first == name) return true;
  }
  return false;
}

int WriteFamily(const std::string& name, unsigned long long seed, bool relative,
                const std::string& folder) {
  tk::Family family = tk::MakeFamily(name, seed);
  tk::WriteFamily(family, folder,
                  relative ? tk::ParentNames::kRelative : tk::ParentNames::kAbsolute);
  std::printf("%s (seed %llu): %zu members -> %s, parents named by %s\n", name.c_str(), seed,
              family.members.size(), folder.c_str(), relative ? "file name" : "absolute path");
  bool malformed = false;
  for (const std::string& line : tk::FamilySummary(family)) {
    std::printf("  %s\n", line.c_str());
    malformed = malformed || line.starts_with("malformed");
  }
  return malformed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string shape_name, out;
  double fraction = 1;
  unsigned long long seed = 1;
  bool relative = false;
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
    } else if (arg == "--relative") {
      relative = true;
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
    if (IsFamily(shape_name)) {
      if (fraction != 1) return Usage();
      return WriteFamily(shape_name, seed, relative, out);
    }
    if (relative) return Usage();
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
