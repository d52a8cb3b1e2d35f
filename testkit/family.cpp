#include "testkit/family.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "testkit/graph.h"
#include "testkit/random.h"
#include "testkit/shapes.h"

namespace tk {
namespace {

using Words = std::vector<Word>;

// Members are created one after another, a member after its parent, ten minutes apart.
int32_t CreatedAt(size_t m) {
  return kDefaultCreated - 86400 + 600 * static_cast<int32_t>(m);
}

// Adds a member of the given parent at the base that a new database of its generation
// gets; returns its index.
size_t AddMember(Family& f, std::string name, int parent) {
  const int depth = parent < 0 ? 0 : f.Depth(static_cast<size_t>(parent)) + 1;
  if (depth >= kMaxChain) throw std::invalid_argument("a chain holds at most 4 databases");
  const size_t m = f.members.size();
  f.members.push_back(
      {std::move(name), parent, DbBuilder(Layout::New(kCandidateBases[depth]), CreatedAt(m))});
  return m;
}

CodeSeg Code(DbBuilder& b, bool entry_word, Words code, Words constants) {
  CodeSpec plan;
  plan.entry_word = entry_word;
  plan.code = std::move(code);
  plan.extra = {ShortInt(static_cast<int32_t>(plan.code.size()))};
  plan.constants = std::move(constants);
  return b.Code(plan);
}

// A stack segment in the m area, as the run-time system writes it: saved pc, registers,
// a dead word and the live stack; its handler addresses the first live word and the
// last live word addresses word 0 (interior pointers).
StackSeg Stack(DbBuilder& b, Word saved_pc, Words registers, Words live) {
  StackSpec plan;
  plan.word0 = 0x5A5A5A5A;
  plan.saved_pc = saved_pc;
  plan.registers = std::move(registers);
  plan.dead = {0xDEADBEEF};
  plan.live = std::move(live);
  plan.live.push_back(0);
  const Word first_live = kFirstRegister + static_cast<Word>(plan.registers.size()) + 1;
  plan.interior = {{kHandler, first_live},
                   {first_live + static_cast<Word>(plan.live.size()) - 1, 0}};
  return b.Stack(plan);
}

// Garbage: objects that nothing reachable refers to, of every kind, referring to targets
// (objects of the member or of its ancestors) and into code (of either): they keep
// nothing alive.
void Garbage(DbBuilder& b, const Words& targets, const std::vector<CodeSeg>& code) {
  Words refs(targets);
  refs.push_back(ShortInt(-1));
  b.Plain(refs);
  b.String("garbage");
  b.Mutable({targets.front(), b.nil()});
  const Word pc = code.front().CodePointer(0);
  Code(b, false, {0x00777777}, {targets.back(), pc});
  Stack(b, pc, {targets.front()}, {code.back().CodePointer(0), b.IoReturn(1)});
}

// The named family.
void NamedFamily(Family& f) {
  const size_t p = AddMember(f, "parent.db", -1);
  const size_t c1 = AddMember(f, "child1.db", 0);
  const size_t c2 = AddMember(f, "child2.db", 0);
  const size_t g = AddMember(f, "grandchild.db", 1);

  DbBuilder& P = f.members[p].db;
  const Addr text = P.String("parent text");
  const Addr list = P.Plain({ShortInt(1), P.Plain({ShortInt(2), P.nil()})});
  const CodeSeg code1 = Code(P, true, {0x00010203, 0x00040506}, {text, P.IoReturn(5), P.nil()});
  const CodeSeg code2 = Code(P, false, {SPARC_CODE_WORD, 0x11111111, 0x22222222},
                             {code1.CodePointer(1), P.IoEntry(3)});
  auto duplicate = [&P] {
    const Addr cells =
        P.Plain({ShortInt(1), P.Plain({ShortInt(2), P.Plain({ShortInt(3), P.nil()})})});
    return P.Plain({P.String("same"), cells});
  };
  const Addr dup1 = duplicate();
  const Addr dup2 = duplicate();
  const Addr dup3 = duplicate();  // only child2.db refers to it
  const Addr mut = P.Mutable({list, ShortInt(9)});
  const Addr only_child1 = P.Plain({P.String("only child1 keeps this"), P.Mutable({ShortInt(42)})});
  const CodeSeg only_code = Code(P, false, {0x00300001, 0x00300002}, {text, P.IoEntry(4)});
  const Addr for_grandchild = P.Plain({ShortInt(7), list});
  const Addr dead = P.Plain({text, list});  // only child1.db's garbage refers to it
  Garbage(P, {text, list, dup1}, {code1});
  P.SetRoot(P.Plain({text, list, code2.start, dup1, dup2, mut, P.IoEntry(0), P.IoEntry(255),
                     P.nil(), ShortInt(5)}));

  DbBuilder& C1 = f.members[c1].db;
  const Addr c1_text = C1.String("child1 text");
  const CodeSeg c1_code =
      Code(C1, false, {0x00200001}, {text, code1.CodePointer(0), C1.IoReturn(7), c1_text});
  const Addr c1_for_grandchild = C1.Mutable({ShortInt(1), c1_text});
  const CodeSeg c1_code2 = Code(C1, true, {0x00200002, 0x00200003}, {c1_text, list});
  const StackSeg c1_stack = Stack(C1, code1.CodePointer(1), {list, c1_text, C1.IoEntry(1)},
                                  {code2.CodePointer(2), c1_code.CodePointer(0),
                                   code1.CodePointer(0), only_child1, C1.IoReturn(9), C1.nil()});
  const Addr links = C1.Plain({dup2, only_child1, mut, text, code2.start});
  Garbage(C1, {dead, list, c1_text}, {code2, c1_code});
  C1.SetRoot(C1.Plain({links, c1_stack.start, c1_code.start, C1.IoEntry(2), C1.nil()}));

  DbBuilder& C2 = f.members[c2].db;
  const StackSeg c2_stack =
      Stack(C2, only_code.CodePointer(1), {dup3}, {code2.CodePointer(0), list, C2.IoReturn(3)});
  const Addr twin1 = C2.Plain({C2.String("twin"), ShortInt(8)});
  const Addr twin2 = C2.Plain({C2.String("twin"), ShortInt(8)});
  Garbage(C2, {text, only_child1}, {code1});
  C2.SetRoot(C2.Plain({c2_stack.start, twin1, twin2, list, dup1, C2.IoEntry(6)}));

  DbBuilder& G = f.members[g].db;
  const Addr g_text = G.String("grandchild");
  const StackSeg g_stack =
      Stack(G, c1_code2.CodePointer(0), {c1_for_grandchild, for_grandchild},
            {code1.CodePointer(1), c1_code.CodePointer(0), text, g_text, G.IoReturn(11)});
  const CodeSeg g_code =
      Code(G, false, {0x00400001}, {code2.CodePointer(1), c1_code2.CodePointer(1), g_text});
  const Addr g_links = G.Plain({c1_for_grandchild, for_grandchild, c1_text, text, code1.start});
  Garbage(G, {c1_text, list, g_text}, {c1_code, code1});
  G.SetRoot(G.Plain({g_links, g_stack.start, g_code.start, G.IoEntry(9), G.nil()}));
}

// What a member offers its descendants to refer to: objects of every kind, some that its
// root reaches and some (hidden) that only descendants can keep alive, and code segments
// of both sorts.
struct Offer {
  Words objects;
  Words hidden;
  std::vector<CodeSeg> code;
};

// A member of random contents: a mixture of the shapes' pieces, and references into
// every ancestor (objects, code pointers in code constants and in a stack segment's saved
// pc and live stack), objects and code offered to descendants only, and garbage.
// more: further words for the member's root.
void RandomMember(Family& f, size_t m, std::vector<Offer>& offers, Rng& rng,
                  const Words& more = {}) {
  DbBuilder& b = f.members[m].db;
  std::vector<size_t> ancestors;
  for (int a = f.members[m].parent; a >= 0; a = f.members[a].parent) ancestors.push_back(a);
  auto pick = [&](const auto& from) { return from[rng.Below(from.size())]; };
  auto ancestor_object = [&]() -> Word {
    return ancestors.empty() ? ShortInt(3) : pick(offers[pick(ancestors)].objects);
  };
  auto ancestor_code = [&](const CodeSeg& fallback) -> Word {
    const CodeSeg& seg = ancestors.empty() ? fallback : pick(offers[pick(ancestors)].code);
    return seg.CodePointer(static_cast<Word>(rng.Below(seg.end_marker - seg.first_code + 1)));
  };

  Words root = MixedPieces(b, rng.Next());
  if (root.empty()) root.push_back(b.Plain({ShortInt(0)}));
  const Addr text = b.String("member " + std::to_string(m));
  const CodeSeg code =
      Code(b, rng.Chance(0.5), {0x00500000 + static_cast<Word>(m), 0x00510000},
           {text, b.IoReturn(static_cast<Word>(rng.Below(256))), ancestor_object(), b.nil()});
  b.SetWord(code.ConstantAddr(3), ancestor_code(code));
  // Offered to descendants only: nothing of this member's own refers to them.
  const Addr hidden_plain = b.Plain({ShortInt(static_cast<int32_t>(m)), text});
  const Addr hidden_mutable = b.Mutable({text, ancestor_object()});
  const Addr hidden_text = b.String("for descendants of " + std::to_string(m));
  const CodeSeg hidden_code =
      Code(b, true, {0x00600000 + static_cast<Word>(m)}, {hidden_text, ancestor_object()});
  const Words hidden = {hidden_plain, hidden_mutable, hidden_text, hidden_code.start};
  offers[m] = {{text, code.start, pick(root), pick(root)}, hidden, {code, hidden_code}};
  offers[m].objects.insert(offers[m].objects.end(), hidden.begin(), hidden.end());

  // One hidden object of each ancestor, and up to two more of any.
  Words links;
  for (size_t a : ancestors) {
    links.push_back(pick(offers[a].hidden));
    for (size_t i = rng.Below(3); i > 0; --i) links.push_back(pick(offers[a].objects));
  }
  links.push_back(b.IoEntry(static_cast<Word>(rng.Below(256))));
  const StackSeg stack =
      Stack(b, ancestor_code(code), {ancestor_object(), text},
            {ancestor_code(code), code.CodePointer(0), ancestor_object(), b.IoReturn(2)});
  Garbage(b, {ancestor_object(), text, hidden_plain}, {code});
  root.push_back(b.Plain(links));
  root.push_back(stack.start);
  root.push_back(code.start);
  root.insert(root.end(), more.begin(), more.end());
  b.SetRoot(b.Plain(root));
}

void RandomFamily(Family& f, bool chain) {
  Rng rng(f.seed ^ 0xFA317);
  AddMember(f, "g1-1.db", -1);
  std::vector<size_t> generation = {0};
  for (int depth = 2; depth <= kMaxChain && !generation.empty(); ++depth) {
    std::vector<size_t> next;
    for (size_t parent : generation) {
      // The second generation has one to three members, later ones up to two per parent.
      const size_t children = chain ? 1 : depth == 2 ? 1 + rng.Below(3) : rng.Below(3);
      for (size_t i = 0; i < children && f.members.size() < 7; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "g%d-%zu.db", depth, next.size() + 1);
        next.push_back(AddMember(f, name, static_cast<int>(parent)));
      }
    }
    generation = std::move(next);
  }
  std::vector<Offer> offers(f.members.size());
  for (size_t m = 0; m < f.members.size(); ++m) RandomMember(f, m, offers, rng);
}

// The named family's tree with full-size members: each holds the contents of a full-size
// shape, half of whose live part its own root keeps and half only its descendants' roots
// do, beside the random contents of family-random's members.
void FullFamily(Family& f) {
  AddMember(f, "parent.db", -1);
  AddMember(f, "child1.db", 0);
  AddMember(f, "child2.db", 0);
  AddMember(f, "grandchild.db", 1);
  const char* const bodies[] = {"full", "used-dag", "full-lists", "full-trees"};
  std::vector<Words> kept(f.members.size()), offered(f.members.size());
  for (size_t m = 0; m < f.members.size(); ++m) {
    DbBuilder& b = f.members[m].db;
    // Room is left for the random contents and the references.
    const Addr body = FullSizeContents(b, bodies[m], 0.9, f.seed + m);
    const Word n = LengthOf(b.GetWord(body - 4));
    for (Word i = 0; i < n; ++i)
      (i % 2 == 0 ? kept : offered)[m].push_back(b.GetWord(body + 4 * i));
  }
  Rng rng(f.seed ^ 0xF0115);
  std::vector<Offer> offers(f.members.size());
  for (size_t m = 0; m < f.members.size(); ++m) {
    Words more = kept[m];
    for (int a = f.members[m].parent; a >= 0; a = f.members[a].parent) {
      more.insert(more.end(), offered[a].begin(), offered[a].end());
    }
    RandomMember(f, m, offers, rng, more);
  }
}

}  // namespace

