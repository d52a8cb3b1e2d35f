#include "testkit/graph.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace tk {

const char* KindName(Word lw) {
  switch (KindOf(lw)) {
    case Kind::kPlain:
      return IsMutable(lw) ? "mutable object" : "plain object";
    case Kind::kRaw:
      return "raw data";
    case Kind::kCode:
      return "code segment";
    case Kind::kStack:
      return "stack segment";
  }
  return "object";
}

namespace {

// How a word is read, by where it stands.
enum class Role : uint8_t {
  kValue,      // a plain object's word, the root
  kConstant,   // a code segment's constant: bit 0 first, then code pointers
  kCodePtr,    // a code pointer, whatever its low bits (the saved pc)
  kStackWord,  // handler, registers, live stack
  kSavedSp,    // like a stack word; may also address the end of the segment
};

struct Range {
  Addr low = 0;
  Addr high = 0;
  bool Has(Addr a) const { return a >= low && a < high; }
};

// The ranges by which one database's words are read. Where the database is a member of
// a family walked as a whole, each ancestor that is a member too carries its index among
// the views of the walk: references into it are followed there. References into any
// other ancestor stay as they are.
struct View {
  const DbImage* img;
  Word nil;
  IoRec io;
  Range own[2];
  std::vector<Range> parents;
  std::vector<int> parent_members;  // for each range of parents: a view's index, or -1

