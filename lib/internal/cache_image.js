'use strict';
// Reading and marking the cache image that the native open returns: the header, the uncompressed
// payload (item end offsets, then bytes), one entry per file, the compressed payload's end
// offsets, the path end offsets, the path bytes and the compressed payload's bytes. An entry
// holds inode (its top three bits are flags), mtime, ctime, size and the content hash, low 64 bits
// first, each little-endian. The offsets are the native module's (doc/cache-format.md).

const native = require('../native');

const LAYOUT = native.cacheAbiLayout();
const { headerBytes: HEADER_BYTES, entryBytes: ENTRY_BYTES, header: HEADER, entry: ENTRY } = LAYOUT;
const HASH_BYTES = 16;
const ZERO_HASH_HEX = '0'.repeat(2 * HASH_BYTES);
const FINGERPRINT_BYTES = 16;
const USER_DATA_BYTES = 32;
const FLAGS_AT = LAYOUT.entryFlags.byte;
const FLAG = { CHECK: LAYOUT.entryFlags.check, VERIFIED: LAYOUT.entryFlags.verified, CHANGED: LAYOUT.entryFlags.changed };
const FLAG_BITS = FLAG.CHECK | FLAG.VERIFIED | FLAG.CHANGED;

class CacheImage {
  constructor(buffer) {
    this.buffer = buffer;
    this.entryCount = buffer.readUInt32LE(HEADER.entryCount);
    const compressedCount = buffer.readUInt32LE(HEADER.compressedCount);
    this.pathBytes = buffer.readUInt32LE(HEADER.pathBytes);
    const uncompressedCount = buffer.readUInt32LE(HEADER.uncompressedCount);
    const uncompressedBytes = buffer.readUInt32LE(HEADER.uncompressedBytes);
    this.uncompressedEndsAt = HEADER_BYTES;
    this.uncompressedAt = HEADER_BYTES + 4 * uncompressedCount;
    this.uncompressedCount = uncompressedCount;
    this.entriesAt = this.uncompressedAt + uncompressedBytes;
    this.compressedEndsAt = this.entriesAt + ENTRY_BYTES * this.entryCount;
    this.compressedCount = compressedCount;
    this.pathEndsAt = this.compressedEndsAt + 4 * compressedCount;
    this.pathsAt = this.pathEndsAt + 4 * this.entryCount;
    this.compressedAt = this.pathsAt + this.pathBytes;
  }

  userData() {
    return Buffer.from(this.buffer.subarray(HEADER.userData, HEADER.userData + USER_DATA_BYTES));
  }

  // The header fields a write stores as they stand in the image.
  setHeader(fingerprint, userData) {
    this.buffer.set(fingerprint.subarray(0, FINGERPRINT_BYTES), HEADER.fingerprint);
    this.buffer.set(userData.subarray(0, USER_DATA_BYTES), HEADER.userData);
  }

  // A copy of the entries.
  entries() {
    return Buffer.from(this.buffer.subarray(this.entriesAt, this.compressedEndsAt));
  }

  // Forgets every entry's stat data and hash: a refresh or write then hashes the files anew.
  clearEntries() {
    this.buffer.fill(0, this.entriesAt, this.compressedEndsAt);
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

  paths() {
    const paths = new Array(this.entryCount);
    for (let i = 0, start = 0; i < this.entryCount; i++) {
      const end = this.buffer.readUInt32LE(this.pathEndsAt + 4 * i);
      paths[i] = this.buffer.toString('utf8', this.pathsAt + start, this.pathsAt + end);
      start = end;
    }
    return paths;
  }

  // Whether the image's paths are exactly those of `list` (an EncodedFileList), in its order.
  hasPaths(list) {
    if (this.entryCount !== list.count || this.pathBytes !== list.joined.length) return false;
    const { buffer } = this;
    if (buffer.compare(list.joined, 0, list.joined.length, this.pathsAt, this.compressedAt) !== 0) {
      return false;
    }
    let end = 0;
    for (let i = 0, at = -1; i < list.count; i++) {
      const nul = list.encoded.indexOf(0, at + 1);
      end += nul - at - 1;
      at = nul;
      if (buffer.readUInt32LE(this.pathEndsAt + 4 * i) !== end) return false;
    }
    return true;
  }

  flags(index) {
    return this.buffer[this.entriesAt + ENTRY_BYTES * index + FLAGS_AT] & FLAG_BITS;
  }

  setFlags(index, flags) {
    const at = this.entriesAt + ENTRY_BYTES * index + FLAGS_AT;
    this.buffer[at] = (this.buffer[at] & ~FLAG_BITS) | flags;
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

module.exports = { CacheImage, FLAG };
