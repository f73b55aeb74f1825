/*
 * Builds a small image of the cache entries that may have changed and later merges it into the
 * full base image. buildPatch() turns the existing, gone and smudged inputs into a patch image
 * holding copies of the carried base entries, a list of base indices to remove, and a list of
 * patch indices that have no stored data. applyPatch() takes such a patch and the removed list and
 * writes a new whole image, leaving the base as it was. Both rely on base and patch being sorted
 * by path, and the indices hold for the base they were made from, so the same base has to go to
 * both calls. On a broken image or a failed allocation the result is false or an empty image.
 */
#include "cache/patch.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "cache/check.h"

namespace quillfen {

namespace {

using Segments = std::unique_ptr<PathSegment[], FreeDeleter>;

// The table stores path ends alone, so a path begins where the one before it ends: with ends 3 and
// 7, entry 1 covers bytes 3 to 7. Passing the entry count of a table that isn't empty gives the
// end of the last path.
uint32_t pathStart(const EntryTable& table, uint32_t index) {
  return index == 0 ? 0 : table.pathEnd(index - 1);
}

// The segment points into the image and is no copy, so the image must outlive it. The offsets have
// to be checked beforehand, as an end below its start would wrap to a huge length.
PathSegment entryPath(const EntryTable& table, uint32_t index) {
  const uint32_t start = pathStart(table, index);
  return PathSegment{table.paths + start, table.pathEnd(index) - start};
}

// True when every path end offset of the table is in order and within its path area, so that
// entryPath() reads inside the image.
bool offsetsInOrder(const EntryTable& table) {
  uint32_t start = 0;
  for (uint32_t i = 0; i < table.count; i++) {
    const uint32_t end = table.pathEnd(i);
    if (end < start || end > table.pathBytes)
      return false;
    start = end;
  }
  return true;
}

// The segments of a NUL-separated list, sorted, each once; false when memory runs out.
bool sortedSegments(const uint8_t* bytes, size_t length, Segments* out, size_t* count) {
  // Room for paths of one byte or more with a NUL between them: the 3 bytes of "a", NUL, "b" give
  // 3 / 2 + 1 = 2 slots. The added one also keeps an empty list from asking for zero bytes, where
  // malloc may return null.
  out->reset(static_cast<PathSegment*>(std::malloc(sizeof(PathSegment) * (length / 2 + 1))));
  if (*out == nullptr)
    return false;
  PathSegment* first = out->get();
  PathSegment* last = first + splitPathSegments(bytes, length, first);
  std::sort(first, last, pathSegmentBefore);
  // Two paths are equal when neither sorts before the other, so duplicates are judged by the same
  // order as the sort.
  const auto same = [](const PathSegment& a, const PathSegment& b) {
    return !pathSegmentBefore(a, b) && !pathSegmentBefore(b, a);
  };
  *count = std::unique(first, last, same) - first;
  return true;
}

// std::unique drops equal neighbours alone, hence the sort first: 4, 1, 4 becomes 1, 4 and a count
// of 2.
void sortUnique(WorkList* list) {
  uint32_t* first = list->indices.get();
  std::sort(first, first + list->count);
  list->count = static_cast<uint32_t>(std::unique(first, first + list->count) - first);
}

// The patch's header: the base's version, fingerprint and user data, no payloads.
CacheFileHeader patchHeader(const CacheFileHeader& base, uint32_t count, uint32_t pathBytes) {
  // Fields not set below stay zero.
  CacheFileHeader header = {};
  setMagic(&header, kBodyLz4);
  header.version = base.version;
  std::memcpy(header.fingerprint, base.fingerprint, sizeof header.fingerprint);
  std::memcpy(header.userData, base.userData, sizeof header.userData);
  header.entryCount = count;
  header.pathBytes = pathBytes;
  return header;
}

// Walks a base in order with a patch merged in: `keep(first, last)` for each run of base entries
// that stay as they are, `put(j, replaces)` for patch entry j at its place (in place of the base
// entry at its position, or before it). `positions` holds each patch entry's position in the base
// (nondecreasing, as the patch is sorted); a removal of an entry that a patch entry replaces is
// no removal.
template <typename Keep, typename Put>
void walkPatched(uint32_t baseCount, const uint32_t* positions, const uint8_t* replaces,
                 uint32_t patchCount, const WorkList& removed, Keep&& keep, Put&& put) {
  // Example: 5 base entries, patch positions 2 (replacing) and 4 (new), removals 2 and 3. The
  // calls are keep(0, 2), put(0, true), put(1, false), keep(4, 5); the removal of 2 is passed over
  // because the cursor is already at 3.
  uint32_t cursor = 0;
  uint32_t next = 0;
  uint32_t removal = 0;
  while (next < patchCount || removal < removed.count) {
    // A list that has run out counts as UINT32_MAX, so the other one goes first.
    const uint32_t patchAt = next < patchCount ? positions[next] : UINT32_MAX;
    const uint32_t removeAt = removal < removed.count ? removed.indices[removal] : UINT32_MAX;
    // On a tie the patch entry goes first. If it replaces the base entry, the cursor moves past it
    // and the removal has no effect; if it is new, the cursor stays and the removal still takes
    // the base entry out.
    if (patchAt <= removeAt) {
      if (patchAt > cursor) {
        keep(cursor, patchAt);
        cursor = patchAt;
      }
      put(next, replaces[next] != 0);
      if (replaces[next] != 0)
        cursor = patchAt + 1;
      next++;
      continue;
    }
    // A removal behind the cursor is a duplicate or belongs to a replaced entry, and is skipped.
    if (removeAt >= cursor) {
      if (removeAt > cursor)
        keep(cursor, removeAt);
      cursor = removeAt + 1;
    }
    removal++;
  }
  if (cursor < baseCount)
    keep(cursor, baseCount);
}

// Whether a gone path names a directory, standing for every entry below it.
bool isDirectoryPrefix(const PathSegment& path) {
  // "src/" is a prefix, "src" is a plain path. The length test keeps an empty path from reading
  // before its start.
  return path.length > 0 && path.data[path.length - 1] == '/';
}

// The entries below each directory prefix among `absent` form one run of the sorted table, from
// the position of the prefix itself: calls `visit(index, path)` for each. False when an offset of
// the table is broken.
template <typename Visit>
bool visitBelowPrefixes(const EntryTable& table, const PathSegment* absent, size_t absentCount,
                        Visit&& visit) {
  for (size_t i = 0; i < absentCount; i++) {
    const PathSegment& prefix = absent[i];
    if (!isDirectoryPrefix(prefix))
      continue;
    uint32_t index = 0;
    bool found = false;
    if (!seekEntry(table, prefix.data, prefix.length, &index, &found))
      return false;
    for (; index < table.count; index++) {
      const uint32_t start = pathStart(table, index);
      const uint32_t end = table.pathEnd(index);
      if (end < start || end > table.pathBytes)
        return false;
      const PathSegment path{table.paths + start, end - start};
      // Sorting keeps the entries below a prefix together, so the first one that doesn't match
      // ends the run. For "a/" in a table of "a", "a/x", "a/y", "a0", entries 1 and 2 are visited
      // and "a0" stops the loop.
      if (path.length <= prefix.length || std::memcmp(path.data, prefix.data, prefix.length) != 0)
        break;
      visit(index, path);
    }
  }
  return true;
}

}  // namespace

bool buildPatch(const uint8_t* base, size_t baseLength, const WorkList& smudged,
                const uint8_t* existing, size_t existingLength, const uint8_t* gone,
                size_t goneLength, bool fixedList, ImagePatch* out) {
  if (!isUsableImage(base, baseLength))
    return false;
  // The cast is there for entryTableOf(); the base is read and not written.
  const EntryTable table = entryTableOf(const_cast<uint8_t*>(base));
  Segments present, absent;
  size_t presentCount = 0, absentCount = 0;
  if (!sortedSegments(existing, existingLength, &present, &presentCount) ||
      !sortedSegments(gone, goneLength, &absent, &absentCount)) {
    return false;
  }
  size_t belowPrefixes = 0;
  // Counting first lets the reservations below cover each push, as the pushes are made without a
  // check. Nested prefixes such as "a/" and "a/b/" count an entry twice, just as the second pass
  // pushes it twice.
  const auto tally = [&](uint32_t, const PathSegment&) { belowPrefixes++; };
  if (!visitBelowPrefixes(table, absent.get(), absentCount, tally))
    return false;
  // Base entries to carry into the patch, and the paths new to the list.
  WorkList carried;
  Segments fresh(static_cast<PathSegment*>(std::malloc(sizeof(PathSegment) * (presentCount + 1))));
  if (fresh == nullptr ||
      !carried.reserve(presentCount + absentCount + belowPrefixes + smudged.count) ||
      !out->removed.reserve(absentCount + belowPrefixes)) {
    return false;
  }
  // An entry below a gone directory is gone too, unless it is known to exist (made again since).
  const PathSegment* presentBegin = present.get();
  const PathSegment* presentEnd = presentBegin + presentCount;
  // The first pass has already walked these prefixes over the same table with success, so the
  // result isn't tested again.
  visitBelowPrefixes(table, absent.get(), absentCount,
                     [&](uint32_t index, const PathSegment& path) {
                       if (std::binary_search(presentBegin, presentEnd, path, pathSegmentBefore))
                         return;
                       // A fixed list keeps its entries, so the one gone is carried into the patch
                       // to be checked instead of being removed.
                       if (fixedList)
                         carried.push(index);
                       else
                         out->removed.push(index);
                     });
  size_t freshCount = 0;
  for (size_t i = 0; i < presentCount + absentCount; i++) {
    const bool exists = i < presentCount;
    const PathSegment& path = exists ? present[i] : absent[i - presentCount];
    // The entries below a gone directory were dealt with above.
    if (!exists && isDirectoryPrefix(path))
      continue;
    uint32_t position = 0;
    bool found = false;
    if (!seekEntry(table, path.data, path.length, &position, &found))
      return false;
    // A known path is carried if it exists or the list is fixed, and removed otherwise. An unknown
    // one joins the list only if it exists and the list isn't fixed; an unknown gone path needs
    // nothing.
    if (found && (exists || fixedList)) {
      carried.push(position);
    } else if (found) {
      out->removed.push(position);
    } else if (exists && !fixedList) {
      // The existing paths come first and in sorted order, so `fresh` is sorted too, which the
      // merge below depends on.
      fresh[freshCount++] = path;
    }
  }
  for (uint32_t i = 0; i < smudged.count; i++)
    carried.push(smudged.indices[i]);
  sortUnique(&carried);
  sortUnique(&out->removed);
  // A smudged entry may also be gone. It must leave the carried ones, because in walkPatched() a
  // patch entry wins over the removal of the same index and would bring it back.
  carried.removeEach(out->removed);
  // The smudged indices come from the caller. After the sort the last index is the largest, so one
  // test covers them all before they are used.
  if (carried.count > 0 && carried.indices[carried.count - 1] >= table.count)
    return false;

  // The patch's list: carried and fresh paths merged in order.
  const uint32_t count = carried.count + static_cast<uint32_t>(freshCount);
  size_t listLength = 0;
  for (uint32_t i = 0; i < carried.count; i++) {
    // Checks the offsets of the carried entries alone, not the whole table; the merge below reads
    // no other base paths. Each path takes one more byte for its NUL.
    const uint32_t end = table.pathEnd(carried.indices[i]);
    const uint32_t start = pathStart(table, carried.indices[i]);
    if (end < start || end > table.pathBytes)
      return false;
    listLength += end - start + 1;
  }
  for (size_t i = 0; i < freshCount; i++)
    listLength += fresh[i].length + 1;
  if (!out->fresh.reserve(static_cast<uint32_t>(freshCount)))
    return false;
  const CacheFileHeader baseHeader = loadHeader(base);
  // With nothing to check the patch is a bare header, though `out->removed` may still hold entries
  // to take out.
  if (count == 0) {
    out->image = allocateZeroedImage(kCacheHeaderBytes);
    if (out->image)
      storeHeader(out->image.data(), patchHeader(baseHeader, 0, 0));
    return static_cast<bool>(out->image);
  }
  MallocBlock list(static_cast<uint8_t*>(std::malloc(listLength)));
  // Where each patch entry comes from: a base index, or kFresh.
  constexpr uint32_t kFresh = UINT32_MAX;
  std::unique_ptr<uint32_t[], FreeDeleter> sources(
      static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * count)));
  if (list == nullptr || sources == nullptr)
    return false;
  uint8_t* at = list.get();
  for (uint32_t i = 0, c = 0, f = 0; i < count; i++) {
    // The test for used-up carried entries comes before the comparison, which would otherwise read
    // past their end.
    const bool takeFresh =
        f < freshCount &&
        (c == carried.count || pathSegmentBefore(fresh[f], entryPath(table, carried.indices[c])));
    const PathSegment path = takeFresh ? fresh[f] : entryPath(table, carried.indices[c]);
    if (takeFresh) {
      out->fresh.push(i);
      sources[i] = kFresh;
      f++;
    } else {
      sources[i] = carried.indices[c++];
    }
    std::memcpy(at, path.data, path.length);
    at += path.length;
    *at++ = 0;
  }
  out->image = buildImageFromList(list.get(), listLength, count, 0, 0, 0, 0);
  if (!out->image)
    return false;
  const CacheFileHeader header = loadHeader(out->image.data());
  // Puts the base's version, fingerprint and user data in the header, keeping the entry count and
  // path size of the image just built.
  storeHeader(out->image.data(), patchHeader(baseHeader, header.entryCount, header.pathBytes));
  const EntryTable patch = entryTableOf(out->image.data());
  // Carried entries take over their stored data from the base. Fresh ones stay as
  // buildImageFromList() made them and are listed in `out->fresh`.
  for (uint32_t i = 0; i < count; i++) {
    if (sources[i] != kFresh)
      std::memcpy(patch.entry(i), table.entry(sources[i]), kCacheEntryBytes);
  }
  return true;
}

