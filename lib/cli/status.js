'use strict';
// quillfen status [DIR] [--cache FILE] [--exit-code]: what changed in DIR's files since the last
// run, as "M path", "A path" and "D path" lines in path order. The files are those git lists in
// a repository (tracked and untracked but not ignored, without deleted ones), or else every file
// below DIR but those in .git and node_modules. Each run records the files' state in a
// FileHashCache, by default inside the git directory (see the help).

const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { promisify } = require('node:util');
const { FileHashCache, hashString } = require('../..');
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
are not ignored); elsewhere every file below DIR except in .git and node_modules.
The first run prints nothing and records the files. Files that only got new times
(touched) are not listed.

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
const SKIPPED_DIRECTORIES = new Set(['.git', 'node_modules']);
const NO_RECORD = new Set(['NoData', 'VersionMismatch', 'FingerprintMismatch']);
const GIT_OUTPUT_LIMIT = 1 << 30;
const RUNTIME_ERROR = 2;
const RECORD_DIGEST_DIGITS = 16;

const fail = (message) => new CommandError(message, RUNTIME_ERROR);

async function git(dir, args) {
  const { stdout } = await promisify(execFile)('git', args, {
    cwd: dir,
    encoding: 'utf8',
    maxBuffer: GIT_OUTPUT_LIMIT,
  });
  return stdout;
}

async function gitFiles(dir, ...args) {
  const stdout = await git(dir, ['ls-files', '-z', ...args]);
  return stdout.split('\0').filter((file) => file !== '');
}

// The git directory and DIR's path below the top of the work tree, or null outside git.
async function gitLocation(dir) {
  let stdout;
  try {
    stdout = await git(dir, ['rev-parse', '--absolute-git-dir', '--show-prefix']);
  } catch {
    return null;
  }
  const [gitDir, prefix] = stdout.split('\n');
  return { gitDir, prefix };
}

// Where the record of DIR is kept when --cache does not say: inside the git directory, where
// no listing sees it and no new file appears in the work tree.
function defaultRecord(root, location) {
  if (location === null) return path.join(root, 'node_modules', '.cache', 'quillfen', RECORD_NAME);
  const { gitDir, prefix } = location;
  const name = prefix === '' ? RECORD_NAME : `status-${hashString(prefix).slice(0, RECORD_DIGEST_DIGITS)}.qln`;
  return path.join(gitDir, 'quillfen', name);
}

// What git lists below `dir`, relative to it; deleted files are still listed as cached.
async function listGitFiles(dir) {
  const [present, deleted] = await Promise.all([
    gitFiles(dir, '--cached', '--others', '--exclude-standard'),
    gitFiles(dir, '--deleted'),
  ]);
  const gone = new Set(deleted);
  return [...new Set(present)].filter((file) => !gone.has(file));
}

async function listWalkedFiles(dir) {
  const files = [];
  const walk = async (relative) => {
    const entries = await fs.promises.readdir(path.join(dir, relative), { withFileTypes: true });
    await Promise.all(
      entries.map((entry) => {
        const file = relative === '' ? entry.name : `${relative}/${entry.name}`;
        if (entry.isDirectory()) return SKIPPED_DIRECTORIES.has(entry.name) ? undefined : walk(file);
        if (entry.isFile() || entry.isSymbolicLink()) files.push(file);
        return undefined;
      }),
    );
  };
  await walk('');
  return files;
}

// The record itself must not be listed: it changes on every run.
function withoutCacheFile(files, dir, cacheFile) {
  const relative = path.relative(dir, cacheFile).split(path.sep).join('/');
  return files.filter((file) => file !== relative);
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

async function openRecord(cache, files, root, phase) {
  if (cache.isLocked()) {
    phase.set(`waiting for another process's lock on ${cache.cachePath}`);
    await cache.waitUnlocked();
  }
  phase.set(`checking ${plural(files.length, 'file', 'files')}`);
  const result = await cache.open(files, root);
  if (result.status === 'NotLocked') throw fail(`cannot lock ${cache.cachePath}`);
  return result;
}

async function status({ dir, cache: cacheOption, exitCode }) {
  const root = path.resolve(dir ?? '.');
  checkDirectory(root);
  const phase = createPhaseLine('quillfen status');
  try {
    phase.set('listing files');
    const location = await gitLocation(root);
    const cacheFile = path.resolve(cacheOption ?? defaultRecord(root, location));
    const listed = location !== null ? await listGitFiles(root) : await listWalkedFiles(root);
    const files = withoutCacheFile(listed, root, cacheFile);
    const cache = new FileHashCache(cacheFile, { version: CACHE_VERSION, fingerprint: CACHE_FINGERPRINT });
    const result = await openRecord(cache, files, root, phase);
    phase.set('recording');
    const written = await cache.write().catch((error) => {
      throw new Error(`cannot write the record: ${error.message}`);
    });
    phase.done();
    if (!written) throw fail(`cannot write ${cacheFile}`);
    if (NO_RECORD.has(result.status)) {
      process.stderr.write(
        `quillfen status: no earlier run recorded; recorded ${plural(files.length, 'file', 'files')} in ${cacheFile}\n`,
      );
      return 0;
    }
    const lines = changeLines(result);
    process.stdout.write(lines);
    return exitCode && lines !== '' ? 1 : 0;
  } finally {
    phase.done();
  }
}

module.exports = { run: (args) => runCommand(COMMAND, args) };
