'use strict';
// Native failures as JavaScript errors. A file that could not be opened or read becomes an error
// shaped as node:fs makes them: "ENOENT: no such file or directory, open 'missing.txt'" with
// `code`, `errno`, `syscall` and `path`; for a list of files also `index` (the list position of
// the first file that failed) and `failed` (how many did). Every other native error is passed on
// as it is.
//
// The native errors of file reads carry `errno` and `syscall` (and `index` and `failed` for
// lists). Until every native read gives them, a native error without them is mapped by probing
// the files in list order as the native read opens them; where no file fails the probe, the
// native error is passed on.

const fs = require('node:fs');
const { getSystemErrorMap } = require('node:util');
const { constants } = require('node:os');

const EISDIR = -constants.errno.EISDIR;
const EINVAL = -constants.errno.EINVAL;
// The native readers refuse what is not a regular file (it could block or never end).
const NOT_REGULAR = { errno: EINVAL, syscall: 'open', description: 'not a regular file' };
const PROBE_FLAGS = fs.constants.O_RDONLY | fs.constants.O_NONBLOCK;
const PROBES_IN_FLIGHT = 64;

// The code and description of a negative errno number, as Node names them.
function describeErrno(errno) {
  const [code, description] = getSystemErrorMap().get(errno) ?? ['UNKNOWN', 'unknown error'];
  return { code, description };
}

function pathText(path) {
  return typeof path === 'string' ? path : Buffer.from(path).toString();
}

function isRefusal(errno, syscall) {
  return errno === NOT_REGULAR.errno && syscall === NOT_REGULAR.syscall;
}

/** The description of a system error's errno, as its message gives it. */
function errorDescription({ errno, syscall }) {
  return isRefusal(errno, syscall) ? NOT_REGULAR.description : describeErrno(errno).description;
}

/** A Node-style system error for the call `syscall` on `path` that failed with `errno`. */
function systemError({ errno, syscall, path }) {
  const { code } = describeErrno(errno);
  const error = new Error(`${code}: ${errorDescription({ errno, syscall })}, ${syscall} '${pathText(path)}'`);
  error.errno = errno;
  error.code = code;
  error.syscall = syscall;
  error.path = path;
  return error;
}

// What the native read of `path` would fail with, or null when it would succeed.
async function probeFile(path) {
  let handle;
  try {
    handle = await fs.promises.open(path, PROBE_FLAGS);
  } catch (error) {
    return { errno: error.errno, syscall: 'open' };
  }
  try {
    const info = await handle.stat();
    if (info.isDirectory()) return { errno: EISDIR, syscall: 'read' };
    if (!info.isFile()) return NOT_REGULAR;
    await handle.read(Buffer.alloc(1), 0, 1, 0);
    return null;
  } catch (error) {
    return { errno: error.errno, syscall: 'read' };
  } finally {
    await handle.close();
  }
}

// The native error's file failure, { errno, syscall, index, failed }, or null when it is not one.
async function fileFailure(nativeError, paths) {
  if (typeof nativeError.errno === 'number') {
    const { errno, syscall, index = 0, failed = 1 } = nativeError;
    return { errno, syscall, index, failed };
  }
  const probes = [];
  for (let start = 0; start < paths.length; start += PROBES_IN_FLIGHT) {
    probes.push(...(await Promise.all(paths.slice(start, start + PROBES_IN_FLIGHT).map(probeFile))));
  }
  const index = probes.findIndex((probe) => probe !== null);
  if (index < 0) return null;
  return { ...probes[index], index, failed: probes.filter((probe) => probe !== null).length };
}

/** The error to reject with when the native read of the file `path` failed with `nativeError`. */
async function fileError(nativeError, path) {
  const failure = await fileFailure(nativeError, [path]);
  return failure === null ? nativeError : systemError({ ...failure, path });
}

/**
 * The error to reject with when the native read of the list `paths` failed with `nativeError`:
 * the first failing file's error, with its `index` and the number of files that `failed`.
 */
async function fileListError(nativeError, paths) {
  const failure = await fileFailure(nativeError, paths);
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
    throw await toError(error);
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

module.exports = { systemError, errorDescription, readingFile, readingFiles };
