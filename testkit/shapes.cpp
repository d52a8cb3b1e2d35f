#include "testkit/shapes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "testkit/graph.h"
#include "testkit/random.h"
#include "testkit/reader.h"

namespace tk {
namespace {

size_t Scaled(size_t n, double f) {
  return std::max<size_t>(1, static_cast<size_t>(std::llround(static_cast<double>(n) * f)));
}

enum class CodeClass { kSparc, kInterpreted, kOther };

// Places the pieces of shapes. Live objects placed through it may each be preceded by
// garbage (SetGarbage); garbage points at anything placed before it, never the reverse.
class Gen {
 public:
  Gen(DbBuilder& b, uint64_t seed) : b_(b), rng_(seed) {}

  DbBuilder& b() { return b_; }
  Rng& rng() { return rng_; }
  Word nil() const { return b_.nil(); }
  void SetGarbage(double chance) { garbage_ = chance; }

  Word Int() { return ShortInt(static_cast<int32_t>(rng_.Between(-100000, 100000))); }
  Word Pick(const std::vector<Word>& from) { return from[rng_.Below(from.size())]; }

  Addr Plain(std::span<const Word> w) {
    return Live(Area::kI, [&] { return b_.Plain(w); });
  }
  Addr Plain(std::initializer_list<Word> w) { return Plain(std::span(w.begin(), w.size())); }
  Addr Mutable(std::span<const Word> w) {
    return Live(Area::kM, [&] { return b_.Mutable(w); });
  }
  Addr Mutable(std::initializer_list<Word> w) { return Mutable(std::span(w.begin(), w.size())); }
  Addr Str(size_t max_len) {
    const std::string text = Text(rng_.Below(max_len + 1));
    return Live(Area::kI, [&] { return b_.String(text); });
  }
  Addr Str(const std::string& text) {
    return Live(Area::kI, [&] { return b_.String(text); });
  }
  Addr Raw(std::string_view bytes, Word kind, Area area = Area::kI) {
    return Live(area, [&] { return b_.Bytes(bytes, kind, area); });
  }

  // A code segment of the class given, 1-6 code words, one extra word, the constants.
  CodeSeg Code(std::vector<Word> constants, bool entry_word, CodeClass cls, Word extra_bits = 0) {
    CodeSpec plan;
    plan.entry_word = entry_word;
    plan.extra_kind_bits = extra_bits;
    const size_t words = 1 + rng_.Below(6);
    for (size_t i = 0; i < words; ++i) plan.code.push_back(rng_.Word32() | 0x100);
    switch (cls) {
      case CodeClass::kSparc:
        plan.code[0] = SPARC_CODE_WORD;
        break;
      case CodeClass::kInterpreted:
        plan.code[0] = 1 + rng_.Word32() % 0x3FFFFF;
        break;
      case CodeClass::kOther:
        plan.code[0] = 0x400000 + rng_.Word32() % 0x7F000000;
        break;
    }
    plan.extra = {ShortInt(static_cast<int32_t>(words))};
    plan.constants = std::move(constants);
    const Area area = IsMutable(extra_bits) ? Area::kM : Area::kI;
    CodeSeg seg;
    Live(area, [&] { return (seg = b_.Code(plan)).start; });
    return seg;
  }
  // A return address into a random code word of seg (possibly its end marker's word).
  Word Return(const CodeSeg& seg) {
    return seg.CodePointer(static_cast<Word>(rng_.Below(seg.end_marker - seg.first_code + 1)));
  }

  StackSeg Stack(const StackSpec& plan) {
    StackSeg seg;
    Live(plan.area, [&] { return (seg = b_.Stack(plan)).start; });
    return seg;
  }

  // A list of n cells [value, next], the head at the lowest address.
  Addr ListForward(size_t n, Area area, const std::function<Word()>& value) {
    Addr head = 0, prev = 0;
    for (size_t i = 0; i < n; ++i) {
      const Word v = value();
      const Addr cell = area == Area::kI ? Plain({v, nil()}) : Mutable({v, nil()});
      if (prev != 0) {
        b_.SetWord(prev + 4, cell);
      } else {
        head = cell;
      }
      prev = cell;
    }
    return head != 0 ? head : nil();
  }
  // The same with the tail at the lowest address.
  Addr ListBackward(size_t n, Area area, const std::function<Word()>& value) {
    Word next = nil();
    for (size_t i = 0; i < n; ++i) {
      const Word v = value();
      next = area == Area::kI ? Plain({v, next}) : Mutable({v, next});
    }
    return next;
  }
  // A list of one-word cells [next], the head at the lowest address.
  Addr OneWordList(size_t n) {
    Addr head = 0, prev = 0;
    for (size_t i = 0; i < n; ++i) {
      const Addr cell = Plain({nil()});
      if (prev != 0) {
        b_.SetWord(prev, cell);
      } else {
        head = cell;
      }
      prev = cell;
    }
    return head != 0 ? head : nil();
  }
  // A ring of n cells [value, next].
  Addr Ring(size_t n, Area area) {
    Addr head = ListForward(n, area, [&] { return Int(); });
    Addr last = head;
    while (b_.GetWord(last + 4) != nil()) last = b_.GetWord(last + 4);
    b_.SetWord(last + 4, head);
    return head;
  }
  // A tree of the given fanout and depth; leaves come from leaf().
  Word Tree(int fanout, int depth, const std::function<Word()>& leaf) {
    if (depth == 0) return leaf();
    std::vector<Word> children;
    for (int i = 0; i < fanout; ++i) children.push_back(Tree(fanout, depth - 1, leaf));
    return Plain(children);
  }

  bool Room(Area a, uint64_t bytes) const {
    const AreaDesc& d = b_.layout().area(a);
    return b_.UsedBytes(a) + bytes <= uint64_t{d.top - d.bottom};
  }

  std::string Text(size_t n) {
    std::string s(n, ' ');
    for (char& c : s) c = static_cast<char>('a' + rng_.Below(26));
    return s;
  }

 private:
  template <class Place>
  Addr Live(Area area, Place&& place) {
    while (garbage_ > 0 && rng_.Chance(garbage_)) Junk(area);
    return Note(place());
  }
  Addr Note(Addr a) {
    recent_[placed_++ % recent_.size()] = a;
    return a;
  }
  Word Recent() {
    if (placed_ == 0) return Int();
    return recent_[rng_.Below(std::min<uint64_t>(placed_, recent_.size()))];
  }
  // One garbage object, mostly of the area that the live object goes to.
  void Junk(Area area) {
    const uint64_t kind = rng_.Below(10);
    if (area == Area::kM && Room(Area::kM, 4096)) {
      if (kind < 6) {
        Note(b_.Mutable({Recent(), Int(), Recent()}));
      } else if (kind < 8) {
        Note(b_.Bytes(Text(1 + rng_.Below(12)), RAW_BIT | MUTABLE_BIT, Area::kM));
      } else {
        StackSpec s;
        s.saved_pc = Int();
        s.registers = {Recent(), Int()};
        s.dead = {0xDEADBEEF};
        s.live = {Recent()};
        Note(b_.Stack(s).start);
      }
      return;
    }
    if (kind < 5) {
      Note(b_.Plain({Recent(), Int()}));
    } else if (kind < 7) {
      Note(b_.String(Text(rng_.Below(16))));
    } else if (kind < 9) {
      Note(b_.Plain({Recent(), Recent(), nil()}));
    } else {
      CodeSpec c;
      c.code = {0x2A2A2A2A};
      c.extra = {ShortInt(1)};
      c.constants = {Recent()};
      Note(b_.Code(c).start);
    }
  }

