'use strict';
// XxHash128Stream: a streaming XXH3-128 hash shaped like Node's crypto.Hash, over one native
// stream state. Unlike crypto.Hash, digest() does not end the stream: it reports the digest of
// everything fed so far, and feeding may go on. The class is not itself a stream.Writable (which
// would put the whole Writable surface on every hash); writable() gives one that feeds it.

const { Writable } = require('node:stream');
const native = require('./native');
const { encodePaths } = require('./paths');
const args = require('./internal/args');
const { readingFile, readingFiles } = require('./internal/errors');

const MAX_SEED = (1n << 64n) - 1n;
const TWO_POW_64 = 2 ** 64;
const SEED_RANGE = 'an integer >= 0 and <= 2^64 - 1';
const UTF8 = new Set(['utf8', 'utf-8']);

function readSeed(seed) {
  if (seed === undefined) return 0n;
  if (typeof seed === 'number') {
    if (!Number.isInteger(seed) || seed < 0 || seed >= TWO_POW_64) throw args.outOfRange('seed', SEED_RANGE);
    return BigInt(seed);
  }
  if (typeof seed !== 'bigint') throw args.invalidType('seed', 'a bigint or a number');
  if (seed < 0n || seed > MAX_SEED) throw args.outOfRange('seed', SEED_RANGE);
  return seed;
}

// The native functions take the 64-bit seed as two unsigned 32-bit halves, low half first.
function seedHalves(seed) {
  return [Number(seed & 0xffffffffn), Number(seed >> 32n)];
}

class XxHash128Stream {
  #state;
  #seed;

  /** A new stream; `seed` is a bigint or a number from 0 to 2^64 - 1 (0: unseeded XXH3-128). */
  constructor(seed) {
    this.#seed = readSeed(seed);
    this.#state = native.streamAllocState(...seedHalves(this.#seed));
  }

  /** The seed the stream was started (or last reset) with. */
  get seed() {
    return this.#seed;
  }

  /** True while addFile() or addFiles() is feeding the stream. */
  get busy() {
    return native.streamIsBusy(this.#state);
  }

  /** Feeds a string (UTF-8 unless `inputEncoding` says otherwise) or any ArrayBufferView. */
  update(data, inputEncoding) {
    if (typeof data !== 'string') {
      native.streamAddBuffer(this.#state, args.readBytes('data', data));
    } else if (inputEncoding === undefined || UTF8.has(inputEncoding)) {
      native.streamAddString(this.#state, data);
    } else {
      native.streamAddBuffer(this.#state, Buffer.from(data, args.readEncoding(inputEncoding, 'utf8')));
    }
    return this;
  }

  /** The digest of everything fed so far: a Buffer, or a string in `encoding` ('hex', 'base64', ...). */
  digest(encoding) {
    const form = args.readEncoding(encoding, 'buffer');
    return args.encodeDigest(native.streamDigestTo(this.#state, Buffer.allocUnsafe(16)), form);
  }

  /** A new stream in the same state (seed and data fed so far) that then goes its own way. */
  copy() {
    const copy = new XxHash128Stream(this.#seed);
    native.streamClone(copy.#state, this.#state);
    return copy;
  }

  /** Forgets the data fed so far and restarts with `seed` (by default the current seed). */
  reset(seed) {
    const next = seed === undefined ? this.#seed : readSeed(seed);
    native.streamReset(this.#state, ...seedHalves(next));
    this.#seed = next;
    return this;
  }

  /**
   * Feeds a file's content, read on the module's worker threads; resolves to this stream. With
   * `throwOnError: false` an unreadable file feeds nothing (or what was read before the failure);
   * otherwise it rejects with a Node-style system error (`code`, `errno`, `syscall`, `path`).
   */
  async addFile(path, options) {
    const file = args.readFilePath('path', path);
    const throwOnError = args.readBoolean('throwOnError', args.readOptions(options).throwOnError, true);
    await readingFile(file, () =>
      typeof file === 'string'
        ? native.streamAddFile(this.#state, file, throwOnError)
        : native.streamAddFilesSequential(this.#state, encodePaths([file]), throwOnError),
    );
    return this;
  }

  /**
   * Feeds a list of files; resolves to this stream. `parallel` (default true) feeds the files'
   * digests in list order, read in parallel; `parallel: false` feeds their contents one after
   * another, as if they were one file.
   */
  async addFiles(paths, options) {
    const { parallel, concurrency, throwOnError } = args.readFileListOptions(options, 'buffer');
    const list = encodePaths(paths);
    await readingFiles(paths, () =>
      parallel
        ? native.streamAddFilesParallel(this.#state, list, concurrency, throwOnError)
        : native.streamAddFilesSequential(this.#state, list, throwOnError),
    );
    return this;
  }

  /** A stream.Writable that feeds every chunk written to it into this stream. */
  writable(options) {
    const feed = (chunk, encoding, callback) => {
      try {
        this.update(chunk, encoding === 'buffer' ? undefined : encoding);
      } catch (error) {
        callback(error);
        return;
      }
      callback();
    };
    return new Writable({ ...options, write: feed });
  }
}

module.exports = { XxHash128Stream };