CacheImage applyPatch(const uint8_t* base, size_t baseLength, const uint8_t* patch,
                      size_t patchLength, const WorkList& removed) {
  if (!isUsableImage(base, baseLength) || !isUsableImage(patch, patchLength))
    return CacheImage();
  const EntryTable from = entryTableOf(const_cast<uint8_t*>(base));
  const EntryTable with = entryTableOf(const_cast<uint8_t*>(patch));
  // Every patch path and the kept base paths are copied below, so both tables are checked in full
  // here.
  if (!offsetsInOrder(from) || !offsetsInOrder(with))
    return CacheImage();
  // walkPatched() needs removals in nondecreasing order and within the base. Equal neighbours are
  // let through, as it skips the second one.
  for (uint32_t i = 0; i < removed.count; i++) {
    if (removed.indices[i] >= from.count || (i > 0 && removed.indices[i] < removed.indices[i - 1]))
      return CacheImage();
  }
  std::unique_ptr<uint32_t[], FreeDeleter> positions(
      static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * (with.count + 1))));
  std::unique_ptr<uint8_t[], FreeDeleter> replaces(
      static_cast<uint8_t*>(std::malloc(with.count + 1)));
  if (positions == nullptr || replaces == nullptr)
    return CacheImage();
  for (uint32_t j = 0; j < with.count; j++) {
    const PathSegment path = entryPath(with, j);
    bool found = false;
    // Positions that go backwards mean the patch isn't sorted as the base is, and the merge would
    // misplace entries.
    if (!seekEntry(from, path.data, path.length, &positions[j], &found) ||
        (j > 0 && positions[j] < positions[j - 1])) {
      return CacheImage();
    }
    replaces[j] = found;
  }

  // The size of the whole, then the whole.
  uint64_t count = 0;
  uint64_t pathBytes = 0;
  walkPatched(
      from.count, positions.get(), replaces.get(), with.count, removed,
      [&](uint32_t first, uint32_t last) {
        count += last - first;
        // The bytes of a run are the difference of two starts: with ends 3, 7 and 12, the run from
        // 1 to 3 has 12 - 3 = 9.
        pathBytes += pathStart(from, last) - pathStart(from, first);
      },
      [&](uint32_t j, bool) {
        count++;
        pathBytes += entryPath(with, j).length;
      });
  // The sums are 64 bits wide, so they are held against the limits before being narrowed to the
  // header's 32-bit fields.
  if (count > kMaxCacheItems || pathBytes > kMaxCacheAreaBytes)
    return CacheImage();
  CacheFileHeader header = loadHeader(base);
  header.entryCount = static_cast<uint32_t>(count);
  header.pathBytes = static_cast<uint32_t>(pathBytes);
  // The header differs from the base's in entry count and path size alone, but that can shift the
  // areas, so each copy below takes its source offset from the old layout and its target from the
  // new one.
  const ImageLayout source = layoutOf(loadHeader(base));
  const ImageLayout layout = layoutOf(header);
  CacheImage image = allocateZeroedImage(layout.end);
  if (!image)
    return image;
  uint8_t* to = image.data();
  storeHeader(to, header);
  std::memcpy(to + kCacheHeaderBytes, base + kCacheHeaderBytes, source.sectionBytes);
  std::memcpy(to + layout.compressedEnds, base + source.compressedEnds,
              layout.pathEnds - layout.compressedEnds);
  std::memcpy(to + layout.compressedData, base + source.compressedData,
              layout.end - layout.compressedData);

  uint32_t written = 0;
  uint32_t pathEnd = 0;
  // Appends one entry, its path and its path end, so calls must come in path order. Nonzero flags
  // replace the bits outside INODE_MASK; zero leaves the entry's own flags as they are.
  const auto place = [&](const uint8_t* entry, uint64_t flags, const PathSegment& path) {
    CacheEntry placed = loadEntry(entry);
    if (flags != 0)
      placed.inode = (placed.inode & INODE_MASK) | flags;
    storeEntry(to + layout.entries + kCacheEntryBytes * uint64_t{written}, placed);
    std::memcpy(to + layout.paths + pathEnd, path.data, path.length);
    pathEnd += static_cast<uint32_t>(path.length);
    storeU32(to + layout.pathEnds + 4 * uint64_t{written}, pathEnd);
    written++;
  };
  // Repeats the walk that measured the image with the same inputs, so it writes as many entries
  // and path bytes as were allocated. Kept base entries are marked ENTRY_VERIFIED, while patch
  // entries bring their own flags.
  walkPatched(
      from.count, positions.get(), replaces.get(), with.count, removed,
      [&](uint32_t first, uint32_t last) {
        for (uint32_t i = first; i < last; i++)
          place(from.entry(i), ENTRY_VERIFIED, entryPath(from, i));
      },
      [&](uint32_t j, bool) { place(with.entry(j), 0, entryPath(with, j)); });
  return image;
}

bool findEntries(const EntryTable& table, const uint8_t* paths, size_t length, WorkList* out) {
  Segments segments;
  size_t count = 0;
  if (!sortedSegments(paths, length, &segments, &count) ||
      !out->reserve(static_cast<uint32_t>(count))) {
    return false;
  }
  for (size_t i = 0; i < count; i++) {
    // Paths the table doesn't hold are left out without an error, so the result may be shorter
    // than the list; false means that memory ran out.
    const int64_t index = findEntry(table, segments[i].data, segments[i].length);
    if (index >= 0)
      out->push(static_cast<uint32_t>(index));
  }
  sortUnique(out);
  return true;
}

bool findSmudgedEntries(const EntryTable& table, WorkList* out) {
  // One pass counts and a second one fills, so the reservation fits exactly and the indices come
  // out in ascending order.
  uint32_t count = 0;
  for (uint32_t i = 0; i < table.count; i++)
    count += isSmudged(loadEntry(table.entry(i)));
  if (!out->reserve(count))
    return false;
  for (uint32_t i = 0; i < table.count; i++) {
    if (isSmudged(loadEntry(table.entry(i))))
      out->push(i);
  }
  return true;
}

}  // namespace quillfen
