// same: whether two databases hold the same reachable graph, object for object: the same
// kinds and lengths, the same words up to the renaming of addresses that a collection
// makes (objects moved, nil and I/O entries by the database's own values, code pointers
// and a stack segment's interior pointers at the same offsets), and the same references
// into parents. With --shared the second may hold one object where the first holds
// several identical immutable ones, as a collection with -c leaves it. With --deep the
// references into parents are followed as well, each parent of one chain paired with the
// parent at its place in the other, as a collection of a family moves them.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include "heap/object.h"
#include "heap/rules.h"
#include "image/walk.h"
#include "inspect/commands.h"
#include "inspect/json.h"
#include "inspect/path.h"
#include "inspect/usage.h"

namespace hs::inspect {
namespace {

// Objects of one database paired with objects of the other, by word 0. The used part of
// an area may be far larger than its file (pages without a file page): the pairs are
// kept in blocks, each made when an object in it is first paired.
class Pairs {
 public:
  explicit Pairs(const DbFile& db) : db_(db) {
    for (int a : {kAreaI, kAreaM}) {
      const uint64_t words = (uint64_t{db.area(a).pointer} - db.area(a).bottom) / 4;
      blocks_[a].resize((words + kBlock - 1) / kBlock);
    }
  }
  Addr& operator[](Addr x) {
    const int a = db_.AreaOf(x);
    const uint64_t i = (x - db_.area(a).bottom) / 4;
    std::unique_ptr<Addr[]>& block = blocks_[a][i / kBlock];
    if (block == nullptr) block = std::make_unique<Addr[]>(kBlock);  // zeros: none paired
    return block[i % kBlock];
  }

 private:
  static constexpr uint64_t kBlock = 4096;
  const DbFile& db_;
  std::vector<std::unique_ptr<Addr[]>> blocks_[2];
};

// One database of a chain as the comparison reads it: with its own rules (its nil, its
// I/O area, its own ranges and its parents').
struct Level {
  Level(const Chain& chain, size_t i) : db(chain.dbs()[i]), rules(RulesOf(chain, i)), reader(db) {}
  const DbFile& db;
  HeapRules rules;
  FileReader reader;
};

class Comparer {
 public:
  // With deep, references into parents are followed: each side reads an object by the
  // rules of the database of its chain that holds it, and a parent of the first pairs
  // with the parent of the second at the same place in its chain.
  Comparer(const Chain& first, const Chain& second, bool shared, bool deep)
      : shared_(shared), deep_(deep) {
    const size_t levels = deep ? std::min(first.dbs().size(), second.dbs().size()) : 1;
    for (size_t i = 0; i < levels; ++i) {
      a_.emplace_back(first, i);
      b_.emplace_back(second, i);
      to_b_.emplace_back(a_.back().db);
      to_a_.emplace_back(b_.back().db);
    }
    paired.resize(levels);
    // Further databases of the longer chain: a reference into one of them differs.
    for (size_t i = levels; deep && i < first.dbs().size(); ++i) a_.emplace_back(first, i);
    for (size_t i = levels; deep && i < second.dbs().size(); ++i) b_.emplace_back(second, i);
  }

  // True when the graphs are the same; otherwise difference and the two paths tell where.
  bool Run() {
    Compare(a_[0].db.header().root, b_[0].db.header().root, Rule::kObject, nullptr);
    while (!stack_.empty() && difference.empty()) {
      Frame& f = stack_.back();
      if (f.next == f.n) {
        stack_.pop_back();
        continue;
      }
      f.current = f.next++;
      const Frame frame = f;  // Compare may push and move the stack
      Compare(WordAt(a_[frame.level].db, frame.a, frame.current),
              WordAt(b_[frame.level].db, frame.b, frame.current), RuleOf(frame, frame.current),
              &frame);
    }
    return difference.empty();
  }
  // Whether the databases at a place of the two chains are one file: its objects are
  // compared by address and not entered, as the references into parents without deep.
  bool SameFile(size_t level) const { return level > 0 && a_[level].db.id() == b_[level].db.id(); }

  std::string difference;
  std::string path_a, path_b;
  std::vector<PathStep> steps_a, steps_b;  // the same paths whole
  std::vector<Count> paired;               // objects of the first, by place in the chain
  uint64_t merged = 0;                     // of them, those paired with an object already paired

