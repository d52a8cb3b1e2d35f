// Whole hoardsift-family runs in the test process, families of the test kit written for
// them, and what a run must leave on disk.
//
// CheckFamilyAftermath holds the folder against the promise of a family run: every member
// byte for byte as it was, with nothing beside them but results and a journal part that
// may be removed (<file>~); or every member replaced by a correct family collection and
// nothing beside them; or the journal standing, which a second run finishes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testkit/family.h"
#include "testkit/graph.h"
#include "tests/support/capture.h"
#include "tests/support/pipeline.h"

namespace hs::test {

// Resets what an earlier run left in the process and runs hoardsift-family with args (the
// words after the program's name) as its Main does after installing the interrupt
// handler.
InProcessRun RunFamilyInProcess(const std::vector<std::string>& args,
                                const std::optional<FaultPlan>& plan = std::nullopt);

// A family of the test kit written into a folder of a fresh directory.
struct WrittenFamily {
  TempDir dir;
  std::string folder;
  tk::Family family;
  std::vector<std::string> paths;           // by member; paths[0] is the top
  std::vector<std::vector<uint8_t>> bytes;  // each member's file as written
  tk::FamilyImages before;

  // The command line of a run: flags, the top, the folder.
  std::vector<std::string> Args(const std::vector<std::string>& flags) const;
  std::string Journal() const { return paths[0] + ".family"; }
};
std::unique_ptr<WrittenFamily> WriteTestFamily(tk::Family family,
                                               tk::ParentNames names = tk::ParentNames::kAbsolute);

// The family check that fits a run with these flags (as OptionsFor for one database).
tk::FamilyOptions FamilyOptionsFor(bool c_flag, bool s_flag, const std::string& folder = "");

enum class FamilyStanding {
  kAsItWas,    // every member as it was (results or a journal part may lie beside)
  kCollected,  // every member replaced by its result, nothing beside
  kJournal,    // the journal stands (the members partly renamed)
};
const char* FamilyStandingName(FamilyStanding s);

struct FamilyAftermath {
  FamilyStanding standing = FamilyStanding::kAsItWas;
  std::string error;  // "" when the promise holds
};

// Checks the folder after a run; completed tells whether the run returned normally.
FamilyAftermath CheckFamilyAftermath(const WrittenFamily& f, const tk::FamilyOptions& options,
                                     bool completed);

// "" when every member is replaced by a correct family collection and nothing else is in
// the folder.
std::string CheckFamilyCollected(const WrittenFamily& f, const tk::FamilyOptions& options);

// The names in the folder that are not members (sorted).
std::vector<std::string> ExtraFiles(const WrittenFamily& f);

}  // namespace hs::test
