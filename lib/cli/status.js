'use strict';
// quillfen status [DIR] [--cache FILE] [--exit-code]: what changed in DIR's files since the last
// run, as "M path", "A path" and "D path" lines in path order. The files are those git lists in
// a repository (tracked and untracked but not ignored, without deleted ones), or else every file
// below DIR but those in .git and node_modules. Each run records the files' state in a
// FileHashCache, by default DIR/node_modules/.cache/quillfen/status.qln.

const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { promisify } = require('node:util');
const { FileHashCache, findProjectRootSync } = require('../..');
const { createPhaseLine } = require('./progress');

const HELP = `usage: quillfen status [DIR] [--cache FILE] [--exit-code]

Prints what changed in the files of DIR (default: the current directory) since the
last run, one line per file in path order:

  M path   the content changed
  A path   the file is new
  D path   the file is gone

In a git repository the files are those git lists (tracked, and untracked ones that
are not ignored); elsewhere every file below DIR except in .git and node_modules.
The first run prints nothing and records the files. Files that only got new times
(touched) are not listed.

  --cache FILE   keep the record in FILE (default:
                 DIR/node_modules/.cache/quillfen/status.qln)
  --exit-code    exit with 1 when something changed
  -h, --help     print this help

Exit status: 0, or 1 with --exit-code when a file changed; 2 on a usage error or
when the record cannot be read or written.
`;

const CACHE_VERSION = 1;
const CACHE_FINGERPRINT = 'quillfen status';
const SKIPPED_DIRECTORIES = new Set(['.git', 'node_modules']);
const NO_RECORD = new Set(['NoData', 'VersionMismatch', 'FingerprintMismatch']);
const GIT_OUTPUT_LIMIT = 1 << 30;

class UsageError extends Error {}

function readArguments(args) {
  const options = { dir: undefined, cache: undefined, exitCode: false, help: false };
  for (let i = 0; i < args.length; i++) {
    const arg = args[i];
    if (arg === '--help' || arg === '-h') options.help = true;
    else if (arg === '--exit-code') options.exitCode = true;
    else if (arg === '--cache') {
      if (i + 1 === args.length) throw new UsageError("option '--cache' needs a FILE");
      options.cache = args[++i];
    } else if (arg.startsWith('--cache=')) options.cache = arg.slice('--cache='.length);
    else if (arg.startsWith('-') && arg !== '-') throw new UsageError(`unknown option '${arg}'`);
    else if (options.dir === undefined) options.dir = arg;
    else throw new UsageError('only one DIR may be given');
  }
  return options;
}

async function gitFiles(dir, ...args) {
  const { stdout } = await promisify(execFile)('git', ['ls-files', '-z', ...args], {
    cwd: dir,
    encoding: 'utf8',
    maxBuffer: GIT_OUTPUT_LIMIT,
  });
  return stdout.split('\0').filter((file) => file !== '');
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

function isInsideGitWorkTree(dir) {
  return findProjectRootSync(dir).gitRoot !== null;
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

async function status({ dir, cache: cacheOption, exitCode }) {
  const root = path.resolve(dir ?? '.');
  if (!fs.statSync(root, { throwIfNoEntry: false })?.isDirectory()) throw new UsageError(`not a directory: ${root}`);
  const cacheFile = path.resolve(cacheOption ?? path.join(root, 'node_modules', '.cache', 'quillfen', 'status.qln'));
  const phase = createPhaseLine('quillfen status');
  try {
    phase.set('listing files');
    const listed = isInsideGitWorkTree(root) ? await listGitFiles(root) : await listWalkedFiles(root);
    const files = withoutCacheFile(listed, root, cacheFile);
    phase.set(`checking ${files.length} files`);
    const cache = new FileHashCache(cacheFile, { version: CACHE_VERSION, fingerprint: CACHE_FINGERPRINT });
    const result = await cache.open(files, root);
    if (result.status === 'NotLocked') throw new Error(`cannot lock ${cacheFile}`);
    phase.set('recording');
    const written = await cache.write().catch((error) => {
      throw new Error(`cannot write the record: ${error.message}`);
    });
    phase.done();
    if (!written) throw new Error(`cannot write ${cacheFile}`);
    if (NO_RECORD.has(result.status)) {
      process.stderr.write(`quillfen status: no earlier run recorded; recorded ${files.length} files in ${cacheFile}\n`);
      return 0;
    }
    const lines = changeLines(result);
    process.stdout.write(lines);
    return exitCode && lines !== '' ? 1 : 0;
  } finally {
    phase.done();
  }
}

async function run(args) {
  try {
    const options = readArguments(args);
    if (options.help) {
      process.stdout.write(HELP);
      return 0;
    }
    return await status(options);
  } catch (error) {
    process.stderr.write(`quillfen status: ${error.message}\n`);
    if (error instanceof UsageError) process.stderr.write(HELP);
    return 2;
  }
}

module.exports = { run };