 private:
  enum class Rule { kEqual, kSkip, kObject, kConstant, kStackWord, kCodePointer };
  struct Frame {
    size_t level;  // the place in the chains of the databases that hold a and b
    Addr a, b;
    Word lw;  // the first one's length word
    Word n;
    Word next;
    Word current;
  };

  static Word WordAt(const DbFile& db, Addr object, Word i) {
    Word w = 0;
    db.Load(object + 4 * i, &w);
    return w;
  }

  // How word i of the object of frame f is compared: by the role that the heap rules
  // give it, and bit for bit when it is no value word. A code segment's entry word holds
  // the address of its own word 1 in each.
  Rule RuleOf(const Frame& f, Word i) const {
    if (IsEntryWord(f.lw, i)) return Rule::kSkip;
    ScanRun run;
    for (unsigned k = 0; RunOf(a_[f.level].reader, f.a, f.lw, k, ScanOrder::kCopy, &run); ++k) {
      if (i < run.first || i >= run.end) continue;
      switch (run.role) {
        case Role::kWord:
          return Rule::kObject;
        case Role::kConstant:
          return Rule::kConstant;
        case Role::kStackWord:
          return Rule::kStackWord;
        case Role::kSavedPc:
          return Rule::kCodePointer;
      }
    }
    return Rule::kEqual;
  }

  void Differ(std::string what, const Addr* last_a = nullptr, const Addr* last_b = nullptr) {
    difference = std::move(what);
    auto path = [&](bool first, const Addr* last) {
      return PathText(stack_.size() + (last != nullptr ? 1 : 0), [&](uint64_t i) {
        if (i < stack_.size()) {
          return Format("0x%08X[%u]", first ? stack_[i].a : stack_[i].b, stack_[i].current);
        }
        return Format("0x%08X", *last);
      });
    };
    path_a = path(true, last_a);
    path_b = path(false, last_b);
    auto steps = [&](bool first, const Addr* last) {
      std::vector<PathStep> out;
      for (const Frame& f : stack_) out.push_back(PathStep{first ? f.a : f.b, f.current});
      if (last != nullptr) out.push_back(PathStep{*last, kNoWord});
      return out;
    };
    steps_a = steps(true, last_a);
    steps_b = steps(false, last_b);
  }

  [[noreturn]] void Malformed(const DbFile& db, const std::string& what) {
    throw Failure(db.path() + ": " + what + "; hoardsift-inspect check lists its problems");
  }

  void Expect(bool same, Word wa, Word wb, const Frame* f) {
    if (same) return;
    Differ(f != nullptr
               ? Format("word %u holds 0x%08X in the first and 0x%08X in the second", f->current,
                        wa, wb)
               : Format("the root is 0x%08X in the first and 0x%08X in the second", wa, wb));
  }

  // A word that each database reads as another kind of value. Where the bits are the
  // same (a short integer 1 in a database whose nil is not 1, which another reads as its
  // nil), the two meanings tell the difference.
  void Meanings(Word wa, ValueClass ca, Word wb, ValueClass cb, const Frame* f) {
    if (wa != wb) return Expect(false, wa, wb, f);
    const std::string where = f != nullptr ? Format("word %u", f->current) : "the root";
    Differ(Format("%s holds 0x%08X in both, which the first reads as %s and the second as %s",
                  where.c_str(), wa, MeaningOf(ca), MeaningOf(cb)));
  }

  static const char* MeaningOf(ValueClass c) {
    switch (c) {
      case ValueClass::kZero:
        return "zero";
      case ValueClass::kNil:
        return "its nil";
      case ValueClass::kShortInteger:
        return "a short integer";
      case ValueClass::kIoObject:
        return "an I/O entry";
      case ValueClass::kIoReturn:
        return "a return address into the I/O area";
      case ValueClass::kParentObject:
        return "an object of a parent";
      case ValueClass::kOwnObject:
        return "one of its objects";
      case ValueClass::kCodePointer:
        return "a code pointer into its code";
      case ValueClass::kOtherCode:
        return "a code pointer outside it";
      case ValueClass::kInterior:
        return "a pointer into its stack segment";
      case ValueClass::kMovedObject:
      case ValueClass::kMovedCode:
      case ValueClass::kUnaligned:
      case ValueClass::kBad:
        break;
    }
    return "a value that leads nowhere";
  }

