// check: every problem of a database, with its path from the root; why: the path from the
// root to one object.
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "heap/object.h"
#include "inspect/commands.h"
#include "inspect/json.h"
#include "inspect/path.h"
#include "inspect/usage.h"

namespace hs::inspect {
namespace {

void ProblemJson(JsonWriter& j, const Problem& p, Word root) {
  j.BeginObject();
  j.Field("kind", ProblemName(p.kind));
  j.Field("address", p.address);
  j.Field("message", p.message);
  j.Key("path");
  if (p.path.empty()) {
    // A problem of the files themselves: no path.
    j.BeginArray();
    j.EndArray();
  } else {
    PathJson(j, root, p.steps);
  }
  j.Field("path_length", p.path_length);
  j.EndObject();
}

std::string Plural(uint64_t n, const char* one, const char* many) {
  return Format("%llu %s", static_cast<unsigned long long>(n), n == 1 ? one : many);
}

class WhyObserver : public WalkObserver {
 public:
  explicit WhyObserver(Addr target) : target_(target) {}

  void Reached(const Walker& w, Addr reached, Word lw, int in_area) override {
    const uint64_t end = uint64_t{reached} + 4 * uint64_t{LengthOf(lw)};
    if (target_ + uint64_t{4} < reached || target_ >= end) return;
    found = true;
    object = reached;
    length_word = lw;
    area = in_area;
    path = w.PathTo(reached);
    steps = w.StepsTo(reached);
    path_length = w.PathLength(true);
  }
  void Found(const Walker&, const Problem&) override { ++problems; }
  bool Done() const override { return found; }

  bool found = false;
  Addr object = 0;
  Word length_word = 0;
  int area = 0;
  std::string path;
  std::vector<PathStep> steps;
  uint64_t path_length = 0;
  uint64_t problems = 0;

 private:
  Addr target_;
};

// The value of digits in base, or false when they are none or too large for an address.
bool ReadNumber(const std::string& digits, int base, Addr* value) {
  const char* valid = base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
  if (digits.empty() || digits.find_first_not_of(valid) != std::string::npos) return false;
  errno = 0;
  const unsigned long long v = std::strtoull(digits.c_str(), nullptr, base);
  if (errno != 0 || v > 0xFFFFFFFFull) return false;
  *value = static_cast<Addr>(v);
  return true;
}

// An address as hoardsift-inspect prints it (0x04400010), as hoardsift prints it (eight
// hexadecimal digits, 04400010), or in decimal; a leading zero does not make it octal.
// Eight decimal digits read both as hoardsift's form and as decimal: unless the two
// readings agree, such a word is refused rather than read one way.
Addr ParseAddress(const std::string& text) {
  Addr value = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    if (ReadNumber(text.substr(2), 16, &value)) return value;
  } else if (Addr decimal = 0; ReadNumber(text, 10, &decimal)) {
    if (text.size() != 8 || !ReadNumber(text, 16, &value) || value == decimal) return decimal;
    throw Failure(
        Format("%s can be read two ways, as hoardsift prints an address (0x%08X) or "
               "in decimal (0x%08X): give it with 0x",
               text.c_str(), value, decimal));
  } else if (text.size() == 8 && ReadNumber(text, 16, &value)) {
    return value;
  }
  throw Failure(
      Format("%s is not an address: give it as 0x0440001C, as hoardsift prints it (0440001C) or in "
             "decimal",
             text.c_str()));
}

// Where an address lies that no reachable object holds.
std::string Whereabouts(const Chain& chain, Addr a) {
  if (chain.db().AreaOf(a) >= 0) {
    return Format("0x%08X is not reachable from the root: a collection leaves it behind", a);
  }
  for (size_t i = 1; i < chain.dbs().size(); ++i) {
    if (chain.dbs()[i].AreaOf(a) >= 0) {
      return Format(
          "0x%08X lies in the parent database %s, whose objects a collection never "
          "walks or moves",
          a, chain.dbs()[i].path().c_str());
    }
  }
  return Format("0x%08X lies outside the used parts of the areas of %s", a,
                chain.db().path().c_str());
}

// Once a parent has moved, the database's references into it lead outside every
// database of the chain: each would be a bad-pointer problem of its own. They are
// counted in the first parent-moved problem instead of listed.
void FoldIntoParentMoved(const Chain& chain, std::vector<Problem>& files,
                         std::vector<Problem>& walk) {
  auto moved = std::find_if(files.begin(), files.end(),
                            [](const Problem& p) { return p.kind == ProblemKind::kParentMoved; });
  if (moved == files.end()) return;
  const auto stale = [&](const Problem& p) {
    return p.kind == ProblemKind::kBadPointer && chain.db().AreaOf(p.address) < 0;
  };
  const auto n = std::count_if(walk.begin(), walk.end(), stale);
  if (n == 0) return;
  walk.erase(std::remove_if(walk.begin(), walk.end(), stale), walk.end());
  moved->message += Format(
      " (%s reachable from the root of %s %s outside it, its parents and the I/O area, "
      "as references into a parent that has moved do; they are not listed one by one)",
      Plural(static_cast<uint64_t>(n), "value", "values").c_str(), chain.db().path().c_str(),
      n == 1 ? "leads" : "lead");
}

}  // namespace

