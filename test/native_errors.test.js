'use strict';
// The native errors and their table, src/binding/error_table.h: every row is well formed and its
// code is Node's own (with Node's class) or the module's; no message is spelled outside the table;
// every export raises its errors with the class, code and exact message of its row; and the
// public functions tell native errors apart by code, never by text.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { native, makeTempDir, encodePaths, makeCacheState, STATE, runNode } = require('./helpers');
const quillfen = require('..');
const { readingFile, readingFiles, errorDescription } = require('../lib/internal/errors');

const root = path.resolve(__dirname, '..');
const src = path.join(root, 'src');
const TABLE_FILE = path.join(src, 'binding', 'error_table.h');
const MiB = 1024 * 1024;

// A C string literal's text: its escapes decoded, its bytes read as UTF-8.
function literalText(literal) {
  const bytes = [];
  const body = literal.slice(1, -1);
  for (let i = 0; i < body.length; i++) {
    if (body[i] !== '\\') {
      bytes.push(...Buffer.from(body[i]));
    } else if (body[i + 1] === 'x') {
      bytes.push(Number.parseInt(body.slice(i + 2, i + 4), 16));
      i += 3;
    } else {
      const escaped = body[++i];
      bytes.push(...Buffer.from({ n: '\n', t: '\t', r: '\r', 0: '\0' }[escaped] ?? escaped));
    }
  }
  return Buffer.from(bytes).toString('utf8');
}

const LITERAL = /"(?:[^"\\\n]|\\.)*"/g;

// The table as written: its phrases (macros), codes and rows, with each row's text put together
// from its parts and `spelled` when a literal of its own gives it.
function readTable() {
  const text = fs.readFileSync(TABLE_FILE, 'utf8');
  const phrases = new Map();
  for (const [, name, value] of text.matchAll(/^#define (QUILLFEN_\w+) ((?:"(?:[^"\\]|\\.)*"\s*)+)$/gm)) {
    phrases.set(name, value.match(LITERAL).map(literalText).join(''));
  }
  const codes = new Map();
  for (const [, name, code, errorClass] of text.matchAll(/constexpr ErrorCode (k\w+) = \{"([^"]*)", k(\w+)\};/g)) {
    assert.ok(!codes.has(name), `code ${name} is defined once`);
    codes.set(name, { code, errorClass });
  }
  const rows = new Map();
  for (const [, name, codeRef, textExpression] of text.matchAll(/constexpr ErrorEntry (k\w+) = \{\s*(nullptr|&codes::k\w+),\s*([^;]*?)\};/gs)) {
    const parts = textExpression.match(/"(?:[^"\\]|\\.)*"|QUILLFEN_\w+|k\w+\.text/g) ?? [];
    assert.equal(textExpression.replace(/"(?:[^"\\]|\\.)*"|QUILLFEN_\w+|k\w+\.text|\s/g, ''), '',
      `row ${name}: a text of literals, phrases and other rows' texts`);
    const value = parts.map((part) => {
      if (part.startsWith('"')) return literalText(part);
      if (phrases.has(part)) return phrases.get(part);
      const other = rows.get(part.slice(0, -'.text'.length));
      assert.ok(other, `row ${name}: ${part} names an earlier row`);
      return other.text;
    }).join('');
    const code = codeRef === 'nullptr' ? null : codes.get(codeRef.slice('&codes::'.length));
    assert.ok(code !== undefined, `row ${name}: ${codeRef} is a code of the table`);
    assert.ok(!rows.has(name), `row ${name} is defined once`);
    rows.set(name, { name, code: code?.code ?? null, errorClass: code?.errorClass ?? 'Error', text: value,
      spelled: parts.some((part) => part.startsWith('"')) });
  }
  assert.equal(rows.size, text.match(/constexpr ErrorEntry k/g).length, 'every row is read');
  assert.equal(codes.size, text.match(/constexpr ErrorCode k/g).length, 'every code is read');
  return { phrases, codes, rows };
}

const table = readTable();

// The source files of src/ with their comments taken out, by path relative to src/.
function sourcesWithoutComments() {
  const found = new Map();
  const visit = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) visit(full);
      else if (/\.(h|cc)$/.test(entry.name)) {
        const code = fs.readFileSync(full, 'utf8')
          .replace(/"(?:[^"\\\n]|\\.)*"|\/\/[^\n]*|\/\*[\s\S]*?\*\//g, (match) => (match.startsWith('"') ? match : ' '));
        found.set(path.relative(src, full), code);
      }
    }
  };
  visit(src);
  return found;
}

// The class of each of Node's error codes (lib/internal/errors.js), from Node itself.
function nodeErrorClasses(names) {
  const script = `
    const { codes } = require('internal/errors');
    const kindOf = (error) => (error instanceof RangeError ? 'RangeError'
      : error instanceof TypeError ? 'TypeError' : 'Error');
    // An instance tells the class on every Node version (up to 18, the constructors are plain
    // functions that make an instance of the class); the message wants a number of arguments.
    const classOf = (C) => {
      for (let count = 0; count <= 6; count++) {
        try {
          return kindOf(new C(...Array(count).fill('x')));
        } catch {
          // not this number of arguments
        }
      }
      return null;
    };
    const names = ${JSON.stringify(names)};
    process.stdout.write(JSON.stringify(Object.fromEntries(names.map((n) => [n, codes[n] ? classOf(codes[n]) : null]))));
  `;
  const child = runNode(['--expose-internals', '-e', script], { timeout: 30000 });
  assert.equal(child.status, 0, child.stderr);
  return JSON.parse(child.stdout);
}
// Node's codes that its C++ side raises (src/node_errors.h), which lib/internal/errors.js does
// not define.
const NODE_NATIVE_CODES = { ERR_MEMORY_ALLOCATION_FAILED: 'Error' };

