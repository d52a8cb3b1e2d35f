// The sharing pass: the level walk from the root, then the merge of identical objects
// bucket by bucket from the lowest level upward.
#include <algorithm>
#include <cstdlib>

#include "driver/messages.h"
#include "sharing/pass.h"
#include "sharing/sharing.h"

namespace hs {

void SharingPass(RootCallback root, const IoRecord* io, const SpaceDescriptor* parents,
                 const SpaceDescriptor* space, bool verbose) {
  BeginSharingState(io, parents, space);
  Progress("Sharing ...\n");
  root(ObjectLevel);
  // Every level is known; the walk's index of the buckets is no longer needed.
  std::vector<LevelBucket*>().swap(g_sharing.by_level);

  int32_t total_objects = 0;
  int32_t total_shared = 0;
  while (LevelBucket* b = g_sharing.buckets) {
    UpdateBucket(b);
    std::sort(b->entries, b->entries + b->count, [](const BucketEntry& x, const BucketEntry& y) {
      return CompareEntries(&x, &y) < 0;
    });
    const int32_t s = MergeBucket(b);
    if (s != 0 && verbose) {
      Progress("Level %4d, Objects %6d, Shared %6d\n", b->level, b->count, s);
    }
    total_objects += b->count;
    total_shared += s;
    g_sharing.buckets = b->next;
    std::free(b->entries);
    Account(g_sharing.freed, int64_t{kEntryBytes} * b->capacity);
    std::free(b);
    Account(g_sharing.freed, kBucketBytes);
  }
  std::sort(g_sharing.merged.begin(), g_sharing.merged.end());
  g_sharing.extents = {};
  Progress("Total Objects %6d, Total Shared %6d\n", total_objects, total_shared);
  if (verbose) {
    Progress("malloc space allocated = %d bytes, freed = %d bytes\n\n", g_sharing.allocated,
             g_sharing.freed);
  }
}

bool MergedBySharing(Addr object) {
  return std::binary_search(g_sharing.merged.begin(), g_sharing.merged.end(), object);
}

void UpdateBucket(const LevelBucket* b) {
  for (int32_t i = 0; i < b->count; ++i)
    UpdateObject(b->entries[i].object, b->entries[i].length_word);
}

void UpdateObject(Addr v, Word lw) {
  const Word n = LengthOf(lw);
  if (IsCodeSegment(lw)) {
    const Word k = ConstantCount(v, n);
    UpdateSegmentWords(WordAddr(v, n - 1 - k), k, Segment{v, WordAddr(v, n), false}, false);
  } else if (IsWordObject(lw)) {
    for (Word i = 0; i < n; ++i) SetObjectWord(v, i, UpdateWord(ObjectWord(v, i)));
  }
}

Word UpdateWord(Word w) {
  if (PassedOver(w)) return w;
  const Word lw = SourceLengthWord(w);
  return IsForwarded(lw) ? ForwardTarget(lw) : w;
}

void UpdateSegmentWords(Addr p, Word count, const Segment& segment, bool code) {
  for (Word i = 0; i < count; ++i, p += 4) {
    const Word w = LoadWord(p);
    if (!g_sharing.ranges.Contains(w)) continue;
    if (code || IsCodePointer(w)) {
      // The same place in the representative of the segment that w leads into.
      const Addr c = SourceCodeSegment(w);
      const Addr c2 = UpdateWord(c);
      if (c2 != c) StoreWord(p, w + (c2 - c));
      continue;
    }
    if (IsShortInteger(w) || segment.HasInterior(w)) continue;
    const Word u = UpdateWord(w);
    if (u != w) StoreWord(p, u);
  }
}

int CompareEntries(const BucketEntry* a, const BucketEntry* b) {
  const auto la = static_cast<int32_t>(a->length_word);
  const auto lb = static_cast<int32_t>(b->length_word);
  if (la != lb) return la > lb ? 1 : -1;
  const Word n = LengthOf(a->length_word);
  for (Word i = 0; i < n; ++i) {
    const auto wa = static_cast<int32_t>(ObjectWord(a->object, i));
    const auto wb = static_cast<int32_t>(ObjectWord(b->object, i));
    if (wa != wb) return wa > wb ? 1 : -1;
  }
  return 0;
}

int32_t MergeBucket(const LevelBucket* b) {
  int32_t s = 0;
  int32_t i = 0;
  while (i < b->count) {
    const BucketEntry& first = b->entries[i];
    int32_t j = i + 1;
    for (; j < b->count && CompareEntries(&first, &b->entries[j]) == 0; ++j) {
      SetLengthWord(b->entries[j].object, ForwardingPointer(first.object));
      Append(g_sharing.merged, b->entries[j].object);
      ++s;
    }
    SetLengthWord(first.object, first.length_word);
    i = j;
  }
  return s;
}

}  // namespace hs