int CheckCommand(const Options& o, std::string& out) {
  const Chain chain = Chain::Read(o.args[0], ChainOptions{.stop_at_moved_parent = true});
  std::vector<Problem> problems = FileProblems(chain);
  Usage usage = MeasureUsage(chain, false, o.json);
  FoldIntoParentMoved(chain, problems, usage.problems);
  problems.insert(problems.end(), usage.problems.begin(), usage.problems.end());
  const Count reachable = usage.Reachable();
  const std::string& path = chain.db().path();
  // A database that holds nothing, such as the initial file of a failed run's target,
  // has no problems either: the note keeps it from passing for a good collection.
  const std::string empty = EmptyNote(chain, usage);
  if (o.json) {
    JsonWriter j;
    j.BeginObject();
    j.Field("database", path);
    j.Field("clean", problems.empty());
    j.Field("problem_count", static_cast<uint64_t>(problems.size()));
    j.Key("reachable");
    j.BeginObject();
    j.Field("objects", reachable.objects);
    j.Field("bytes", reachable.bytes);
    j.EndObject();
    j.Field("empty", !empty.empty());
    if (!empty.empty()) j.Field("note", empty);
    j.Key("problems");
    j.BeginArray();
    for (const Problem& p : problems) ProblemJson(j, p, chain.db().header().root);
    j.EndArray();
    j.EndObject();
    out += j.Text();
  } else {
    for (const Problem& p : problems) {
      out += Format("%s: %s\n", ProblemName(p.kind), p.message.c_str());
      if (!p.path.empty()) out += "    path: " + p.path + "\n";
    }
    const std::string found = problems.empty()
                                  ? "no problems found"
                                  : Plural(problems.size(), "problem", "problems") + " found";
    out += Format("%s: %s; reachable from the root: %s, %s\n", path.c_str(), found.c_str(),
                  Plural(reachable.objects, "object", "objects").c_str(),
                  Plural(reachable.bytes, "byte", "bytes").c_str());
    if (!empty.empty()) out += "note: " + empty + "\n";
  }
  return problems.empty() ? 0 : 2;
}

int WhyCommand(const Options& o, std::string& out) {
  const Addr target = ParseAddress(o.args[1]);
  const Chain chain = Chain::Read(o.args[0]);
  Walker walker(chain);
  WhyObserver why(target);
  walker.Run(why);
  const Word n = LengthOf(why.length_word);
  std::string text;
  if (!why.found) {
    text = Whereabouts(chain, target) + "\n";
  } else {
    const std::string object =
        Format("(%s, %u words, %s area)", KindName(why.length_word), n, AreaLetter(why.area));
    std::string what;
    if (target == why.object) {
      what = Format("0x%08X %s is", target, object.c_str());
    } else if (target + 4 == why.object) {
      what = Format("0x%08X is the length word of object 0x%08X %s, which is", target, why.object,
                    object.c_str());
    } else {
      what = Format("0x%08X lies in word %u of object 0x%08X %s, which is", target,
                    (target - why.object) / 4, why.object, object.c_str());
    }
    text = Format("%s reachable from the root by %s:\n    %s\n", what.c_str(),
                  Plural(why.path_length, "reference", "references").c_str(), why.path.c_str());
  }
  if (why.problems != 0) {
    text += Format("note: the walk met %s on the way; hoardsift-inspect check lists them\n",
                   Plural(why.problems, "problem", "problems").c_str());
  }
  if (o.json) {
    JsonWriter j;
    j.BeginObject();
    j.Field("database", chain.db().path());
    j.Field("address", target);
    j.Field("reachable", why.found);
    if (why.found) {
      j.Field("object", why.object);
      j.Field("kind", KindName(why.length_word));
      j.Field("length", n);
      j.Field("area", AreaLetter(why.area));
      j.Key("path");
      PathJson(j, chain.db().header().root, why.steps);
      j.Field("path_length", why.path_length);
    } else {
      j.Field("explanation", Whereabouts(chain, target));
    }
    j.Field("problems_met", why.problems);
    j.EndObject();
    out += j.Text();
  } else {
    out += text;
  }
  return why.found ? 0 : 2;
}

}  // namespace hs::inspect