  View(const DbImage& d, const std::vector<const DbImage*>& ancestors,
       const std::vector<int>& members = {})
      : img(&d), nil(d.nil()), io(d.io()) {
    for (Area a : kAreas) own[Index(a)] = {d.area(a).bottom, d.area(a).pointer};
    for (size_t i = 0; i < ancestors.size(); ++i) {
      for (Area a : kAreas) {
        parents.push_back({ancestors[i]->area(a).bottom, ancestors[i]->area(a).pointer});
        parent_members.push_back(i < members.size() ? members[i] : -1);
      }
    }
  }
  bool InOwn(Addr a) const { return own[0].Has(a) || own[1].Has(a); }
  bool InParent(Addr a) const {
    return std::any_of(parents.begin(), parents.end(), [a](const Range& r) { return r.Has(a); });
  }
  // The view index of the member ancestor whose used parts hold a, or -1.
  int MemberOf(Addr a) const {
    for (size_t i = 0; i < parents.size(); ++i) {
      if (parents[i].Has(a)) return parent_members[i];
    }
    return -1;
  }
  bool InIo(Addr a) const { return a >= io.io_bottom && a < io.io_top; }
};

enum class Val : uint8_t {
  kZero,
  kNil,
  kShort,
  kIoEntry,    // number = entry number
  kIoReturn,   // number = entry number
  kUnchanged,  // a pointer into a parent, a code pointer outside the database
  kInterior,   // number = offset in the segment
  kObject,     // target = word 0
  kCode,       // target = the segment's word 0, number = offset
  kBad,        // problem says why
};

struct Value {
  Val kind = Val::kBad;
  Addr target = 0;
  Word number = 0;
  const char* problem = nullptr;
};

Value Bad(const char* why) {
  return {Val::kBad, 0, 0, why};
}

// The I/O entry of an address in the I/O area; ret: as a return address.
Value IoValue(const View& v, Word w, bool ret) {
  // Entry k starts at io_bottom + 4 x io_spacing x k in 32-bit words; when that distance
  // is 0 every entry starts at io_bottom, and the pointer there is entry 0.
  const Word entry_bytes = 4 * v.io.io_spacing;
  const Word k = entry_bytes != 0 ? (w - v.io.io_bottom) / entry_bytes : 0;
  if (!ret && w != IoEntry(v.io, k)) return Bad("an I/O pointer that is not an entry's start");
  if (ret && w != IoReturn(v.io, k)) return Bad("an I/O return address not 2 past an entry");
  return {ret ? Val::kIoReturn : Val::kIoEntry, 0, k, nullptr};
}

Value ObjectValue(const View& v, Word w) {
  if (w == 0) return {Val::kZero};
  if (w == v.nil) return {Val::kNil};
  if (IsShort(w)) return {Val::kShort};
  if (v.InIo(w)) return IoValue(v, w, false);
  if (v.InParent(w)) return {Val::kUnchanged};
  if (v.InOwn(w)) {
    if (w % 4 != 0) return Bad("a code pointer where an object pointer must be");
    return {Val::kObject, w};
  }
  return Bad("a pointer outside the database, its parents and its I/O area");
}

// Word 0 of the code segment that a code pointer into the database leads into: the
// first zero word from the addressed word up is the end marker, the next word the
// offset word, which holds its own distance from word 0.
Value CodeValue(const View& v, Word pc) {
  if (!v.InOwn(pc)) {
    if (v.InIo(pc)) return IoValue(v, pc, true);
    return {Val::kUnchanged};
  }
  const DbImage& img = *v.img;
  const Area area = *img.UsedAreaOf(pc);
  const Addr bottom = img.area(area).bottom;
  const Addr end = img.area(area).pointer;
  Addr p = pc & ~Addr{3};
  Word w = 1;
  while (p < end && img.TryWord(p, w) && w != 0) p += 4;
  if (w != 0 || p >= end) return Bad("a code pointer with no end marker after it");
  const Addr offset_word = p + 4;
  Word offset;
  if (offset_word >= end || !img.TryWord(offset_word, offset)) {
    return Bad("a code pointer with no offset word after its end marker");
  }
  if (offset % 4 != 0 || offset > offset_word - bottom - 4) {
    return Bad("a code pointer whose offset word leads outside the area");
  }
  const Addr seg = offset_word - offset;
  Word lw;
  if (seg > (pc & ~Addr{3}) || !img.TryWord(seg - 4, lw) || KindOf(lw) != Kind::kCode ||
      (lw & TOP_BIT) || uint64_t{seg} + 4 * uint64_t{LengthOf(lw)} <= offset_word) {
    return Bad("a code pointer whose offset word leads to no code segment around it");
  }
  return {Val::kCode, seg, pc - seg};
}

Value Classify(const View& v, Word w, Role role, Addr start, Addr end) {
  switch (role) {
    case Role::kValue:
      return ObjectValue(v, w);
    case Role::kCodePtr:
      return CodeValue(v, w);
    case Role::kConstant:
      if (IsShort(w)) return {Val::kShort};
      if (IsCodePointer(w)) return CodeValue(v, w);
      return ObjectValue(v, w);
    case Role::kStackWord:
    case Role::kSavedSp:
      if (IsShort(w)) return {Val::kShort};
      if (IsCodePointer(w)) return CodeValue(v, w);
      if (w >= start && (w < end || (role == Role::kSavedSp && w == end))) {
        return {Val::kInterior, 0, w - start};
      }
      return ObjectValue(v, w);
  }
  return Bad("unknown role");
}

// A value and the view (of a walk over several) whose object it leads to; -1 for values
// that lead to no object followed.
struct Resolved {
  Value v;
  int member = -1;
};

// Classify for a word of views[m], which follows references into the members among its
// ancestors: there they are read by the ancestor's own ranges.
Resolved Resolve(const std::vector<const View*>& views, int m, Word w, Role role, Addr start,
                 Addr end) {
  const View& v = *views[m];
  Value val = Classify(v, w, role, start, end);
  if (val.kind == Val::kObject || val.kind == Val::kCode) return {val, m};
  if (val.kind != Val::kUnchanged) return {val, -1};
  const int a = v.MemberOf(w);
  if (a < 0) return {val, -1};
  const bool code = role == Role::kCodePtr || (role != Role::kValue && IsCodePointer(w));
  val = code ? CodeValue(*views[a], w) : ObjectValue(*views[a], w);
  return {val, val.kind == Val::kObject || val.kind == Val::kCode ? a : -1};
}

std::string Describe(const Value& v, Word w) {
  switch (v.kind) {
    case Val::kZero:
      return "zero";
    case Val::kNil:
      return "nil";
    case Val::kShort:
      return "a short integer";
    case Val::kIoEntry:
      return "I/O entry " + std::to_string(v.number);
    case Val::kIoReturn:
      return "a return address into I/O entry " + std::to_string(v.number);
    case Val::kUnchanged:
      return "a pointer that stays in place";
    case Val::kInterior:
      return "an interior pointer at offset " + std::to_string(v.number);
    case Val::kObject:
      return "object " + Hex(w);
    case Val::kCode:
      return "a code pointer at offset " + std::to_string(v.number) + " into segment " +
             Hex(v.target);
    case Val::kBad:
      return v.problem;
  }
  return "?";
}

// Which words of an object are followed, and in which order: a plain object's from word
// 0 up; a code segment's constants from the last down; a stack segment's saved pc, saved
// sp, handler, registers and live stack.
struct ObjShape {
  Word lw = 0;
  Kind kind = Kind::kPlain;
  Word n = 0;
  Word regs = 0;
  Word sp_index = 0;
  uint32_t steps = 0;
};

struct Step {
  Word index;
  Role role;
};

Step StepAt(const ObjShape& s, uint32_t i) {
  switch (s.kind) {
    case Kind::kPlain:
    case Kind::kRaw:
      return {i, Role::kValue};
    case Kind::kCode:
      return {s.n - 2 - i, Role::kConstant};
    case Kind::kStack:
      if (i == 0) return {kSavedPc, Role::kCodePtr};
      if (i == 1) return {kSavedSp, Role::kSavedSp};
      if (i == 2) return {kHandler, Role::kStackWord};
      if (i < 3 + s.regs) return {kFirstRegister + (i - 3), Role::kStackWord};
      return {s.sp_index + (i - 3 - s.regs), Role::kStackWord};
  }
  return {i, Role::kValue};
}

// Reads and checks the layout of the object at obj, which lies in a used area.
const char* ReadShape(const DbImage& img, Addr obj, ObjShape& s) {
  if (!img.TryWord(obj - 4, s.lw)) return "its length word cannot be read";
  if (s.lw & TOP_BIT) return "its length word has bit 31 set";
  s.kind = KindOf(s.lw);
  s.n = LengthOf(s.lw);
  const std::optional<Area> area = img.UsedAreaOf(obj);
  if (!area || obj < img.area(*area).bottom + 4 ||
      uint64_t{obj} + 4 * uint64_t{s.n} > img.area(*area).pointer) {
    return "it does not lie within its area's used part";
  }
  if (!img.HasWords(obj, s.n)) return "its words cannot be read";
  switch (s.kind) {
    case Kind::kPlain:
      s.steps = s.n;
      break;
    case Kind::kRaw:
      s.steps = 0;
      break;
    case Kind::kCode: {
      if (s.n == 0) return "a code segment of length 0";
      const Word k = img.WordAt(obj + 4 * (s.n - 1));
      if (k > s.n - 1) return "a constant count larger than the code segment";
      s.steps = k;
      break;
    }
    case Kind::kStack: {
      if (s.n < kFirstRegister) return "a stack segment shorter than 5 words";
      const Word sp = img.WordAt(obj + 4 * kSavedSp);
      s.regs = img.WordAt(obj + 4 * kRegisterCount);
      if (sp < obj || sp > obj + 4 * s.n || (sp - obj) % 4 != 0) {
        return "a saved sp outside its stack segment";
      }
      s.sp_index = (sp - obj) / 4;
      if (s.regs > s.n - kFirstRegister || kFirstRegister + s.regs > s.sp_index) {
        return "saved registers that run into the live stack";
      }
      s.steps = 3 + s.regs + (s.n - s.sp_index);
      break;
    }
  }
  return nullptr;
}

// Shape of an object whose layout ReadShape has accepted before, without the checks.
ObjShape ShapeOf(const DbImage& img, Addr obj) {
  ObjShape s;
  s.lw = img.WordAt(obj - 4);
  s.kind = KindOf(s.lw);
  s.n = LengthOf(s.lw);
  switch (s.kind) {
    case Kind::kPlain:
      s.steps = s.n;
      break;
    case Kind::kRaw:
      break;
    case Kind::kCode:
      s.steps = img.WordAt(obj + 4 * (s.n - 1));
      break;
    case Kind::kStack:
      s.regs = img.WordAt(obj + 4 * kRegisterCount);
      s.sp_index = (img.WordAt(obj + 4 * kSavedSp) - obj) / 4;
      s.steps = 3 + s.regs + (s.n - s.sp_index);
      break;
  }
  return s;
}

// Takes the next step of the object on top of a work stack, dropping the objects whose
// words are all done; false when the stack is empty. last tells that the step is the
// object's final one. image(frame) is the database that holds the frame's object.
template <class Frame, class ImageOf>
bool NextStep(std::vector<Frame>& stack, const ImageOf& image, ObjShape& shape, Step& step,
              bool& last) {
  while (!stack.empty()) {
    Frame& f = stack.back();
    shape = ShapeOf(image(f), f.obj);
    if (f.step < shape.steps) {
      step = StepAt(shape, f.step++);
      last = f.step == shape.steps;
      return true;
    }
    stack.pop_back();
  }
  return false;
}

// One slot per word of a database's used parts.
class AddrMap {
 public:
  explicit AddrMap(const View& v) {
    for (int a = 0; a < 2; ++a) {
      range_[a] = v.own[a];
      // A slot for every word that an address of the range falls in, a last part-word too.
      const uint64_t words =
          v.own[a].high > v.own[a].low ? (uint64_t{v.own[a].high} - v.own[a].low + 3) / 4 : 0;
      if (words > (uint64_t{1} << 26)) throw std::length_error("area too large for the checker");
      slots_[a].assign(words, 0);
    }
  }
  Addr Get(Addr a) const {
    for (int i = 0; i < 2; ++i) {
      if (range_[i].Has(a)) return slots_[i][(a - range_[i].low) / 4];
    }
    return 0;
  }
  void Set(Addr a, Addr value) {
    for (int i = 0; i < 2; ++i) {
      if (range_[i].Has(a)) {
        slots_[i][(a - range_[i].low) / 4] = value;
        return;
      }
    }
  }

