'use strict';
// Reading the cache image that the native open returns: the header, the uncompressed payload
// (item end offsets, then bytes), one entry per file, the compressed payload's end offsets, the
// path end offsets, the path bytes and the compressed payload's bytes. An entry holds inode, mtime,
// ctime, size and the content hash, low 64 bits first, each little-endian. The offsets are the
// native module's (cacheAbiLayout(), doc/cache-format.md).

const native = require('../native');

const LAYOUT = native.cacheAbiLayout();
const { headerBytes: HEADER_BYTES, entryBytes: ENTRY_BYTES, header: HEADER, entry: ENTRY } = LAYOUT;
const HASH_BYTES = 16;
const ZERO_HASH_HEX = '0'.repeat(2 * HASH_BYTES);
const USER_DATA_BYTES = HEADER.pathBytes - HEADER.userData;

class CacheImage {
  constructor(buffer) {
    this.buffer = buffer;
    this.entryCount = buffer.readUInt32LE(HEADER.entryCount);
    const compressedCount = buffer.readUInt32LE(HEADER.compressedCount);
    const pathBytes = buffer.readUInt32LE(HEADER.pathBytes);
    const uncompressedCount = buffer.readUInt32LE(HEADER.uncompressedCount);
    const uncompressedBytes = buffer.readUInt32LE(HEADER.uncompressedBytes);
    this.uncompressedEndsAt = HEADER_BYTES;
    this.uncompressedAt = HEADER_BYTES + 4 * uncompressedCount;
    this.uncompressedCount = uncompressedCount;
    this.entriesAt = this.uncompressedAt + uncompressedBytes;
    this.compressedEndsAt = this.entriesAt + ENTRY_BYTES * this.entryCount;
    this.compressedCount = compressedCount;
    const pathEndsAt = this.compressedEndsAt + 4 * compressedCount;
    this.compressedAt = pathEndsAt + 4 * this.entryCount + pathBytes;
  }

  userData() {
    return Buffer.from(this.buffer.subarray(HEADER.userData, HEADER.userData + USER_DATA_BYTES));
  }

  // Copies, so that they outlive later writes into the image.
  compressedItems() {
    return this.#items(this.compressedEndsAt, this.compressedAt, this.compressedCount);
  }

  uncompressedItems() {
    return this.#items(this.uncompressedEndsAt, this.uncompressedAt, this.uncompressedCount);
  }

  #items(endsAt, bytesAt, count) {
    const items = [];
    for (let i = 0, start = 0; i < count; i++) {
      const end = this.buffer.readUInt32LE(endsAt + 4 * i);
      items.push(Buffer.from(this.buffer.subarray(bytesAt + start, bytesAt + end)));
      start = end;
    }
    return items;
  }

  /** The content hash of one entry, as hashesHex() gives it, read natively from the image. */
  hashOf(file) {
    return native.cacheImageHash(this.buffer, file);
  }

  // Every entry's content hash in its usual (big-endian) hex form, or null for a file that could
  // not be read (the zero hash): the bytes are gathered in that order and converted at once, since
  // one conversion per entry costs many times more.
  hashesHex() {
    const count = this.entryCount;
    const { buffer } = this;
    const ordered = Buffer.allocUnsafe(HASH_BYTES * count);
    for (let index = 0, to = 0; index < count; index++) {
      const at = this.entriesAt + ENTRY_BYTES * index + ENTRY.contentHash;
      for (let from = at + HASH_BYTES - 1; from >= at; from--) ordered[to++] = buffer[from];
    }
    const hex = ordered.toString('hex');
    const hashes = new Array(count);
    for (let index = 0; index < count; index++) {
      const text = hex.substring(2 * HASH_BYTES * index, 2 * HASH_BYTES * (index + 1));
      hashes[index] = text === ZERO_HASH_HEX ? null : text;
    }
    return hashes;
  }
}

/**
 * The image that a kept image (`base`, a CacheImage) and a patch of it make (cacheOpenPatch): the
 * patch's entries in place of the base's and among them, without the `removed` paths. The base
 * stays as it is; the whole image is made only for what reads every entry.
 */
class PatchedImage {
  #whole = null;

  constructor(base, patch, removed) {
    this.base = base;
    this.patch = patch;
    this.removed = removed;
  }

  userData() {
    return this.base.userData();
  }

  compressedItems() {
    return this.base.compressedItems();
  }

  uncompressedItems() {
    return this.base.uncompressedItems();
  }

  hashOf(file) {
    return native.cacheImageHash(this.base.buffer, file, this.patch, this.removed);
  }

  hashesHex() {
    return this.whole().hashesHex();
  }

  /** The whole image, as a CacheImage. */
  whole() {
    this.#whole ??= new CacheImage(native.cacheImageMerge(this.base.buffer, this.patch, this.removed));
    return this.#whole;
  }
}

module.exports = { CacheImage, PatchedImage };
