'use strict';
// One-call digests. Each takes, like node:fs, an optional last argument that is the output
// encoding or an object holding it: 'hex' (the default), 'base64', 'base64url' or 'buffer'.

const native = require('./native');
const { encodePaths } = require('./paths');
const args = require('./internal/args');
const { readingFile, readingFiles } = require('./internal/errors');

const DEFAULT_ENCODING = 'hex';

function readDigestEncoding(options) {
  if (options === undefined) return DEFAULT_ENCODING;
  return args.readEncoding(args.readOptions(options).encoding, DEFAULT_ENCODING);
}

/** XXH3-128 of the UTF-8 bytes of `text`. */
function hashString(text, options) {
  if (typeof text !== 'string') throw args.invalidType('text', 'a string');
  const encoding = readDigestEncoding(options);
  // Hex, the default, comes from the native side as the string itself: no Buffer, no toString.
  if (encoding === 'hex') return native.digestStringHex(text);
  return args.encodeDigest(native.digestStringTo(text, Buffer.allocUnsafe(16)), encoding);
}

/** XXH3-128 of the bytes of any ArrayBufferView. */
function hashBuffer(data, options) {
  const bytes = args.readBytes('data', data);
  const encoding = readDigestEncoding(options);
  if (encoding === 'hex') return native.digestBufferHex(bytes);
  return args.encodeDigest(native.digestBufferTo(bytes, Buffer.allocUnsafe(16)), encoding);
}

// The native single-file read takes a string path; a path of bytes goes through the list read,
// whose sequential digest of a one-file list is that file's digest.
function digestFile(file) {
  const output = Buffer.alloc(16);
  if (typeof file === 'string') return native.digestFileTo(file, output);
  return native.encodedPathsDigestFilesSequentialTo(encodePaths([file]), output, 0, true).then(() => output);
}

/**
 * XXH3-128 of a file's content, read on the module's worker threads. `path` is a string, a file:
 * URL or the path's bytes; a file that cannot be read rejects with a Node-style system error.
 */
async function hashFile(path, options) {
  const file = args.readFilePath('path', path);
  const encoding = readDigestEncoding(options);
  return args.encodeDigest(await readingFile(file, () => digestFile(file)), encoding);
}

/**
 * One digest of a list of files. `parallel` (default true): XXH3-128 of the files' digests in
 * list order, the files read in parallel; `parallel: false`: XXH3-128 of their contents one
 * after another. With `throwOnError: false` an unreadable file counts as 16 zero bytes
 * (parallel) or is skipped (sequential); otherwise it rejects with the Node-style error of the
 * first file that failed, with its `index` and the number of files that `failed`.
 */
async function hashFiles(paths, options) {
  const { parallel, concurrency, throwOnError, encoding } = args.readFileListOptions(options, DEFAULT_ENCODING);
  const list = encodePaths(paths);
  const output = Buffer.alloc(16);
  await readingFiles(paths, () =>
    parallel
      ? native.encodedPathsDigestFilesParallelTo(list, concurrency, output, 0, throwOnError)
      : native.encodedPathsDigestFilesSequentialTo(list, output, 0, throwOnError),
  );
  return args.encodeDigest(output, encoding);
}

module.exports = { hashString, hashBuffer, hashFile, hashFiles };