  DbBuilder& b_;
  Rng rng_;
  double garbage_ = 0;
  std::array<Addr, 1024> recent_{};
  uint64_t placed_ = 0;
};

using Words = std::vector<Word>;

// --- Pieces: each places a part of a shape and returns the words that keep it alive. ---

Words Lists(Gen& g, double s) {
  auto ints = [&] { return g.Int(); };
  Words out;
  out.push_back(g.ListForward(Scaled(20000, s), Area::kI, ints));
  out.push_back(g.ListBackward(Scaled(20000, s), Area::kI, ints));
  out.push_back(g.ListForward(Scaled(5000, s), Area::kM, ints));
  out.push_back(g.OneWordList(Scaled(20000, s)));
  out.push_back(g.ListForward(Scaled(2000, s), Area::kI, [&] { return g.Str(24); }));
  out.push_back(
      g.ListBackward(Scaled(200, s), Area::kI, [&] { return g.ListForward(20, Area::kI, ints); }));
  return out;
}

Words Trees(Gen& g, double s) {
  Words out;
  const size_t count = Scaled(4, s);
  for (size_t i = 0; i < count; ++i) {
    out.push_back(g.Tree(16, 3, [&]() -> Word {
      const uint64_t r = g.rng().Below(4);
      return r == 0 ? g.Str(12) : r == 1 ? g.nil() : g.Int();
    }));
  }
  out.push_back(g.Tree(4, 6, [&] { return g.Int(); }));
  Words shared;
  for (int i = 0; i < 64; ++i) shared.push_back(g.Str(8));
  Words wide(Scaled(20000, s));
  for (Word& w : wide) w = g.rng().Chance(0.5) ? g.Pick(shared) : g.Int();
  out.push_back(g.Plain(wide));
  return out;
}

Words Dags(Gen& g, double s) {
  Words pool;
  std::vector<bool> referenced;
  auto refer = [&](size_t i) {
    referenced[i] = true;
    return pool[i];
  };
  const size_t nodes = Scaled(20000, s);
  for (size_t i = 0; i < nodes; ++i) {
    Words children;
    const uint64_t k = g.rng().Below(5);
    for (uint64_t j = 0; j < k; ++j) {
      if (pool.empty() || g.rng().Chance(0.2)) {
        children.push_back(g.Int());
      } else if (g.rng().Chance(0.5)) {
        children.push_back(
            refer(pool.size() - 1 - g.rng().Below(std::min<size_t>(pool.size(), 32))));
      } else {
        children.push_back(refer(g.rng().Below(pool.size())));
      }
    }
    pool.push_back(g.Plain(children));
    referenced.push_back(false);
  }
  // The nodes that no other node refers to keep the rest alive.
  Words out;
  for (size_t i = 0; i < pool.size(); ++i) {
    if (!referenced[i]) out.push_back(pool[i]);
  }
  return {g.Plain(out)};
}

Words Cycles(Gen& g, double s) {
  DbBuilder& b = g.b();
  Words out;
  out.push_back(g.Ring(Scaled(10000, s), Area::kI));
  out.push_back(g.Ring(Scaled(1000, s), Area::kM));
  const Addr self = g.Plain({0, g.Int()});
  b.SetWord(self, self);
  out.push_back(self);
  const Addr a = g.Plain({g.Int(), 0});
  const Addr c = g.Plain({a, g.Int()});
  b.SetWord(a + 4, c);
  out.push_back(a);
  // immutable -> mutable -> immutable
  const Addr im = g.Plain({0, g.Int()});
  const Addr m = g.Mutable({im, g.nil()});
  b.SetWord(im, m);
  out.push_back(m);
  // two code segments that return into each other
  const CodeSeg s1 = g.Code({g.Int(), 0}, false, CodeClass::kInterpreted);
  const CodeSeg s2 = g.Code({g.Return(s1)}, true, CodeClass::kOther);
  b.SetWord(s1.ConstantAddr(1), g.Return(s2));
  out.push_back(s1.start);
  // a ring entered in its middle
  const Addr ring = g.Ring(Scaled(100, s), Area::kI);
  out.push_back(b.GetWord(b.GetWord(ring + 4) + 4));
  return out;
}

Words Strings(Gen& g, double s) {
  Words strs;
  const size_t count = Scaled(5000, s);
  for (size_t i = 0; i < count; ++i) strs.push_back(g.Str(100));
  const Word kinds[] = {RAW_BIT, 0x10000000, 0x20000000, ENTRY_WORD_BIT, RAW_BIT | 0x20000000};
  for (Word kind : kinds) {
    for (size_t len = 0; len < 18; ++len) strs.push_back(g.Raw(g.Text(len), kind));
  }
  strs.push_back(g.Str(std::string()));
  Words out = {g.Plain(strs)};
  out.push_back(g.ListForward(std::min<size_t>(strs.size(), 500), Area::kI,
                              [&, i = size_t{0}]() mutable { return strs[i++]; }));
  return out;
}

Words Code(Gen& g, double s) {
  DbBuilder& b = g.b();
  std::vector<CodeSeg> segs;
  const Addr text = g.Str(20);
  const size_t count = Scaled(300, s);
  for (size_t i = 0; i < count; ++i) {
    Words constants;
    const size_t k = 1 + g.rng().Below(6);
    for (size_t j = 0; j < k; ++j) {
      switch (g.rng().Below(9)) {
        case 0:
          constants.push_back(g.Str(16));
          break;
        case 1:
          constants.push_back(text);
          break;
        case 2:
          constants.push_back(g.nil());
          break;
        case 3:
          constants.push_back(0);
          break;
        case 4:
          constants.push_back(b.IoEntry(static_cast<Word>(g.rng().Below(256))));
          break;
        case 5:
          constants.push_back(b.IoReturn(static_cast<Word>(g.rng().Below(256))));
          break;
        case 6:
        case 7:
          constants.push_back(segs.empty() ? g.Int() : g.Return(segs[g.rng().Below(segs.size())]));
          break;
        default:
          constants.push_back(g.Int());
      }
    }
    // Each segment returns into the one before, so that most segments are reached only
    // through code pointers.
    if (!segs.empty()) constants[g.rng().Below(constants.size())] = g.Return(segs.back());
    const CodeClass cls = static_cast<CodeClass>(g.rng().Below(3));
    CodeSeg seg = g.Code(constants, g.rng().Chance(0.3), cls);
    if (g.rng().Chance(0.1)) b.SetWord(seg.ConstantAddr(0), g.Return(seg));  // returns into itself
    segs.push_back(seg);
  }
  Words out;
  for (size_t i = segs.size() - std::min<size_t>(segs.size(), 8); i < segs.size(); ++i) {
    out.push_back(segs[i].start);
  }
  // a code pointer that addresses an end marker's own word
  const CodeSeg& first = segs.front();
  out.push_back(
      g.Code({first.CodePointer(first.end_marker - first.first_code)}, false, CodeClass::kSparc)
          .start);
  return out;
}

// A stack segment with random registers, dead words and live stack.
StackSeg RandomStack(Gen& g, const std::vector<CodeSeg>& code, const Words& objects, Area area,
                     size_t live_words) {
  DbBuilder& b = g.b();
  StackSpec plan;
  plan.area = area;
  plan.word0 = g.rng().Word32();
  plan.saved_pc = g.rng().Chance(0.9) ? g.Return(code[g.rng().Below(code.size())])
                                      : b.IoReturn(static_cast<Word>(g.rng().Below(256)));
  const Word regs = static_cast<Word>(g.rng().Below(5));
  const Word dead = static_cast<Word>(g.rng().Below(4));
  const Word n = kFirstRegister + regs + dead + static_cast<Word>(live_words);
  auto value = [&](Word index) -> Word {
    switch (g.rng().Below(8)) {
      case 0:
        plan.interior.push_back({index, static_cast<Word>(g.rng().Below(n))});
        return 0;
      case 1:
        return g.Return(code[g.rng().Below(code.size())]);
      case 2:
        return g.Pick(objects);
      case 3:
        return b.IoReturn(static_cast<Word>(g.rng().Below(256)));
      case 4:
        return g.nil();
      case 5:
        return 0;
      default:
        return g.Int();
    }
  };
  plan.handler = value(kHandler);
  for (Word i = 0; i < regs; ++i) plan.registers.push_back(value(kFirstRegister + i));
  const Word junk[] = {0xDEADBEEF, 0x00000004, 0xFFFFFFF0, 0x12345678};
  for (Word i = 0; i < dead; ++i) plan.dead.push_back(junk[i]);
  const Word sp = kFirstRegister + regs + dead;
  for (Word i = 0; i < live_words; ++i) plan.live.push_back(value(sp + i));
  return g.Stack(plan);
}

Words Stacks(Gen& g, double s) {
  std::vector<CodeSeg> code;
  Words objects = {g.Str(10), g.ListForward(5, Area::kI, [&] { return g.Int(); })};
  for (int i = 0; i < 6; ++i) {
    code.push_back(g.Code({g.Pick(objects), g.Int()}, i % 2 == 0, static_cast<CodeClass>(i % 3)));
  }
  const size_t count = Scaled(200, s);
  Words stacks;
  for (size_t i = 0; i < count; ++i) {
    const size_t live = i % 10 == 0 ? 0 : 1 + g.rng().Below(12);  // some with an empty stack
    const StackSeg seg = RandomStack(g, code, objects, i % 25 == 0 ? Area::kI : Area::kM, live);
    stacks.push_back(seg.start);
    if (g.rng().Chance(0.3)) objects.push_back(seg.start);  // later stacks may refer to it
  }
  return {g.Mutable(stacks)};
}

Words MutableObjects(Gen& g, double s) {
  DbBuilder& b = g.b();
  Words imm = {g.Str(8), g.Plain({g.Int(), g.Int()}), g.nil()};
  Words muts;
  const size_t count = Scaled(2000, s);
  for (size_t i = 0; i < count; ++i) {
    switch (g.rng().Below(4)) {
      case 0:
        muts.push_back(g.Mutable({g.Pick(imm)}));
        break;
      case 1: {
        Words w(16);
        for (Word& x : w) {
          x = g.rng().Chance(0.3) && !muts.empty() ? g.Pick(muts)
              : g.rng().Chance(0.5)                ? g.Pick(imm)
                                                   : g.Int();
        }
        muts.push_back(g.Mutable(w));
        break;
      }
      case 2:
        muts.push_back(g.Raw(g.Text(1 + g.rng().Below(40)), RAW_BIT | MUTABLE_BIT, Area::kM));
        break;
      default:
        imm.push_back(g.Plain({g.Int(), muts.empty() ? g.nil() : g.Pick(muts)}));
    }
  }
  const Addr m1 = g.Mutable({0, g.Int()});
  const Addr m2 = g.Mutable({m1, g.Int()});
  b.SetWord(m1, m2);
  muts.push_back(m1);
  // a mutable code segment: copied into the m area, never shared
  muts.push_back(g.Code({g.Pick(imm)}, false, CodeClass::kInterpreted, MUTABLE_BIT).start);
  return {g.Mutable(muts), g.Plain(imm)};
}

Words IoReferences(Gen& g, double) {
  DbBuilder& b = g.b();
  const Word last =
      (b.header().io.io_top - b.header().io.io_bottom) / (4 * b.header().io.io_spacing) - 1;
  Words entries = {b.IoEntry(0), b.IoEntry(1), b.IoEntry(3), b.IoEntry(last)};
  const CodeSeg code = g.Code({b.IoReturn(0), b.IoReturn(last), b.IoEntry(7), g.nil(), b.nil() | 1},
                              false, CodeClass::kOther);
  StackSpec plan;
  plan.saved_pc = b.IoReturn(2);
  plan.handler = b.IoEntry(4);
  plan.registers = {b.IoReturn(5), b.nil()};
  plan.live = {b.IoReturn(6), code.CodePointer(0), b.IoEntry(8)};
  const StackSeg stack = g.Stack(plan);
  return {g.Plain(entries), code.start, stack.start};
}

Words Dups(Gen& g, double s) {
  DbBuilder& b = g.b();
  Words out;
  const size_t copies = Scaled(200, s);
  const Addr shared = g.Str("shared by all tuples");
  for (size_t i = 0; i < copies; ++i) {
    Words holder;
    holder.push_back(g.Str("the same text"));
    int v = 0;
    holder.push_back(g.ListBackward(5, Area::kI, [&] { return ShortInt(++v); }));
    int leaf = 0;
    holder.push_back(g.Tree(3, 2, [&] { return ShortInt(leaf++); }));
    const Addr text = g.Str("constant");
    CodeSpec plan;
    plan.code = {0x11223344, 0x55667788};
    plan.extra = {ShortInt(2)};
    plan.constants = {text, ShortInt(7)};
    holder.push_back(b.Code(plan).start);
    holder.push_back(g.Plain({shared, ShortInt(1)}));
    holder.push_back(
        g.Raw(i % 2 ? "abcdefgh" : "abcdefgX", RAW_BIT));     // two kinds, differ in one byte
    holder.push_back(g.Mutable({ShortInt(1), ShortInt(2)}));  // equal but mutable
    holder.push_back(g.Plain({g.nil()}));                     // never merged
    out.push_back(g.Plain(holder));
  }
  return {g.ListForward(out.size(), Area::kI, [&, i = size_t{0}]() mutable { return out[i++]; })};
}

// A parent database and references into it from the child.
Words ParentReferences(Gen& g, DbBuilder& parent) {
  const Addr p_text = parent.String("in the parent");
  const Addr p_list = parent.Plain({ShortInt(1), parent.Plain({ShortInt(2), parent.nil()})});
  CodeSpec plan;
  plan.code = {0x00123456, 0x00ABCDEF};
  plan.extra = {ShortInt(1)};
  plan.constants = {p_text};
  const CodeSeg p_code = parent.Code(plan);
  parent.SetRoot(parent.Plain({p_text, p_list, p_code.start}));

  const CodeSeg code = g.Code({p_text, p_code.CodePointer(1), g.Str(6)}, false, CodeClass::kOther);
  StackSpec st;
  st.saved_pc = p_code.CodePointer(0);
  st.registers = {p_list};
  st.live = {p_code.CodePointer(1), code.CodePointer(0), p_code.start};
  const StackSeg stack = g.Stack(st);
  return {g.Plain({p_text, p_list, p_code.start}), code.start, stack.start,
          g.Mutable({p_list, g.Int()})};
}

Words Demo(Gen& g, DbBuilder& parent) {
  // Enough objects, and garbage among them, that the collection gives back pages.
  g.SetGarbage(0.6);
  Words root = ParentReferences(g, parent);
  auto ints = [&] { return g.Int(); };
  root.push_back(g.ListForward(6000, Area::kI, ints));
  root.push_back(g.ListForward(2000, Area::kI, [&] { return g.Str(12); }));
  for (Word w : Code(g, 0.02)) root.push_back(w);
  for (Word w : Stacks(g, 0.02)) root.push_back(w);
  for (Word w : MutableObjects(g, 0.01)) root.push_back(w);
  for (Word w : IoReferences(g, 1)) root.push_back(w);
  for (Word w : Dups(g, 0.02)) root.push_back(w);
  return root;
}

Words Mixed(Gen& g, DbBuilder* parent) {
  g.SetGarbage(g.rng().Chance(0.5) ? 0.1 + 0.4 * static_cast<double>(g.rng().Below(100)) / 100 : 0);
  using Piece = Words (*)(Gen&, double);
  const Piece pieces[] = {Lists, Trees,  Dags,           Cycles,       Strings,
                          Code,  Stacks, MutableObjects, IoReferences, Dups};
  Words root;
  if (parent != nullptr) root = ParentReferences(g, *parent);
  for (Piece p : pieces) {
    if (g.rng().Chance(0.6)) {
      for (Word w : p(g, 0.002 + 0.02 * static_cast<double>(g.rng().Below(100)) / 100)) {
        root.push_back(w);
      }
    }
  }
  std::reverse(root.begin(), root.end());
  return root;
}

// How much of each area a full-size shape fills: the fraction f of the i area less 1 MB,
// and of 90 % of the m area times m_share.
struct Budget {
  uint64_t i, m;
};
Budget AreaBudget(const Layout& l, double f, double m_share) {
  return {static_cast<uint64_t>(f * static_cast<double>(l.i_area.top - l.i_area.bottom - 0x100000)),
          static_cast<uint64_t>(f * 0.9 * m_share *
                                static_cast<double>(l.m_area.top - l.m_area.bottom))};
}

// The budget of AreaBudget, with a garbage chance from 30 % to max_chance set on g.
Budget FullBudget(Gen& g, double f, double m_share = 1, double max_chance = 0.5) {
  const Budget budget = AreaBudget(g.b().layout(), f, m_share);
  g.SetGarbage(0.3 + (max_chance - 0.3) * static_cast<double>(g.rng().Below(1000)) / 1000);
  return budget;
}

// The target layout's areas nearly full of small objects, 30-50 % of them garbage.
Word Full(Gen& g, double f) {
  DbBuilder& b = g.b();
  const auto [i_budget, m_budget] = FullBudget(g, f);

  Words heads;
  Words leaves;
  while (b.UsedBytes(Area::kI) < i_budget) {
    const size_t cells = 200 + g.rng().Below(1800);
    heads.push_back(g.ListBackward(cells, Area::kI, [&]() -> Word {
      const uint64_t r = g.rng().Below(10);
      if (r < 5) return g.Int();
      if (r < 8 || leaves.empty()) {
        const Addr leaf = r % 2 ? g.Str(10) : g.Plain({g.Int(), g.Int()});
        if (leaves.size() < 4096) {
          leaves.push_back(leaf);
        } else {
          leaves[g.rng().Below(leaves.size())] = leaf;
        }
        return leaf;
      }
      return g.Pick(leaves);
    }));
  }
  Words arrays;
  size_t next_head = 0;
  while (b.UsedBytes(Area::kM) < m_budget) {
    if (g.rng().Chance(0.5)) {
      Words w(8 + g.rng().Below(25));
      for (Word& x : w) {
        x = next_head < heads.size() && g.rng().Chance(0.2) ? heads[next_head++]
            : g.rng().Chance(0.5)                           ? g.Pick(leaves)
                                                            : g.Int();
      }
      arrays.push_back(g.Mutable(w));
    } else {
      arrays.push_back(g.Mutable({g.Pick(leaves)}));
    }
  }
  g.SetGarbage(0);
  Words root(arrays.begin(), arrays.end());
  root.insert(root.end(), heads.begin() + static_cast<std::ptrdiff_t>(next_head), heads.end());
  return g.Plain(root);
}

// The number of items of about item_bytes each (garbage included) that still fit in
// what is left of budget in area a; 0 when fewer than min_items do.
size_t ItemsLeft(Gen& g, Area a, uint64_t budget, uint64_t item_bytes, size_t wanted,
                 size_t min_items) {
  const uint64_t used = g.b().UsedBytes(a);
  const uint64_t room = used < budget ? (budget - used) / item_bytes : 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(wanted, room));
  return n < min_items ? 0 : n;
}

// Full size, long lists: lists of 1,000-50,000 cells in both layouts, of short integers,
// of strings, of one-word cells and of short lists; lists of mutable cells in the m area.
Word FullLists(Gen& g, double f) {
  // Garbage objects are as small as the cells: a lower chance keeps them below half.
  const auto [i_budget, m_budget] = FullBudget(g, f, 1, 0.42);
  auto ints = [&] { return g.Int(); };
  Words heads;
  for (;;) {
    const uint64_t kind = g.rng().Below(8);
    const size_t wanted = 1000 + g.rng().Below(49000);
    // Bytes of a cell with its value and the garbage around them, generously.
    const uint64_t cell_bytes[] = {40, 40, 40, 40, 90, 24, 24, 400};
    const size_t n = ItemsLeft(g, Area::kI, i_budget, cell_bytes[kind], wanted, 100);
    if (n == 0) break;
    if (kind < 2) {
      heads.push_back(g.ListBackward(n, Area::kI, ints));
    } else if (kind < 4) {
      heads.push_back(g.ListForward(n, Area::kI, ints));
    } else if (kind == 4) {
      heads.push_back(g.ListForward(n, Area::kI, [&] { return g.Str(10); }));
    } else if (kind < 7) {
      heads.push_back(g.OneWordList(n));
    } else {
      heads.push_back(g.ListBackward(n / 10 + 1, Area::kI, [&] {
        return g.ListForward(5 + g.rng().Below(20), Area::kI, ints);
      }));
    }
  }
  Words root;
  size_t next_head = 0;
  for (;;) {
    const size_t n = ItemsLeft(g, Area::kM, m_budget, 60, 500 + g.rng().Below(5000), 10);
    if (n == 0) break;
    root.push_back(g.ListForward(n, Area::kM, [&]() -> Word {
      return next_head < heads.size() && g.rng().Chance(0.01) ? heads[next_head++] : g.Int();
    }));
  }
  g.SetGarbage(0);
  root.insert(root.end(), heads.begin() + static_cast<std::ptrdiff_t>(next_head), heads.end());
  return g.Plain(root);
}

// Full size, wide trees: trees of fanout 4-32 and depth 2-4 with strings, pairs, nil and
// short integers at their leaves, some very wide nodes, and mutable nodes over them.
// Some of the trees are garbage.
Word FullTrees(Gen& g, double f) {
  const auto [i_budget, m_budget] = FullBudget(g, f);
  auto leaf = [&]() -> Word {
    const uint64_t r = g.rng().Below(10);
    if (r < 4) return g.Str(12);
    if (r < 6) return g.Plain({g.Int(), g.Int()});
    return r < 7 ? g.nil() : g.Int();
  };
  Words trees;
  for (;;) {
    const int fanout = 4 + static_cast<int>(g.rng().Below(29));
    int depth = 2 + static_cast<int>(g.rng().Below(3));
    // At most 40,000 leaves, and no more than what is left of the budget holds.
    auto leaves = [&] { return static_cast<size_t>(std::pow(fanout, depth)); };
    while (depth > 1 &&
           (leaves() > 40000 || ItemsLeft(g, Area::kI, i_budget, 100, leaves(), leaves()) == 0)) {
      --depth;
    }
    if (ItemsLeft(g, Area::kI, i_budget, 100, leaves(), leaves()) == 0) break;
    Word tree;
    if (g.rng().Chance(0.02)) {
      Words wide(leaves());
      for (Word& w : wide) w = leaf();
      tree = g.Plain(wide);
    } else {
      tree = g.Tree(fanout, depth, leaf);
    }
    // The garbage between the nodes is small beside them: some trees are garbage too.
    if (!g.rng().Chance(0.15)) trees.push_back(tree);
  }
  Words root;
  size_t next_tree = 0;
  while (ItemsLeft(g, Area::kM, m_budget, 300, 1, 1) != 0) {
    Words w(8 + g.rng().Below(25));
    // No mutable node refers to another: the level walk visits a mutable object each
    // time it is reached, so shared mutable nodes would make it walk every path.
    for (Word& x : w) {
      x = next_tree < trees.size() && g.rng().Chance(0.1) ? trees[next_tree++]
          : g.rng().Chance(0.3) && !trees.empty()         ? g.Pick(trees)
                                                          : g.Int();
    }
    root.push_back(g.Mutable(w));
  }
  g.SetGarbage(0);
  root.insert(root.end(), trees.begin() + static_cast<std::ptrdiff_t>(next_tree), trees.end());
  return g.Plain(root);
}

// Full size, many duplicates: lists of the same short integers, equal strings, equal
// small trees and tuples of them, drawn from 64 patterns, among unique lists; mutable
// pairs over them that must stay apart.
Word FullDups(Gen& g, double f) {
  const auto [i_budget, m_budget] = FullBudget(g, f, 0.5, 0.44);
  struct Pattern {
    std::vector<int32_t> values;
    std::string text;
  };
  std::vector<Pattern> patterns(64);
  for (Pattern& p : patterns) {
    p.values.resize(5 + g.rng().Below(36));
    for (int32_t& v : p.values) v = static_cast<int32_t>(g.rng().Between(-1000, 1000));
    p.text = g.Text(4 + g.rng().Below(20));
  }
  auto list_of = [&](const Pattern& p) {
    size_t k = 0;
    return g.ListBackward(p.values.size(), Area::kI, [&] { return ShortInt(p.values[k++]); });
  };
  auto tree_of = [&](const Pattern& p) {
    size_t k = 0;
    return g.Tree(3, 2, [&] { return ShortInt(p.values[k++ % p.values.size()]); });
  };
  Words holders;
  Words recent;
  while (ItemsLeft(g, Area::kI, i_budget, 2000, 1, 1) != 0) {
    Words items;
    for (int i = 0; i < 100; ++i) {
      const Pattern& p = patterns[g.rng().Below(patterns.size())];
      const uint64_t kind = g.rng().Below(10);
      if (kind < 4) {
        items.push_back(list_of(p));
      } else if (kind < 6) {
        items.push_back(g.Str(p.text));
      } else if (kind < 8) {
        items.push_back(tree_of(p));
      } else if (kind == 8) {
        items.push_back(g.Plain({g.Str(p.text), list_of(p), ShortInt(7)}));
      } else {
        items.push_back(g.ListForward(20 + g.rng().Below(180), Area::kI, [&] { return g.Int(); }));
      }
    }
    holders.push_back(g.Plain(items));
    recent.push_back(items[g.rng().Below(items.size())]);
  }
  while (ItemsLeft(g, Area::kM, m_budget, 40, 1, 1) != 0) {
    holders.push_back(g.Mutable({g.Pick(recent), ShortInt(1)}));
  }
  g.SetGarbage(0);
  return g.Plain(holders);
}

// --- Used heaps: the layout that a run-time system leaves after long use ---
//
// A run-time system makes each object after those it refers to, and drops objects all the
// time: after long use, live objects point back to objects made long before, anywhere in
// the area, with garbage everywhere between them, and a walk from the root visits them in
// no order of their addresses.

// The share of a used heap's bytes that is garbage.
constexpr double kUsedGarbage = 0.4;
// The bytes a used heap places for each live byte, garbage included.
constexpr double kUsedWhole = 1 / (1 - kUsedGarbage);

uint64_t StringBytes(size_t characters) {
  return 4 * (2 + (characters + 3) / 4);
}

// Places the objects of a used heap: before each live object, garbage objects (kUsedGarbage
// of all bytes placed in each area), each pointing back to any object placed before it.
class UsedHeap {
 public:
  explicit UsedHeap(Gen& g) : g_(g) {}

