'use strict';
// Reading and marking the cache image that the native open returns: an 80-byte header, the
// uncompressed payload (item end offsets, then bytes), one 48-byte entry per file, the compressed
// payload's end offsets, the path end offsets, the path bytes and the compressed payload's bytes.
// An entry holds inode (its top three bits are flags), mtime, ctime, size and the content hash,
// low 64 bits first, each little-endian.

const HEADER_BYTES = 80;
const ENTRY_BYTES = 48;
const HASH_AT = 32;
const HASH_BYTES = 16;
// The flags live in the top three bits of the inode, that is in byte 7 of the entry.
const FLAGS_AT = 7;
const FLAG_BITS = 0xe0;
const FLAG = { CHECK: 0x80, VERIFIED: 0x40, CHANGED: 0x20 };

class CacheImage {
  constructor(buffer) {
    this.buffer = buffer;
    this.entryCount = buffer.readUInt32LE(8);
    const compressedCount = buffer.readUInt32LE(12);
    this.pathBytes = buffer.readUInt32LE(64);
    const uncompressedCount = buffer.readUInt32LE(72);
    const uncompressedBytes = buffer.readUInt32LE(76);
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
    return Buffer.from(this.buffer.subarray(32, 64));
  }

  // The header fields a write stores as they stand in the image.
  setHeader(fingerprint, userData) {
    this.buffer.set(fingerprint, 16);
    this.buffer.set(userData, 32);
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

  // The content hash in its usual (big-endian) hex form, or null when the file could not be read.
  hashHex(index) {
    const at = this.entriesAt + ENTRY_BYTES * index + HASH_AT;
    const hash = Buffer.from(this.buffer.subarray(at, at + HASH_BYTES));
    if (hash.every((byte) => byte === 0)) return null;
    return hash.reverse().toString('hex');
  }
}

module.exports = { CacheImage, FLAG };
