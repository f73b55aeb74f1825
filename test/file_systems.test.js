'use strict';
// The walk, the cache and the same-size rewrites in the tick of a check on the file systems users
// run besides ext4: tmpfs, and loop-mounted xfs and btrfs images. Each suite runs in a child with
// a time limit and must give the answers it gives in the temporary directory (and git's listing
// and xxhsum's digests). Mounting needs root; a file system that cannot be made or mounted here is
// skipped with the reason.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { makeTempDir, FIXTURES } = require('./helpers');

const scratch = makeTempDir('quillfen-file-systems-');
const CHILD_LIMIT_MS = 120000;

function run(command, args) {
  return spawnSync(command, args, { encoding: 'utf8', timeout: CHILD_LIMIT_MS, maxBuffer: 1 << 26 });
}

const mounted = new Set();
process.on('exit', () => {
  for (const dir of mounted) run('umount', ['-l', dir]);
});

const FILE_SYSTEMS = [
  { name: 'tmpfs', mountArgs: ['-t', 'tmpfs', '-o', 'size=64m', 'tmpfs'] },
  // mkfs.xfs makes nothing smaller than 300 MiB; the image is sparse.
  { name: 'xfs', imageBytes: 320 << 20, mkfs: ['mkfs.xfs', '-q', '-f'] },
  { name: 'btrfs', imageBytes: 128 << 20, mkfs: ['mkfs.btrfs', '-q', '-f'] },
];

// Mounts `fileSystem` at a fresh directory: the directory, or the reason it cannot be had.
function mount(fileSystem) {
  if (process.getuid?.() !== 0) return { reason: 'mounting needs root' };
  const work = fs.mkdtempSync(path.join(scratch, `${fileSystem.name}-`));
  const dir = path.join(work, 'mnt');
  fs.mkdirSync(dir);
  let mountArgs = fileSystem.mountArgs;
  if (fileSystem.mkfs) {
    const image = path.join(work, 'image');
    fs.writeFileSync(image, '');
    fs.truncateSync(image, fileSystem.imageBytes);
    const made = run(fileSystem.mkfs[0], [...fileSystem.mkfs.slice(1), image]);
    if (made.status !== 0) return { reason: `cannot make ${fileSystem.name}: ${made.error?.message ?? made.stderr.trim()}` };
    mountArgs = ['-o', 'loop', image];
  }
  const result = run('mount', [...mountArgs, dir]);
  if (result.status !== 0) return { reason: `cannot mount ${fileSystem.name}: ${result.stderr.trim() || result.error}` };
  mounted.add(dir);
  return { dir };
}

function unmount(dir) {
  if (run('umount', [dir]).status !== 0) run('umount', ['-l', dir]);
  mounted.delete(dir);
}

function suiteIn(dir) {
  const child = run(process.execPath, [path.join(FIXTURES, 'fs_suite_child.js'), dir]);
  assert.equal(child.error, undefined, 'the suite ends within its time limit');
  assert.equal(child.status, 0, child.stderr);
  return JSON.parse(child.stdout);
}

let reference = null;
// The answers in the temporary directory, which the other file systems must give too.
function referenceAnswers() {
  reference ??= suiteIn(fs.mkdtempSync(path.join(scratch, 'reference-')));
  return reference;
}

test('the walk and the cache answer alike on every file system, as git and xxhsum do', async (t) => {
  const expected = referenceAnswers();
  assert.deepEqual(expected.listed, expected.git, 'the walk lists what git lists');
  assert.ok(expected.git.includes('to-dir'), 'a link to a directory among them');
  for (const [name, hash] of Object.entries(expected.referenceHashes)) assert.equal(expected.hashes[name], hash, name);
  // What each edit of the suite changed (the first open found no data).
  const none = { changed: [], added: [], removed: [] };
  assert.deepEqual(expected.answers.slice(1), [
    { status: 'Unchanged', ...none },
    { status: 'Changed', changed: ['d00/f000000.txt', 'd03/f000003.txt'], added: ['d05/new.txt'], removed: ['d05/f000005.txt'] },
    { status: 'Changed', changed: ['.gitignore', 'to-dir'], added: ['d02/f000008.log'], removed: ['d02/f000008.txt'] },
    { status: 'Unchanged', ...none },
  ]);
  for (const fileSystem of FILE_SYSTEMS) {
    await t.test(fileSystem.name, (t2) => {
      const { dir, reason } = mount(fileSystem);
      if (reason) return t2.skip(reason);
      try {
        const answers = suiteIn(dir);
        assert.deepEqual(answers.git, expected.git, 'git lists the same tree');
        assert.deepEqual(answers.listed, answers.git);
        assert.deepEqual(answers.listedSync, answers.git);
        assert.deepEqual(answers.answers, expected.answers);
        assert.deepEqual(answers.hashes, expected.hashes);
      } finally {
        unmount(dir);
      }
    });
  }
});

test('same-size rewrites in the tick of a check are never missed on any file system', async (t) => {
  for (const fileSystem of FILE_SYSTEMS) {
    await t.test(fileSystem.name, (t2) => {
      const { dir, reason } = mount(fileSystem);
      if (reason) return t2.skip(reason);
      try {
        const child = run(process.execPath, [path.join(FIXTURES, 'racy_rewrite_child.js'), dir, '40', '30']);
        assert.equal(child.error, undefined, 'the child ends within its time limit');
        assert.equal(child.status, 0, child.stderr);
        const { missed, quiet } = JSON.parse(child.stdout);
        assert.deepEqual(missed, { 'raw afterWrite': 0, 'raw beforeWrite': 0, 'public afterWrite': 0, 'public beforeWrite': 0 });
        assert.deepEqual(quiet, [0, 0], 'Unchanged, without a read, once the file is quiet');
      } finally {
        unmount(dir);
      }
    });
  }
});
