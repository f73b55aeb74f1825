// The patch of a kept image: an image of just the entries that may have changed since the kept
// image (the base) was current, beside the base's own. An open against a base builds a patch and
// checks it alone, so that its cost follows the changes rather than the list; the base itself is
// never written to, so every earlier result that reads it still reads what it read. The full image
// that base and patch make is put together only for what needs every entry: a store, or a caller
// that asks for every hash. Plain C++ (no Node-API), tested natively.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cache/changes.h"
#include "cache/image.h"

namespace quillfen {

// A patch of a base image, and how the list it stands for differs from the base's.
struct ImagePatch {
  // The entries to check, sorted by path: each carried over from the base (flags as the base has
  // them), or fresh (all zero) for a path new to the list.
  CacheImage image;
  // Indices into `image` of the fresh entries, ascending.
  WorkList fresh;
  // Indices into the base of the paths that left the list, ascending.
  WorkList removed;
};

// What may have changed since a base was current: `existing` (paths that exist now) and `gone`
// (paths that no longer do), each NUL-separated in any order. With `fixedList` the base's paths
// stay the list and every one of them named here is checked, whichever side names it; otherwise
// the list follows the tree: an existing path new to it is added, a gone one leaves it. A gone
// path ending in "/" is a directory and stands for every base entry below it that `existing` does
// not name. Every base
// entry that `smudged` names (ascending indices) is checked as well, as its stat data proves
// nothing. The patch's header holds the base's version, fingerprint and user data, and no payload.
// The base must be usable (isUsableImage). False when memory runs out or a path breaks the path
// rules.
bool buildPatch(const uint8_t* base, size_t baseLength, const WorkList& smudged,
                const uint8_t* existing, size_t existingLength, const uint8_t* gone,
                size_t goneLength, bool fixedList, ImagePatch* out);

// The full image of a base (usable) with a patch (usable): the base's header, payloads and
// entries, with each patch entry in place of the base entry of its path or, for a path the base
// lacks, inserted in order, and the `removed` base entries (ascending indices) left out. The patch
// entries keep their flags; the base entries get ENTRY_VERIFIED, since the patch holds every entry
// that a check had anything to do with. Empty when memory runs out or an offset of either image is
// broken.
CacheImage applyPatch(const uint8_t* base, size_t baseLength, const uint8_t* patch,
                      size_t patchLength, const WorkList& removed);

// The indices of the entries whose paths `paths` (an encoded path list) names, ascending; paths
// the image lacks are skipped. False when memory runs out.
bool findEntries(const EntryTable& table, const uint8_t* paths, size_t length, WorkList* out);

// The indices of the entries stored smudged (isSmudged), ascending. False when memory runs out.
bool findSmudgedEntries(const EntryTable& table, WorkList* out);

}  // namespace quillfen