  void Compare(Word wa, Word wb, Rule rule, const Frame* f) {
    const size_t level = f != nullptr ? f->level : 0;
    const Addr start_a = f != nullptr ? f->a : 0, start_b = f != nullptr ? f->b : 0;
    const Addr end_a = start_a + 4 * (f != nullptr ? f->n : 0);
    switch (rule) {
      case Rule::kEqual:
        return Expect(wa == wb, wa, wb, f);
      case Rule::kSkip:
        return;
      case Rule::kCodePointer:
        return CodePointer(wa, wb, f);
      case Rule::kConstant:
      case Rule::kStackWord: {
        // Short integers and code pointers first, then a stack segment's pointers into
        // itself, at the same offset in both; the rest are objects.
        const Role role = rule == Rule::kConstant ? Role::kConstant : Role::kStackWord;
        const ValueClass ca = a_[level].rules.Classify(wa, role, Segment{start_a, end_a});
        const ValueClass cb =
            b_[level].rules.Classify(wb, role, Segment{start_b, start_b + (end_a - start_a)});
        if (ca == ValueClass::kShortInteger) return Expect(wa == wb, wa, wb, f);
        if (IsCodePointer(wa)) {
          if (!IsCodePointer(wb)) return Expect(false, wa, wb, f);
          return CodePointer(wa, wb, f);
        }
        if (ca == ValueClass::kInterior || cb == ValueClass::kInterior) {
          return Expect(ca == cb && wa - start_a == wb - start_b, wa, wb, f);
        }
        return Object(wa, wb, f);
      }
      case Rule::kObject:
        return Object(wa, wb, f);
    }
  }

  void Io(Word wa, Word wb, Word extra, const Frame* f) {
    const size_t level = f != nullptr ? f->level : 0;
    Word ka, kb;
    Addr entry;
    if (!IsIoEntry(a_[level].db.io(), wa, extra, &ka, &entry)) {
      Malformed(a_[level].db, Format("0x%08X is no I/O entry", wa));
    }
    const IoRecord& io = b_[level].db.io();
    const bool same =
        io.io_bottom <= wb && wb < io.io_top && IsIoEntry(io, wb, extra, &kb, &entry) && kb == ka;
    Expect(same, wa, wb, f);
  }

  // The place in the chain, above level, of the database whose used parts hold x; 0 for
  // none.
  static size_t Holder(const std::vector<Level>& side, size_t level, Word x) {
    for (size_t i = level + 1; i < side.size(); ++i) {
      if (side[i].db.AreaOf(x) >= 0) return i;
    }
    return 0;
  }

  // A reference from the database at level into a parent (or, for code, anywhere
  // outside it), with deep: the holders must be at one place in both chains. True when
  // that settles it (they are not, or the words are compared as they are: held by none,
  // or by one file in both); false with *holder the place of the databases to pair in.
  bool IntoParents(Word wa, Word wb, const Frame* f, size_t* holder) {
    const size_t level = f != nullptr ? f->level : 0;
    const size_t la = Holder(a_, level, wa), lb = Holder(b_, level, wb);
    if (la != lb) {
      const std::string where = f != nullptr ? Format("word %u", f->current) : "the root";
      auto in = [](const std::vector<Level>& side, size_t l) {
        return l == 0 ? std::string("none of its parents") : side[l].db.path();
      };
      Differ(Format("%s leads into %s in the first (0x%08X) and into %s in the second (0x%08X)",
                    where.c_str(), in(a_, la).c_str(), wa, in(b_, lb).c_str(), wb));
      return true;
    }
    if (la == 0 || SameFile(la)) {
      Expect(wa == wb, wa, wb, f);
      return true;
    }
    *holder = la;
    return false;
  }

  // A value read as an object by each database's own rules.
  void Object(Word wa, Word wb, const Frame* f) {
    const size_t level = f != nullptr ? f->level : 0;
    ValueClass ca = a_[level].rules.ClassifyObject(wa);
    if (ca == ValueClass::kUnaligned || ca == ValueClass::kBad) {
      Malformed(a_[level].db,
                Format("0x%08X leads outside the database, its parents and the I/O area", wa));
    }
    ValueClass cb = b_[level].rules.ClassifyObject(wb);
    if (cb == ValueClass::kUnaligned) cb = ValueClass::kBad;
    if (cb != ca) return Meanings(wa, ca, wb, cb, f);
    size_t holder = 0;
    switch (ca) {
      case ValueClass::kParentObject:
        if (!deep_) return Expect(wa == wb, wa, wb, f);
        if (IntoParents(wa, wb, f, &holder)) return;
        return Pair(holder, wa, wb);
      case ValueClass::kShortInteger:
        return Expect(wa == wb, wa, wb, f);
      case ValueClass::kIoObject:
        return Io(wa, wb, 0, f);
      case ValueClass::kOwnObject:
        return Pair(level, wa, wb);
      default:
        return;  // zero or nil in both
    }
  }

