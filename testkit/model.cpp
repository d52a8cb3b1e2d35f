/*
 * Works in two passes over the order that FamilyReachable gives. The first gives every reached
 * object its address in the result and notes it in the Slots of its member; the second translates
 * the words through those notes and appends each object to its member's DbBuilder. As all
 * addresses are known before a word is translated, cycles and references into other members need
 * no special care. Both passes must visit the objects in the same order and size them by the same
 * length word. ModelCollection runs this on a family of one.
 */
#include "testkit/model.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "testkit/graph.h"

namespace tk {
namespace {

// Word 0 of the code segment of a code pointer, found by its end marker and offset word.
Addr SegmentOf(const DbImage& img, Word pc) {
  // Clearing the low bits gives the word pc points into, and the walk goes up to the zero end
  // marker. With word 0 at 0x1000 and the marker at 0x1014, the offset word at 0x1018 holds 24,
  // and 0x1018 - 24 gives 0x1000 back.
  Addr p = pc & ~3u;
  while (img.WordAt(p) != 0) p += 4;
  return p + 4 - img.WordAt(p + 4);
}

// Both passes take the length word from here, since the area an object goes to follows from its
// mutable bit.
Word NewLengthWord(Word lw) {
  return KindOf(lw) == Kind::kStack ? lw & ~MUTABLE_BIT : lw;
}

// Where each object of one source database goes, by word of its used parts.
class Slots {
 public:
  explicit Slots(const DbImage& s) : s_(s) {
    for (Area a : kAreas) slots_[Index(a)].resize((s.area(a).pointer - s.area(a).bottom) / 4);
  }
  // Null outside the used parts. The callers dereference the result at once, so they pass only
  // reached objects or addresses that owner has placed.
  Addr* At(Addr obj) {
    const std::optional<Area> a = s_.UsedAreaOf(obj);
    return a ? &slots_[Index(*a)][(obj - s_.area(*a).bottom) / 4] : nullptr;
  }

