/*
 * Works out, before any result is written, which values each member must keep for the members
 * below it, and how much of each is reachable. FindReferences goes from the last member to the
 * first; a parent has a lower index than its children, so a member's list of references is
 * complete when its turn comes. The list becomes extra roots of the member's walk, during which
 * MemberWalk counts the objects reached and files each value that leads into an ancestor in that
 * ancestor's list. A problem met on the way ends the run through EndWithProblem.
 */
#include "family/liveness.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/messages.h"
#include "heap/rules.h"
#include "image/file.h"
#include "image/walk.h"

namespace hs::family {
namespace {

using image::Format;

// Orders a member's references by value, each value once, with the first member (in the
// run's order) that holds it.
void Tidy(std::vector<Reference>& refs) {
  // Equal values are ordered by origin, and unique keeps the first of a group: 0x5000 held by
  // members 3 and 1 stays once, with origin 1.
  std::sort(refs.begin(), refs.end(), [](const Reference& a, const Reference& b) {
    return a.value != b.value ? a.value < b.value : a.origin < b.origin;
  });
  refs.erase(std::unique(refs.begin(), refs.end(),
                         [](const Reference& a, const Reference& b) { return a.value == b.value; }),
             refs.end());
}

// Observes the walk of one member. ranges_ and tidy_at_ run parallel to ancestors_, nearest
// ancestor first. It writes to the family directly: counts into its own member's reach, values
// into the ancestors' references.
class MemberWalk : public image::WalkObserver {
 public:
  MemberWalk(Family& family, int m) : family_(family), m_(m), ancestors_(AncestorsOf(family, m)) {
    for (int a : ancestors_) ranges_.push_back(family.members[static_cast<size_t>(a)].Ranges());
    tidy_at_.assign(ancestors_.size(), kFirstTidy);
  }

  void Reached(const image::Walker& w, Addr object, Word lw, int area) override {
    Reach& r = family_.members[static_cast<size_t>(m_)].reach;
    // An object takes its length word and as many words of 4 bytes as that gives: length 3 makes
    // 16 bytes. The address is that of the word after the length word, so for an object at 0x1004
    // the end noted below is 0x1000 + 16 = 0x1010.
    const uint64_t bytes = 4 * (uint64_t{LengthOf(lw)} + 1);
    ++r.objects[area];
    r.bytes[area] += bytes;
    reach_end_[area] = std::max(reach_end_[area], uint64_t{object} - 4 + bytes);
    // Root 0 is the member's own root; higher indices stand for values that descendants hold.
    if (w.root_index() > 0) {
      ++r.from_descendants_objects;
      r.from_descendants_bytes += bytes;
    }
  }
  void Found(const image::Walker& w, const image::Problem& p) override {
    // Only the first problem is kept, with the root being walked at that time; Done then reports
    // that the walk may stop.
    if (!problem_) {
      problem_ = p;
      problem_root_ = w.root_index();
    }
  }
  bool Done() const override { return problem_.has_value(); }
  void IntoParent(const image::Walker&, Word value, bool code) override {
    // A value is filed with the first ancestor whose ranges hold it and with no other. One that
    // lies in none of them, such as a value into a database above the top, is not noted.
    for (size_t i = 0; i < ancestors_.size(); ++i) {
      if (!ranges_[i].Contains(value)) continue;
      std::vector<Reference>& refs = family_.members[static_cast<size_t>(ancestors_[i])].references;
      refs.push_back(Reference{value, code, m_});
      // Values met again and again are kept once, so the list stays as long as the
      // values are many.
      if (refs.size() >= tidy_at_[i]) {
        Tidy(refs);
        // The next limit is twice what remained, so sorting is not repeated for every few values
        // added. If 800,000 remain it is 1,600,000; if 300,000 remain it stays at 1,048,576.
        tidy_at_[i] = std::max(kFirstTidy, 2 * refs.size());
      }
      return;
    }
  }

  const std::optional<image::Problem>& problem() const { return problem_; }
  uint64_t reach_end(int area) const { return reach_end_[area]; }
  size_t problem_root() const { return problem_root_; }