  void CodePointer(Word wa, Word wb, const Frame* f) {
    const size_t level = f != nullptr ? f->level : 0;
    const ValueClass ca = a_[level].rules.ClassifyCode(wa);
    const ValueClass cb = b_[level].rules.ClassifyCode(wb);
    if (cb != ca) return Meanings(wa, ca, wb, cb, f);
    if (ca == ValueClass::kCodePointer) return Code(level, wa, wb, f);
    if (ca == ValueClass::kIoReturn) return Io(wa, wb, 2, f);
    size_t holder = 0;
    if (!deep_) return Expect(wa == wb, wa, wb, f);
    if (!IntoParents(wa, wb, f, &holder)) Code(holder, wa, wb, f);
  }

  // Code pointers into the databases at level: the same offset in paired code segments.
  void Code(size_t level, Word wa, Word wb, const Frame* f) {
    const Level& a = a_[level];
    const Level& b = b_[level];
    const Addr sa = FindCodeSegment(a.reader, a.rules.own(), wa);
    if (!PlausibleSegment(a.rules.own(), sa)) {
      Malformed(a.db, Format("no code segment holds the code pointer 0x%08X", wa));
    }
    const Addr sb = FindCodeSegment(b.reader, b.rules.own(), wb);
    if (!PlausibleSegment(b.rules.own(), sb)) return Expect(false, wa, wb, f);
    if (wa - sa != wb - sb) return Expect(false, wa, wb, f);
    Pair(level, sa, sb);
  }

  void Pair(size_t level, Addr a, Addr b) {
    Addr& known = to_b_[level][a];
    if (known != 0) {
      if (known != b) {
        Differ(Format("object 0x%08X of the first stands for 0x%08X of the second here and for "
                      "0x%08X elsewhere",
                      a, b, known),
               &a, &b);
      }
      return;
    }
    const ObjectCheck ca = CheckObject(a_[level].db, a);
    if (!ca.sound) Malformed(a_[level].db, ca.message);
    const ObjectCheck cb = CheckObject(b_[level].db, b);
    if (!cb.sound) Malformed(b_[level].db, cb.message);
    const Word la = ca.length_word, lb = cb.length_word;
    // A stack segment may have lost MUTABLE_BIT: a collection moves it to the i area.
    const Word ignored = IsStackSegment(la) ? MUTABLE_BIT : 0;
    if ((la & ~ignored) != (lb & ~ignored)) {
      Differ(Format("object 0x%08X (%s, %u words, length word 0x%08X) of the first stands where "
                    "the second has 0x%08X (%s, %u words, length word 0x%08X)",
                    a, KindName(la), LengthOf(la), la, b, KindName(lb), LengthOf(lb), lb),
             &a, &b);
      return;
    }
    Addr& other = to_a_[level][b];
    if (other != 0) {
      const bool mergeable = !IsMutable(la) && !IsStackSegment(la);
      if (!shared_ || !mergeable) {
        // Two identical immutable objects that are one in the second: what -c does.
        Differ(Format("objects 0x%08X and 0x%08X of the first are both object 0x%08X of the "
                      "second%s",
                      other, a, b,
                      mergeable ? " (as hoardsift -c merges identical objects: --shared compares "
                                  "such a result)"
                                : ""),
               &a, &b);
        return;
      }
      ++merged;
    } else {
      other = a;
    }
    known = b;
    ++paired[level].objects;
    paired[level].bytes += 4 * (uint64_t{LengthOf(la)} + 1);
    stack_.push_back(Frame{level, a, b, la, LengthOf(la), 0, 0});
  }