  Addr Plain(Area area, std::span<const Word> words) {
    Garbage(area, 4 * (1 + words.size()));
    return Note(area == Area::kI ? g_.b().Plain(words) : g_.b().Mutable(words));
  }
  Addr Plain(Area area, std::initializer_list<Word> words) {
    return Plain(area, std::span(words.begin(), words.size()));
  }
  Addr String(const std::string& text) {
    Garbage(Area::kI, StringBytes(text.size()));
    return Note(g_.b().String(text));
  }

 private:
  Addr Note(Addr a) {
    placed_.push_back(a);
    return a;
  }
  Word Any() { return placed_.empty() ? g_.Int() : placed_[g_.rng().Below(placed_.size())]; }
  void Garbage(Area area, uint64_t live_bytes) {
    double& credit = credit_[Index(area)];
    credit += static_cast<double>(live_bytes) * (kUsedWhole - 1);
    while (credit > 0) credit -= static_cast<double>(Junk(area));
  }
  // One garbage object in area; returns its bytes.
  uint64_t Junk(Area area) {
    DbBuilder& b = g_.b();
    const uint64_t kind = g_.rng().Below(4);
    if (area == Area::kM) {
      Words w(1 + g_.rng().Below(6));
      for (Word& x : w) x = g_.rng().Chance(0.5) ? Any() : g_.Int();
      Note(b.Mutable(w));
      return 4 * (1 + w.size());
    }
    switch (kind) {
      case 0:
        Note(b.Plain({Any(), g_.Int()}));
        return 12;
      case 1:
        Note(b.Plain({Any()}));
        return 8;
      case 2:
        Note(b.Plain({Any(), Any(), g_.Int()}));
        return 16;
      default: {
        const std::string text = g_.Text(g_.rng().Below(13));
        Note(b.String(text));
        return StringBytes(text.size());
      }
    }
  }