 private:
  Range range_[2];
  std::vector<Addr> slots_[2];
};

std::vector<const DbImage*> Ancestors(const std::vector<DbImage>& chain) {
  std::vector<const DbImage*> out;
  for (size_t i = 1; i < chain.size(); ++i) out.push_back(&chain[i]);
  return out;
}

int AreaIndex(const DbImage& img, Addr a) {
  const std::optional<Area> area = img.UsedAreaOf(a);
  return area ? Index(*area) : 0;
}

// Walks the graphs of several databases from their roots, views[m] for each m of roots in
// turn, and
// calls reach(m, obj, shape) on the first reach of each object of views[m], in the order
// in which a depth-first copy reaches them; references into members among a view's
// ancestors are followed there. reach returns false to stop. Words that break the format
// end the walk with a description when strict, and are passed over otherwise; a
// malformed object always ends it. A frame whose last word leads on is replaced by the
// frame it leads to, so that lists take no stack.
template <class Reach>
std::string WalkMembers(const std::vector<const View*>& views, const std::vector<int>& roots,
                        bool strict, Reach&& reach) {
  std::vector<AddrMap> seen;
  for (const View* v : views) seen.emplace_back(*v);
  struct Frame {
    int m;
    Addr obj;
    uint32_t step;
  };
  std::vector<Frame> stack;
  std::string error;
  bool stopped = false;

  // The frame of the object that w leads to, if it is reached here for the first time.
  auto follow = [&](int m, Word w, Role role, Addr start, Addr end) -> std::optional<Frame> {
    const Resolved r = Resolve(views, m, w, role, start, end);
    if (r.v.kind == Val::kBad && strict) error = Hex(w) + " is " + r.v.problem;
    if (r.member < 0 || seen[r.member].Get(r.v.target) != 0) return std::nullopt;
    ObjShape shape;
    if (const char* p = ReadShape(*views[r.member]->img, r.v.target, shape)) {
      error = "object " + Hex(r.v.target) + ": " + p;
      return std::nullopt;
    }
    seen[r.member].Set(r.v.target, 1);
    if (!reach(r.member, r.v.target, shape)) stopped = true;
    return Frame{r.member, r.v.target, 0};
  };
  auto image = [&](const Frame& f) -> const DbImage& { return *views[f.m]->img; };

  for (size_t i = 0; i < roots.size() && error.empty() && !stopped; ++i) {
    const int m = roots[i];
    if (auto root = follow(m, views[m]->img->root(), Role::kValue, 0, 0)) stack.push_back(*root);
    ObjShape shape;
    Step st;
    bool last;
    while (error.empty() && !stopped && NextStep(stack, image, shape, st, last)) {
      const Frame& f = stack.back();
      const Addr obj = f.obj;
      const auto child =
          follow(f.m, image(f).WordAt(obj + 4 * st.index), st.role, obj, obj + 4 * shape.n);
      if (child) {
        if (last) stack.pop_back();
        stack.push_back(*child);
      }
    }
  }
  return error;
}

// The same walk over one database, whose parents are never entered.
template <class Reach>
std::string Walk(const View& v, bool strict, Reach&& reach) {
  return WalkMembers({&v}, {0}, strict,
                     [&](int, Addr obj, const ObjShape& shape) { return reach(obj, shape); });
}

// "" when the words [from, to) of area a of img are zero: in a result they lie in no
// object reached (from the root, or from a descendant's reachable objects).
std::string ZeroWordsProblem(const DbImage& img, Area a, Addr from, Addr to) {
  for (Addr p = from; p < to; p += 4) {
    Word w;
    if (!img.TryWord(p, w)) {
      return Hex(p) + " in the used part of the result's " + Letter(a) + " area cannot be read";
    }
    if (w != 0) {
      return Hex(p) + " in the used part of the result's " + Letter(a) +
             " area lies in no object reached and holds " + Hex(w) +
             " (an object that is not reachable?)";
    }
  }
  return "";
}

// "" when the reachable objects of area a of img end at end, its pointer ends the last
// page that they need, and the words between are zero.
std::string AreaEndProblem(const DbImage& img, Area a, Addr end) {
  const uint32_t ps = img.PageSize();
  const AreaDesc& d = img.area(a);
  const uint64_t pages = (uint64_t{end} - d.bottom + ps - 1) / ps;
  if (d.pointer != d.bottom + pages * ps) {
    return std::string("the result's reachable objects in the ") + Letter(a) + " area end at " +
           Hex(end) + ", but its pointer is " + Hex(d.pointer);
  }
  return ZeroWordsProblem(img, a, end, d.pointer);
}

// One database of a comparison: as it was (the source, read with its ancestors) and as
// the collection left it (the result), and the pairs of objects found between them.
struct Side {
  Side(const DbImage& source, const std::vector<const DbImage*>& ancestors,
       const std::vector<int>& ancestor_members, const DbImage& result, std::string name)
      : src(&source),
        res(&result),
        s(source, ancestors, ancestor_members),
        r(result, {}),
        s2r(s),
        r2s(r),
        label(std::move(name)) {}

  struct Placed {
    Addr r;  // a result object reached, by area
    Word n;
  };
  struct Merge {
    Addr s;  // a source object paired with a result object already paired
    Addr r;
  };

  const DbImage* src;
  const DbImage* res;
  View s;
  View r;
  AddrMap s2r;
  AddrMap r2s;
  std::vector<Placed> placed[2];
  std::vector<Merge> merged;
  GraphStats stats;
  std::string label;  // names the database in messages: "" for a lone database
};

// Pairs the graphs of the sides, each walked from its root in turn: references into a
// member among a side's ancestors pair objects there, so an object of a parent is paired
// once, whichever member reaches it first.
class Comparer {
 public:
  Comparer(std::vector<Side>& sides, const GraphOptions& o) : sides_(sides), opts_(o) {
    for (const Side& side : sides_) views_.push_back(&side.s);
  }

