// same: whether two databases hold the same reachable graph, object for object: the same
// kinds and lengths, the same words up to the renaming of addresses that a collection
// makes (objects moved, nil and I/O entries by the database's own values, code pointers
// and a stack segment's interior pointers at the same offsets), and the same references
// into parents. With --shared the second may hold one object where the first holds
// several identical immutable ones, as a collection with -c leaves it.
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

class Comparer {
 public:
  Comparer(const Chain& first, const Chain& second, bool shared)
      : da_(first.db()),
        db_(second.db()),
        rules_a_(RulesOf(first)),
        rules_b_(RulesOf(second)),
        reader_a_(first.db()),
        reader_b_(second.db()),
        shared_(shared),
        to_b_(da_),
        to_a_(db_) {}

  // True when the graphs are the same; otherwise difference and the two paths tell where.
  bool Run() {
    Compare(da_.header().root, db_.header().root, Rule::kObject, nullptr);
    while (!stack_.empty() && difference.empty()) {
      Frame& f = stack_.back();
      if (f.next == f.n) {
        stack_.pop_back();
        continue;
      }
      f.current = f.next++;
      const Frame frame = f;  // Compare may push and move the stack
      Compare(WordAt(da_, frame.a, frame.current), WordAt(db_, frame.b, frame.current),
              RuleOf(frame, frame.current), &frame);
    }
    return difference.empty();
  }

  std::string difference;
  std::string path_a, path_b;
  std::vector<PathStep> steps_a, steps_b;  // the same paths whole
  Count paired;                            // objects of the first database
  uint64_t merged = 0;                     // of them, those paired with an object already paired

 private:
  enum class Rule { kEqual, kSkip, kObject, kConstant, kStackWord, kCodePointer };
  struct Frame {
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
    for (unsigned k = 0; RunOf(reader_a_, f.a, f.lw, k, ScanOrder::kCopy, &run); ++k) {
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
        const ValueClass ca = rules_a_.Classify(wa, role, Segment{start_a, end_a});
        const ValueClass cb =
            rules_b_.Classify(wb, role, Segment{start_b, start_b + (end_a - start_a)});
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
    Word ka, kb;
    Addr entry;
    if (!IsIoEntry(da_.io(), wa, extra, &ka, &entry)) {
      Malformed(da_, Format("0x%08X is no I/O entry", wa));
    }
    const IoRecord& io = db_.io();
    const bool same =
        io.io_bottom <= wb && wb < io.io_top && IsIoEntry(io, wb, extra, &kb, &entry) && kb == ka;
    Expect(same, wa, wb, f);
  }

  // A value read as an object by each database's own rules.
  void Object(Word wa, Word wb, const Frame* f) {
    ValueClass ca = rules_a_.ClassifyObject(wa);
    if (ca == ValueClass::kUnaligned || ca == ValueClass::kBad) {
      Malformed(da_, Format("0x%08X leads outside the database, its parents and the I/O area", wa));
    }
    ValueClass cb = rules_b_.ClassifyObject(wb);
    if (cb == ValueClass::kUnaligned) cb = ValueClass::kBad;
    if (cb != ca) return Meanings(wa, ca, wb, cb, f);
    switch (ca) {
      case ValueClass::kShortInteger:
      case ValueClass::kParentObject:
        return Expect(wa == wb, wa, wb, f);
      case ValueClass::kIoObject:
        return Io(wa, wb, 0, f);
      case ValueClass::kOwnObject:
        return Pair(wa, wb);
      default:
        return;  // zero or nil in both
    }
  }

  void CodePointer(Word wa, Word wb, const Frame* f) {
    const ValueClass ca = rules_a_.ClassifyCode(wa);
    const ValueClass cb = rules_b_.ClassifyCode(wb);
    if (cb != ca) return Meanings(wa, ca, wb, cb, f);
    if (ca == ValueClass::kCodePointer) {
      const Addr sa = FindCodeSegment(reader_a_, rules_a_.own(), wa);
      if (!PlausibleSegment(rules_a_.own(), sa)) {
        Malformed(da_, Format("no code segment holds the code pointer 0x%08X", wa));
      }
      const Addr sb = FindCodeSegment(reader_b_, rules_b_.own(), wb);
      if (!PlausibleSegment(rules_b_.own(), sb)) return Expect(false, wa, wb, f);
      if (wa - sa != wb - sb) return Expect(false, wa, wb, f);
      return Pair(sa, sb);
    }
    if (ca == ValueClass::kIoReturn) return Io(wa, wb, 2, f);
    Expect(wa == wb, wa, wb, f);
  }

  void Pair(Addr a, Addr b) {
    Addr& known = to_b_[a];
    if (known != 0) {
      if (known != b) {
        Differ(Format("object 0x%08X of the first stands for 0x%08X of the second here and for "
                      "0x%08X elsewhere",
                      a, b, known),
               &a, &b);
      }
      return;
    }
    const ObjectCheck ca = CheckObject(da_, a);
    if (!ca.sound) Malformed(da_, ca.message);
    const ObjectCheck cb = CheckObject(db_, b);
    if (!cb.sound) Malformed(db_, cb.message);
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
    Addr& other = to_a_[b];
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
    ++paired.objects;
    paired.bytes += 4 * (uint64_t{LengthOf(la)} + 1);
    stack_.push_back(Frame{a, b, la, LengthOf(la), 0, 0});
  }

  const DbFile& da_;
  const DbFile& db_;
  const HeapRules rules_a_, rules_b_;
  const FileReader reader_a_, reader_b_;
  bool shared_;
  Pairs to_b_;  // objects of the first, paired with the second's
  Pairs to_a_;  // objects of the second, with the first of the first's paired with them
  std::vector<Frame> stack_;
};

}  // namespace

int SameCommand(const Options& o, std::string& out) {
  const Chain first = Chain::Read(o.args[0]);
  const Chain second = Chain::Read(o.args[1]);
  Comparer c(first, second, o.shared);
  const bool same = c.Run();
  const char* pa = o.args[0].c_str();
  const char* pb = o.args[1].c_str();
  if (o.json) {
    JsonWriter j;
    j.BeginObject();
    j.Field("first", o.args[0]);
    j.Field("second", o.args[1]);
    j.Field("shared", o.shared);
    j.Field("same", same);
    j.Field("objects", c.paired.objects);
    j.Field("bytes", c.paired.bytes);
    j.Field("merged", c.merged);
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
    out += Format("%s and %s hold the same reachable graph: %llu objects, %llu bytes", pa, pb,
                  static_cast<unsigned long long>(c.paired.objects),
                  static_cast<unsigned long long>(c.paired.bytes));
    if (o.shared) {
      out += Format(", %llu of them merged into identical ones in %s",
                    static_cast<unsigned long long>(c.merged), pb);
    }
    out += "\n";
  } else {
    out += Format("%s and %s differ: %s\n    path in %s: %s\n    path in %s: %s\n", pa, pb,
                  c.difference.c_str(), pa, c.path_a.c_str(), pb, c.path_b.c_str());
  }
  return same ? 0 : 2;
}

}  // namespace hs::inspect