  Gen& g_;
  Words placed_;  // every object, live or garbage
  double credit_[2] = {0, 0};
};

// Shuffles v in place with the shape's generator.
template <class T>
void Shuffle(Rng& rng, std::vector<T>& v) {
  for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[rng.Below(i)]);
}

// The order in which to make the objects of several structures side by side: k appears
// counts[k] times, in a random order, so that the objects of each structure lie apart over
// the whole area, with those of the others between them.
std::vector<uint32_t> Turns(Rng& rng, const std::vector<uint32_t>& counts) {
  std::vector<uint32_t> turns;
  for (uint32_t k = 0; k < counts.size(); ++k) turns.insert(turns.end(), counts[k], k);
  Shuffle(rng, turns);
  return turns;
}

// Full size, a used dag: objects made one after another in both areas, pointing back to
// live objects made before them, with 40 % garbage between. As when a program builds many
// structures at once, word 0 of each immutable node refers to a node made shortly before
// it (one of the 16 that nothing refers to yet), so that the nodes form 16 chains
// woven through the whole area, which a depth-first walk descends word 0 first; the other
// words refer to any live object made before, anywhere in the area (first to a leaf or a
// mutable object that nothing refers to yet, so that each is kept alive), or hold short
// integers. The root holds what nothing refers to at the end.
Word UsedDag(Gen& g, double f) {
  DbBuilder& b = g.b();
  Rng& rng = g.rng();
  const Budget budget = AreaBudget(b.layout(), f, 0.5);
  UsedHeap heap(g);
  constexpr size_t kChains = 16;
  const size_t kept_others = Scaled(1024, f);
  Words live;
  Words nodes, others;  // nothing refers to these yet
  auto take = [&](Words& from, size_t keep) -> Word {
    if (from.size() <= keep) return live.empty() ? g.Int() : live[rng.Below(live.size())];
    const size_t k = rng.Below(from.size());
    const Word w = from[k];
    from[k] = from.back();
    from.pop_back();
    return w;
  };
  auto value = [&](double pointer) {
    return rng.Chance(pointer) ? take(others, kept_others) : g.Int();
  };
  Words w;
  for (;;) {
    const uint64_t used_i = b.UsedBytes(Area::kI), used_m = b.UsedBytes(Area::kM);
    if (used_i >= budget.i && used_m >= budget.m) break;
    // Both areas fill at the same pace.
    const bool in_m =
        used_m < budget.m && (used_i >= budget.i || used_m * budget.i < used_i * budget.m);
    w.clear();
    if (in_m) {
      w.resize(1 + rng.Below(8));
      for (Word& x : w) x = value(0.6);
      live.push_back(heap.Plain(Area::kM, w));
      others.push_back(live.back());
      continue;
    }
    const uint64_t kind = rng.Below(20);
    if (kind >= 17) {
      live.push_back(kind < 19 ? heap.String(g.Text(rng.Below(13)))
                               : heap.Plain(Area::kI, {g.Int(), g.Int()}));
      others.push_back(live.back());
      continue;
    }
    w.push_back(take(nodes, kChains));
    const size_t more = kind < 11 ? 1 : kind < 14 ? 0 : 2 + rng.Below(2);
    for (size_t i = 0; i < more; ++i) w.push_back(rng.Chance(0.1) ? g.nil() : value(0.75));
    live.push_back(heap.Plain(Area::kI, w));
    nodes.push_back(live.back());
  }
  nodes.insert(nodes.end(), others.begin(), others.end());
  return g.Plain(nodes);
}