test('every code of the table is Node\'s own with Node\'s class, or the module\'s', () => {
  const codes = [...table.codes.values()];
  assert.ok(codes.length > 10);
  const seen = new Set();
  for (const { code, errorClass } of codes) {
    assert.match(code, /^ERR_[A-Z0-9]+(_[A-Z0-9]+)*$/, code);
    assert.ok(['Error', 'TypeError', 'RangeError'].includes(errorClass), `${code}: ${errorClass}`);
    assert.ok(!seen.has(code), `${code} is listed once`);
    seen.add(code);
  }
  const nodeCodes = codes.filter(({ code }) => !code.startsWith('ERR_QUILLFEN_'));
  const classes = nodeErrorClasses(nodeCodes.map(({ code }) => code));
  for (const { code, errorClass } of nodeCodes) {
    assert.equal(classes[code] ?? NODE_NATIVE_CODES[code], errorClass, `${code} is Node's, with Node's class`);
  }
  // Every code is carried by a row, or set by the binding itself (a refused file's).
  const sources = [...sourcesWithoutComments().values()].join('\n');
  for (const [name, { code }] of table.codes) {
    const used = [...table.rows.values()].some((row) => row.code === code) || sources.includes(`codes::${name}`);
    assert.ok(used, `${code} is used`);
  }
});

test('every row of the table is well formed and its text spelled once', () => {
  const rows = [...table.rows.values()];
  assert.ok(rows.length > 50);
  const spelled = new Map();
  const pairs = new Set();
  for (const row of rows) {
    assert.match(row.name, /^k[A-Z][A-Za-z0-9]*$/, row.name);
    assert.ok(row.text.length > 0 && row.text.trim() === row.text, `${row.name}: "${row.text}"`);
    // The origin is the caller's: no text begins with a name and a colon.
    assert.doesNotMatch(row.text, /^[A-Za-z_]\w*: /, `${row.name} comes without its origin`);
    const pair = `${row.code} ${row.text}`;
    assert.ok(!pairs.has(pair), `${row.name}: no other row has this code and text`);
    pairs.add(pair);
    if (row.spelled) {
      assert.ok(!spelled.has(row.text), `${row.name}: "${row.text}" is spelled again (first in ${spelled.get(row.text)})`);
      spelled.set(row.text, row.name);
    }
  }
  // A text that two rows share is spelled by the first and named by the other.
  const shared = rows.filter((row) => !row.spelled && rows.some((other) => other !== row && other.text === row.text));
  assert.ok(shared.length > 0);
  // Allocation failures all begin with the one phrase, which no literal of the table repeats.
  const outOfMemory = table.phrases.get('QUILLFEN_OUT_OF_MEMORY');
  assert.equal(outOfMemory, 'out of memory');
  for (const row of rows.filter((r) => r.code === 'ERR_MEMORY_ALLOCATION_FAILED')) {
    assert.ok(row.text.startsWith(outOfMemory), row.name);
  }
  const tableText = fs.readFileSync(TABLE_FILE, 'utf8');
  assert.equal(tableText.match(LITERAL).filter((literal) => literalText(literal).includes(outOfMemory)).length, 1);
});