 private:
  static constexpr size_t kFirstTidy = size_t{1} << 20;
  Family& family_;
  const int m_;
  const std::vector<int> ancestors_;
  std::vector<SourceRanges> ranges_;
  std::vector<size_t> tidy_at_;
  std::optional<image::Problem> problem_;
  size_t problem_root_ = 0;
  uint64_t reach_end_[2] = {0, 0};
};

// Ends the run for a problem of member m's graph, with the collector's message where
// there is one, the path to it and, for a problem behind a descendant's reference, the
// descendant that holds it.
[[noreturn]] void EndWithProblem(const Family& f, int m, const image::Problem& p, size_t root) {
  const Member& member = f.members[static_cast<size_t>(m)];
  std::string text;
  switch (p.kind) {
    case image::ProblemKind::kBadPointer:
      text = Format("Bad pointer 0x%08x (%s)", p.address, p.message.c_str());
      break;
    case image::ProblemKind::kBadCodePointer:
      text = Format("Bad code pointer 0x%08x (%s)", p.address, p.message.c_str());
      break;
    default:
      text = p.message;
      break;
  }
  text += ", at " + p.path;
  // The member's own root comes first among the roots, so root k belongs to references[k - 1].
  // This holds only while the list keeps the order in which FindReferences made the roots from it.
  if (root > 0) {
    const Reference& r = member.references[root - 1];
    text += Format(", reached through 0x%08X, which %s holds", r.value,
                   f.members[static_cast<size_t>(r.origin)].path.c_str());
  }
  InternalErrorMessage("%s: %s; nothing has been written", member.path.c_str(), text.c_str());
}

}  // namespace

void FindReferences(Family& family, bool walk_top) {
  for (int m = static_cast<int>(family.members.size()) - 1; m >= 0; --m) {
    Member& member = family.members[static_cast<size_t>(m)];
    std::optional<image::DbFile> db;
    try {
      db = image::DbFile::Read(member.file, true);
    } catch (const image::Failure& e) {
      FatalMessage("%s", e.what());
    }
    // The family was put together from the header read earlier; a different one now would make the
    // parents and ranges taken from it wrong.
    if (std::memcmp(&db->header(), &member.header, sizeof member.header) != 0) {
      FatalMessage("%s changed while the run was reading it", member.path.c_str());
    }
    // The open maps every page that the tables name: one past the end of the file stops it.
    for (int a : {image::kAreaI, image::kAreaM}) {
      if (db->Summary(a).past_end != 0) {
        FatalMessage("%s is too short to be a mapped database", member.path.c_str());
      }
    }
    // The rules need the ranges of every database above this one, those in the family and those
    // above the top, to recognise values that lead out of the member.
    std::vector<AddressRange> parents;
    const auto add = [&parents](const SourceRanges& r) {
      parents.push_back(AddressRange{r.i_low, r.i_high});
      parents.push_back(AddressRange{r.m_low, r.m_high});
    };
    for (int a : AncestorsOf(family, m)) add(family.members[static_cast<size_t>(a)].Ranges());
    for (const Outside& o : family.outside) {
      add(SourceRanges{o.header.i_area.bottom, o.header.i_area.pointer, o.header.m_area.bottom,
                       o.header.m_area.pointer});
    }
    const HeapRules rules(IoArea::Of(db->io()), member.Ranges(), ParentRanges(std::move(parents)));

    Tidy(member.references);
    std::vector<image::RootValue> roots;
    roots.reserve(member.references.size());
    for (const Reference& r : member.references) {
      roots.push_back(image::RootValue{r.value, r.code ? Role::kSavedPc : Role::kWord});
    }
    member.reach = Reach{};
    // The top is the last in this loop. Its references are complete and in order by now, and its
    // reach has just been cleared.
    if (m == 0 && !walk_top) break;
    MemberWalk observer(family, m);
    image::Walker walker(*db, rules);
    walker.Run(observer, roots);
    if (observer.problem()) EndWithProblem(family, m, *observer.problem(), observer.problem_root());
    for (int a : {image::kAreaI, image::kAreaM}) {
      const uint64_t used = uint64_t{db->area(a).pointer} - db->area(a).bottom;
      const uint64_t unused = db->area(a).pointer - UnusedStart(*db, a, observer.reach_end(a));
      member.reach.unused_bytes += unused;
      // Garbage is what is neither reached nor unused: of 1000 bytes used, 600 reached and 100
      // unused leave 300. The min keeps the unsigned difference from wrapping below zero.
      member.reach.garbage_bytes += used - std::min(used, member.reach.bytes[a] + unused);
    }
    // Siblings often hold the same values, and the next observer starts with fresh limits, so
    // duplicates are dropped after each member instead of piling up.
    for (int a : AncestorsOf(family, m)) Tidy(family.members[static_cast<size_t>(a)].references);
  }
}

}  // namespace hs::family