// Full size, lists scattered over the area: lists of 1,000-50,000 cells of short integers,
// of strings (each made just before its cell) and of one-word cells, and lists of mutable
// cells in the m area, all made side by side, a cell at a time into any of them, with 40 %
// garbage between, so that each list's cells lie apart over the whole area. Half of the
// lists are linked newest cell first (each cell points back to the one made before it in
// the list), half in a random order of their cells. A fraction makes as many lists,
// shorter, so that they lie as far apart at every size.
Word UsedLists(Gen& g, double f) {
  DbBuilder& b = g.b();
  Rng& rng = g.rng();
  const Budget budget = AreaBudget(b.layout(), f, 1);
  enum Kind : uint8_t { kInts, kStrings, kOneWord, kMutable };
  // Live bytes of a cell with its value; a string of 0-10 characters takes 14.5 on average.
  const uint64_t cell_bytes[] = {12, 12 + 15, 8, 12};
  struct List {
    Kind kind;
    bool newest_first;
    std::vector<Addr> cells;
  };
  std::vector<List> lists;
  std::vector<uint32_t> lengths;
  // Plans lists of kinds from pick() in an area, while they fit.
  auto plan = [&](uint64_t area_budget, size_t min_length, size_t spread, auto pick) {
    const uint64_t room = static_cast<uint64_t>(static_cast<double>(area_budget) / kUsedWhole);
    uint64_t planned = 0;
    for (;;) {
      const Kind kind = pick();
      const uint64_t fit = planned < room ? (room - planned) / cell_bytes[kind] : 0;
      const size_t n = std::min<uint64_t>(min_length + rng.Below(spread), fit);
      if (n == 0 || n < min_length / 10) return;
      lists.push_back({kind, rng.Chance(0.5), {}});
      lengths.push_back(static_cast<uint32_t>(n));
      planned += n * cell_bytes[kind];
    }
  };
  plan(budget.i, Scaled(1000, f), Scaled(49000, f), [&] {
    const uint64_t r = rng.Below(8);
    return r < 5 ? kInts : r < 6 ? kStrings : kOneWord;
  });
  plan(budget.m, Scaled(500, f), Scaled(5000, f), [] { return kMutable; });

  UsedHeap heap(g);
  for (uint32_t k : Turns(rng, lengths)) {
    List& l = lists[k];
    const Word next = l.newest_first && !l.cells.empty() ? l.cells.back() : g.nil();
    switch (l.kind) {
      case kInts:
        l.cells.push_back(heap.Plain(Area::kI, {g.Int(), next}));
        break;
      case kStrings:
        l.cells.push_back(heap.Plain(Area::kI, {heap.String(g.Text(rng.Below(11))), next}));
        break;
      case kOneWord:
        l.cells.push_back(heap.Plain(Area::kI, {next}));
        break;
      case kMutable:
        l.cells.push_back(heap.Plain(Area::kM, {g.Int(), next}));
        break;
    }
  }
  Words heads;
  for (List& l : lists) {
    if (l.newest_first) {
      heads.push_back(l.cells.back());
      continue;
    }
    Shuffle(rng, l.cells);
    const Word next_word = l.kind == kOneWord ? 0 : 4;
    for (size_t i = 0; i + 1 < l.cells.size(); ++i)
      b.SetWord(l.cells[i] + next_word, l.cells[i + 1]);
    heads.push_back(l.cells.front());
  }
  Shuffle(rng, heads);
  return g.Plain(heads);
}

