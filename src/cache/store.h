// The store: an image written as a cache file, with the caller's payload lists, through the
// descriptor that holds the file's lock (image_store.cc). Plain C++ (no Node-API).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cache/failure.h"
#include "cache/format.h"
#include "cache/image.h"

namespace quillfen {

// One payload item, borrowed from its owner for the duration of the store.
struct PayloadItem {
  const uint8_t* data;
  size_t length;
};

// A payload list already laid out where the store writes it, with its end offsets and items in
// place: the uncompressed list as the whole section; the compressed list as a body for
// `entryCount` entries and `pathBytes` path bytes whose entries and paths are still to be filled
// in. Used only when those counts and `length` are the store's own.
struct PlacedPayload {
  uint8_t* block = nullptr;
  size_t length = 0;
  uint32_t entryCount = 0;
  uint32_t pathBytes = 0;
};

struct PayloadList {
  const PayloadItem* items = nullptr;
  size_t count = 0;
  PlacedPayload placed = {};
};

// Writes `image` (usable, N entries and paths as its header says) with the given payload lists in
// place of its own: builds the uncompressed section and the body (entries with their flags
// cleared) in new buffers, or in the lists' placed blocks where those fit, and a header with the
// new payload fields, and ends with storeImage; the image itself keeps its header, so that it
// still describes its own layout. A list of
// more than 1,048,576 items or 128 MiB fails the store. Takes `descriptor` over and always closes
// it. Returns true when the file was written; `statHashOut` is then the written file's StatHash
// (zero if it could not be taken), and `written` (may be null) the image of what was written:
// header, section and body in one block, as a load would give it. Otherwise `failure` (may be
// null) names the system call that failed, if one did.
bool buildAndStore(uint8_t* image, const PayloadList& compressed, const PayloadList& uncompressed,
                   int descriptor, StatHash* statHashOut, FileError* failure = nullptr,
                   CacheImage* written = nullptr);

// Writes header (its magic set here), `section`, `body` and the checksum of all three at offset 0
// of the locked, read-write `descriptor` with one gathered write and truncates the file after
// them. The new size is reserved first: when the file system refuses (a full disk, a quota), the
// file is left as it was. A body of 18 bytes or more is stored as an LZ4 block (acceleration 2)
// when that saves at least 17 bytes, else as is. Bodies above 512 MiB fail. Takes `descriptor`
// over and always closes it (which releases the lock). `section` may be null with length 0.
// `failure` (may be null) receives the system call that failed, if one did.
bool storeImage(uint8_t* header, const uint8_t* section, size_t sectionLength, const uint8_t* body,
                size_t bodyLength, int descriptor, StatHash* statHashOut,
                FileError* failure = nullptr);

// True when both lists are empty and the image has no payload items and no uncompressed section
// (so that its entries start at offset 80): its own bytes from offset 80 are then the body.
bool writesImageAsBody(const uint8_t* image, const PayloadList& compressed,
                       const PayloadList& uncompressed);

// The write of both cache writers. When writesImageAsBody(), the image's own bytes are the body
// (payload fields zeroed, entry flags cleared in place); otherwise buildAndStore, which finds the
// entries behind any section. Same contract as buildAndStore, but that in the first case `image`
// itself is then the image of what was written, and `written` stays empty.
bool writeCacheFile(uint8_t* image, const PayloadList& compressed, const PayloadList& uncompressed,
                    int descriptor, StatHash* statHashOut, FileError* failure = nullptr,
                    CacheImage* written = nullptr);

}  // namespace quillfen