  std::string Run() {
    auto image = [&](const Frame& f) -> const DbImage& { return *sides_[f.m].src; };
    for (int m = 0; m < static_cast<int>(sides_.size()); ++m) {
      Place root;
      root.root = true;
      root.m = m;
      if (!CompareWord(sides_[m].src->root(), sides_[m].res->root(), Role::kValue, root)) {
        return failure_;
      }
      PushPending(false);
      ObjShape shape;
      Step st;
      bool last;
      while (NextStep(stack_, image, shape, st, last)) {
        const Frame& f = stack_.back();
        const Side& side = sides_[f.m];
        Place place{f.m, f.obj, f.r, shape.lw, shape.n, st.index, false};
        const Word sw = side.src->WordAt(f.obj + 4 * st.index);
        Word rw;
        if (!side.res->TryWord(f.r + 4 * st.index, rw) || !CompareWord(sw, rw, st.role, place)) {
          if (failure_.empty()) Fail("the result word cannot be read", place);
          return failure_;
        }
        PushPending(last);
      }
    }
    for (Side& side : sides_) {
      if (std::string p = LayoutProblem(side); !p.empty()) return Labelled(side, p);
    }
    for (int m = 0; m < static_cast<int>(sides_.size()); ++m) {
      if (std::string p = MergeProblem(m); !p.empty()) return Labelled(sides_[m], p);
    }
    return "";
  }

  static std::string Labelled(const Side& side, const std::string& problem) {
    return side.label.empty() ? problem : side.label + ": " + problem;
  }

 private:
  struct Frame {
    int m;     // the side
    Addr obj;  // the source object
    Addr r;    // the result object
    uint32_t step;
    uint32_t depth;  // objects from the root to this one
  };
  // Where a word is compared: the root, or word `index` of an object pair, of side m.
  struct Place {
    int m = 0;
    Addr s = 0;
    Addr r = 0;
    Word lw = 0;
    Word n = 0;
    Word index = 0;
    bool root = false;
  };

  std::string In(int m) const { return sides_[m].label.empty() ? "" : " in " + sides_[m].label; }

  std::string PlaceText(const Place& p) const {
    if (p.root) return "the root" + In(p.m);
    return std::string("word ") + std::to_string(p.index) + " of " + KindName(p.lw) + " " +
           Hex(p.s) + " (result " + Hex(p.r) + ")" + In(p.m);
  }

  // The objects on the work stack, each with the word being followed; objects left off
  // the stack (whose last word led on) and the middle of a long path are counted. Where
  // the path enters another database, its name comes first.
  std::string PathText() const {
    std::string out = "root";
    auto piece = [&](size_t i, uint32_t prev_depth) {
      const Frame& f = stack_[i];
      if (f.depth > prev_depth + 1) {
        out += " -> ... (" + std::to_string(f.depth - prev_depth - 1) + " more)";
      }
      if (i == 0 && !sides_[f.m].label.empty()) out += " of " + sides_[f.m].label;
      out += " -> ";
      if (i > 0 && stack_[i - 1].m != f.m) out += sides_[f.m].label + " ";
      out += Hex(f.obj);
      if (f.step > 0) {
        out +=
            "[" + std::to_string(StepAt(ShapeOf(*sides_[f.m].src, f.obj), f.step - 1).index) + "]";
      }
    };
    const size_t n = stack_.size();
    const size_t head = n <= 18 ? n : 6;
    for (size_t i = 0; i < head; ++i) piece(i, i == 0 ? 0 : stack_[i - 1].depth);
    if (head < n) {
      for (size_t i = n - 12; i < n; ++i)
        piece(i, i == n - 12 ? stack_[5].depth : stack_[i - 1].depth);
    }
    return out;
  }

  bool Fail(const std::string& what, const Place& place) {
    failure_ = what + "\n  at " + PlaceText(place) + "\n  path: " + PathText();
    return false;
  }

  // Whether the tolerance accepts the result word rw in place of the source word sw.
  bool Tolerated(const Place& place, Word sw, Word rw) const {
    if (place.root || !opts_.tolerate) return false;
    const Side& side = sides_[place.m];
    return opts_.tolerate(
        WordDiff{side.src, side.res, place.s, place.r, place.lw, place.index, sw, rw});
  }

  // A word that differs from what is expected: accepted by the tolerance, or the failure.
  bool Mismatch(const Place& place, Word sw, Word rw, const std::string& expected) {
    if (Tolerated(place, sw, rw)) return true;
    return Fail(
        "source word " + Hex(sw) + " should become " + expected + "; the result holds " + Hex(rw),
        place);
  }

  bool Expect(const Place& place, Word sw, Word rw, Word expected, const std::string& what) {
    if (rw == expected) return true;
    return Mismatch(place, sw, rw, Hex(expected) + " (" + what + ")");
  }

  // "the result", or the result that side m names.
  std::string Result(int m) const {
    return sides_[m].label.empty() ? "the result" : "the result " + sides_[m].label;
  }

  bool CompareWord(Word sw, Word rw, Role role, const Place& place) {
    const Side& side = sides_[place.m];
    const Addr s_end = place.s + 4 * place.n;
    const Resolved resolved = Resolve(views_, place.m, sw, role, place.s, s_end);
    const Value& sv = resolved.v;
    switch (sv.kind) {
      case Val::kBad:
        // A word that the result no longer holds (such as one that -s overwrote) may
        // be accepted by the tolerance before the source's own word is judged.
        if (sw != rw && Tolerated(place, sw, rw)) return true;
        return Fail("the source breaks the format: " + Hex(sw) + " is " + sv.problem, place);
      case Val::kZero:
        return Expect(place, sw, rw, 0, "zero");
      case Val::kNil:
        return Expect(place, sw, rw, side.res->nil(), "the result's nil");
      case Val::kShort:
      case Val::kUnchanged:
        return Expect(place, sw, rw, sw, Describe(sv, sw) + ", unchanged");
      case Val::kIoEntry:
        return Expect(place, sw, rw, IoEntry(side.res->io(), sv.number), Describe(sv, sw));
      case Val::kIoReturn:
        return Expect(place, sw, rw, IoReturn(side.res->io(), sv.number), Describe(sv, sw));
      case Val::kInterior:
        return Expect(place, sw, rw, place.r + sv.number, Describe(sv, sw));
      case Val::kObject: {
        const int t = resolved.member;
        if (!sides_[t].r.InOwn(rw) || rw % 4 != 0) {
          return Mismatch(place, sw, rw,
                          "an object of " + Result(t) + " (" + Describe(sv, sw) + In(t) + ")");
        }
        return Pair(t, sv.target, rw, place);
      }
      case Val::kCode: {
        const int t = resolved.member;
        const View& rv_view = sides_[t].r;
        const Value rv =
            rv_view.InOwn(rw) ? CodeValue(rv_view, rw) : Bad("not in the result's areas");
        if (rv.kind != Val::kCode) {
          return Mismatch(place, sw, rw,
                          "a code pointer into " + Result(t) + " (" + Describe(sv, sw) + In(t) +
                              "), but the result word is " + Describe(rv, rw));
        }
        if (rv.number != sv.number) {
          return Mismatch(place, sw, rw,
                          "a code pointer at the same offset; the source has " + Describe(sv, sw) +
                              ", the result " + Describe(rv, rw));
        }
        return Pair(t, sv.target, rv.target, place);
      }
    }
    return false;
  }