// Full size, the duplicates of full-dups laid out as in a used heap: lists of the same
// short integers, equal strings, equal small trees and tuples of them from 64 patterns,
// among unique lists, all made side by side, an object at a time into any of them, with
// 40 % garbage between, so that the objects of each structure lie apart over the whole
// area; holders of 100 structures each as they are complete; mutable pairs over random
// structures that must stay apart.
Word UsedDups(Gen& g, double f) {
  Rng& rng = g.rng();
  const Budget budget = AreaBudget(g.b().layout(), f, 0.5);
  struct Pattern {
    std::vector<int32_t> values;
    std::string text;
  };
  std::vector<Pattern> patterns(64);
  for (Pattern& p : patterns) {
    p.values.resize(5 + rng.Below(36));
    for (int32_t& v : p.values) v = static_cast<int32_t>(rng.Between(-1000, 1000));
    p.text = g.Text(4 + rng.Below(20));
  }
  enum Kind : uint8_t { kList, kString, kTree, kTuple, kUnique };
  // A structure made an object at a time: its next step, its last object and the parts
  // that its last object holds.
  struct Item {
    Kind kind;
    const Pattern* p;
    uint32_t step = 0;
    Word last = 0;
    Word parts[3] = {0, 0, 0};
  };
  std::vector<Item> items;
  std::vector<uint32_t> steps;
  const uint64_t room = static_cast<uint64_t>(static_cast<double>(budget.i) / kUsedWhole);
  uint64_t planned = 404;  // the last holder
  for (;;) {
    const Pattern& p = patterns[rng.Below(patterns.size())];
    const uint64_t r = rng.Below(10);
    const Kind kind = r < 4 ? kList : r < 6 ? kString : r < 8 ? kTree : r < 9 ? kTuple : kUnique;
    const uint32_t n = static_cast<uint32_t>(p.values.size());
    uint32_t count = 0;
    uint64_t bytes = 0;
    switch (kind) {
      case kList:
        count = n, bytes = 12 * n;
        break;
      case kString:
        count = 1, bytes = StringBytes(p.text.size());
        break;
      case kTree:
        count = 4, bytes = 64;
        break;
      case kTuple:
        count = n + 2, bytes = StringBytes(p.text.size()) + 12 * n + 16;
        break;
      case kUnique:
        count = 20 + static_cast<uint32_t>(rng.Below(180)), bytes = 12 * count;
        break;
    }
    bytes += 4;  // a word of its holder
    if (planned + bytes > room) break;
    planned += bytes;
    items.push_back({kind, &p});
    steps.push_back(count);
  }

  UsedHeap heap(g);
  auto cell = [&](Item& it, Word v) { it.last = heap.Plain(Area::kI, {v, it.last}); };
  Words done, holders, batch;
  for (uint32_t k : Turns(rng, steps)) {
    Item& it = items[k];
    const Pattern& p = *it.p;
    const uint32_t s = it.step++;
    if (s == 0) it.last = g.nil();
    switch (it.kind) {
      case kList:
        cell(it, ShortInt(p.values[p.values.size() - 1 - s]));
        break;
      case kString:
        it.last = heap.String(p.text);
        break;
      case kTree:
        if (s < 3) {
          auto leaf = [&](size_t j) { return ShortInt(p.values[(3 * s + j) % p.values.size()]); };
          it.parts[s] = heap.Plain(Area::kI, {leaf(0), leaf(1), leaf(2)});
        } else {
          it.last = heap.Plain(Area::kI, {it.parts[0], it.parts[1], it.parts[2]});
        }
        break;
      case kTuple:
        if (s == 0) {
          it.parts[0] = heap.String(p.text);
        } else if (s <= p.values.size()) {
          cell(it, ShortInt(p.values[p.values.size() - s]));
        } else {
          it.last = heap.Plain(Area::kI, {it.parts[0], it.last, ShortInt(7)});
        }
        break;
      case kUnique:
        cell(it, g.Int());
        break;
    }
    if (it.step < steps[k]) continue;
    done.push_back(it.last);
    batch.push_back(it.last);
    if (batch.size() == 100) {
      holders.push_back(heap.Plain(Area::kI, batch));
      batch.clear();
    }
  }
  if (!batch.empty()) holders.push_back(heap.Plain(Area::kI, batch));
  const uint64_t m_room = static_cast<uint64_t>(static_cast<double>(budget.m) / kUsedWhole);
  for (uint64_t m = 0; m + 12 <= m_room && !done.empty(); m += 12) {
    holders.push_back(heap.Plain(Area::kM, {done[rng.Below(done.size())], ShortInt(1)}));
  }
  return g.Plain(holders);
}

