#include "family/placement.h"

#include "base/messages.h"
#include "store/store.h"

namespace hs::family {
namespace {

class Placer {
 public:
  explicit Placer(Family& f) : f_(f), candidates_(CandidateBases()) {
    children_.resize(f.members.size());
    for (size_t m = 1; m < f.members.size(); ++m) {
      children_[static_cast<size_t>(f.members[m].parent)].push_back(static_cast<int>(m));
    }
    for (const Outside& o : f.outside) outside_.push_back(o.header.header);
    f.bases.assign(f.members.size(), 0);
  }

  // Places member m and everything below it, given the bases of its ancestors' results;
  // false when no placement of them exists.
  bool Place(int m, std::vector<Addr>& above) {
    bool free_base = false;
    for (const Addr base : candidates_) {
      if (!Free(m, base, above)) continue;
      free_base = true;
      above.push_back(base);
      bool all = true;
      for (int c : children_[static_cast<size_t>(m)]) {
        if (!Place(c, above)) {
          all = false;
          break;
        }
      }
      above.pop_back();
      if (all) {
        f_.bases[static_cast<size_t>(m)] = base;
        return true;
      }
    }
    if (!free_base && stuck_ < 0) stuck_ = m;
    return false;
  }

  // The member that found no free base at all first, or the top.
  int stuck() const { return stuck_ < 0 ? 0 : stuck_; }

 private:
  // Whether the range of a new database at base holds the base of none of the databases
  // that are mapped or in the chain of member m's result.
  bool Free(int m, Addr base, const std::vector<Addr>& above) const {
    SpaceDescriptor candidate;
    SpaceAt(base, &candidate);
    const auto in_use = [&candidate](Addr b) {
      SpaceDescriptor d{};
      d.base = b;
      return SpaceInUse(&d, &candidate);
    };
    if (in_use(f_.members[static_cast<size_t>(m)].header.header)) return false;
    for (Addr b : above) {
      if (in_use(b)) return false;
    }
    for (Addr b : outside_) {
      if (in_use(b)) return false;
    }
    return true;
  }

  Family& f_;
  const std::vector<Addr> candidates_;
  std::vector<std::vector<int>> children_;
  std::vector<Addr> outside_;
  int stuck_ = -1;
};

}  // namespace

void PlaceFamily(Family& family) {
  Placer placer(family);
  std::vector<Addr> above;
  if (!placer.Place(0, above)) {
    InternalErrorMessage("%s: Not enough address spaces",
                         family.members[static_cast<size_t>(placer.stuck())].path.c_str());
  }
}

}  // namespace hs::family
