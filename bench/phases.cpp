// The phases of a collection run, timed in-process on the test kit's full-size shapes,
// those laid out like a used heap (used-*) too, at an eighth, a half and the whole of
// their size (the Gather ones on the used-heap shapes only):
//   Open        OpenMappedDatabase of the source
//   LevelWalk   the sharing pass's walk from the root, which levels and buckets objects
//   SortMerge   the sharing pass's update, sort and merge of every bucket
//   Copy        CopyGC into a freshly opened target (after the sharing pass with -c)
//   CopyKnown   the same without the sharing pass, but told beforehand the order in which it
//               will meet the objects (the sharing walk's, on a source that it jumps about
//               in): what knowing where the copy goes next is worth, at best
//   Commit      CommitMappedDatabase of the copied target, fsync included
//   Gather      the least memory work of a copy that knows its order: the objects that the
//               sharing walk met, in its order, each read whole (its length word asked for
//               16, 32 or 64 objects ahead: the argument) and written one after another
//               into memory backed before; nothing decided, claimed or forwarded. What the
//               layout of the source costs any copy on the machine at hand, at least
//   GatherSorted  the same objects in the order of their addresses: what the memory work
//               costs where the objects lie in visiting order
//   GatherForwarded  Gather that also writes over each length word, as a copy leaves a
//               forwarding pointer there: the lines of the source go back to memory dirty
//   GatherKept  Gather of the objects that the copy still copies after the sharing pass
//               merged the rest: a -c run's copy at best (its walk is a Gather too)
// Each iteration opens everything anew; only the phase itself is timed. Run with
// --benchmark_filter=REGEX to pick some.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collector/copy.h"
#include "heap/object.h"
#include "platform/window.h"
#include "sharing/pass.h"
#include "store/format.h"
#include "store/store.h"
#include "testkit/shapes.h"

namespace hs {
namespace {

using Clock = std::chrono::steady_clock;

std::string g_dir;  // the benchmark's files

// The source file of a shape at 1/denominator of its size, written on first use.
const std::string& SourceFile(const std::string& shape, int denominator) {
  static std::map<std::string, std::string> files;
  const std::string key = shape + "-" + std::to_string(denominator);
  auto it = files.find(key);
  if (it != files.end()) return it->second;
  tk::Shape s = tk::MakeShape(shape, 1.0 / denominator, 1);
  const std::string path = g_dir + "/" + key + ".db";
  tk::WriteShape(s, path);
  return files.emplace(key, path).first->second;
}

// The steps of a run up to a phase, each iteration from a fresh window.
struct Run {
  std::string source_path, target_path;
  DatabaseHeader* source = nullptr;
  DatabaseHeader* target = nullptr;
  std::unique_ptr<Sharing> sharing;  // the sharing pass under way
  MergedObjects merged;              // what the sharing pass forwarded, for the copy after it

  Run(const std::string& shape, int denominator)
      : source_path(SourceFile(shape, denominator)), target_path(source_path + "~") {}

