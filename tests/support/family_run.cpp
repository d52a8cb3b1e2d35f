/*
 * Writes a test family to disk, runs the family program's command line on it in this process, and
 * judges the folder afterwards. WriteTestFamily keeps each file's bytes and the images from before
 * the run; the checks compare the disk with these. They report by string, where an empty one means
 * nothing was found wrong.
 */
#include "tests/support/family_run.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "family/family.h"
#include "testkit/testkit.h"

namespace hs::test {

InProcessRun RunFamilyInProcess(const std::vector<std::string>& args,
                                const std::optional<FaultPlan>& plan) {
  ResetProcessState();
  family::ResetRunState();
  std::vector<std::string> words = {"hoardsift-family"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of words, so words must not change from here until the run is
  // over.
  for (std::string& w : words) argv.push_back(w.data());
  return RunTracked(plan, [&](InProcessRun& run) {
    family::Settings settings;
    const int status =
        family::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &settings);
    // A status of zero or more ends the run at the command line, and only 0 counts as completed; a
    // negative one goes on to the collection.
    if (status >= 0) {
      run.completed = status == 0;
      return;
    }
    run.completed = family::RunFamily(settings) == 0;
  });
}

std::vector<std::string> WrittenFamily::Args(const std::vector<std::string>& flags) const {
  std::vector<std::string> args = flags;
  args.push_back(paths[0]);
  args.push_back(folder);
  return args;
}

std::unique_ptr<WrittenFamily> WriteTestFamily(tk::Family family, tk::ParentNames names) {
  // The result is held by pointer because its TempDir can be neither copied nor moved. The folder
  // lies inside that directory and goes when the result is destroyed.
  auto f = std::make_unique<WrittenFamily>();
  f->folder = f->dir.File("family");
  f->family = std::move(family);
  f->paths = tk::WriteFamily(f->family, f->folder, names);
  for (const std::string& p : f->paths) f->bytes.push_back(tk::ReadFileBytes(p));
  f->before = tk::ImagesOf(f->family);
  return f;
}

tk::FamilyOptions FamilyOptionsFor(bool c_flag, bool s_flag, const std::string& folder) {
  tk::FamilyOptions options;
  options.graph = OptionsFor(c_flag, s_flag);
  options.folder = folder;
  return options;
}

const char* FamilyStandingName(FamilyStanding s) {
  switch (s) {
    case FamilyStanding::kAsItWas:
      return "every member as it was";
    case FamilyStanding::kCollected:
      return "every member collected";
    case FamilyStanding::kJournal:
      return "the journal stands";
  }
  return "";
}

std::vector<std::string> ExtraFiles(const WrittenFamily& f) {
  std::set<std::string> members;
  for (const std::string& p : f.paths) members.insert(std::filesystem::path(p).filename());
  std::vector<std::string> extra;
  for (const auto& entry : std::filesystem::directory_iterator(f.folder)) {
    const std::string name = entry.path().filename();
    if (members.count(name) == 0) extra.push_back(name);
  }
  // The journal stands beside the top member, which may lie elsewhere.
  if (std::filesystem::path(f.Journal()).parent_path() != f.folder &&
      std::filesystem::exists(f.Journal())) {
    extra.push_back(std::filesystem::path(f.Journal()).filename());
  }
  // Directory iteration has no fixed order; sorting makes the first name reported the same from
  // run to run.
  std::sort(extra.begin(), extra.end());
  return extra;
}

std::string CheckFamilyCollected(const WrittenFamily& f, const tk::FamilyOptions& options) {
  if (const std::vector<std::string> extra = ExtraFiles(f); !extra.empty()) {
    return extra.front() + " is left beside the members";
  }
  // The images are gathered in the order of paths, so that the comparison sees the whole family at
  // once after each file has passed on its own.
  std::vector<tk::DbImage> after;
  for (const std::string& p : f.paths) {
    try {
      after.push_back(tk::ReadDatabase(p));
    } catch (const std::exception& e) {
      return p + " cannot be read: " + e.what();
    }
    if (std::string e = tk::CheckCommitted(after.back(), true); !e.empty()) {
      return p + " is not a committed database: " + e;
    }
  }
  return tk::CompareFamily(f.before, after, options);
}

FamilyAftermath CheckFamilyAftermath(const WrittenFamily& f, const tk::FamilyOptions& options,
                                     bool completed) {
  FamilyAftermath a;
  const bool journal = std::filesystem::exists(f.Journal());
  size_t unchanged = 0;
  for (size_t m = 0; m < f.paths.size(); ++m) {
    // A missing member counts as changed; testing for it first avoids reading a file that is not
    // there.
    if (std::filesystem::exists(f.paths[m]) && tk::ReadFileBytes(f.paths[m]) == f.bytes[m]) {
      ++unchanged;
    }
  }
  // The journal is tested first because members may be partly renamed while it stands, so their
  // bytes decide nothing.
  if (journal) {
    a.standing = FamilyStanding::kJournal;
    if (completed) a.error = "the run completed but its journal stands";
    return a;
  }
  if (unchanged == f.paths.size()) {
    a.standing = FamilyStanding::kAsItWas;
    if (completed && f.paths.size() > 0) a.error = "the run completed but nothing was replaced";
    // For a top member named "top" the names let through are "top.family~" and "top~", plus the
    // name with "~" of each other member.
    const std::string journal_part = std::filesystem::path(f.Journal()).filename().string() + "~";
    for (const std::string& name : ExtraFiles(f)) {
      bool removable = name == journal_part;
      for (const std::string& p : f.paths) {
        removable = removable || name == std::filesystem::path(p).filename().string() + "~";
      }
      if (!removable) a.error = name + " is left beside the members, which are as they were";
    }
    return a;
  }
  // A mixed folder lands here too: with three members and one replaced, unchanged is 2. The
  // standing alone therefore proves nothing, and error must be read with it.
  a.standing = FamilyStanding::kCollected;
  a.error = CheckFamilyCollected(f, options);
  return a;
}

}  // namespace hs::test
