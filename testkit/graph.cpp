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

// The ranges by which one database's words are read.
struct View {
  const DbImage* img;
  Word nil;
  IoRec io;
  Range own[2];
  std::vector<Range> parents;

  View(const DbImage& d, const std::vector<const DbImage*>& ancestors)
      : img(&d), nil(d.nil()), io(d.io()) {
    for (Area a : kAreas) own[Index(a)] = {d.area(a).bottom, d.area(a).pointer};
    for (const DbImage* p : ancestors) {
      for (Area a : kAreas) parents.push_back({p->area(a).bottom, p->area(a).pointer});
    }
  }
  bool InOwn(Addr a) const { return own[0].Has(a) || own[1].Has(a); }
  bool InParent(Addr a) const {
    return std::any_of(parents.begin(), parents.end(), [a](const Range& r) { return r.Has(a); });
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
// object's final one.
template <class Frame>
bool NextStep(std::vector<Frame>& stack, const DbImage& img, ObjShape& shape, Step& step,
              bool& last) {
  while (!stack.empty()) {
    Frame& f = stack.back();
    shape = ShapeOf(img, f.obj);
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

// Walks one database's graph from its root and calls reach(obj, shape) on the first
// reach of each of its objects, in the order in which a depth-first copy reaches them;
// reach returns false to stop. Words that break the format end the walk with a
// description when strict, and are passed over otherwise; a malformed object always
// ends it. A frame whose last word leads on is replaced by the frame it leads to, so
// that lists take no stack.
template <class Reach>
std::string Walk(const View& v, bool strict, Reach&& reach) {
  const DbImage& img = *v.img;
  AddrMap seen(v);
  struct Frame {
    Addr obj;
    uint32_t step;
  };
  std::vector<Frame> stack;
  std::string error;
  bool stopped = false;

  // The object that w leads to, if it is reached here for the first time.
  auto follow = [&](Word w, Role role, Addr start, Addr end) -> Addr {
    const Value val = Classify(v, w, role, start, end);
    if (val.kind == Val::kBad && strict) error = Hex(w) + " is " + val.problem;
    if (val.kind != Val::kObject && val.kind != Val::kCode) return 0;
    if (seen.Get(val.target) != 0) return 0;
    ObjShape shape;
    if (const char* p = ReadShape(img, val.target, shape)) {
      error = "object " + Hex(val.target) + ": " + p;
      return 0;
    }
    seen.Set(val.target, 1);
    if (!reach(val.target, shape)) stopped = true;
    return val.target;
  };

  if (Addr root = follow(img.root(), Role::kValue, 0, 0)) stack.push_back({root, 0});
  ObjShape shape;
  Step st;
  bool last;
  while (error.empty() && !stopped && NextStep(stack, img, shape, st, last)) {
    const Addr obj = stack.back().obj;
    const Addr child = follow(img.WordAt(obj + 4 * st.index), st.role, obj, obj + 4 * shape.n);
    if (child != 0) {
      if (last) stack.pop_back();
      stack.push_back({child, 0});
    }
  }
  return error;
}

// "" when the words [from, to) of area a of img are zero: in a result they lie in no
// object reached from the root.
std::string ZeroWordsProblem(const DbImage& img, Area a, Addr from, Addr to) {
  for (Addr p = from; p < to; p += 4) {
    Word w;
    if (!img.TryWord(p, w)) {
      return Hex(p) + " in the used part of the result's " + Letter(a) + " area cannot be read";
    }
    if (w != 0) {
      return Hex(p) + " in the used part of the result's " + Letter(a) +
             " area lies in no object reached from the root and holds " + Hex(w) +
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

class Comparer {
 public:
  Comparer(const std::vector<DbImage>& chain, const DbImage& result, const GraphOptions& o)
      : src_(chain.at(0)),
        res_(result),
        s_(src_, Ancestors(chain)),
        r_(res_, {}),
        opts_(o),
        s2r_(s_),
        r2s_(r_) {}

  std::string Run() {
    Place root;
    root.root = true;
    if (!CompareWord(src_.root(), res_.root(), Role::kValue, root)) return failure_;
    PushPending(false);
    ObjShape shape;
    Step st;
    bool last;
    while (NextStep(stack_, src_, shape, st, last)) {
      const Frame& f = stack_.back();
      Place place{f.obj, f.r, shape.lw, shape.n, st.index, false};
      const Word sw = src_.WordAt(f.obj + 4 * st.index);
      Word rw;
      if (!res_.TryWord(f.r + 4 * st.index, rw) || !CompareWord(sw, rw, st.role, place)) {
        if (failure_.empty()) Fail("the result word cannot be read", place);
        return failure_;
      }
      PushPending(last);
    }
    if (std::string p = LayoutProblem(); !p.empty()) return p;
    if (std::string p = MergeProblem(); !p.empty()) return p;
    if (opts_.stats) *opts_.stats = stats_;
    return "";
  }

 private:
  struct Frame {
    Addr obj;  // the source object
    Addr r;    // the result object
    uint32_t step;
    uint32_t depth;  // objects from the root to this one
  };
  // Where a word is compared: the root, or word `index` of an object pair.
  struct Place {
    Addr s = 0;
    Addr r = 0;
    Word lw = 0;
    Word n = 0;
    Word index = 0;
    bool root = false;
  };

  std::string PlaceText(const Place& p) const {
    if (p.root) return "the root";
    return std::string("word ") + std::to_string(p.index) + " of " + KindName(p.lw) + " " +
           Hex(p.s) + " (result " + Hex(p.r) + ")";
  }

  // The objects on the work stack, each with the word being followed; objects left off
  // the stack (whose last word led on) and the middle of a long path are counted.
  std::string PathText() const {
    std::string out = "root";
    auto piece = [&](size_t i, uint32_t prev_depth) {
      const Frame& f = stack_[i];
      if (f.depth > prev_depth + 1) {
        out += " -> ... (" + std::to_string(f.depth - prev_depth - 1) + " more)";
      }
      out += " -> " + Hex(f.obj);
      if (f.step > 0) {
        out += "[" + std::to_string(StepAt(ShapeOf(src_, f.obj), f.step - 1).index) + "]";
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
    return opts_.tolerate(WordDiff{&src_, &res_, place.s, place.r, place.lw, place.index, sw, rw});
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

  bool CompareWord(Word sw, Word rw, Role role, const Place& place) {
    const Addr s_end = place.s + 4 * place.n;
    const Value sv = Classify(s_, sw, role, place.s, s_end);
    switch (sv.kind) {
      case Val::kBad:
        // A word that the result no longer holds (such as one that -s overwrote) may
        // be accepted by the tolerance before the source's own word is judged.
        if (sw != rw && Tolerated(place, sw, rw)) return true;
        return Fail("the source breaks the format: " + Hex(sw) + " is " + sv.problem, place);
      case Val::kZero:
        return Expect(place, sw, rw, 0, "zero");
      case Val::kNil:
        return Expect(place, sw, rw, res_.nil(), "the result's nil");
      case Val::kShort:
      case Val::kUnchanged:
        return Expect(place, sw, rw, sw, Describe(sv, sw) + ", unchanged");
      case Val::kIoEntry:
        return Expect(place, sw, rw, IoEntry(res_.io(), sv.number), Describe(sv, sw));
      case Val::kIoReturn:
        return Expect(place, sw, rw, IoReturn(res_.io(), sv.number), Describe(sv, sw));
      case Val::kInterior:
        return Expect(place, sw, rw, place.r + sv.number, Describe(sv, sw));
      case Val::kObject:
        if (!r_.InOwn(rw) || rw % 4 != 0) {
          return Mismatch(place, sw, rw, "an object of the result (" + Describe(sv, sw) + ")");
        }
        return Pair(sv.target, rw, place);
      case Val::kCode: {
        const Value rv = r_.InOwn(rw) ? CodeValue(r_, rw) : Bad("not in the result's areas");
        if (rv.kind != Val::kCode) {
          return Mismatch(place, sw, rw,
                          "a code pointer into the result (" + Describe(sv, sw) +
                              "), but the result word is " + Describe(rv, rw));
        }
        if (rv.number != sv.number) {
          return Mismatch(place, sw, rw,
                          "a code pointer at the same offset; the source has " + Describe(sv, sw) +
                              ", the result " + Describe(rv, rw));
        }
        return Pair(sv.target, rv.target, place);
      }
    }
    return false;
  }

  // Pairs source object s with result object r; a new pair is checked and becomes the
  // pending frame.
  bool Pair(Addr s, Addr r, const Place& from) {
    const Addr known = s2r_.Get(s);
    if (known != 0) {
      if (known == r) return true;
      return Fail("source object " + Hex(s) + " was paired with result object " + Hex(known) +
                      ", here the result leads to " + Hex(r),
                  from);
    }
    ObjShape shape;
    if (const char* p = ReadShape(src_, s, shape)) {
      return Fail("the source breaks the format: object " + Hex(s) + ": " + p, from);
    }
    const Word expected = shape.kind == Kind::kStack ? shape.lw & ~MUTABLE_BIT : shape.lw;
    Word rlw;
    if (!res_.TryWord(r - 4, rlw)) {
      return Fail("result object " + Hex(r) + " has no readable length word", from);
    }
    if (rlw != expected) {
      return Fail("source " + std::string(KindName(shape.lw)) + " " + Hex(s) + " has length word " +
                      Hex(shape.lw) + ", so result object " + Hex(r) + " should have " +
                      Hex(expected) + "; it has " + Hex(rlw),
                  from);
    }
    const Area want = IsMutable(rlw) ? Area::kM : Area::kI;
    if (!res_.InUsed(want, r) || r < res_.area(want).bottom + 4 ||
        uint64_t{r} + 4 * uint64_t{shape.n} > res_.area(want).pointer ||
        !res_.HasWords(r, shape.n)) {
      return Fail("result " + std::string(KindName(rlw)) + " " + Hex(r) +
                      " does not lie in the used part of the result's " + Letter(want) + " area",
                  from);
    }
    const Addr before = r2s_.Get(r);
    if (before != 0) {
      if (!opts_.shared) {
        return Fail("source objects " + Hex(before) + " and " + Hex(s) +
                        " are both copied to result object " + Hex(r),
                    from);
      }
      if (IsMutable(shape.lw) || shape.kind == Kind::kStack ||
          (shape.lw == 1 && src_.WordAt(s) == 1)) {
        return Fail("source " + std::string(KindName(shape.lw)) + " " + Hex(s) +
                        " is merged with " + Hex(before) + " into result object " + Hex(r) +
                        "; only immutable objects may be shared, and one-word objects holding "
                        "1 never are",
                    from);
      }
      ++stats_.merged;
      merged_.push_back({s, r});
    } else {
      r2s_.Set(r, s);
      placed_[Index(want)].push_back({r, shape.n});
      AreaCount& c = stats_.result[Index(want)];
      ++c.objects;
      c.bytes += 4 * (uint64_t{shape.n} + 1);
    }
    s2r_.Set(s, r);
    AreaCount& c = stats_.source[AreaIndex(src_, s)];
    ++c.objects;
    c.bytes += 4 * (uint64_t{shape.n} + 1);

    Place place{s, r, shape.lw, shape.n, 0, false};
    if (!FixedWords(shape, place)) return false;
    pending_ = Frame{s, r, 0, (from.root ? 0 : stack_.back().depth) + 1};
    return true;
  }

  // A copy allocates nothing but the objects that it reaches, back to back in zero-filled
  // memory, and each area's pointer ends the last page that they need: so the reached
  // result objects must not overlap, every other word of the used parts must be zero, and
  // no page may follow the last one with an object in it.
  std::string LayoutProblem() {
    for (Area a : kAreas) {
      std::vector<Placed>& placed = placed_[Index(a)];
      std::sort(placed.begin(), placed.end(),
                [](const Placed& x, const Placed& y) { return x.r < y.r; });
      Addr end = res_.area(a).bottom;  // just past the object before, or the area's bottom
      Addr before = 0;
      for (const Placed& p : placed) {
        if (p.r - 4 < end) {
          return "result objects " + Hex(before) + " and " + Hex(p.r) + " overlap in the " +
                 Letter(a) + " area";
        }
        if (std::string e = ZeroWordsProblem(res_, a, end, p.r - 4); !e.empty()) return e;
        end = p.r + 4 * p.n;
        before = p.r;
      }
      if (std::string e = AreaEndProblem(res_, a, end); !e.empty()) return e;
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
  std::string MergeProblem() {
    if (merged_.empty()) return "";
    AddrMap index(s_);  // 1 + the place in merged_ of each merged source object
    for (size_t i = 0; i < merged_.size(); ++i) index.Set(merged_[i].s, static_cast<Addr>(i + 1));
    std::vector<uint32_t> waiting(merged_.size(), 0);
    std::vector<std::vector<uint32_t>> waiters(merged_.size());
    std::vector<uint32_t> ready;
    auto text = [&](size_t i) {
      const Merge& m = merged_[i];
      return "source objects " + Hex(r2s_.Get(m.r)) + " and " + Hex(m.s) +
             " are merged into result object " + Hex(m.r) + " but are not identical";
    };
    for (size_t i = 0; i < merged_.size(); ++i) {
      const Merge& m = merged_[i];
      const Addr first = r2s_.Get(m.r);
      const ObjShape shape = ShapeOf(src_, m.s);
      const Addr s_end = m.s + 4 * shape.n;
      const Addr first_end = first + 4 * shape.n;
      for (Word w = 0; w < shape.n; ++w) {
        const Word sw = src_.WordAt(m.s + 4 * w);
        const Word fw = src_.WordAt(first + 4 * w);
        if (sw == fw) continue;
        const Word rw = res_.WordAt(m.r + 4 * w);
        if (opts_.tolerate &&
            opts_.tolerate(WordDiff{&src_, &res_, m.s, m.r, shape.lw, w, sw, rw}) &&
            opts_.tolerate(WordDiff{&src_, &res_, first, m.r, shape.lw, w, fw, rw})) {
          continue;
        }
        const bool followed =
            shape.kind == Kind::kPlain ||
            (shape.kind == Kind::kCode && w >= shape.n - 1 - shape.steps && w < shape.n - 1);
        const Role role = shape.kind == Kind::kPlain ? Role::kValue : Role::kConstant;
        const Value a = followed ? Classify(s_, sw, role, m.s, s_end) : Bad("");
        const Value b = followed ? Classify(s_, fw, role, first, first_end) : Bad("");
        const bool pointers = (a.kind == Val::kObject || a.kind == Val::kCode) &&
                              a.kind == b.kind && a.number == b.number;
        if (!pointers || s2r_.Get(a.target) == 0 || s2r_.Get(a.target) != s2r_.Get(b.target)) {
          return text(i) + ": word " + std::to_string(w) + " holds " + Hex(fw) + " and " + Hex(sw);
        }
        for (Addr t : {a.target, b.target}) {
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
    for (size_t i = 0; i < merged_.size(); ++i) {
      if (waiting[i] != 0) {
        return text(i) + ": they are equal only if objects that lead back to them are merged";
      }
    }
    return "";
  }

  // The words that a copy leaves as they are (and the entry word).
  bool FixedWords(const ObjShape& shape, Place place) {
    auto equal = [&](Word from, Word to) {
      for (Word i = from; i < to; ++i) {
        place.index = i;
        const Word sw = src_.WordAt(place.s + 4 * i);
        const Word rw = res_.WordAt(place.r + 4 * i);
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
          const Word rw = res_.WordAt(place.r);
          if (!Expect(place, src_.WordAt(place.s), rw, place.r + 4,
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

  struct Placed {
    Addr r;  // a result object reached, by area
    Word n;
  };
  struct Merge {
    Addr s;  // a source object paired with a result object already paired
    Addr r;
  };

  const DbImage& src_;
  const DbImage& res_;
  View s_;
  View r_;
  const GraphOptions& opts_;
  AddrMap s2r_;
  AddrMap r2s_;
  std::vector<Frame> stack_;
  std::optional<Frame> pending_;
  std::vector<Placed> placed_[2];
  std::vector<Merge> merged_;
  GraphStats stats_;
  std::string failure_;
};

// A collection's result is a new database made beside the source and committed once: it
// names the source's parent (with that parent's creation time), has the I/O record and
// the layout of a new database, and lies at a base whose range holds the base of no
// database of the chain.
std::string ResultHeaderProblem(const std::vector<DbImage>& chain, const DbImage& result) {
  if (std::string e = CheckCommitted(result, true); !e.empty()) {
    return "the result is not a database committed once: " + e;
  }
  const Header& s = chain.at(0).header;
  const Header& r = result.header;
  if (r.ParentText() != s.ParentText()) {
    return "the result's parent is \"" + r.ParentText() + "\", the source's \"" + s.ParentText() +
           "\"";
  }
  const int32_t created = s.ParentText().empty() ? 0
                          : chain.size() > 1     ? chain[1].header.created_date
                                                 : s.parent_created;
  if (r.parent_created != created) {
    return "the result's parent_created is " + std::to_string(r.parent_created) + ", not " +
           std::to_string(created);
  }
  const IoRec& io = r.io;
  if (io.nil != kNewNil || io.io_bottom != kNewIoBottom || io.io_top != kNewIoTop ||
      io.io_spacing != kNewIoSpacing) {
    return "the result's I/O record (nil " + Hex(io.nil) + ", " + Hex(io.io_bottom) + ".." +
           Hex(io.io_top) + ", spacing " + std::to_string(io.io_spacing) +
           ") is not that of a new database";
  }
  if (std::find(std::begin(kCandidateBases), std::end(kCandidateBases), r.header) ==
      std::end(kCandidateBases)) {
    return "the result's base " + Hex(r.header) + " is not one of the bases of new databases";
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
  if (!same) return "the result's header does not have the layout of a new database";
  for (const DbImage& d : chain) {
    if (d.header.header >= r.header && d.header.header - r.header < DATABASE_SPAN) {
      return "the result's range from " + Hex(r.header) + " holds the base " +
             Hex(d.header.header) + " of " + d.path;
    }
  }
  return "";
}

}  // namespace

std::string CompareGraphs(const std::vector<DbImage>& source_chain, const DbImage& result,
                          const GraphOptions& options) {
  std::string out = ResultHeaderProblem(source_chain, result);
  if (out.empty()) out = Comparer(source_chain, result, options).Run();
  if (out.empty() && options.copy_order) out = CheckCopyOrder(result);
  if (out.empty() && options.no_duplicates) out = CheckNoDuplicates(result);
  return out;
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

std::string CheckCopyOrder(const DbImage& result) {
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
  for (Area a : kAreas) {
    if (std::string e = AreaEndProblem(result, a, next[Index(a)] - 4); !e.empty()) return e;
  }
  return "";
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