  bool shared_;
  bool deep_;
  std::vector<Level> a_, b_;  // the databases of each chain that the comparison reads
  std::vector<Pairs> to_b_;   // objects of the first, paired with the second's
  std::vector<Pairs>
      to_a_;  // objects of the second, with the first of the first's paired with them
  std::vector<Frame> stack_;
};

// With deep, a chain whose parent was not created at the time its child records: its
// references into that parent were made for other objects. The parent that ended the
// chain, lying on the addresses of a database below it, is the last one.
void RequireOpens(const Chain& chain, bool first, bool backup) {
  const std::vector<size_t> mismatches = chain.Mismatches();
  const MovedParent* moved = chain.moved();
  if (mismatches.empty() && moved == nullptr) return;
  const size_t child = mismatches.empty() ? chain.dbs().size() - 1 : mismatches.front();
  const DbFile& c = chain.dbs()[child];
  const bool ended = mismatches.empty();
  const std::string& parent = ended ? moved->path : chain.dbs()[child + 1].path();
  const std::string required = DateText(c.header().parent_created);
  const std::string actual =
      DateText(ended ? moved->header.created_date : chain.dbs()[child + 1].header().created_date);
  throw Failure(Format(
      "%s requires parent %s created at %s, but it was created at %s: --deep follows references "
      "into parents, so each must be the one its child was made against%s",
      c.path().c_str(), parent.c_str(), required.c_str(), actual.c_str(),
      first && !backup ? " (for a backup copy of a family, --backup reads the first database's "
                         "parents beside it)"
                       : ""));
}

}  // namespace

int SameCommand(const Options& o, std::string& out) {
  // With --deep a chain must open as recorded; a parent on the addresses of its child is
  // told as a parent created at another time. With --backup the first database's
  // parents are read beside it first.
  const ChainOptions as_recorded{.stop_at_moved_parent = o.deep};
  ChainOptions beside = as_recorded;
  if (o.backup) {
    const std::filesystem::path folder = std::filesystem::path(o.args[0]).parent_path();
    beside.parents_beside = folder.empty() ? std::string(".") : folder.string();
  }
  const Chain first = Chain::Read(o.args[0], beside);
  const Chain second = Chain::Read(o.args[1], as_recorded);
  if (o.deep) {
    RequireOpens(first, true, o.backup);
    RequireOpens(second, false, o.backup);
  }
  Comparer c(first, second, o.shared, o.deep);
  const bool same = c.Run();
  Count total;
  for (const Count& level : c.paired) {
    total.objects += level.objects;
    total.bytes += level.bytes;
  }
  const char* pa = o.args[0].c_str();
  const char* pb = o.args[1].c_str();
  if (o.json) {
    JsonWriter j;
    j.BeginObject();
    j.Field("first", o.args[0]);
    j.Field("second", o.args[1]);
    j.Field("shared", o.shared);
    j.Field("deep", o.deep);
    j.Field("same", same);
    j.Field("objects", total.objects);
    j.Field("bytes", total.bytes);
    j.Field("merged", c.merged);
    if (o.deep) {
      j.Key("chain");
      j.BeginArray();
      for (size_t i = 0; i < c.paired.size(); ++i) {
        j.BeginObject();
        j.Field("first", first.dbs()[i].path());
        j.Field("second", second.dbs()[i].path());
        j.Field("same_file", c.SameFile(i));
        j.Field("objects", c.paired[i].objects);
        j.Field("bytes", c.paired[i].bytes);
        j.EndObject();
      }
      j.EndArray();
    }
    if (!same) {
      j.Field("difference", c.difference);
      j.Key("path_in_first");
      PathJson(j, first.db().header().root, c.steps_a);
      j.Key("path_in_second");
      PathJson(j, second.db().header().root, c.steps_b);
    }
    j.EndObject();
    out += j.Text();
  } else if (same) {
    out += Format("%s and %s hold the same reachable graph%s: %llu objects, %llu bytes", pa, pb,
                  o.deep ? " through their parents" : "",
                  static_cast<unsigned long long>(total.objects),
                  static_cast<unsigned long long>(total.bytes));
    if (o.shared) {
      out += Format(", %llu of them merged into identical ones in %s",
                    static_cast<unsigned long long>(c.merged), pb);
    }
    out += "\n";
    for (size_t i = 0; o.deep && i < c.paired.size(); ++i) {
      const char* da = first.dbs()[i].path().c_str();
      const char* db = second.dbs()[i].path().c_str();
      out += c.SameFile(i)
                 ? Format("    %s, one file in both: its objects compared by address\n", da)
                 : Format("    %s and %s: %llu objects, %llu bytes\n", da, db,
                          static_cast<unsigned long long>(c.paired[i].objects),
                          static_cast<unsigned long long>(c.paired[i].bytes));
    }
  } else {
    out += Format("%s and %s differ: %s\n    path in %s: %s\n    path in %s: %s\n", pa, pb,
                  c.difference.c_str(), pa, c.path_a.c_str(), pb, c.path_b.c_str());
  }
  return same ? 0 : 2;
}

}  // namespace hs::inspect