  // Pairs source object s with result object r of side m; a new pair is checked and
  // becomes the pending frame.
  bool Pair(int m, Addr s, Addr r, const Place& from) {
    Side& side = sides_[m];
    const DbImage& src = *side.src;
    const DbImage& res = *side.res;
    const Addr known = side.s2r.Get(s);
    if (known != 0) {
      if (known == r) return true;
      return Fail("source object " + Hex(s) + In(m) + " was paired with result object " +
                      Hex(known) + ", here the result leads to " + Hex(r),
                  from);
    }
    ObjShape shape;
    if (const char* p = ReadShape(src, s, shape)) {
      return Fail("the source breaks the format: object " + Hex(s) + In(m) + ": " + p, from);
    }
    const Word expected = shape.kind == Kind::kStack ? shape.lw & ~MUTABLE_BIT : shape.lw;
    Word rlw;
    if (!res.TryWord(r - 4, rlw)) {
      return Fail("result object " + Hex(r) + In(m) + " has no readable length word", from);
    }
    if (rlw != expected) {
      return Fail("source " + std::string(KindName(shape.lw)) + " " + Hex(s) + In(m) +
                      " has length word " + Hex(shape.lw) + ", so result object " + Hex(r) +
                      " should have " + Hex(expected) + "; it has " + Hex(rlw),
                  from);
    }
    const Area want = IsMutable(rlw) ? Area::kM : Area::kI;
    if (!res.InUsed(want, r) || r < res.area(want).bottom + 4 ||
        uint64_t{r} + 4 * uint64_t{shape.n} > res.area(want).pointer || !res.HasWords(r, shape.n)) {
      return Fail("result " + std::string(KindName(rlw)) + " " + Hex(r) +
                      " does not lie in the used part of " + Result(m) + "'s " + Letter(want) +
                      " area",
                  from);
    }
    const Addr before = side.r2s.Get(r);
    if (before != 0) {
      if (!opts_.shared) {
        return Fail("source objects " + Hex(before) + " and " + Hex(s) + In(m) +
                        " are both copied to result object " + Hex(r),
                    from);
      }
      if (IsMutable(shape.lw) || shape.kind == Kind::kStack ||
          (shape.lw == 1 && src.WordAt(s) == 1)) {
        return Fail("source " + std::string(KindName(shape.lw)) + " " + Hex(s) + In(m) +
                        " is merged with " + Hex(before) + " into result object " + Hex(r) +
                        "; only immutable objects may be shared, and one-word objects holding "
                        "1 never are",
                    from);
      }
      ++side.stats.merged;
      side.merged.push_back({s, r});
    } else {
      side.r2s.Set(r, s);
      side.placed[Index(want)].push_back({r, shape.n});
      AreaCount& c = side.stats.result[Index(want)];
      ++c.objects;
      c.bytes += 4 * (uint64_t{shape.n} + 1);
    }
    side.s2r.Set(s, r);
    AreaCount& c = side.stats.source[AreaIndex(src, s)];
    ++c.objects;
    c.bytes += 4 * (uint64_t{shape.n} + 1);

    Place place{m, s, r, shape.lw, shape.n, 0, false};
    if (!FixedWords(shape, place)) return false;
    pending_ = Frame{m, s, r, 0, (from.root ? 0 : stack_.back().depth) + 1};
    return true;
  }

  // A copy allocates nothing but the objects that it reaches, back to back in zero-filled
  // memory, and each area's pointer ends the last page that they need: so the reached
  // result objects must not overlap, every other word of the used parts must be zero, and
  // no page may follow the last one with an object in it.
  static std::string LayoutProblem(Side& side) {
    const DbImage& res = *side.res;
    for (Area a : kAreas) {
      std::vector<Side::Placed>& placed = side.placed[Index(a)];
      std::sort(placed.begin(), placed.end(),
                [](const Side::Placed& x, const Side::Placed& y) { return x.r < y.r; });
      Addr end = res.area(a).bottom;  // just past the object before, or the area's bottom
      Addr before = 0;
      for (const Side::Placed& p : placed) {
        if (p.r - 4 < end) {
          return "result objects " + Hex(before) + " and " + Hex(p.r) + " overlap in the " +
                 Letter(a) + " area";
        }
        if (std::string e = ZeroWordsProblem(res, a, end, p.r - 4); !e.empty()) return e;
        end = p.r + 4 * p.n;
        before = p.r;
      }
      if (std::string e = AreaEndProblem(res, a, end); !e.empty()) return e;
    }
    return "";
  }

  // Sharing merges an object into an identical one of a lower level: equal length words
  // and words, except for pointers to objects that were merged before. So each source
  // object merged into a result object must equal the first source object paired with it
  // word for word, or lead where that one leads to objects that are merged in turn, and
  // those merges must not rest on this one: a cycle of merges (two equal rings) is
  // something that sharing never does, since every object on a cycle is reached while one
  // of them is still under way. Words that the tolerance accepts in both count as equal.
  // Merges in the side's ancestors, which lead nowhere back, need no such order.
  std::string MergeProblem(int m) {
    const Side& side = sides_[m];
    const DbImage& src = *side.src;
    const DbImage& res = *side.res;
    const std::vector<Side::Merge>& merged = side.merged;
    if (merged.empty()) return "";
    AddrMap index(side.s);  // 1 + the place in merged of each merged source object
    for (size_t i = 0; i < merged.size(); ++i) index.Set(merged[i].s, static_cast<Addr>(i + 1));
    std::vector<uint32_t> waiting(merged.size(), 0);
    std::vector<std::vector<uint32_t>> waiters(merged.size());
    std::vector<uint32_t> ready;
    auto text = [&](size_t i) {
      const Side::Merge& g = merged[i];
      return "source objects " + Hex(side.r2s.Get(g.r)) + " and " + Hex(g.s) +
             " are merged into result object " + Hex(g.r) + " but are not identical";
    };
    for (size_t i = 0; i < merged.size(); ++i) {
      const Side::Merge& g = merged[i];
      const Addr first = side.r2s.Get(g.r);
      const ObjShape shape = ShapeOf(src, g.s);
      const Addr s_end = g.s + 4 * shape.n;
      const Addr first_end = first + 4 * shape.n;
      for (Word w = 0; w < shape.n; ++w) {
        const Word sw = src.WordAt(g.s + 4 * w);
        const Word fw = src.WordAt(first + 4 * w);
        if (sw == fw) continue;
        const Word rw = res.WordAt(g.r + 4 * w);
        if (opts_.tolerate && opts_.tolerate(WordDiff{&src, &res, g.s, g.r, shape.lw, w, sw, rw}) &&
            opts_.tolerate(WordDiff{&src, &res, first, g.r, shape.lw, w, fw, rw})) {
          continue;
        }
        const bool followed =
            shape.kind == Kind::kPlain ||
            (shape.kind == Kind::kCode && w >= shape.n - 1 - shape.steps && w < shape.n - 1);
        const Role role = shape.kind == Kind::kPlain ? Role::kValue : Role::kConstant;
        const Resolved a = followed ? Resolve(views_, m, sw, role, g.s, s_end) : Resolved{};
        const Resolved b = followed ? Resolve(views_, m, fw, role, first, first_end) : Resolved{};
        const bool pointers = a.member >= 0 && a.member == b.member && a.v.kind == b.v.kind &&
                              a.v.number == b.v.number;
        const AddrMap* s2r = pointers ? &sides_[a.member].s2r : nullptr;
        if (!pointers || s2r->Get(a.v.target) == 0 ||
            s2r->Get(a.v.target) != s2r->Get(b.v.target)) {
          return text(i) + ": word " + std::to_string(w) + " holds " + Hex(fw) + " and " + Hex(sw);
        }
        if (a.member != m) continue;
        for (Addr t : {a.v.target, b.v.target}) {
          if (const Addr j = index.Get(t)) {
            ++waiting[i];
            waiters[j - 1].push_back(static_cast<uint32_t>(i));
          }
        }
      }
      if (waiting[i] == 0) ready.push_back(static_cast<uint32_t>(i));
    }
    while (!ready.empty()) {
      const uint32_t i = ready.back();
      ready.pop_back();
      for (uint32_t j : waiters[i]) {
        if (--waiting[j] == 0) ready.push_back(j);
      }
    }
    for (size_t i = 0; i < merged.size(); ++i) {
      if (waiting[i] != 0) {
        return text(i) + ": they are equal only if objects that lead back to them are merged";
      }
    }
    return "";
  }

