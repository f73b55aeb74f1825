'use strict';
// quillfen status [DIR] [--cache FILE] [--exit-code]: what changed in DIR's files since the last
// run, as "M path", "A path" and "D path" lines in path order. The files are those the native walk
// lists: in a git work tree those not ignored by git's ignore files (core.excludesFile too), or
// else every file below DIR but those in .git and node_modules. A run that finds anything new
// (changes, or only new times) records the files' state in a FileHashCache, by default inside the
// git directory (see the help).

const fs = require('node:fs');
const path = require('node:path');
const { listFilesInWorkTree, findWorkTree } = require('../list_files');
const { createPhaseLine } = require('../internal/progress');
const { runCommand, CommandError } = require('../internal/command_line');

const RECORD_NAME = 'status.qln';
const COMMAND = {
  name: 'status',
  synopsis: ['[DIR] [--cache FILE] [--exit-code]'],
  description: `Prints what changed in the files of DIR (default: the current directory) since the
last run, one line per file in path order:

  M path   the content changed
  A path   the file is new
  D path   the file is gone

In a git repository the files are those git lists (tracked, and untracked ones that
are not ignored), found without running git: tracked files that an ignore rule
matches are left out. Elsewhere every file below DIR except in .git and node_modules.
The first run prints nothing and records the files; a run that finds nothing changed
leaves the record as it is. Files that only got new times (touched) are not listed.

The record is kept inside the git directory, as .git/quillfen/${RECORD_NAME} for the top
of the work tree and .git/quillfen/status-<digest of the path>.qln for a directory
below it; outside git in DIR/node_modules/.cache/quillfen/${RECORD_NAME}.`,
  options: {
    cache: { type: 'string', value: 'FILE', help: 'keep the record in FILE instead' },
    'exit-code': { type: 'boolean', help: 'exit with 1 when something changed' },
  },
  operands: 1,
  exitStatus: `0, or 1 with --exit-code when a file changed; 2 on a usage error, when DIR
is not a directory or when the record cannot be read or written.`,
  main: ({ values, positionals: [dir] }) =>
    status({ dir, cache: values.cache, exitCode: values['exit-code'] }).catch((error) => {
      throw error instanceof CommandError ? error : fail(error.message);
    }),
};

const CACHE_VERSION = 1;
const CACHE_FINGERPRINT = 'quillfen status';
const NO_RECORD = new Set(['NoData', 'VersionMismatch', 'FingerprintMismatch']);
const RUNTIME_ERROR = 2;
const RECORD_DIGEST_DIGITS = 16;
// Outside git: everything but node_modules (the walk never lists .git).
const OUTSIDE_GIT = { gitignore: false, patterns: ['node_modules/'] };
// In a work tree, what `git ls-files --exclude-standard` leaves out.
const IN_GIT = { coreExcludes: true };
const NUL = Buffer.from([0]);

const fail = (message) => new CommandError(message, RUNTIME_ERROR);

// Where the record of DIR is kept when --cache does not say: inside the git directory, where
// no listing sees it and no new file appears in the work tree. A directory below the top is
// named by the digest of its path there as git prints it ("sub/dir/").
function defaultRecord(root, workTree) {
  if (workTree === undefined) return path.join(root, 'node_modules', '.cache', 'quillfen', RECORD_NAME);
  const { hashString } = require('../hash');
  const { gitDir, below } = workTree;
  const name = below === '' ? RECORD_NAME : `status-${hashString(`${below}/`).slice(0, RECORD_DIGEST_DIGITS)}.qln`;
  return path.join(gitDir, 'quillfen', name);
}

// The offset of the whole entry `entry` (a path and its NUL) in an encoded list, or -1.
function entryOffset(encoded, entry) {
  if (encoded.subarray(0, entry.length).equals(entry)) return 0;
  const after = encoded.indexOf(Buffer.concat([NUL, entry]));
  return after === -1 ? -1 : after + 1;
}

// Whether the walk of `root` can list the file at `relative` from it: not above it, nor below a
// ".git", which the walk never enters (where the record is kept by default).
function mayBeListed(relative) {
  const segments = relative.split(path.sep);
  return !path.isAbsolute(relative) && segments[0] !== '..' && !segments.includes('.git');
}

