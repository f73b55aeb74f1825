'use strict';
// Native failures as JavaScript errors. A file that could not be opened or read becomes an error
// shaped as node:fs makes them: "ENOENT: no such file or directory, open 'missing.txt'" with
// `code`, `errno`, `syscall` and `path`; for a list of files also `index` (the list position of
// the first file that failed) and `failed` (how many did). Every other native error is passed on
// as it is.
//
// The native errors of file reads carry `errno` and `syscall` (and `index` and `failed` for
// lists), and as `code` the errno's name or REFUSED_FILE; a native error without them is passed
// on.

const { getSystemErrorMap } = require('node:util');
const { constants } = require('node:os');

// The native readers' code for a file they refused (a FIFO, device or socket, which could block
// or never end), with errno EINVAL and syscall 'open'; and its description.
const REFUSED_FILE = 'ERR_QUILLFEN_NOT_REGULAR_FILE';
const NOT_REGULAR = 'not a regular file';

// The description that each system error made here gives in its message.
const descriptions = new WeakMap();

// The errno names of the constants that Node's error map lacks (ESTALE among them).
const ERRNO_NAMES = new Map(Object.entries(constants.errno).map(([name, number]) => [-number, name]));

// The code and description of a negative errno number, as Node names them; an errno that Node
// does not describe keeps its name as the code.
function describeErrno(errno) {
  const [code, description] = getSystemErrorMap().get(errno) ?? [ERRNO_NAMES.get(errno) ?? 'UNKNOWN', 'unknown error'];
  return { code, description };
}

function pathText(path) {
  return typeof path === 'string' ? path : Buffer.from(path).toString();
}

/** The description of a system error's errno, as its message gives it. */
function errorDescription(error) {
  return descriptions.get(error) ?? describeErrno(error.errno).description;
}

/**
 * A Node-style system error for the call `syscall` on `path` that failed with `errno`, or that
 * was `refused` as not a regular file.
 */
function systemError({ errno, syscall, path, refused = false }) {
  const { code, description: errnoDescription } = describeErrno(errno);
  const description = refused ? NOT_REGULAR : errnoDescription;
  const error = new Error(`${code}: ${description}, ${syscall} '${pathText(path)}'`);
  error.errno = errno;
  error.code = code;
  error.syscall = syscall;
  error.path = path;
  descriptions.set(error, description);
  return error;
}

/** Whether the native error is a reader's refusal of a file that is not regular. */
function isRefusedFile(nativeError) {
  return nativeError.code === REFUSED_FILE;
}

// The native error's file failure, { errno, syscall, refused, index, failed }, or null when it is
// not one (an out-of-memory failure, a stopped pool): the native reads give errno, syscall and
// code, and the list reads the first failing position and the count.
function fileFailure(nativeError) {
  if (typeof nativeError.errno !== 'number') return null;
  const { errno, syscall, index = 0, failed = 1 } = nativeError;
  return { errno, syscall, refused: isRefusedFile(nativeError), index, failed };
}

/** The error to reject with when the native read of the file `path` failed with `nativeError`. */
function fileError(nativeError, path) {
  const failure = fileFailure(nativeError);
  return failure === null ? nativeError : systemError({ ...failure, path });
}

/**
 * The error to reject with when the native read of the list `paths` failed with `nativeError`:
 * the first failing file's error, with its `index` and the number of files that `failed`.
 */
function fileListError(nativeError, paths) {
  const failure = fileFailure(nativeError);
  if (failure === null) return nativeError;
  const { index, failed } = failure;
  const error = systemError({ ...failure, path: paths[index] });
  if (failed > 1) error.message += ` (and ${failed - 1} more of the ${paths.length} files)`;
  error.index = index;
  error.failed = failed;
  return error;
}

// Runs `read()` and rejects with `toError(rejection)` when it rejects. Only a rejection is a
// failed read: what the native call throws at once (a refused argument, a busy stream) is passed
// on as it is.
async function mappingRejection(read, toError) {
  const pending = read();
  try {
    return await pending;
  } catch (error) {
    throw toError(error);
  }
}

/** Runs the native file read `read()`, rejecting with fileError(…, path) when it fails. */
function readingFile(path, read) {
  return mappingRejection(read, (error) => fileError(error, path));
}

/** Runs the native list read `read()`, rejecting with fileListError(…, paths) when it fails. */
function readingFiles(paths, read) {
  return mappingRejection(read, (error) => fileListError(error, paths));
}

/** The code of a negative errno number: Node's name for it, else the errno constant's name. */
function errnoCode(errno) {
  return describeErrno(errno).code;
}

module.exports = { systemError, errorDescription, errnoCode, isRefusedFile, readingFile, readingFiles };