  // The words that a copy leaves as they are (and the entry word).
  bool FixedWords(const ObjShape& shape, Place place) {
    const Side& side = sides_[place.m];
    auto equal = [&](Word from, Word to) {
      for (Word i = from; i < to; ++i) {
        place.index = i;
        const Word sw = side.src->WordAt(place.s + 4 * i);
        const Word rw = side.res->WordAt(place.r + 4 * i);
        if (sw != rw && !Mismatch(place, sw, rw, Hex(sw) + " (a word that is copied as it is)")) {
          return false;
        }
      }
      return true;
    };
    const Word n = shape.n;
    switch (shape.kind) {
      case Kind::kPlain:
        return true;
      case Kind::kRaw:
        return equal(0, n);
      case Kind::kCode: {
        const Word k = shape.steps;
        Word first = 0;
        if (HasEntryWord(shape.lw)) {
          place.index = 0;
          const Word rw = side.res->WordAt(place.r);
          if (!Expect(place, side.src->WordAt(place.s), rw, place.r + 4,
                      "the address of its own word 1")) {
            return false;
          }
          first = 1;
        }
        return equal(first, n - 1 - k) && equal(n - 1, n);
      }
      case Kind::kStack:
        return equal(0, 1) && equal(kRegisterCount, kRegisterCount + 1) &&
               equal(kFirstRegister + shape.regs, shape.sp_index);
    }
    return true;
  }

  // Pushes the frame of a newly paired object; the current frame gives way when its last
  // word led to it.
  void PushPending(bool replace_top) {
    if (!pending_) return;
    if (replace_top) stack_.pop_back();
    stack_.push_back(*pending_);
    pending_.reset();
  }

  std::vector<Side>& sides_;
  const GraphOptions& opts_;
  std::vector<const View*> views_;  // the sources' views, by side
  std::vector<Frame> stack_;
  std::optional<Frame> pending_;
  std::string failure_;
};

// A collection's result is a new database committed once: the I/O record and the layout
// of a new database, at one of the bases of new databases. `result` names it in messages.
std::string NewDatabaseProblem(const DbImage& db, const std::string& result) {
  if (std::string e = CheckCommitted(db, true); !e.empty()) {
    return result + " is not a database committed once: " + e;
  }
  const Header& r = db.header;
  const IoRec& io = r.io;
  if (io.nil != kNewNil || io.io_bottom != kNewIoBottom || io.io_top != kNewIoTop ||
      io.io_spacing != kNewIoSpacing) {
    return result + "'s I/O record (nil " + Hex(io.nil) + ", " + Hex(io.io_bottom) + ".." +
           Hex(io.io_top) + ", spacing " + std::to_string(io.io_spacing) +
           ") is not that of a new database";
  }
  if (std::find(std::begin(kCandidateBases), std::end(kCandidateBases), r.header) ==
      std::end(kCandidateBases)) {
    return result + "'s base " + Hex(r.header) + " is not one of the bases of new databases";
  }
  const Layout l = Layout::New(r.header);
  bool same = r.header_length == l.header_length && r.page_size == l.page_size;
  for (Area a : kAreas) {
    const AreaDesc& x = r.area(a);
    const AreaDesc& y = l.area(a);
    same = same && x.max_pages == y.max_pages && x.page_offset == y.page_offset &&
           x.table_length == y.table_length && x.page_table == y.page_table &&
           x.bottom == y.bottom && x.top == y.top;
  }
  if (!same) return result + "'s header does not have the layout of a new database";
  return "";
}

std::string ParentCreatedProblem(const DbImage& db, int32_t created, const std::string& result) {
  if (db.header.parent_created == created) return "";
  return result + "'s parent_created is " + std::to_string(db.header.parent_created) + ", not " +
         std::to_string(created);
}

// A collection's result (of hoardsift on chain[0]) is a new database made beside the
// source: it names the source's parent (with that parent's creation time) and lies at a
// base whose range holds the base of no database of the chain.
std::string ResultHeaderProblem(const std::vector<DbImage>& chain, const DbImage& result) {
  const Header& s = chain.at(0).header;
  const Header& r = result.header;
  if (std::string e = NewDatabaseProblem(result, "the result"); !e.empty()) return e;
  if (r.ParentText() != s.ParentText()) {
    return "the result's parent is \"" + r.ParentText() + "\", the source's \"" + s.ParentText() +
           "\"";
  }
  const int32_t created = s.ParentText().empty() ? 0
                          : chain.size() > 1     ? chain[1].header.created_date
                                                 : s.parent_created;
  if (std::string e = ParentCreatedProblem(result, created, "the result"); !e.empty()) return e;
  for (const DbImage& d : chain) {
    if (d.header.header >= r.header && d.header.header - r.header < DATABASE_SPAN) {
      return "the result's range from " + Hex(r.header) + " holds the base " +
             Hex(d.header.header) + " of " + d.path;
    }
  }
  return "";
}

// The addresses that a database occupies once opened: its header region, page tables and
// areas, [first, second).
std::pair<uint64_t, uint64_t> Extent(const Header& h) {
  uint64_t end = uint64_t{h.header} + h.header_length;
  for (Area a : kAreas) {
    const AreaDesc& d = h.area(a);
    end = std::max({end, uint64_t{d.page_table} + d.table_length, uint64_t{d.top}});
  }
  return {h.header, end};
}

std::string ExtentText(const Header& h) {
  const auto [low, high] = Extent(h);
  return Hex(static_cast<Word>(low)) + ".." + Hex(static_cast<Word>(high - 1));
}

// The members' ancestors in the family, nearest first, or what is wrong with the links.
std::string FamilyLinksProblem(const FamilyImages& f, std::vector<std::vector<int>>& ancestors) {
  const size_t n = f.members.size();
  if (f.parent.size() != n)
    return "the family has " + std::to_string(n) + " members but " +
           std::to_string(f.parent.size()) + " parent links";
  if (std::count(f.parent.begin(), f.parent.end(), -1) != 1) {
    return "the family must have exactly one member without a parent among the members";
  }
  ancestors.assign(n, {});
  for (size_t m = 0; m < n; ++m) {
    for (int p = f.parent[m]; p != -1; p = f.parent[p]) {
      if (p < 0 || static_cast<size_t>(p) >= n || ancestors[m].size() >= n) {
        return "the family's parent links do not form a tree";
      }
      ancestors[m].push_back(p);
    }
  }
  return "";
}

// The members, parents before children: by the number of their ancestors, then by index.
std::vector<int> GenerationOrder(const std::vector<std::vector<int>>& ancestors) {
  std::vector<int> order(ancestors.size());
  for (size_t m = 0; m < order.size(); ++m) order[m] = static_cast<int>(m);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return ancestors[a].size() < ancestors[b].size(); });
  return order;
}

