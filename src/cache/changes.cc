/*
 * Works out which image entries a check must look at, what the check found, and which paths that
 * concerns. markForCheck sets the flags and fills the work list, the check rewrites those flags,
 * and reportCheck reads them, so they must run in that order over the same table and fresh list.
 * Single paths are found by bisection, which relies on the image's paths being sorted.
 */
#include "cache/changes.h"

#include <cstring>

namespace quillfen {

namespace {

uint32_t pathStart(const EntryTable& table, uint32_t index) {
  return index == 0 ? 0 : table.pathEnd(index - 1);
}

// Calls `visit(index)` for every entry that is not one of the ascending `fresh` indices.
template <typename Visit>
void forEachCarried(const EntryTable& table, const WorkList& fresh, Visit&& visit) {
  // This cursor moves only on a match, so an index listed twice in fresh would stall it and let
  // later fresh entries through to visit.
  uint32_t next = 0;
  for (uint32_t i = 0; i < table.count; i++) {
    if (next < fresh.count && fresh.indices[next] == i) {
      next++;
      continue;
    }
    visit(i);
  }
}

}  // namespace

bool markForCheck(const EntryTable& table, bool hinted, const uint8_t* hint, size_t hintLength,
                  const WorkList& fresh, WorkList* work) {
  if (hinted) {
    if (!markChangedEntries(table, hint, hintLength, work))
      return false;
    // The hint may name fresh entries too: they leave the work list.
    work->removeEach(fresh);
  } else {
    markAllEntries(table, ENTRY_CHECK);
    if (!work->reserve(table.count))
      return false;
    forEachCarried(table, fresh, [&](uint32_t index) { work->push(index); });
  }
  // Has to come last, since both branches above may have flagged fresh entries as well.
  for (uint32_t i = 0; i < fresh.count; i++)
    setEntryFlags(table.entry(fresh.indices[i]), 0);
  return true;
}

bool reportCheck(const EntryTable& table, const WorkList& fresh, CheckReport* report) {
  if (!report->changed.reserve(table.count))
    return false;
  report->unchecked = 0;
  // The walk below skips fresh entries, which carry no flags and need a refresh, so they are
  // counted up front.
  report->stale = fresh.count;
  forEachCarried(table, fresh, [&](uint32_t index) {
    const uint64_t flags = entryFlags(table.entry(index));
    if (flags == ENTRY_CHANGED || flags == ENTRY_REHASH)
      report->changed.push(index);
    // ENTRY_REHASH contains the ENTRY_CHECK bit, so a mask test here would also count entries
    // already known to have changed.
    if (flags == ENTRY_CHECK)
      report->unchecked++;
    if (!isCurrentEntry(table.entry(index)))
      report->stale++;
  });
  return true;
}

bool encodeEntryPaths(const EntryTable& table, const WorkList& indices, PathListBlock* out) {
  out->bytes.reset();
  out->length = 0;
  // malloc(0) may return null, which would read as running out of memory.
  if (indices.count == 0)
    return true;
  size_t length = 0;
  for (uint32_t i = 0; i < indices.count; i++) {
    const uint32_t index = indices.indices[i];
    // The extra byte is the NUL: "a" and "b/c" take 2 + 4 = 6 bytes.
    length += table.pathEnd(index) - pathStart(table, index) + 1;
  }
  out->bytes.reset(static_cast<uint8_t*>(std::malloc(length)));
  if (out->bytes == nullptr)
    return false;
  uint8_t* at = out->bytes.get();
  for (uint32_t i = 0; i < indices.count; i++) {
    const uint32_t index = indices.indices[i];
    const uint32_t start = pathStart(table, index);
    const uint32_t pathLength = table.pathEnd(index) - start;
    std::memcpy(at, table.paths + start, pathLength);
    at += pathLength;
    *at++ = 0;
  }
  out->length = length;
  return true;
}

bool everyIndex(uint32_t count, WorkList* out) {
  if (!out->reserve(count))
    return false;
  for (uint32_t i = 0; i < count; i++)
    out->push(i);
  return true;
}

int64_t findEntry(const EntryTable& table, const uint8_t* path, size_t length) {
  uint32_t position = 0;
  bool found = false;
  if (!seekEntry(table, path, length, &position, &found) || !found)
    return -1;
  return position;
}

bool seekEntry(const EntryTable& table, const uint8_t* path, size_t length, uint32_t* position,
               bool* found) {
  uint32_t low = 0;
  uint32_t high = table.count;
  *found = false;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    const uint32_t start = pathStart(table, middle);
    const uint32_t end = table.pathEnd(middle);
    if (end < start || end > table.pathBytes)
      return false;
    const int order = comparePaths(table.paths + start, end - start, path, length);
    if (order < 0) {
      low = middle + 1;
    } else {
      // found describes the entry at high, where the search ends. Among a, c, e, seeking c matches
      // at 1 and then only raises low to 1, so found stays true; seeking d ends at 2 with found
      // false.
      high = middle;
      *found = order == 0;
    }
  }
  *position = low;
  return true;
}

}  // namespace quillfen