  void Open() {
    sharing.reset();
    ResetWindow();
    source = OpenMappedDatabase(source_path.c_str(), OPEN_GC_SOURCE);
  }
  void Walk() {
    sharing = std::make_unique<Sharing>(*GetIoRecord(source), ParentChain(source),
                                        *GetSpace(source), SharingOptions{});
    sharing->ObjectLevel(GetRoot(source));
  }
  void Merge() {
    sharing->MergeLevels();
    merged = sharing->TakeMerged();
  }
  // The source opened, the target created and opened, and with share the sharing pass
  // done: everything up to the copy.
  void UpToCopy(bool share) {
    Open();
    std::remove(target_path.c_str());
    const File file = CreateTargetDatabase(target_path.c_str(), source);
    merged = MergedObjects();
    if (share) Walk(), Merge();
    target = OpenMappedDatabaseOn(target_path.c_str(), file, OPEN_GC_TARGET | OPEN_WRITE);
    close(file);  // the target holds a descriptor of its own
  }
  // UpToCopy(false), the copy guided by the order in which the sharing walk met the
  // objects, in a run of its own before: no object is merged.
  void UpToKnownCopy() {
    Open();
    Walk();
    MergedObjects order = sharing->TakeMerged();
    UpToCopy(false);
    merged = std::move(order);
  }
  void Copy() { CopyDatabase(source, ParentChain(source), target, &merged); }
  ~Run() {
    sharing.reset();
    ResetWindow();
    std::remove(target_path.c_str());
  }
};

template <class Before, class Phase>
void Timed(benchmark::State& state, Before before, Phase phase) {
  for (auto _ : state) {
    before();
    const auto start = Clock::now();
    phase();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

void BM_Open(benchmark::State& state, const std::string& shape, int d) {
  Run run(shape, d);
  Timed(
      state, [&] { ResetWindow(); }, [&] { run.Open(); });
}

void BM_LevelWalk(benchmark::State& state, const std::string& shape, int d) {
  Run run(shape, d);
  for (auto _ : state) {
    run.Open();
    const auto start = Clock::now();
    run.Walk();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    run.sharing.reset();  // frees the buckets
  }
}

void BM_SortMerge(benchmark::State& state, const std::string& shape, int d) {
  Run run(shape, d);
  Timed(
      state, [&] { run.Open(), run.Walk(); }, [&] { run.Merge(); });
}

void BM_Copy(benchmark::State& state, const std::string& shape, int d, bool share) {
  Run run(shape, d);
  Timed(
      state, [&] { run.UpToCopy(share); }, [&] { run.Copy(); });
}

void BM_CopyKnown(benchmark::State& state, const std::string& shape, int d) {
  Run run(shape, d);
  Timed(
      state, [&] { run.UpToKnownCopy(); }, [&] { run.Copy(); });
}

// The objects that the sharing walk meets, in its order, on a source opened afresh (the
// walk marks the length words); kept: only those that its merge leaves to the copy.
std::vector<Addr> WalkOrder(Run& run, bool kept) {
  run.Open();
  run.Walk();
  MergedObjects m;
  if (kept) {
    run.Merge();
    m = std::move(run.merged);
  } else {
    m = run.sharing->TakeMerged();
  }
  std::vector<Addr> merged;
  m.ForEach([&](Addr a) { merged.push_back(a); });
  std::sort(merged.begin(), merged.end());
  std::vector<Addr> order;
  for (Addr a : m.order()) {
    if (!std::binary_search(merged.begin(), merged.end(), a)) order.push_back(a);
  }
  return order;
}

// The gathers: in the walk's order or the addresses', all objects or the kept ones, with
// the forwarding pointers written or not.
struct GatherKind {
  const char* name;
  bool sorted, kept, forward;
};
constexpr GatherKind kGatherKinds[] = {{"Gather", false, false, false},
                                       {"GatherSorted", true, false, false},
                                       {"GatherForwarded", false, false, true},
                                       {"GatherKept", false, true, false}};

void BM_Gather(benchmark::State& state, const std::string& shape, int d, const GatherKind& kind) {
  Run run(shape, d);
  std::vector<Addr> order = WalkOrder(run, kind.kept);
  if (kind.sorted) std::sort(order.begin(), order.end());
  const size_t ahead = static_cast<size_t>(state.range(0));
  std::vector<Word> out;
  Timed(
      state,
      [&] {
        run.Open();
        // The room of the objects and their length words, backed before the timing.
        uint64_t words = 0;
        for (Addr a : order) words += 1 + LengthOf(LengthWordOf(a));
        out.assign(words, 0);
      },
      [&] {
        Word* to = out.data();
        const size_t n = order.size();
        for (size_t i = 0; i < n; ++i) {
          if (i + ahead < n) PrefetchWord(order[i + ahead] - 4);
          const Addr a = order[i];
          const Word lw = LengthWordOf(a);
          const Word len = LengthOf(lw);
          *to++ = lw;
          std::memcpy(to, HostPtr(a), 4 * size_t{len});
          if (kind.forward) SetLengthWord(a, ForwardingPointer(a));
          to += len;
        }
        benchmark::DoNotOptimize(out.data());
      });
  state.counters["objects"] = static_cast<double>(order.size());
}

void BM_Commit(benchmark::State& state, const std::string& shape, int d) {
  Run run(shape, d);
  Timed(
      state, [&] { run.UpToCopy(false), run.Copy(); }, [&] { CommitMappedDatabase(run.target); });
}

void Register() {
  for (const char* shape : {"full", "full-lists", "full-trees", "full-dups", "deep", "used-dag",
                            "used-lists", "used-dups"}) {
    for (const int denominator : {8, 2, 1}) {
      const std::string s = shape;
      const std::string size = denominator == 1 ? "1" : "1/" + std::to_string(denominator);
      auto add = [&](const std::string& phase, auto fn) {
        return benchmark::RegisterBenchmark((phase + "/" + s + "/" + size).c_str(), fn)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5);
      };
      const int d = denominator;
      add("Open", [s, d](benchmark::State& st) { BM_Open(st, s, d); });
      add("LevelWalk", [s, d](benchmark::State& st) { BM_LevelWalk(st, s, d); });
      add("SortMerge", [s, d](benchmark::State& st) { BM_SortMerge(st, s, d); });
      add("Copy", [s, d](benchmark::State& st) { BM_Copy(st, s, d, false); });
      add("CopyShared", [s, d](benchmark::State& st) { BM_Copy(st, s, d, true); });
      add("CopyKnown", [s, d](benchmark::State& st) { BM_CopyKnown(st, s, d); });
      add("Commit", [s, d](benchmark::State& st) { BM_Commit(st, s, d); });
      // The walk records its order only where it jumps about the heap: on the used-heap
      // shapes.
      if (s.rfind("used-", 0) != 0) continue;
      for (const GatherKind& k : kGatherKinds) {
        for (const int ahead : {16, 32, 64}) {
          add(k.name, [s, d, &k](benchmark::State& st) { BM_Gather(st, s, d, k); })->Arg(ahead);
        }
      }
    }
  }
}

}  // namespace
}  // namespace hs

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The program's progress lines go to standard output; the table goes to a copy of it
  // taken before standard output is pointed at /dev/null.
  const int table_fd = dup(1);
  const int null_fd = open("/dev/null", O_WRONLY);
  std::fflush(stdout);
  dup2(null_fd, 1);
  std::ofstream table("/proc/self/fd/" + std::to_string(table_fd));
  char dir[] = "/tmp/hoardsift-bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  hs::g_dir = dir;
  hs::Register();
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&table);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(hs::g_dir);
  return 0;
}