std::string Family::Path(size_t m) const {
  return folder.empty() ? members.at(m).name : folder + "/" + members.at(m).name;
}

int Family::Depth(size_t m) const {
  int depth = 0;
  for (int p = members.at(m).parent; p >= 0; p = members[p].parent) ++depth;
  return depth;
}

const std::vector<std::pair<std::string, std::string>>& FamilyCatalog() {
  static const std::vector<std::pair<std::string, std::string>> catalog = {
      {"family",
       "parent.db, child1.db and child2.db at one base, grandchild.db: return addresses, I/O, "
       "duplicates, objects only descendants reach, garbage"},
      {"family-deep",
       "a chain of 4 members, the deepest a database can open in, references "
       "into every ancestor"},
      {"family-random", "2-7 members in a random tree of up to 4 generations"},
      {"family-full",
       "family's tree with full-size members (full, used-dag, full-lists, full-trees), half "
       "of each one's live part kept only by its descendants"},
  };
  return catalog;
}

Family MakeFamily(const std::string& name, uint64_t seed) {
  Family f;
  f.name = name;
  f.seed = seed;
  if (name == "family") {
    NamedFamily(f);
  } else if (name == "family-deep") {
    RandomFamily(f, true);
  } else if (name == "family-random") {
    RandomFamily(f, false);
  } else if (name == "family-full") {
    FullFamily(f);
  } else {
    throw std::invalid_argument("unknown family " + name);
  }
  return f;
}

