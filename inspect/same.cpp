// same: whether two databases hold the same reachable graph, object for object: the same
// kinds and lengths, the same words up to the renaming of addresses that a collection
// makes (objects moved, nil and I/O entries by the database's own values, code pointers
// and a stack segment's interior pointers at the same offsets), and the same references
// into parents. With --shared the second may hold one object where the first holds
// several identical immutable ones, as a collection with -c leaves it.
#include <functional>
#include <memory>

#include "heap/object.h"
#include "inspect/commands.h"
#include "inspect/json.h"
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
      : a_(first),
        b_(second),
        da_(first.db()),
        db_(second.db()),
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
  Count paired;         // objects of the first database
  uint64_t merged = 0;  // of them, those paired with an object already paired

 private:
  enum class Rule { kEqual, kSkip, kObject, kConstant, kStackWord, kCodePointer, kSavedSp };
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

  // How word i of the object of frame f is compared, by the copy's rules for its kind.
  Rule RuleOf(const Frame& f, Word i) const {
    const Word lw = f.lw;
    if (IsStackSegment(lw)) {
      const Word r = WordAt(da_, f.a, kStackRegisterCount);
      const Word sp_index = (WordAt(da_, f.a, kStackSavedSp) - f.a) / 4;
      if (i == kStackSavedPc) return Rule::kCodePointer;
      if (i == kStackSavedSp) return Rule::kSavedSp;
      if (i == kStackHandler) return Rule::kStackWord;
      if (i < kStackFirstRegister) return Rule::kEqual;
      if (i < kStackFirstRegister + r) return Rule::kStackWord;
      return i < sp_index ? Rule::kEqual : Rule::kStackWord;
    }
    if (IsCodeSegment(lw)) {
      const Word k = WordAt(da_, f.a, f.n - 1);
      if (HasEntryWord(lw) && i == 0) return Rule::kSkip;  // each holds its own word 1's address
      return k != 0 && i >= f.n - 1 - k && i < f.n - 1 ? Rule::kConstant : Rule::kEqual;
    }
    return IsWordObject(lw) ? Rule::kObject : Rule::kEqual;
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

  void Compare(Word wa, Word wb, Rule rule, const Frame* f) {
    const Addr start_a = f != nullptr ? f->a : 0, start_b = f != nullptr ? f->b : 0;
    const Addr end_a = start_a + 4 * (f != nullptr ? f->n : 0);
    switch (rule) {
      case Rule::kEqual:
        return Expect(wa == wb, wa, wb, f);
      case Rule::kSkip:
        return;
      case Rule::kSavedSp:
        return Expect(wa - start_a == wb - start_b, wa, wb, f);
      case Rule::kCodePointer:
        return CodePointer(wa, wb, f);
      case Rule::kConstant:
      case Rule::kStackWord: {
        if (IsShortInteger(wa)) return Expect(wa == wb, wa, wb, f);
        if (IsCodePointer(wa)) {
          if (!IsCodePointer(wb)) return Expect(false, wa, wb, f);
          return CodePointer(wa, wb, f);
        }
        const Addr end_b = start_b + (end_a - start_a);
        const bool interior_a = rule == Rule::kStackWord && start_a <= wa && wa <= end_a;
        const bool interior_b = rule == Rule::kStackWord && start_b <= wb && wb <= end_b;
        if (interior_a || interior_b) {
          return Expect(interior_a && interior_b && wa - start_a == wb - start_b, wa, wb, f);
        }
        return Object(wa, wb, f);
      }
      case Rule::kObject:
        return Object(wa, wb, f);
    }
  }

  // What a value is to a database, by the tests of the copy in their order; each of the
  // two databases reads its own words.
  enum class Kind { kZero, kNil, kShort, kIo, kParent, kOwn, kElse };
  static Kind ObjectKind(const Chain& chain, Word w) {
    const DbFile& db = chain.db();
    const IoRecord& io = db.io();
    if (w == 0) return Kind::kZero;
    if (w == io.nil) return Kind::kNil;
    if (IsShortInteger(w)) return Kind::kShort;
    if (io.io_bottom <= w && w < io.io_top) return Kind::kIo;
    if (chain.InParents(w)) return Kind::kParent;
    if (db.AreaOf(w) >= 0 && w % 4 == 0) return Kind::kOwn;
    return Kind::kElse;
  }
  static Kind CodeKind(const Chain& chain, Word pc) {
    const IoRecord& io = chain.db().io();
    if (chain.db().AreaOf(pc) >= 0) return Kind::kOwn;
    if (io.io_bottom <= pc && pc < io.io_top) return Kind::kIo;
    return Kind::kElse;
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

  void Object(Word wa, Word wb, const Frame* f) {
    const Kind kind = ObjectKind(a_, wa);
    if (kind == Kind::kElse) {
      Malformed(da_, Format("0x%08X leads outside the database, its parents and the I/O area", wa));
    }
    if (ObjectKind(b_, wb) != kind) return Expect(false, wa, wb, f);
    switch (kind) {
      case Kind::kZero:
      case Kind::kNil:
      case Kind::kElse:  // refused above
        return;
      case Kind::kShort:
      case Kind::kParent:
        return Expect(wa == wb, wa, wb, f);
      case Kind::kIo:
        return Io(wa, wb, 0, f);
      case Kind::kOwn:
        return Pair(wa, wb);
    }
  }

  void CodePointer(Word wa, Word wb, const Frame* f) {
    const Kind kind = CodeKind(a_, wa);
    if (CodeKind(b_, wb) != kind) return Expect(false, wa, wb, f);
    if (kind == Kind::kOwn) {
      Addr offset_word;
      const Addr sa = CodeSegmentOf(da_, wa, da_.AreaOf(wa), &offset_word);
      if (sa == 0 || sa % 4 != 0 || da_.AreaOf(sa) < 0) {
        Malformed(da_, Format("no code segment holds the code pointer 0x%08X", wa));
      }
      const Addr sb = CodeSegmentOf(db_, wb, db_.AreaOf(wb), &offset_word);
      if (sb == 0 || sb % 4 != 0 || db_.AreaOf(sb) < 0) return Expect(false, wa, wb, f);
      if (wa - sa != wb - sb) return Expect(false, wa, wb, f);
      return Pair(sa, sb);
    }
    if (kind == Kind::kIo) return Io(wa, wb, 2, f);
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
      if (!shared_ || IsMutable(la) || IsStackSegment(la)) {
        Differ(Format("objects 0x%08X and 0x%08X of the first are both object 0x%08X of the "
                      "second",
                      other, a, b),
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

  const Chain& a_;
  const Chain& b_;
  const DbFile& da_;
  const DbFile& db_;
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
      j.Field("path_in_first", c.path_a);
      j.Field("path_in_second", c.path_b);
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