test('no native message is spelled outside the table', () => {
  const texts = [...table.rows.values()].map((row) => row.text);
  const offending = [];
  for (const [file, code] of sourcesWithoutComments()) {
    if (file === path.join('binding', 'error_table.h')) continue;
    for (const literal of code.match(LITERAL) ?? []) {
      const value = literalText(literal);
      // A row's text again, or a message of its own ("name: what went wrong").
      if (texts.some((text) => value.includes(text)) || /^[A-Za-z_]\w*: \S/.test(value)) {
        offending.push(`${file}: ${literal}`);
      }
    }
    // Errors are made by binding/errors.cc alone; elsewhere only the runtime's own error is raised.
    if (file !== path.join('binding', 'errors.cc')) {
      const made = code.match(/Napi::(?:Type|Range)?Error::New\(\s*[^,)]+,|napi_(?:throw|create)(?:_type|_range)?_error\s*\(/g) ?? [];
      offending.push(...made.map((call) => `${file}: ${call}`));
    }
  }
  assert.deepEqual(offending, []);
});

// Fixtures of the export cases.
const dir = makeTempDir('quillfen-native-errors-');
const file = path.join(dir, 'file.txt');
fs.writeFileSync(file, 'some content');
const missing = path.join(dir, 'missing');
spawnSync('mkfifo', [path.join(dir, 'fifo')]);
const list = encodePaths([file]);
const block = native.lz4CompressBlock(Buffer.from('abcd'));
const content = Buffer.from('frame content '.repeat(1000));
const frame = native.lz4FrameCompress(content, 0, 0, 4);
// Flags 1|2: content and block checksums; a frame of several 64 KiB blocks with its content size.
const checkedFrame = native.lz4FrameCompress(Buffer.alloc(200000, 'checked'), 0, 1 | 2 | 8, 4);
const CHECKED_HEADER_CHECKSUM = 4 + 3 + 8 - 1;
const sparse = path.join(dir, 'sparse');
fs.writeFileSync(sparse, '');
fs.truncateSync(sparse, 512 * MiB + 1);
// Never filled: the checks come before any byte is read.
const huge = Buffer.allocUnsafe(2 ** 31);

function changed(bytes, index, value = bytes[index] ^ 0x01) {
  const copy = Buffer.from(bytes);
  copy[index] = value;
  return copy;
}

// The checked frame with another content size in its header, and the header checksum that fits
// it, found by trying each value of that byte.
function frameWithContentSize(size) {
  const header = Buffer.from(checkedFrame);
  header.writeBigUInt64LE(BigInt(size), 6);
  for (let value = 0; value < 256; value++) {
    const candidate = changed(header, CHECKED_HEADER_CHECKSUM, value);
    try {
      native.lz4FrameDecompress(candidate);
    } catch (error) {
      if (error.reason !== 'header checksum mismatch') return candidate;
    }
  }
  throw new Error('no header checksum fits');
}

const streamState = () => native.streamAllocState();
// A cache's file list and root: the file, relative to its directory.
const cacheList = encodePaths([path.basename(file)]);
const cacheRoot = Buffer.from(`${dir}\0`);
let caches = 0;
const cacheState = () => makeCacheState(path.join(dir, `cache-${caches++}.qln`));
const withFileCount = (state, count) => {
  state.writeUInt32LE(count, STATE.fileCount);
  return state;
};
// Two 70 MiB views of one zero-filled buffer: 140 MiB of payload, never copied.
const shared = new ArrayBuffer(70 * MiB);
const twoLargeItems = [new Uint8Array(shared), new Uint8Array(shared)];

// The file feeds that keep a stream busy, and the watchers that end, awaited after the cases.
const feeds = [];

// A second watchNext while the first is pending; the watcher is closed (its last message taken)
// whatever it raises.
function secondWatchNext() {
  const handle = native.watchStart(dir);
  const first = native.watchNext(handle);
  try {
    return native.watchNext(handle);
  } finally {
    native.watchClose(handle);
    feeds.push(first.then(() => native.watchNext(handle)));
  }
}

// Detaches the memory of `view` as a transfer does.
function detach(view) {
  structuredClone(view.buffer, { transfer: [view.buffer] });
}

// Each case: the row, the call, how the error arrives ('throws' at the call or 'rejects' the
// Promise), its class, code and exact message, and the other properties it has.
const CASES = [
  ['kStringExpected', () => native.filesEqual(file, 1), 'throws', TypeError, 'ERR_INVALID_ARG_TYPE', 'A string was expected'],
  ['kStringExpected', () => native.lz4ReadAndCompress(Buffer.from(file)), 'throws', TypeError, 'ERR_INVALID_ARG_TYPE', 'A string was expected'],
  ['kNumberExpected', () => native.encodedPathsDigestFilesParallelTo(list, '2', Buffer.alloc(16)), 'throws', TypeError, 'ERR_INVALID_ARG_TYPE', 'A number was expected'],
  ['kTypedArrayExpected', () => native.lz4CompressBlockAsync('text'), 'throws', TypeError, 'ERR_INVALID_ARG_TYPE', 'Invalid argument'],
  ['kTypedArrayExpected', () => native.treeDigestSync(dir, [file], 0), 'throws', TypeError, 'ERR_INVALID_ARG_TYPE', 'Invalid argument'],
  ['kInputNotTypedArray', () => native.lz4FrameCompress('text'), 'throws', TypeError, 'ERR_INVALID_ARG_TYPE', 'lz4FrameCompress: input must be a typed array'],
  ['kInputNotTypedArray', () => native.lz4FrameDecompressAsync(), 'throws', TypeError, 'ERR_INVALID_ARG_TYPE', 'lz4FrameDecompressAsync: input must be a typed array'],
  ['kStreamStateExpected', () => native.streamReset({}), 'throws', TypeError, 'ERR_INVALID_ARG_TYPE', 'Invalid stream state: expected object from streamAllocState()'],
  ['kStartPathNotString', () => native.findProjectRootSync(42), 'throws', TypeError, 'ERR_INVALID_ARG_TYPE', 'findProjectRootSync: startPath must be a string'],
  ['kStartPathNotString', () => native.findNearestProjectFiles(7), 'rejects', TypeError, 'ERR_INVALID_ARG_TYPE', 'findNearestProjectFiles: startPath must be a string'],
  ['kRootNotString', () => native.listFilesSync(42), 'throws', TypeError, 'ERR_INVALID_ARG_TYPE', 'listFilesSync: root must be a string'],
  ['kRootNotString', () => native.listFiles(42), 'rejects', TypeError, 'ERR_INVALID_ARG_TYPE', 'listFiles: root must be a string'],
  ['kRootNotString', () => native.treeDigest(42, cacheList), 'throws', TypeError, 'ERR_INVALID_ARG_TYPE', 'treeDigest: root must be a string'],
  ['kPatternsNotStrings', () => native.listFilesSync(dir, [42]), 'throws', TypeError, 'ERR_INVALID_ARG_TYPE', 'listFiles: patterns and ignoreFiles must be arrays of strings'],
  ['kRootNotString', () => native.watchStart(42), 'throws', TypeError, 'ERR_INVALID_ARG_TYPE', 'watchStart: root must be a string'],
  ['kPatternsNotStrings', () => native.watchStart(dir, 'dist/'), 'throws', TypeError, 'ERR_INVALID_ARG_TYPE', 'listFiles: patterns and ignoreFiles must be arrays of strings'],
  ['kIgnoreSourcesNotStrings', () => native.watchStart(dir, [], [], true, -1, undefined, undefined, dir, [42]), 'throws', TypeError, 'ERR_INVALID_ARG_TYPE', 'watchStart: ignoreSources must be an array of strings'],
  ['kPathPiecesExpected', () => native.encodePathPieces('a\0b', 2), 'throws', TypeError, 'ERR_INVALID_ARG_TYPE', 'encodePathPieces: expected an array of strings and a path count'],
  ['kPathPiecesExpected', () => native.encodePathPieces(['a'], '1'), 'throws', TypeError, 'ERR_INVALID_ARG_TYPE', 'encodePathPieces: expected an array of strings and a path count'],
  ['kPathPiecesExpected', () => native.encodePathPieces(['a', 7], 2), 'throws', TypeError, 'ERR_INVALID_ARG_TYPE', 'encodePathPieces: expected an array of strings and a path count'],
  ['kNotWatchHandle', () => native.watchNext({}), 'throws', TypeError, 'ERR_INVALID_ARG_TYPE', 'watchNext: expected a handle from watchStart()'],
  ['kNotWatchHandle', () => native.watchFlush(native.listFilesSync), 'throws', TypeError, 'ERR_INVALID_ARG_TYPE', 'watchFlush: expected a handle from watchStart()'],
  ['kWatchPullPending', () => secondWatchNext(), 'throws', Error, 'ERR_INVALID_STATE', 'watchNext: a call for the next message is already pending'],
  ['kTopNotString', () => native.listFiles(dir, [], [], true, -1, 42), 'throws', TypeError, 'ERR_INVALID_ARG_TYPE', 'listFiles: top and rootBelowTop must be strings'],
  ['kCachePathExpected', () => native.cacheIsLocked(42), 'throws', TypeError, 'ERR_INVALID_ARG_TYPE', 'cacheIsLocked: expected (cachePath: string)'],
  ['kCompressedItemNotBytes', () => native.cacheWriteNew(cacheState(), cacheList, cacheRoot, [[1, 2]], []), 'throws', TypeError, 'ERR_INVALID_ARG_TYPE', 'FileHashCache: compressed payload items must be Uint8Array'],
  ['kUncompressedItemNotBytes', () => native.cacheWriteNew(cacheState(), cacheList, cacheRoot, [], ['text']), 'throws', TypeError, 'ERR_INVALID_ARG_TYPE', 'FileHashCache: uncompressed payload items must be Uint8Array'],
  ['kBlockSizeIdInvalid', () => native.lz4FrameCompress(content, 0, 0, 3), 'throws', RangeError, 'ERR_OUT_OF_RANGE', 'lz4FrameCompress: blockSizeId must be 0 or 4 to 7'],
  ['kInputAboveLz4Limit', () => native.lz4CompressBlock(huge, 0, 2113929217), 'throws', RangeError, 'ERR_OUT_OF_RANGE', 'lz4CompressBlock: input exceeds LZ4_MAX_INPUT_SIZE'],
  ['kInputAbove2GiB', () => native.lz4DecompressBlockTo(huge, 10, Buffer.alloc(10), 0, 0, 2 ** 31), 'throws', RangeError, 'ERR_OUT_OF_RANGE', 'lz4DecompressBlockTo: input exceeds 2 GiB'],
  ['kSizeAbove256MiB', () => native.lz4DecompressBlockAsync(block, 256 * MiB + 1), 'throws', RangeError, 'ERR_OUT_OF_RANGE', 'lz4DecompressBlockAsync: size exceeds 256 MiB'],
  ['kSizeAbove256MiB', () => native.lz4DecompressAndWrite(block, 256 * MiB + 1, missing), 'throws', RangeError, 'ERR_OUT_OF_RANGE', 'lz4DecompressAndWrite: size exceeds 256 MiB'],
  ['kCompressedPayloadTooLarge', () => native.cacheWriteNew(cacheState(), cacheList, cacheRoot, twoLargeItems, []), 'throws', RangeError, 'ERR_OUT_OF_RANGE', 'FileHashCache: total compressed payload size exceeds 128 MiB'],
  ['kUncompressedPayloadTooLarge', () => native.cacheWriteNew(cacheState(), cacheList, cacheRoot, [], twoLargeItems), 'throws', RangeError, 'ERR_OUT_OF_RANGE', 'FileHashCache: total uncompressed payload size exceeds 128 MiB'],
  ['kOffsetExceedsBuffer', () => native.lz4CompressBlock(Buffer.alloc(4), 5), 'throws', RangeError, 'ERR_BUFFER_OUT_OF_BOUNDS', 'offset exceeds buffer length'],
  ['kRangeExceedsBuffer', () => native.lz4DecompressBlock(block, 4, 2, block.length), 'throws', RangeError, 'ERR_BUFFER_OUT_OF_BOUNDS', 'offset + length exceeds buffer length'],
  ['kOffsetExceedsBufferSize', () => native.streamAddBuffer(streamState(), Buffer.alloc(4), 5), 'throws', RangeError, 'ERR_BUFFER_OUT_OF_BOUNDS', 'streamAddBuffer: offset exceeds buffer size'],
  ['kRangeExceedsBufferSize', () => native.digestBufferRangeTo(Buffer.alloc(10), 5, 6, Buffer.alloc(16)), 'throws', RangeError, 'ERR_BUFFER_OUT_OF_BOUNDS', 'digestBufferRangeTo: offset + length exceeds buffer size'],
  ['kOutputOffsetExceedsOutput', () => native.lz4CompressBlockTo(Buffer.from('aaaa'), Buffer.alloc(4), 5), 'throws', RangeError, 'ERR_BUFFER_OUT_OF_BOUNDS', 'outputOffset exceeds output buffer'],
  ['kOutputOffsetExceedsOutputSize', () => native.encodedPathsDigestFilesParallelTo(list, 0, Buffer.alloc(4), 5), 'throws', RangeError, 'ERR_BUFFER_OUT_OF_BOUNDS', 'encodedPathsDigestFilesParallelTo: outputOffset exceeds output buffer size'],
  ['kDigestExceedsOutput', () => native.digestFileTo(file, Buffer.alloc(15)), 'throws', RangeError, 'ERR_BUFFER_OUT_OF_BOUNDS', 'digestFileTo: outOffset + 16 exceeds output buffer size'],
  ['kStreamDigestExceedsOutput', () => native.streamDigestTo(streamState(), Buffer.alloc(15)), 'throws', RangeError, 'ERR_BUFFER_OUT_OF_BOUNDS', 'streamDigestTo: offset + 16 exceeds output buffer size'],
  ['kSizeExceedsOutput', () => native.lz4DecompressBlockTo(block, 4, Buffer.alloc(2)), 'throws', RangeError, 'ERR_BUFFER_OUT_OF_BOUNDS', 'lz4DecompressBlockTo: uncompressedSize exceeds output space'],
  ['kOutputTooSmall', () => native.encodedPathsDigestFilesParallelTo(list, 0, Buffer.alloc(8)), 'rejects', Error, 'ERR_QUILLFEN_OUTPUT_TOO_SMALL', 'digestFilesParallelTo: output buffer too small'],
  ['kOutputTooSmall', () => native.encodedPathsDigestFilesSequentialTo(list, Buffer.alloc(8)), 'rejects', Error, 'ERR_QUILLFEN_OUTPUT_TOO_SMALL', 'hashFilesSequential: output buffer too small'],
  ['kOutputTooSmallToCompress', () => native.lz4CompressBlockTo(Buffer.from('aaaa'), Buffer.alloc(0)), 'throws', Error, 'ERR_QUILLFEN_OUTPUT_TOO_SMALL', 'lz4CompressBlockTo: output buffer too small or compression failed'],
  ['kFrameOutputTooLarge', () => native.lz4FrameDecompress(frame, 1), 'throws', RangeError, 'ERR_BUFFER_TOO_LARGE', 'lz4FrameDecompress: output exceeds maxOutputLength'],
  ['kFrameOutputTooLarge', () => native.lz4FrameDecompressAsync(frame, 1), 'rejects', RangeError, 'ERR_BUFFER_TOO_LARGE', 'lz4FrameDecompressAsync: output exceeds maxOutputLength'],
  ['kFileTooLarge', () => native.lz4ReadAndCompress(sparse), 'rejects', Error, 'ERR_QUILLFEN_FILE_TOO_LARGE', 'lz4ReadAndCompress: file exceeds 512 MiB limit'],
  ['kStartPathEmpty', () => native.findProjectRootSync(''), 'throws', Error, 'ERR_QUILLFEN_EMPTY_PATH', 'findProjectRoot: start path is empty'],
  ['kStartPathEmpty', () => native.findNearestProjectFiles(''), 'rejects', Error, 'ERR_QUILLFEN_EMPTY_PATH', 'findNearestProjectFiles: start path is empty'],
  ['kStreamBusy', () => {
    const state = streamState();
    feeds.push(native.streamAddFile(state, file));
    return native.streamReset(state);
  }, 'throws', Error, 'ERR_INVALID_STATE', 'XxHash128Stream: cannot use state while an async operation is pending — await it first'],
  ['kOutputChanged', () => {
    const output = new Uint8Array(16);
    const pending = native.digestFileTo(file, output);
    detach(output);
    return pending;
  }, 'rejects', Error, 'ERR_QUILLFEN_BUFFER_CHANGED', 'digestFileTo: output buffer was detached or resized'],
  ['kStateChanged', () => {
    const state = new Uint8Array(cacheState());
    const pending = native.cacheOpenLockOnly(state);
    detach(state);
    return pending;
  }, 'rejects', Error, 'ERR_QUILLFEN_BUFFER_CHANGED', 'cacheOpenLockOnly: state buffer was detached or resized'],
  ['kDataBufChanged', async () => {
    const state = withFileCount(cacheState(), 1);
    await native.cacheWriteNew(state, cacheList, cacheRoot, [], []);
    const image = new Uint8Array(await native.cacheOpen(state, cacheList, cacheRoot));
    const pending = native.cacheWrite(state, image, cacheList, cacheRoot, [], []);
    detach(image);
    return pending;
  }, 'rejects', Error, 'ERR_QUILLFEN_BUFFER_CHANGED', 'cacheWrite: dataBuf was detached or resized'],
  ['kBlockInvalid', () => native.lz4DecompressBlock(Buffer.from('xxxx'), 10), 'throws', Error, 'ERR_QUILLFEN_LZ4_INVALID_BLOCK', 'lz4DecompressBlock: decompression failed'],
  ['kBlockInvalid', () => native.lz4DecompressBlockAsync(Buffer.from('xxxx'), 10), 'rejects', Error, 'ERR_QUILLFEN_LZ4_INVALID_BLOCK', 'lz4DecompressBlockAsync: decompression failed'],
  ['kBlockInvalid', () => native.lz4DecompressAndWrite(Buffer.from('xxxx'), 10, missing), 'rejects', Error, 'ERR_QUILLFEN_LZ4_INVALID_BLOCK', 'lz4DecompressAndWrite: decompression failed'],
  // The frame decoder's faults also carry the fault alone as `reason`.
  ['kFrameTruncated', () => native.lz4FrameDecompress(frame.subarray(0, frame.length - 2)), 'throws', Error, 'ERR_QUILLFEN_LZ4_INVALID_FRAME', 'lz4FrameDecompress: truncated frame', { reason: 'truncated frame' }],
  ['kFrameUnknown', () => native.lz4FrameDecompressAsync(Buffer.from('just some text')), 'rejects', Error, 'ERR_QUILLFEN_LZ4_INVALID_FRAME', 'lz4FrameDecompressAsync: not an LZ4 frame', { reason: 'not an LZ4 frame' }],
  ['kFrameHeaderInvalid', () => native.lz4FrameDecompress(changed(frame, 4, frame[4] | 0x02)), 'throws', Error, 'ERR_QUILLFEN_LZ4_INVALID_FRAME', 'lz4FrameDecompress: invalid frame header', { reason: 'invalid frame header' }],
  ['kFrameBlockSizeInvalid', () => {
    const oversized = Buffer.from(frame);
    oversized.writeUInt32LE(65537, 4 + 3);
    return native.lz4FrameDecompress(oversized);
  }, 'throws', Error, 'ERR_QUILLFEN_LZ4_INVALID_FRAME', 'lz4FrameDecompress: block size out of range', { reason: 'block size out of range' }],
  ['kFrameHeaderChecksum', () => native.lz4FrameDecompress(changed(checkedFrame, 6)), 'throws', Error, 'ERR_QUILLFEN_LZ4_INVALID_FRAME', 'lz4FrameDecompress: header checksum mismatch', { reason: 'header checksum mismatch' }],
  ['kFrameBlockChecksum', () => native.lz4FrameDecompressAsync(changed(checkedFrame, 4 + 3 + 8 + 4 + 100)), 'rejects', Error, 'ERR_QUILLFEN_LZ4_INVALID_FRAME', 'lz4FrameDecompressAsync: block checksum mismatch', { reason: 'block checksum mismatch' }],
  ['kFrameContentChecksum', () => native.lz4FrameDecompress(changed(checkedFrame, checkedFrame.length - 1)), 'throws', Error, 'ERR_QUILLFEN_LZ4_INVALID_FRAME', 'lz4FrameDecompress: content checksum mismatch', { reason: 'content checksum mismatch' }],
  ['kFrameContentSize', () => native.lz4FrameDecompress(frameWithContentSize(199999)), 'throws', Error, 'ERR_QUILLFEN_LZ4_INVALID_FRAME', 'lz4FrameDecompress: content size mismatch', { reason: 'content size mismatch' }],
  ['kFrameCorruptBlock', () => {
    // A frame without checksums or content size around one block whose match starts before the
    // content.
    const empty = native.lz4FrameCompress(Buffer.alloc(0), 0, 0, 4);
    const corrupt = Buffer.from([0x10, 0x61, 0x05, 0x00]);
    const size = Buffer.alloc(4);
    size.writeUInt32LE(corrupt.length);
    return native.lz4FrameDecompress(Buffer.concat([empty.subarray(0, 7), size, corrupt, empty.subarray(7)]));
  }, 'throws', Error, 'ERR_QUILLFEN_LZ4_INVALID_FRAME', 'lz4FrameDecompress: corrupt block', { reason: 'corrupt block' }],
  ['kCacheImageFailed', () => native.cacheWriteNew(withFileCount(cacheState(), 1), encodePaths(['../outside']), cacheRoot, [], []), 'rejects', Error, 'ERR_QUILLFEN_CACHE_BUILD_FAILED', 'CacheWriteNew: failed to build dataBuf'],
  // The failures of a system call: the errno's name is the code.
  ['kCannotOpenFile', () => native.digestFileTo(missing, Buffer.alloc(16)), 'rejects', Error, 'ENOENT', 'hashFile: cannot open file', { errno: -2, syscall: 'open' }],
  ['kCannotOpenFile', () => native.lz4ReadAndCompress(missing), 'rejects', Error, 'ENOENT', 'lz4ReadAndCompress: cannot open file', { errno: -2, syscall: 'open' }],
  ['kReadError', () => native.streamAddFile(streamState(), dir), 'rejects', Error, 'EISDIR', 'updateFile: read error', { errno: -21, syscall: 'read' }],
  ['kNotRegularFile', () => native.digestFileTo('/dev/null', Buffer.alloc(16)), 'rejects', Error, 'ERR_QUILLFEN_NOT_REGULAR_FILE', 'hashFile: not a regular file', { errno: -22, syscall: 'open' }],
  ['kNotRegularFile', () => native.encodedPathsDigestFilesSequentialTo(encodePaths([file, '/dev/null']), Buffer.alloc(16)), 'rejects', Error, 'ERR_QUILLFEN_NOT_REGULAR_FILE', 'hashFilesSequential: not a regular file', { errno: -22, syscall: 'open', index: 1, failed: 1 }],
  ['kFilesUnreadable', () => native.encodedPathsDigestFilesParallelTo(encodePaths([file, missing, dir]), 0, Buffer.alloc(16)), 'rejects', Error, 'ENOENT', 'digestFilesParallelTo: one or more files could not be read', { errno: -2, syscall: 'open', index: 1, failed: 2 }],
  ['kFilesUnreadable', () => native.streamAddFilesParallel(streamState(), encodePaths(['/dev/null', file]), 0), 'rejects', Error, 'ERR_QUILLFEN_NOT_REGULAR_FILE', 'hash_files: one or more files could not be read', { errno: -22, syscall: 'open', index: 0, failed: 1 }],
  ['kCannotOpenForWriting', () => native.lz4DecompressAndWrite(block, 4, path.join(file, 'below')), 'rejects', Error, 'ENOTDIR', 'lz4DecompressAndWrite: failed to open file for writing', { errno: -20, syscall: 'open' }],
  ['kCannotTruncate', () => native.lz4DecompressAndWrite(block, 4, '/dev/full'), 'rejects', Error, 'EINVAL', 'lz4DecompressAndWrite: failed to truncate file', { errno: -22, syscall: 'ftruncate' }],
  ['kCannotOpenRoot', () => native.treeDigest(missing, cacheList, 0), 'rejects', Error, 'ENOENT', 'treeDigest: cannot open root', { errno: -2, syscall: 'open' }],
  ['kCannotReadFile', () => native.treeDigestSync(dir, encodePaths(['file.txt', 'missing']), 0), 'throws', Error, 'ENOENT', 'treeDigest: cannot read file', { errno: -2, syscall: 'open', index: 1, failed: 1 }],
  ['kCannotReadFile', () => native.treeDigest(dir, encodePaths(['fifo']), 0), 'rejects', Error, 'ERR_QUILLFEN_NOT_REGULAR_FILE', 'treeDigest: cannot read file', { errno: -22, syscall: 'open', index: 0, failed: 1 }],
  ['kKnownTooShort', () => native.treeDigestSync(dir, cacheList, 0, Buffer.alloc(15), Buffer.alloc(1)), 'throws', Error, 'ERR_QUILLFEN_INPUT_TOO_SHORT', 'treeDigest: knownDigests and known must hold 16 bytes and 1 byte per listed path'],
];

// Rows that a child reaches through the limits of its resources (below).
const IN_A_LIMITED_CHILD = ['kOutOfMemory', 'kOutOfMemoryForFile', 'kOutOfMemoryForArguments',
  'kOutOfMemoryForPayloads', 'kWriteError'];
// Rows whose errors need a 2 GiB copy; test/lz4.test.js and test/lz4_file.test.js raise them.
const IN_LZ4_TESTS = ['kInputAboveLz4LimitFound', 'kInputAboveIntMax'];
// Rows that no test reaches, and why.
const UNREACHED = {
  kFrameInvalid: 'liblz4 reports none of its other errors for a frame that passed the header checks',
  kCompressionFailed: 'the compressors write into the worst-case bound of their input',
  kOutOfMemoryForOutput: 'the output block is smaller than the file buffer allocated before it',
  kOutOfMemoryForAddonData: 'registration allocates a few hundred bytes',
  kOutOfMemoryForAsyncHandle: 'registration allocates a few hundred bytes',
  kResultStringFailed: 'Node-API fails to make a 32-character string only without any memory',
  kResultObjectFailed: 'Node-API fails to make a small object only without any memory',
  kCannotStatFile: 'fstat of a descriptor just opened does not fail on Linux x86-64',
  kCannotStartWatcher: 'an eventfd and a thread fail only without descriptors or memory to spare',
};

// What `call` raised, and whether it threw at the call or rejected its Promise.
async function outcomeOf(call) {
  let pending;
  try {
    pending = call();
  } catch (error) {
    return { how: 'throws', error };
  }
  try {
    await pending;
  } catch (error) {
    return { how: 'rejects', error };
  }
  return { how: 'resolves' };
}

// The expected error agrees with the row `name` of the table: its message is the row's text
// (after the origin), its class the row's, and its code the row's when the row has one.
function checkRow(name, { className, code, message }) {
  const row = table.rows.get(name);
  assert.ok(message === row.text || message.endsWith(`: ${row.text}`), `${name}: the row's text`);
  assert.equal(row.errorClass, className, `${name}: the row's class`);
  assert.equal(row.code ?? code, code, `${name}: the row's code`);
}

test('every export raises its errors with the class, code and message of their row', async (t) => {
  for (const [name, call, how, type, code, message, details = {}] of CASES) {
    await t.test(`${name}: ${message}`, async () => {
      checkRow(name, { className: type.name, code, message });
      const outcome = await outcomeOf(call);
      assert.equal(outcome.how, how, message);
      const { error } = outcome;
      assert.equal(Object.getPrototypeOf(error), type.prototype, `${error}`);
      assert.equal(error.code, code);
      assert.equal(error.message, message);
      for (const [key, value] of Object.entries(details)) assert.equal(error[key], value, key);
    });
  }
  await Promise.all(feeds);
});

test('every row is raised by a case, or named with where or why not', () => {
  const named = new Set([...CASES.map(([name]) => name), ...IN_A_LIMITED_CHILD, ...IN_LZ4_TESTS, ...Object.keys(UNREACHED)]);
  assert.deepEqual([...table.rows.keys()].filter((name) => !named.has(name)), []);
  assert.deepEqual([...named].filter((name) => !table.rows.has(name)), []);
});

// A child that lowers its own address-space limit a little above what it uses, and its file size
// limit to 2 bytes, so that the native allocations and the write below fail; it prints each
// outcome.
const LIMITED_CHILD = `
  const { execFileSync } = require('node:child_process');
  const fs = require('node:fs');
  const path = require('node:path');
  const { native, encodePaths, makeCacheState } = require(${JSON.stringify(path.join(__dirname, 'helpers'))});
  const [dir] = process.argv.slice(1);
  const MiB = 1024 * 1024;
  const file = path.join(dir, 'file.txt');
  const large = path.join(dir, 'large');
  fs.writeFileSync(large, '');
  fs.truncateSync(large, 500 * MiB);
  const list = encodePaths(['file.txt']);
  const root = Buffer.from(dir + '\\0');
  const block = native.lz4CompressBlock(Buffer.from('abcd'));
  // Made before the limits: 300 MiB and 100 MiB of arguments (zero pages, never written).
  const bigList = Buffer.alloc(300 * MiB);
  const bigPayload = new Uint8Array(new ArrayBuffer(100 * MiB));
  const fields = (e) => ({ className: e.constructor.name, code: e.code, message: e.message, errno: e.errno, syscall: e.syscall });
  const outcome = async (call) => { try { await call(); return null; } catch (e) { return fields(e); } };
  (async () => {
    // The pool's threads and their allocators' arenas come first, so that the limit leaves them be.
    await Promise.all(Array.from({ length: 64 }, () => native.digestFileTo(file, Buffer.alloc(16))));
    const used = Number(fs.readFileSync('/proc/self/status', 'utf8').match(/VmSize:\\s+(\\d+) kB/)[1]) * 1024;
    // Soft limits only ("N:"), so that the first can be lifted again before the write.
    const limit = (option) => execFileSync('prlimit', ['--pid', String(process.pid), option]);
    limit('--as=' + (used + 64 * MiB) + ':');
    const results = {
      kOutOfMemory: await outcome(() => native.lz4DecompressBlockAsync(block, 256 * MiB)),
      kOutOfMemoryForFile: await outcome(() => native.lz4ReadAndCompress(large)),
      kOutOfMemoryForArguments: await outcome(() => native.cacheOpen(makeCacheState(path.join(dir, 'limited.qln')), bigList, root)),
      kOutOfMemoryForPayloads: await outcome(() => native.cacheWriteNew(makeCacheState(path.join(dir, 'limited.qln')), list, root, [bigPayload], [])),
    };
    limit('--as=unlimited:');
    limit('--fsize=2:');
    results.kWriteError = await outcome(() => native.lz4DecompressAndWrite(block, 4, path.join(dir, 'written')));
    process.stdout.write(JSON.stringify(results));
  })();
`;

const hasPrlimit = runNode(['-e', "require('node:child_process').execFileSync('prlimit', ['--version'])"]).status === 0;

test('out of memory and a failed write, in a child whose limits make them fail',
  { skip: !hasPrlimit && 'util-linux prlimit is not installed' }, () => {
    const limitedDir = makeTempDir('quillfen-native-errors-limited-');
    fs.writeFileSync(path.join(limitedDir, 'file.txt'), 'some content');
    // Under AddressSanitizer a failed allocation returns null, as glibc's does, instead of ending
    // the process.
    const ASAN_OPTIONS = [process.env.ASAN_OPTIONS, 'allocator_may_return_null=1'].filter(Boolean).join(':');
    const child = runNode(['-e', LIMITED_CHILD, limitedDir], { timeout: 60000, env: { ASAN_OPTIONS } });
    assert.equal(child.error, undefined, 'the child ends within its time limit');
    assert.equal(child.status, 0, child.stderr);
    const results = JSON.parse(child.stdout);
    const oom = (message) => ({ className: 'Error', code: 'ERR_MEMORY_ALLOCATION_FAILED', message });
    const expected = {
      kOutOfMemory: oom('lz4DecompressBlockAsync: out of memory'),
      kOutOfMemoryForFile: oom('lz4ReadAndCompress: out of memory (file buffer)'),
      kOutOfMemoryForArguments: oom('FileHashCache: out of memory copying arguments'),
      kOutOfMemoryForPayloads: oom('FileHashCache: out of memory reading payloads'),
      kWriteError: { className: 'Error', code: 'EFBIG', message: 'lz4DecompressAndWrite: write error', errno: -27, syscall: 'write' },
    };
    assert.deepEqual(Object.keys(expected), IN_A_LIMITED_CHILD);
    for (const [name, fields] of Object.entries(expected)) {
      checkRow(name, fields);
      assert.deepEqual(results[name], fields, name);
    }
  });

// A blocking decompression whose result does not fit, while the memory that would let it fit is
// still in use (so that no garbage collection can make room): the call throws, and the process
// goes on.
const LARGE_RESULT_CHILD = `
  const { execFileSync } = require('node:child_process');
  const fs = require('node:fs');
  const { native } = require(${JSON.stringify(path.join(__dirname, 'helpers'))});
  const MiB = 1024 * 1024;
  const content = Buffer.alloc(200 * MiB);
  const block = native.lz4CompressBlock(content);
  const used = Number(fs.readFileSync('/proc/self/status', 'utf8').match(/VmSize:\\s+(\\d+) kB/)[1]) * 1024;
  execFileSync('prlimit', ['--pid', String(process.pid), '--as=' + (used + 64 * MiB) + ':']);
  let outcome;
  try {
    outcome = { length: native.lz4DecompressBlock(block, content.length).length };
  } catch (e) {
    outcome = { className: e.constructor.name, code: e.code, message: e.message };
  }
  process.stdout.write(JSON.stringify({ outcome, kept: content.length }));
`;

test('a blocking decompression without memory for its result throws, the process lives',
  { skip: !hasPrlimit && 'util-linux prlimit is not installed' }, () => {
    const ASAN_OPTIONS = [process.env.ASAN_OPTIONS, 'allocator_may_return_null=1'].filter(Boolean).join(':');
    const child = runNode(['-e', LARGE_RESULT_CHILD], { timeout: 60000, env: { ASAN_OPTIONS } });
    assert.equal(child.error, undefined, 'the child ends within its time limit');
    assert.equal(child.status, 0, child.stderr.slice(-2000));
    assert.deepEqual(JSON.parse(child.stdout).outcome,
      { className: 'Error', code: 'ERR_MEMORY_ALLOCATION_FAILED', message: 'lz4DecompressBlock: out of memory' });
  });

// Runs `body` with the native export `name` replaced by `stand-in`.
async function withNative(name, standIn, body) {
  const original = native[name];
  native[name] = standIn;
  try {
    await body();
  } finally {
    native[name] = original;
  }
}

const nativeError = (message, fields) => Object.assign(new Error(message), fields);
// The native forms of each public decompressor: the Sync one throws, the Promise one rejects.
const raising = (error) => ({ sync: () => { throw error; }, async: () => Promise.reject(error) });

test('the LZ4 functions tell the native decoders\' faults by code, not by message', async (t) => {
  const sizedBlock = quillfen.lz4CompressSync('some content');
  const frames = quillfen.lz4CompressFrameSync('some content');
  const FORMS = [
    ['lz4DecompressSync', 'lz4DecompressBlock', 'sync', () => quillfen.lz4DecompressSync(sizedBlock)],
    ['lz4Decompress', 'lz4DecompressBlockAsync', 'async', () => quillfen.lz4Decompress(sizedBlock)],
    ['lz4DecompressFrameSync', 'lz4FrameDecompress', 'sync', () => quillfen.lz4DecompressFrameSync(frames, { maxOutputLength: 5 })],
    ['lz4DecompressFrame', 'lz4FrameDecompressAsync', 'async', () => quillfen.lz4DecompressFrame(frames, { maxOutputLength: 5 })],
  ];
  const invalid = (fault) => ({ name: 'Error', code: 'ERR_LZ4_INVALID_DATA', message: `Invalid LZ4 data: ${fault}` });
  const BLOCK_FAULT = 'the block does not decode to the length its size field states';
  // [what, the native error, the public error of the block forms, that of the frame forms]
  const CASES = [
    ['a block that does not decode', { code: 'ERR_QUILLFEN_LZ4_INVALID_BLOCK' }, invalid(BLOCK_FAULT), null],
    ['a frame fault, named by its reason', { code: 'ERR_QUILLFEN_LZ4_INVALID_FRAME', reason: 'a fault' }, null, invalid('a fault')],
    ['content above the limit', { code: 'ERR_BUFFER_TOO_LARGE' }, null,
      { name: 'RangeError', code: 'ERR_BUFFER_TOO_LARGE', message: 'Cannot create a Buffer larger than 5 bytes' }],
    // Texts that once told the faults apart, without their codes: passed on as they are.
    ['the old text of a block fault', { message: 'lz4DecompressBlock: decompression failed' }, null, null],
    ['the old text of a frame fault', { message: 'decompressFrame: content checksum mismatch' }, null, null],
    ['the old text of the limit', { message: 'decompressFrame: output exceeds maxOutputLength' }, null, null],
  ];
  for (const [publicName, nativeName, form, call] of FORMS) {
    for (const [what, fields, blockError, frameError] of CASES) {
      await t.test(`${publicName}: ${what}`, () => withNative(nativeName, raising(nativeError('native text', fields))[form], async () => {
        const expected = publicName.includes('Frame') ? frameError : blockError;
        await assert.rejects(async () => call(), (error) => {
          if (expected === null) {
            assert.equal(error.message, fields.message ?? 'native text', 'passed on as it is');
          } else {
            assert.equal(Object.getPrototypeOf(error).constructor.name, expected.name);
            assert.equal(error.code, expected.code);
            assert.equal(error.message, expected.message);
          }
          return true;
        });
      }));
    }
  }
});

test('the file errors tell a refused file by its code, not by errno and syscall', async () => {
  const failing = (fields) => () => Promise.reject(nativeError('native text', { errno: -22, syscall: 'open', ...fields }));
  const refused = await readingFile('fifo', failing({ code: 'ERR_QUILLFEN_NOT_REGULAR_FILE' })).catch((error) => error);
  assert.equal(refused.message, "EINVAL: not a regular file, open 'fifo'");
  assert.equal(refused.code, 'EINVAL');
  assert.equal(errorDescription(refused), 'not a regular file');
  // An open that failed with EINVAL itself (a name the file system does not take) is that.
  const invalid = await readingFile('name', failing({ code: 'EINVAL' })).catch((error) => error);
  assert.equal(invalid.message, "EINVAL: invalid argument, open 'name'");
  assert.equal(errorDescription(invalid), 'invalid argument');
  const listed = await readingFiles(['a', 'fifo'], failing({ code: 'ERR_QUILLFEN_NOT_REGULAR_FILE', index: 1, failed: 1 }))
    .catch((error) => error);
  assert.equal(listed.message, "EINVAL: not a regular file, open 'fifo'");
  // And the real thing: a device and a FIFO refused by public reads.
  await assert.rejects(quillfen.hashFile('/dev/null'), { code: 'EINVAL', message: "EINVAL: not a regular file, open '/dev/null'" });
  const fifo = path.join(dir, 'fifo');
  await assert.rejects(quillfen.hashTree(dir, { files: ['fifo'] }), { code: 'EINVAL', message: `EINVAL: not a regular file, open '${fifo}'` });
});