// A member's ancestors, nearest first: those in the family (by their indexes in
// members), then the databases outside it.
std::vector<const DbImage*> ChainOf(const std::vector<DbImage>& members,
                                    const std::vector<int>& ancestors,
                                    const std::vector<DbImage>& outside) {
  std::vector<const DbImage*> chain;
  for (int a : ancestors) chain.push_back(&members[a]);
  for (const DbImage& o : outside) chain.push_back(&o);
  return chain;
}

// The members with their views: each source read with its ancestors in the family (by
// their indexes) and then the databases outside it.
std::vector<Side> FamilySides(const FamilyImages& before, const std::vector<DbImage>& after,
                              const std::vector<std::vector<int>>& ancestors) {
  std::vector<Side> sides;
  sides.reserve(before.members.size());
  for (size_t m = 0; m < before.members.size(); ++m) {
    sides.emplace_back(before.members[m], ChainOf(before.members, ancestors[m], before.outside),
                       ancestors[m], after[m], after[m].path);
  }
  return sides;
}

// What a family collection leaves in each member's header: a new database committed once,
// naming as its parent the collected parent (the top member keeps its parent outside the
// family), with that parent's creation time, and lying clear of every database of its
// chain. Before the collection every member must have opened.
std::string FamilyHeaderProblem(const FamilyImages& before, const std::vector<DbImage>& after,
                                const std::vector<std::vector<int>>& ancestors,
                                const std::string& folder) {
  const size_t n = before.members.size();
  for (size_t m = 0; m < n; ++m) {
    const DbImage& b = before.members[m];
    const int p = before.parent[m];
    const DbImage* parent = p >= 0                   ? &before.members[p]
                            : before.outside.empty() ? nullptr
                                                     : &before.outside[0];
    if (parent != nullptr && b.header.parent_created != parent->header.created_date) {
      return "before the collection " + b.path + " records parent_created " +
             std::to_string(b.header.parent_created) + " but its parent was created at " +
             std::to_string(parent->header.created_date) +
             ": a member that does not open has no place in the family";
    }
  }
  for (size_t m = 0; m < n; ++m) {
    const DbImage& r = after[m];
    const std::string name = r.path;
    if (std::string e = NewDatabaseProblem(r, name); !e.empty()) return e;
    const int p = before.parent[m];
    if (p < 0) {
      const Header& b = before.members[m].header;
      if (r.header.ParentText() != b.ParentText()) {
        return name + "'s parent is \"" + r.header.ParentText() + "\", before the collection \"" +
               b.ParentText() + "\"";
      }
      const int32_t created = b.ParentText().empty()   ? 0
                              : before.outside.empty() ? b.parent_created
                                                       : before.outside[0].header.created_date;
      if (std::string e = ParentCreatedProblem(r, created, name); !e.empty()) return e;
    } else {
      const std::string text = r.header.ParentText();
      if (text.empty() || ResolveParentName(text, folder) != NormalPath(after[p].path)) {
        return name + "'s parent is \"" + text + "\", not the collected parent " + after[p].path;
      }
      if (std::string e = ParentCreatedProblem(r, after[p].header.created_date, name); !e.empty()) {
        return e;
      }
    }
    const auto [low, high] = Extent(r.header);
    for (const DbImage* d : ChainOf(after, ancestors[m], before.outside)) {
      const auto [d_low, d_high] = Extent(d->header);
      if (low < d_high && d_low < high) {
        return name + " (" + ExtentText(r.header) + ") overlaps its ancestor " + d->path + " (" +
               ExtentText(d->header) + "): it cannot be opened";
      }
    }
  }
  return "";
}

// "" when the objects that result's root reaches lie at the start of its areas, back to
// back in the order in which a depth-first copy from the root allocates them. When they
// are all its objects (`objects` of them, or with nullopt always), also the areas' ends.
std::string CopyOrderProblem(const DbImage& result, std::optional<uint64_t> objects) {
  View v(result, {});
  Addr next[2];
  for (Area a : kAreas) next[Index(a)] = result.area(a).bottom + 4;
  std::string problem;
  uint64_t count = 0;
  std::string error = Walk(v, false, [&](Addr obj, const ObjShape& shape) {
    ++count;
    if (shape.kind == Kind::kStack && IsMutable(shape.lw)) {
      problem = "stack segment " + Hex(obj) + " keeps MUTABLE_BIT";
      return false;
    }
    const Area want = IsMutable(shape.lw) ? Area::kM : Area::kI;
    Addr& expected = next[Index(want)];
    if (obj != expected) {
      problem = std::string(KindName(shape.lw)) + " " + Hex(obj) + ", object " +
                std::to_string(count) + " in the order of the copy, should lie at " +
                Hex(expected) + " in the " + Letter(want) + " area";
      return false;
    }
    expected = obj + 4 * shape.n + 4;
    return true;
  });
  if (!error.empty()) return error;
  if (!problem.empty()) return problem;
  if (objects && count != *objects) return "";
  for (Area a : kAreas) {
    if (std::string e = AreaEndProblem(result, a, next[Index(a)] - 4); !e.empty()) return e;
  }
  return "";
}

}  // namespace