 private:
  const DbImage& s_;
  std::vector<Addr> slots_[2];
};

}  // namespace

std::vector<DbBuilder> ModelFamilyCollection(const FamilyImages& before, std::vector<Addr> bases,
                                             int32_t later) {
  const size_t n = before.members.size();
  const std::vector<ReachStats> reach = FamilyReachable(before, true);
  for (const ReachStats& r : reach) {
    if (!r.error.empty()) throw std::runtime_error("the family is malformed: " + r.error);
  }
  std::vector<std::vector<int>> ancestors(n);
  std::vector<int> order;  // parents before children
  for (size_t m = 0; m < n; ++m) {
    for (int p = before.parent[m]; p >= 0; p = before.parent[p]) ancestors[m].push_back(p);
    order.push_back(static_cast<int>(m));
  }
  // The number of ancestors is a member's depth, so a parent sorts before its children and its new
  // base is already chosen when theirs are looked for.
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return ancestors[a].size() < ancestors[b].size(); });
  if (bases.empty()) {
    bases.assign(n, 0);
    for (int m : order) {
      std::vector<Addr> taken = {before.members[m].header.header};
      for (int a : ancestors[m]) taken.push_back(bases[a]);
      for (const DbImage& o : before.outside) taken.push_back(o.header.header);
      for (Addr c : kCandidateBases) {
        if (std::none_of(taken.begin(), taken.end(),
                         [c](Addr t) { return t >= c && t - c < DATABASE_SPAN; })) {
          bases[m] = c;
          break;
        }
      }
      if (bases[m] == 0) throw std::runtime_error(before.members[m].path + ": no free base");
    }
  }

  std::vector<DbBuilder> out;
  std::vector<Slots> slots;
  for (size_t m = 0; m < n; ++m) {
    const DbImage& s = before.members[m];
    out.emplace_back(Layout::New(bases.at(m)), s.header.created_date + later);
    slots.emplace_back(s);
    Addr next[2] = {out[m].Next(Area::kI), out[m].Next(Area::kM)};
    for (Addr obj : reach[m].order) {
      const Word lw = NewLengthWord(s.WordAt(obj - 4));
      Addr& at = next[IsMutable(lw) ? 1 : 0];
      *slots[m].At(obj) = at;
      // The step covers the object and the length word of the next one: after 3 words at X the
      // next object lies at X + 16.
      at += 4 * LengthOf(lw) + 4;
    }
  }

  for (int m : order) {
    const DbImage& s = before.members[m];
    DbBuilder& r = out[m];
    r.header().parent = s.header.parent;
    const int p = before.parent[m];
    // The top member's parent lies outside the family and keeps its creation time.
    r.header().parent_created = p >= 0 ? out[p].header().created_date : s.header.parent_created;
    // The database among the member and its family ancestors whose used parts hold w.
    auto owner = [&](Word w) -> std::optional<int> {
      if (s.UsedAreaOf(w)) return m;
      for (int a : ancestors[m]) {
        if (before.members[a].UsedAreaOf(w)) return a;
      }
      return std::nullopt;
    };
    const IoRec& si = s.io();
    const IoRec& ri = r.header().io;
    auto in_io = [&](Word w) { return w >= si.io_bottom && w < si.io_top; };
    // The division drops the 2 bytes of a return address, so both forms of an entry give one
    // number: with a spacing of 4 words, offsets 32 and 34 both give 2.
    auto io_number = [&](Word w) { return (w - si.io_bottom) / (4 * si.io_spacing); };
    auto object = [&](Word w) -> Word {
      // The nil goes first because it may have bit 0 set and would then pass for a short integer.
      if (w == s.nil()) return ri.nil;
      if (w == 0 || IsShort(w)) return w;
      if (in_io(w)) return IoEntry(ri, io_number(w));
      const std::optional<int> o = owner(w);
      return o ? *slots[*o].At(w) : w;  // databases outside the family stay
    };
    auto code = [&](Word pc) -> Word {
      if (const std::optional<int> o = owner(pc)) {
        const Addr seg = SegmentOf(before.members[*o], pc);
        return *slots[*o].At(seg) + (pc - seg);
      }
      return in_io(pc) ? IoReturn(ri, io_number(pc)) : pc;
    };
    std::vector<Word> w;
    for (Addr obj : reach[m].order) {
      const Word lw = NewLengthWord(s.WordAt(obj - 4));
      const Word len = LengthOf(lw);
      const Addr c = *slots[m].At(obj);
      w.resize(len);
      for (Word i = 0; i < len; ++i) w[i] = s.WordAt(obj + 4 * i);
      switch (KindOf(lw)) {
        case Kind::kPlain:
          for (Word i = 0; i < len; ++i) w[i] = object(w[i]);
          break;
        case Kind::kRaw:
          break;
        case Kind::kCode:
          // The constants end just before the count: with 10 words and a count of 3 they are words
          // 6 to 8. Here bit 0 is tested before object sees the word, so an odd word stays even
          // when it equals the nil.
          for (Word i = len - 1 - w[len - 1]; i < len - 1; ++i) {
            w[i] = IsShort(w[i]) ? w[i] : IsCodePointer(w[i]) ? code(w[i]) : object(w[i]);
          }
          if (HasEntryWord(lw)) w[0] = c + 4;
          break;
        case Kind::kStack: {
          auto stack_word = [&](Word v, bool sp) -> Word {
            if (IsShort(v)) return v;
            if (IsCodePointer(v)) return code(v);
            // Only the saved sp may equal the segment's end, which is where it stands when the
            // live stack is empty.
            if (v >= obj && (v < obj + 4 * len || (sp && v == obj + 4 * len))) return v - obj + c;
            return object(v);
          };
          // Taken before the saved sp is translated, as it is measured from the old segment. An sp
          // at the end gives len, and the live stack loop then does nothing.
          const Word sp_index = (w[kSavedSp] - obj) / 4;
          w[kSavedPc] = code(w[kSavedPc]);
          w[kSavedSp] = stack_word(w[kSavedSp], true);
          w[kHandler] = stack_word(w[kHandler], false);
          for (Word i = kFirstRegister; i < kFirstRegister + w[kRegisterCount]; ++i) {
            w[i] = stack_word(w[i], false);
          }
          for (Word i = sp_index; i < len; ++i) w[i] = stack_word(w[i], false);
          break;
        }
      }
      // Words translated earlier already point to c, so an object landing elsewhere would leave
      // them wrong.
      if (r.Add(IsMutable(lw) ? Area::kM : Area::kI, lw, w) != c) {
        throw std::logic_error("the copy of " + Hex(obj) + " did not land where it was placed");
      }
    }
    r.SetRoot(object(s.root()));
  }
  return out;
}

DbBuilder ModelCollection(const std::vector<DbImage>& chain, Addr base) {
  FamilyImages f;
  f.members = {chain.at(0)};
  f.parent = {-1};
  f.outside.assign(chain.begin() + 1, chain.end());
  return std::move(ModelFamilyCollection(f, {base}, 0).at(0));
}

std::vector<DbImage> ReadResults(const std::vector<DbBuilder>& results,
                                 const FamilyImages& before) {
  std::vector<DbImage> out;
  for (size_t m = 0; m < results.size(); ++m) {
    out.push_back(results[m].Read());
    out.back().path = before.members.at(m).path;
  }
  return out;
}

}  // namespace tk