// The walk's list as it is, without the record itself, which changes whenever a run records.
function withoutRecord({ encoded, count }, root, cacheFile) {
  const { FileList } = require('../internal/cache_file_list');
  const relative = path.relative(root, cacheFile);
  // Searching the list for a record that cannot be in it would cost a scan of all its bytes.
  if (!mayBeListed(relative)) return FileList.fromEncoded(encoded, count);
  const entry = Buffer.from(`${relative}\0`);
  const at = entryOffset(encoded, entry);
  if (at === -1) return FileList.fromEncoded(encoded, count);
  return FileList.fromEncoded(Buffer.concat([encoded.subarray(0, at), encoded.subarray(at + entry.length)]), count - 1);
}

function reportSkipped(errors) {
  for (const { path: skipped, code } of errors) process.stderr.write(`quillfen status: skipped ${skipped} (${code})\n`);
}

function listFiles(root, workTree) {
  return listFilesInWorkTree(() => workTree, root, workTree === undefined ? OUTSIDE_GIT : IN_GIT);
}

function recordedFiles(listing, root, cacheFile) {
  reportSkipped(listing.errors);
  return withoutRecord(listing, root, cacheFile);
}

function changeLines({ changed, added, removed }) {
  const lines = [
    ...changed.map((file) => [file, 'M']),
    ...added.map((file) => [file, 'A']),
    ...removed.map((file) => [file, 'D']),
  ];
  lines.sort(([a], [b]) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  return lines.map(([file, letter]) => `${letter} ${file}\n`).join('');
}

function checkDirectory(root) {
  const info = fs.statSync(root, { throwIfNoEntry: false });
  if (info === undefined) throw fail(`no such directory: ${root}`);
  if (!info.isDirectory()) throw fail(`not a directory: ${root}`);
}

const plural = (count, one, many) => `${count} ${count === 1 ? one : many}`;

async function openRecord(cache, list, root, phase) {
  if (cache.isLocked()) {
    phase.set(`waiting for another process's lock on ${cache.cachePath}`);
    await cache.waitUnlocked();
  }
  phase.set(`checking ${plural(list.count, 'file', 'files')}`);
  const result = await cache.open(list, root);
  if (result.status === 'NotLocked') throw fail(`cannot lock ${cache.cachePath}`);
  return result;
}

// A record that is still exact stays as it is; any other result is stored.
async function keepRecord(cache, result, phase) {
  if (result.status === 'Unchanged') {
    cache.close();
    return;
  }
  phase.set('recording');
  const written = await cache.write().catch((error) => {
    throw new Error(`cannot write the record: ${error.message}`);
  });
  if (!written) throw fail(`cannot write ${cache.cachePath}`);
}

async function status({ dir, cache: cacheOption, exitCode }) {
  const root = path.resolve(dir ?? '.');
  checkDirectory(root);
  const phase = createPhaseLine('quillfen status');
  try {
    phase.set('listing files');
    const workTree = findWorkTree(root);
    const listing = listFiles(root, workTree);
    // Loaded on this thread while the walk runs on the pool (the cache's file lists with it).
    const { FileHashCache } = require('../file_hash_cache');
    const cacheFile = path.resolve(cacheOption ?? defaultRecord(root, workTree));
    const list = recordedFiles(await listing, root, cacheFile);
    const cache = new FileHashCache(cacheFile, { version: CACHE_VERSION, fingerprint: CACHE_FINGERPRINT });
    const result = await openRecord(cache, list, root, phase);
    await keepRecord(cache, result, phase);
    phase.done();
    if (NO_RECORD.has(result.status)) {
      process.stderr.write(
        `quillfen status: no earlier run recorded; recorded ${plural(list.count, 'file', 'files')} in ${cacheFile}\n`,
      );
      return 0;
    }
    const lines = changeLines(result);
    // Nothing changed, nothing written: process.stdout is not even made.
    if (lines !== '') process.stdout.write(lines);
    return exitCode && lines !== '' ? 1 : 0;
  } finally {
    phase.done();
  }
}

module.exports = { run: (args) => runCommand(COMMAND, args) };
