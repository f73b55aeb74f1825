// What an open that reports every change does besides the check itself: it marks the entries of
// the image it built for the caller's list, sorts them into changed and still-to-hash once the
// check is over, and names the changed, added and removed paths as encoded path lists. Plain C++
// (no Node-API), so that the rules are tested natively.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cache/check.h"
#include "cache/image.h"
#include "fileutil/malloc_block.h"

namespace quillfen {

// An EncodedPathList (each path followed by a NUL byte) in one malloc'd block; no block for an
// empty list.
struct PathListBlock {
  MallocBlock bytes;
  size_t length = 0;
};

// Marks every entry for a check: ENTRY_CHECK for the entries the hint names (NUL-separated paths,
// as for markChangedEntries; every entry when `hinted` is false), ENTRY_VERIFIED for the others,
// and no flag at all for the `fresh` entries (new to the image), which only a refresh can fill.
// `work` receives the ENTRY_CHECK entries, ascending. False when memory runs out.
bool markForCheck(const EntryTable& table, bool hinted, const uint8_t* hint, size_t hintLength,
                  const WorkList& fresh, WorkList* work);

// After a check that went through every entry.
struct CheckReport {
  WorkList changed;        // entries other than the fresh ones whose content differs or is gone
  uint32_t unchecked = 0;  // entries the check could not examine (left ENTRY_CHECK)
  uint32_t stale = 0;      // entries a refresh has to bring up to date before a write
};

// Sorts the entries by the flags the check left: ENTRY_CHANGED (content differs) and
// ENTRY_REHASH (size moved, or the file is gone) are changes, unless the entry is one of the
// `fresh` ones. False when memory runs out.
bool reportCheck(const EntryTable& table, const WorkList& fresh, CheckReport* report);

// The paths of the entries `indices` names, in that order; true with an empty block for none,
// false when memory runs out.
bool encodeEntryPaths(const EntryTable& table, const WorkList& indices, PathListBlock* out);

// Every index from 0 to `count` - 1; false when memory runs out.
bool everyIndex(uint32_t count, WorkList* out);

// The index of the entry whose path is the `length` bytes at `path`, found by bisection over the
// image's sorted paths; -1 when no entry has it (or the offsets on the way are broken).
int64_t findEntry(const EntryTable& table, const uint8_t* path, size_t length);

// Where the `length` bytes at `path` stand among the image's sorted paths: `position`, the first
// entry whose path does not sort before them (table.count when none does), and `found`, whether
// that entry's path is exactly them. False when an offset on the way is broken.
bool seekEntry(const EntryTable& table, const uint8_t* path, size_t length, uint32_t* position,
               bool* found);

}  // namespace quillfen