std::string CompareGraphs(const std::vector<DbImage>& source_chain, const DbImage& result,
                          const GraphOptions& options) {
  std::string out = ResultHeaderProblem(source_chain, result);
  if (out.empty()) {
    std::vector<Side> sides;
    sides.emplace_back(source_chain.at(0), Ancestors(source_chain), std::vector<int>{}, result, "");
    out = Comparer(sides, options).Run();
    if (out.empty() && options.stats) *options.stats = sides[0].stats;
  }
  if (out.empty() && options.copy_order) out = CheckCopyOrder(result);
  if (out.empty() && options.no_duplicates) out = CheckNoDuplicates(result);
  return out;
}

std::string CompareFamily(const FamilyImages& before, const std::vector<DbImage>& after,
                          const FamilyOptions& options) {
  std::vector<std::vector<int>> ancestors;
  if (std::string e = FamilyLinksProblem(before, ancestors); !e.empty()) return e;
  if (after.size() != before.members.size()) {
    return "the family had " + std::to_string(before.members.size()) + " members, " +
           std::to_string(after.size()) + " results are given";
  }
  if (std::string e = FamilyHeaderProblem(before, after, ancestors, options.folder); !e.empty()) {
    return e;
  }
  std::vector<Side> sides = FamilySides(before, after, ancestors);
  if (std::string e = Comparer(sides, options.graph).Run(); !e.empty()) return e;
  GraphStats total;
  auto add = [](AreaCount& to, const AreaCount& c) {
    to.objects += c.objects;
    to.bytes += c.bytes;
  };
  for (const Side& side : sides) {
    const GraphStats& s = side.stats;
    for (int a = 0; a < 2; ++a) {
      add(total.source[a], s.source[a]);
      add(total.result[a], s.result[a]);
    }
    total.merged += s.merged;
    const uint64_t objects = s.result[0].objects + s.result[1].objects;
    if (options.graph.copy_order) {
      if (std::string e = CopyOrderProblem(*side.res, objects); !e.empty()) {
        return Comparer::Labelled(side, e);
      }
    }
    if (options.graph.no_duplicates) {
      if (std::string e = CheckNoDuplicates(*side.res); !e.empty()) {
        return Comparer::Labelled(side, e);
      }
    }
  }
  if (options.graph.stats) *options.graph.stats = total;
  if (options.member_stats) {
    options.member_stats->clear();
    for (const Side& side : sides) options.member_stats->push_back(side.stats);
  }
  return "";
}

Tolerance AllowStrippedCodeWords() {
  return [](const WordDiff& d) {
    if (d.result_word != 1 || KindOf(d.source_length_word) != Kind::kCode) return false;
    // The constant count itself is never overwritten: a count of 1 would make the word
    // before it a constant.
    const Word n = LengthOf(d.source_length_word);
    if (n == 0 || d.index >= n - 1) return false;
    Word k;
    if (d.source->TryWord(d.source_object + 4 * (n - 1), k) && k <= n - 1 && d.index == n - 1 - k) {
      return true;
    }
    Word i = HasEntryWord(d.source_length_word) ? 1 : 0;
    Word w;
    while (i < n && d.source->TryWord(d.source_object + 4 * i, w) && w != 0) ++i;
    return d.index == i + 3;
  };
}

namespace {

ReachStats ReachableIn(const DbImage& img, const std::vector<const DbImage*>& ancestors,
                       bool keep_order) {
  ReachStats out;
  View v(img, ancestors);
  out.error = Walk(v, true, [&](Addr obj, const ObjShape& shape) {
    AreaCount& c = out.area[AreaIndex(img, obj)];
    ++c.objects;
    c.bytes += 4 * (uint64_t{shape.n} + 1);
    if (keep_order) out.order.push_back(obj);
    return true;
  });
  return out;
}

}  // namespace

ReachStats Reachable(const std::vector<DbImage>& chain, bool keep_order) {
  return ReachableIn(chain.at(0), Ancestors(chain), keep_order);
}

ReachStats Reachable(const DbImage& image, bool keep_order) {
  return ReachableIn(image, {}, keep_order);
}

std::vector<ReachStats> FamilyReachable(const FamilyImages& family, bool keep_order) {
  std::vector<std::vector<int>> ancestors;
  std::vector<ReachStats> out(family.members.size());
  if (std::string e = FamilyLinksProblem(family, ancestors); !e.empty()) {
    for (ReachStats& r : out) r.error = e;
    return out;
  }
  std::vector<View> views;
  views.reserve(family.members.size());
  for (size_t m = 0; m < family.members.size(); ++m) {
    views.emplace_back(family.members[m], ChainOf(family.members, ancestors[m], family.outside),
                       ancestors[m]);
  }
  std::vector<const View*> pointers;
  for (const View& v : views) pointers.push_back(&v);
  const std::string error = WalkMembers(pointers, GenerationOrder(ancestors), true,
                                        [&](int m, Addr obj, const ObjShape& shape) {
                                          ReachStats& r = out[m];
                                          AreaCount& c = r.area[AreaIndex(family.members[m], obj)];
                                          ++c.objects;
                                          c.bytes += 4 * (uint64_t{shape.n} + 1);
                                          if (keep_order) r.order.push_back(obj);
                                          return true;
                                        });
  for (ReachStats& r : out) r.error = error;
  return out;
}

std::string CheckCopyOrder(const DbImage& result) {
  return CopyOrderProblem(result, std::nullopt);
}

std::string CheckNoDuplicates(const DbImage& result) {
  View v(result, {});
  struct Entry {
    uint64_t hash;
    Addr obj;
    Word lw;
  };
  std::vector<Entry> entries;
  std::string error = Walk(v, false, [&](Addr obj, const ObjShape& shape) {
    if (IsMutable(shape.lw) || shape.kind == Kind::kStack) return true;
    if (shape.lw == 1 && result.WordAt(obj) == 1) return true;
    uint64_t h = 0xCBF29CE484222325ull ^ shape.lw;
    for (Word i = 0; i < shape.n; ++i) h = (h ^ result.WordAt(obj + 4 * i)) * 0x100000001B3ull;
    entries.push_back({h, obj, shape.lw});
    return true;
  });
  if (!error.empty()) return error;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.obj < b.obj;
  });
  auto same = [&](const Entry& a, const Entry& b) {
    if (a.lw != b.lw) return false;
    for (Word i = 0; i < LengthOf(a.lw); ++i) {
      if (result.WordAt(a.obj + 4 * i) != result.WordAt(b.obj + 4 * i)) return false;
    }
    return true;
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    for (size_t j = i + 1; j < entries.size() && entries[j].hash == entries[i].hash; ++j) {
      if (same(entries[i], entries[j])) {
        return std::string("result ") + KindName(entries[i].lw) + "s " + Hex(entries[i].obj) +
               " and " + Hex(entries[j].obj) + " are identical (length word " + Hex(entries[i].lw) +
               ")";
      }
    }
  }
  return "";
}

}  // namespace tk
