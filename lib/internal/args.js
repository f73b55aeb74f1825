'use strict';
// Argument checks shared by the package's classes and functions, with their error texts. Errors
// carry the codes of Node's own argument errors, so callers tell them apart as they do for
// node:crypto and node:fs.

const { fileURLToPath } = require('node:url');

const MESSAGES = {
  type: (name, expected) => `The "${name}" argument must be ${expected}`,
  nul: (name) => `The "${name}" argument must not contain NUL bytes`,
  empty: (name) => `The "${name}" argument must not be empty`,
  encoding: (encoding) => `Unknown encoding: ${encoding}`,
  range: (name, range) => `The value of "${name}" is out of range. It must be ${range}`,
};

function withCode(error, code) {
  error.code = code;
  return error;
}

function invalidType(name, expected) {
  return withCode(new TypeError(MESSAGES.type(name, expected)), 'ERR_INVALID_ARG_TYPE');
}

function invalidValue(message) {
  return withCode(new TypeError(message), 'ERR_INVALID_ARG_VALUE');
}

function outOfRange(name, range) {
  return withCode(new RangeError(MESSAGES.range(name, range)), 'ERR_OUT_OF_RANGE');
}

// The bytes of any ArrayBufferView as a Uint8Array over the same memory: the native functions
// take an element count as the byte count, which only holds for byte arrays.
function readBytes(name, data) {
  if (data instanceof Uint8Array) return data;
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw invalidType(name, 'an instance of Buffer, TypedArray or DataView');
}

// A file path as a string (a file: URL is converted); the native side would cut it at a NUL.
function readPath(name, path) {
  const file = path instanceof URL ? fileURLToPath(path) : path;
  if (typeof file !== 'string') throw invalidType(name, 'a string or a file URL');
  if (file.length === 0) throw invalidValue(MESSAGES.empty(name));
  if (file.includes('\0')) throw invalidValue(MESSAGES.nul(name));
  return file;
}

// A path of a file to read, as node:fs takes it: a string, a file: URL (converted) or the path's
// bytes in a Buffer or Uint8Array (for names that are not UTF-8).
function readFilePath(name, path) {
  if (!(path instanceof Uint8Array)) return readPath(name, path);
  if (path.length === 0) throw invalidValue(MESSAGES.empty(name));
  if (path.includes(0)) throw invalidValue(MESSAGES.nul(name));
  return path;
}

// Options as node:fs takes them: undefined, an object, or a string that is the encoding.
function readOptions(options) {
  if (options === undefined || options === null) return {};
  if (typeof options === 'string') return { encoding: options };
  if (typeof options === 'object') return options;
  throw invalidType('options', 'a string or an object');
}

function readBoolean(name, value, fallback) {
  if (value === undefined) return fallback;
  if (typeof value !== 'boolean') throw invalidType(name, 'a boolean');
  return value;
}

// A lane limit for the parallel file digests; 0 lets the module choose.
function readConcurrency(value) {
  if (value === undefined) return 0;
  if (typeof value !== 'number') throw invalidType('concurrency', 'a number');
  if (!Number.isInteger(value) || value < 0 || value > 0x7fffffff) {
    throw outOfRange('concurrency', 'an integer >= 0 and <= 2147483647');
  }
  return value;
}

// 'buffer' or one of Buffer's text encodings ('hex', 'base64', 'base64url', ...).
function readEncoding(encoding, fallback) {
  if (encoding === undefined) return fallback;
  if (encoding === 'buffer' || (typeof encoding === 'string' && Buffer.isEncoding(encoding))) {
    return encoding;
  }
  throw withCode(new TypeError(MESSAGES.encoding(encoding)), 'ERR_UNKNOWN_ENCODING');
}

function encodeDigest(digest, encoding) {
  return encoding === 'buffer' ? digest : digest.toString(encoding);
}

// The options of the file-list digests, with their defaults.
function readFileListOptions(options, defaultEncoding) {
  const { parallel, concurrency, throwOnError, encoding } = readOptions(options);
  return {
    parallel: readBoolean('parallel', parallel, true),
    concurrency: readConcurrency(concurrency),
    throwOnError: readBoolean('throwOnError', throwOnError, true),
    encoding: readEncoding(encoding, defaultEncoding),
  };
}

module.exports = {
  invalidType,
  invalidValue,
  outOfRange,
  readBytes,
  readPath,
  readFilePath,
  readOptions,
  readBoolean,
  readEncoding,
  encodeDigest,
  readFileListOptions,
  MESSAGES,
};