struct Entry {
  const char* name;
  const char* description;
};

const Entry kCatalog[] = {
    {"demo", "a small database with a parent, garbage, code, stacks, mutable objects, I/O"},
    {"lists", "long lists: both layouts, mutable cells, one-word cells, strings, garbage"},
    {"trees", "wide trees and one very wide node"},
    {"dags", "nodes shared by several parents"},
    {"cycles", "rings, self loops, cycles through mutable objects and code segments"},
    {"strings", "strings and raw data of every raw kind"},
    {"code", "code segments with constants and return addresses between them"},
    {"stacks", "stack segments: interior pointers, registers, dead words, live stacks"},
    {"mutable", "mutable objects, arrays, cycles and byte arrays"},
    {"io", "I/O references, with an I/O area and nil unlike a new database's"},
    {"parent", "a parent database and a child pointing into it"},
    {"garbage", "about half garbage, interleaved with live objects and pointing at them"},
    {"dups", "many identical immutable structures, and mutable ones that stay apart"},
    {"mixed", "a random small mixture of everything (fuzzing seeds)"},
    {"deep", "a list of 4 million one-word cells"},
    {"full", "the target layout nearly full: millions of small objects, 30-50 % garbage"},
    {"full-lists", "full size, long lists of many kinds, 30-50 % garbage"},
    {"full-trees", "full size, wide trees with strings and pairs at the leaves, 30-50 % garbage"},
    {"full-dups", "full size, many identical lists, strings and trees, 30-50 % garbage"},
    {"used-dag", "full size, used heap: objects point back anywhere, 40 % garbage"},
    {"used-lists", "full size, used heap: lists whose cells lie all over the area"},
    {"used-dups", "full size, used heap: the duplicates of full-dups all over the area"},
};

}  // namespace