void NameFamily(Family& family, const std::string& folder, ParentNames names) {
  family.folder = folder;
  for (FamilyMember& member : family.members) {
    if (member.parent < 0) continue;
    const FamilyMember& parent = family.members[member.parent];
    const std::string path = names == ParentNames::kAbsolute
                                 ? NormalPath(family.Path(static_cast<size_t>(member.parent)))
                                 : parent.name;
    member.db.SetParent(path, parent.db.header().created_date);
  }
}

std::vector<std::string> WriteFamily(Family& family, const std::string& folder, ParentNames names) {
  std::filesystem::create_directories(folder);
  NameFamily(family, folder, names);
  std::vector<std::string> paths;
  for (size_t m = 0; m < family.members.size(); ++m) {
    paths.push_back(family.Path(m));
    family.members[m].db.Write(paths.back());
  }
  return paths;
}

FamilyImages ImagesOf(const Family& family) {
  FamilyImages out;
  for (size_t m = 0; m < family.members.size(); ++m) {
    out.members.push_back(family.members[m].db.Read());
    out.members.back().path = family.Path(m);
    out.parent.push_back(family.members[m].parent);
  }
  return out;
}

std::vector<std::string> FamilySummary(const Family& family) {
  const FamilyImages images = ImagesOf(family);
  const std::vector<ReachStats> reach = FamilyReachable(images);
  std::vector<std::string> lines;
  for (size_t m = 0; m < family.members.size(); ++m) {
    const FamilyMember& member = family.members[m];
    // What the member's own root reaches, through its ancestors.
    std::vector<DbImage> chain = {images.members[m]};
    for (int p = member.parent; p >= 0; p = family.members[p].parent) {
      chain.push_back(images.members[p]);
    }
    const uint64_t own = Reachable(chain).objects();
    const uint64_t used = member.db.UsedBytes(Area::kI) + member.db.UsedBytes(Area::kM);
    char line[512];
    std::snprintf(line, sizeof line,
                  "%s at %s, parent %s: %llu objects, %llu live (%llu reached only from "
                  "descendants), %llu live bytes, %llu garbage bytes",
                  member.name.c_str(), Hex(member.db.layout().base).c_str(),
                  member.parent < 0 ? "none" : family.members[member.parent].name.c_str(),
                  static_cast<unsigned long long>(member.db.ObjectCount()),
                  static_cast<unsigned long long>(reach[m].objects()),
                  static_cast<unsigned long long>(reach[m].objects() - own),
                  static_cast<unsigned long long>(reach[m].bytes()),
                  static_cast<unsigned long long>(used - reach[m].bytes()));
    lines.push_back(line);
  }
  if (!reach.empty() && !reach[0].error.empty()) lines.push_back("malformed: " + reach[0].error);
  return lines;
}

}  // namespace tk