const std::vector<std::pair<std::string, std::string>>& ShapeCatalog() {
  static const std::vector<std::pair<std::string, std::string>> catalog = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Entry& e : kCatalog) out.emplace_back(e.name, e.description);
    return out;
  }();
  return catalog;
}

namespace {

// The maker of the full-size shape of that name, or null.
Word (*FullSizeMaker(const std::string& name))(Gen&, double) {
  const std::pair<const char*, Word (*)(Gen&, double)> full_size[] = {
      {"full", Full},          {"full-lists", FullLists}, {"full-trees", FullTrees},
      {"full-dups", FullDups}, {"used-dag", UsedDag},     {"used-lists", UsedLists},
      {"used-dups", UsedDups}};
  for (const auto& [full_name, make] : full_size) {
    if (name == full_name) return make;
  }
  return nullptr;
}

}  // namespace

Word FullSizeContents(DbBuilder& b, const std::string& name, double fraction, uint64_t seed) {
  Word (*make)(Gen&, double) = FullSizeMaker(name);
  if (make == nullptr) throw std::invalid_argument("no full-size shape " + name);
  Gen g(b, seed);
  return make(g, fraction);
}

Shape MakeShape(const std::string& name, double fraction, uint64_t seed) {
  if (!(fraction > 0 && fraction <= 1)) throw std::invalid_argument("fraction must lie in (0, 1]");
  Shape shape{name, seed, fraction, DbBuilder(Layout::New(kShapeBase)), std::nullopt};
  auto with_parent = [&]() -> DbBuilder& {
    shape.parent.emplace(Layout::New(kShapeParentBase), kDefaultCreated - 86400);
    return *shape.parent;
  };
  if (name == "io") {
    // Entries of 16 words from 0x0E000000, and a nil that is also a short integer.
    shape.db.header().io = IoRec{0x11, 0x0E000000, 0x0E004000, 16};
  }
  // The full-size shapes make their root themselves.
  if (FullSizeMaker(name) != nullptr) {
    shape.db.SetRoot(FullSizeContents(shape.db, name, fraction, seed));
    return shape;
  }
  Gen g(shape.db, seed);
  const double s = fraction;
  Words root;
  if (name == "demo") {
    root = Demo(g, with_parent());
  } else if (name == "lists") {
    g.SetGarbage(0.1);
    root = Lists(g, 5 * s);
  } else if (name == "trees") {
    root = Trees(g, s);
  } else if (name == "dags") {
    root = Dags(g, 5 * s);
  } else if (name == "cycles") {
    root = Cycles(g, 5 * s);
  } else if (name == "strings") {
    root = Strings(g, 5 * s);
  } else if (name == "code") {
    root = Code(g, 5 * s);
  } else if (name == "stacks") {
    root = Stacks(g, 5 * s);
  } else if (name == "mutable") {
    root = MutableObjects(g, 5 * s);
  } else if (name == "io") {
    root = IoReferences(g, s);
    for (Word w : Stacks(g, 0.1)) root.push_back(w);
    for (Word w : Code(g, 0.1)) root.push_back(w);
  } else if (name == "parent") {
    root = ParentReferences(g, with_parent());
    for (Word w : Lists(g, 0.1 * s)) root.push_back(w);
  } else if (name == "garbage") {
    g.SetGarbage(0.5);
    for (auto piece : {Lists, Trees, Code, Stacks, MutableObjects}) {
      for (Word w : piece(g, s)) root.push_back(w);
    }
  } else if (name == "dups") {
    root = Dups(g, 10 * s);
  } else if (name == "mixed") {
    root = Mixed(g, Rng(seed ^ 0x5EED).Chance(0.5) ? &with_parent() : nullptr);
  } else if (name == "deep") {
    shape.db.SetRoot(g.OneWordList(Scaled(4000000, s)));
    return shape;
  } else {
    throw std::invalid_argument("unknown shape " + name);
  }
  g.SetGarbage(0);
  shape.db.SetRoot(g.Plain(root));
  return shape;
}

std::vector<Word> MixedPieces(DbBuilder& b, uint64_t seed) {
  Gen g(b, seed);
  return Mixed(g, nullptr);
}

std::string ParentPathFor(const std::string& path) {
  return std::filesystem::absolute(path + ".parent").string();
}

void WriteShape(Shape& shape, const std::string& path) {
  if (shape.parent) {
    const std::string parent_path = ParentPathFor(path);
    shape.db.SetParent(parent_path, shape.parent->header().created_date);
    shape.parent->Write(parent_path);
  }
  shape.db.Write(path);
}

ShapeSummary Summarize(const Shape& shape) {
  std::vector<DbImage> chain;
  chain.push_back(shape.db.Read());
  if (shape.parent) chain.push_back(shape.parent->Read());
  const ReachStats r = Reachable(chain);
  ShapeSummary out;
  out.objects = shape.db.ObjectCount();
  out.live_objects = r.objects();
  out.live_bytes = r.bytes();
  out.garbage_bytes = shape.db.UsedBytes(Area::kI) + shape.db.UsedBytes(Area::kM) - r.bytes();
  out.error = r.error;
  return out;
}

std::string SummaryLine(const Shape& shape, const ShapeSummary& s) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "%s (seed %llu, fraction %g): %llu objects, %llu live; %llu live bytes, %llu "
                "garbage bytes",
                shape.name.c_str(), static_cast<unsigned long long>(shape.seed), shape.fraction,
                static_cast<unsigned long long>(s.objects),
                static_cast<unsigned long long>(s.live_objects),
                static_cast<unsigned long long>(s.live_bytes),
                static_cast<unsigned long long>(s.garbage_bytes));
  return buf;
}

}  // namespace tk
