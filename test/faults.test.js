'use strict';
// Files that fail underneath, through faultfs (test/fixtures/faultfs.c): read errors mid-file,
// short and slow reads, files that grow or shrink between reads, a stat whose size the reads do
// not match, ESTALE, a file system that goes away mid-walk, entries of type DT_UNKNOWN, and
// failing writes of the cache file. Each row is (fault, export, expected outcome), run in a child
// process (test/fixtures/fault_row_child.js, one for the rows of a fault) with a time limit per
// row and per child, over a row directory of its own.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { makeTempDir, seededBytes, xxhsum128, FIXTURES } = require('./helpers');
const { unavailableReason, mountFaultFs } = require('./fixtures/faultfs');

const work = makeTempDir('quillfen-faults-');
const CHILD = path.join(FIXTURES, 'fault_row_child.js');
const ROW_LIMIT_MS = 30000;
const CHILD_LIMIT_MS = 60000;
const ZERO_DIGEST = Buffer.alloc(16);

// The files of a row that reads: the target between two others.
const OTHERS = ['before.txt', 'after.txt'];
const TARGETS = {
  // Three reads of up to 128 KiB: a fault at the second read is mid-file for every reader.
  'big.bin': () => seededBytes(300000, 12),
  // One read for readers that ask for its size (the cache), five of 4 KiB with short reads.
  'small.txt': () => seededBytes(20000, 13),
  // Above 4 MiB: two workers read the whole-file digests, the third read on in chunks of 128 KiB.
  'large.bin': () => seededBytes(4500000, 15),
};

function writeReadFiles(dir, target) {
  fs.writeFileSync(path.join(dir, OTHERS[0]), seededBytes(3000, 11));
  fs.writeFileSync(path.join(dir, OTHERS[1]), seededBytes(5000, 14));
  fs.writeFileSync(path.join(dir, target), TARGETS[target]());
}

// The tree of the walk rows, committed to nothing but made a git work tree, so that git can list it.
function writeWalkTree(dir) {
  fs.mkdirSync(path.join(dir, 'sub', 'deep'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'ignored'));
  fs.writeFileSync(path.join(dir, 'a.txt'), 'a\n');
  fs.writeFileSync(path.join(dir, 'sub', 'inner.txt'), 'inner\n');
  fs.writeFileSync(path.join(dir, 'sub', 'deep', 'x.txt'), 'x\n');
  fs.writeFileSync(path.join(dir, 'ignored', 'y.txt'), 'y\n');
  fs.writeFileSync(path.join(dir, '.gitignore'), 'ignored/\n');
  fs.writeFileSync(path.join(dir, 'sub', '.gitignore'), '*.log\n');
  fs.writeFileSync(path.join(dir, 'sub', 'skip.log'), 'log\n');
  fs.writeFileSync(path.join(dir, 'scratch.tmp'), 'tmp\n');
  fs.symlinkSync('a.txt', path.join(dir, 'link-file'));
  fs.symlinkSync('sub', path.join(dir, 'link-dir'));
  spawnSync('git', ['init', '-q', dir]);
  fs.appendFileSync(path.join(dir, '.git', 'info', 'exclude'), '*.tmp\n');
}

function gitListing(dir) {
  const listed = spawnSync('git', ['ls-files', '-co', '--exclude-standard', '-z'], { cwd: dir, encoding: 'utf8' });
  return listed.stdout.split('\0').filter(Boolean).sort();
}

// Runs the child of a fault's rows: its outcome for each row, or for all the child's failure.
function runChild(rows) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [CHILD, JSON.stringify({ limitMs: ROW_LIMIT_MS, rows })], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const timer = setTimeout(() => child.kill('SIGKILL'), CHILD_LIMIT_MS);
    child.once('close', (code, signal) => {
      clearTimeout(timer);
      if (code === 0) return resolve(JSON.parse(stdout));
      const crashed = signal ? `killed by ${signal} (time limit ${CHILD_LIMIT_MS} ms?)` : `exit ${code}: ${stderr}`;
      resolve(rows.map(() => ({ crashed })));
    });
  });
}

const bytesOfHex = (hex) => Buffer.from(hex, 'hex');

// XXH3-128 of each buffer, by one run of xxhsum.
function referenceDigests(buffers, dir) {
  const files = buffers.map((bytes, index) => {
    const file = path.join(dir, `reference-${index}`);
    fs.writeFileSync(file, bytes);
    return file;
  });
  return xxhsum128(...files);
}

// What each export gives when it read `content` as the target, and when it counts the target as
// unreadable, from the other files of the row; all by xxhsum.
function listReferences(rowDir, target, contents, scratch) {
  const [first, last] = [OTHERS[0], OTHERS[1]].map((name) => fs.readFileSync(path.join(rowDir, name)));
  const [firstDigest, lastDigest, ...targetDigests] = referenceDigests([first, last, ...contents], scratch);
  const before = Buffer.from('before ');
  const parallel = (middle) => Buffer.concat([bytesOfHex(firstDigest), middle, bytesOfHex(lastDigest)]);
  const sequential = (middle) => Buffer.concat([first, ...middle, last]);
  const forms = (middle, digest) => [
    parallel(middle), sequential(digest === null ? [] : [digest]), Buffer.concat([before, ...(digest === null ? [] : [digest])]),
    Buffer.concat([before, parallel(middle)]), Buffer.concat([before, sequential(digest === null ? [] : [digest])]),
  ];
  const names = ['hashFilesParallel', 'hashFilesSequential', 'streamAddFile', 'streamAddFilesParallel', 'streamAddFilesSequential'];
  const buffers = [...contents.flatMap((content, index) => forms(bytesOfHex(targetDigests[index]), content)), ...forms(ZERO_DIGEST, null), before];
  const digests = referenceDigests(buffers, scratch);
  const table = (offset, digest) => Object.fromEntries([['hashFile', digest], ['lz4ReadAndCompress', digest], ...names.map((name, index) => [name, digests[offset + index]])]);
  return {
    // By the target's content: the final one, then the original one.
    content: contents.map((content, index) => table(names.length * index, targetDigests[index])),
    unreadable: table(names.length * contents.length, null),
    untouchedStream: digests[digests.length - 1],
    final: targetDigests[0],
  };
}

// The rows of a fault mostly end with the same files: their references are made once.
const referencesByContent = new Map();
function readReferences(rowDir, target, copy, scratch) {
  const contents = [OTHERS[0], target, OTHERS[1]].map((name) => fs.readFileSync(path.join(rowDir, name)));
  const original = fs.readFileSync(copy);
  const key = crypto.createHash('sha256').update(Buffer.concat([...contents, original])).digest('hex');
  if (!referencesByContent.has(key)) referencesByContent.set(key, listReferences(rowDir, target, [contents[1], original], scratch));
  return referencesByContent.get(key);
}

const READ_EXPORTS = [
  'hashFile', 'hashFilesParallel', 'hashFilesParallelNoThrow', 'hashFilesSequential', 'hashFilesSequentialNoThrow',
  'streamAddFile', 'streamAddFileNoThrow', 'streamAddFilesParallel', 'streamAddFilesParallelNoThrow',
  'streamAddFilesSequential', 'streamAddFilesSequentialNoThrow', 'lz4ReadAndCompress', 'filesEqual',
  ['FileHashCache.open', 'first'], ['FileHashCache.open', 'recheck'], ['FileHashCache.openTree', 'first'],
  'cacheWriteNew, cacheOpen', 'hashTree', 'hashTree with a cache',
];

// The read faults. `reads`: 'content' (every export gives the digest of what its reads returned,
// up to the end they found) or [code, syscall] (the file fails: a rejection, or with throwOnError
// false a zero digest or a skipped file). `equal`: filesEqual against a copy of the original.
// `cache`: 'proven' (the hash of the content is stored) or 'unproven' (in `changed` or `added`
// with a null hash, stored so that the next open reads it again).
const READ_FAULTS = [
  { fault: 'EIO from the 2nd read on', target: 'big.bin', rules: (file) => [`${file} short-reads 131072`, `${file} fail read EIO 2`], reads: ['EIO', 'read'], equal: false, cache: 'unproven' },
  {
    fault: 'EIO after 8 KiB of a file the cache reads in one go',
    target: 'small.txt',
    rules: (file) => [`${file} short-reads 4096`, `${file} fail read EIO 3`],
    reads: ['EIO', 'read'],
    equal: false,
    cache: 'unproven',
  },
  { fault: 'ESTALE from the 2nd read on', target: 'big.bin', rules: (file) => [`${file} short-reads 131072`, `${file} fail read ESTALE 2`], reads: ['ESTALE', 'read'], equal: false, cache: 'unproven' },
  { fault: 'ESTALE on open', target: 'small.txt', rules: (file) => [`${file} fail open ESTALE`], reads: ['ESTALE', 'open'], equal: false, cache: 'unproven' },
  // Short reads pass on every build: each read loop goes on after a partial read.
  { fault: 'short reads of 4 KiB', target: 'big.bin', rules: (file) => [`${file} short-reads 4096`], reads: 'content', equal: true, cache: 'proven' },
  { fault: 'short reads of 1000 bytes of a small file', target: 'small.txt', rules: (file) => [`${file} short-reads 1000`], reads: 'content', equal: true, cache: 'proven' },
  // Slow reads pass on every build: nothing waits on a timer.
  { fault: 'reads of 20 ms each', target: 'big.bin', rules: (file) => [`${file} short-reads 131072`, `${file} slow-read 20`], reads: 'content', equal: true, cache: 'proven' },
  { fault: 'grows by 64 KiB after the 1st read', target: 'big.bin', rules: (file) => [`${file} short-reads 131072`, `${file} grow 65536 1`], reads: 'content', grows: true, cache: 'unproven' },
  { fault: 'grows by 100 bytes after the 1st read', target: 'small.txt', rules: (file) => [`${file} short-reads 4096`, `${file} grow 100 1`], reads: 'content', grows: true, cache: 'unproven' },
  { fault: 'shrinks to 200,000 bytes after the 1st read', target: 'big.bin', rules: (file) => [`${file} short-reads 131072`, `${file} shrink 200000 1`], reads: 'content', equal: false, cache: 'unproven' },
  // filesEqual compares the reported sizes first, so a lying stat makes even equal bytes differ.
  { fault: 'stat reports 100 bytes of 20,000', target: 'small.txt', rules: (file) => [`${file} stat-size 100`], reads: 'content', equal: false, cache: 'unproven' },
  { fault: 'stat reports 1,000,000 bytes of 300,000', target: 'big.bin', rules: (file) => [`${file} stat-size 1000000`], reads: 'content', equal: false, cache: 'unproven' },
  // The chunks that two workers read at once; every other reader reads the file 128 KiB at a time.
  { fault: 'EIO from the 10th read on, of a file two workers read', target: 'large.bin', rules: (file) => [`${file} short-reads 131072`, `${file} fail read EIO 10`], reads: ['EIO', 'read'], equal: false, cache: 'unproven' },
  { fault: 'grows by 64 KiB after the 20th read, of a file two workers read', target: 'large.bin', rules: (file) => [`${file} short-reads 131072`, `${file} grow 65536 20`], reads: 'content', grows: true, cache: 'unproven' },
  // The cut is far ahead of every read made by then: any read past it finds the new end.
  { fault: 'shrinks to 3,000,000 bytes after the 5th read, of a file two workers read', target: 'large.bin', rules: (file) => [`${file} short-reads 131072`, `${file} shrink 3000000 5`], reads: 'content', equal: false, cache: 'unproven' },
  { fault: 'stat reports 8 MiB of 4,500,000 bytes, which two workers read', target: 'large.bin', rules: (file) => [`${file} stat-size 8388608`], reads: 'content', equal: false, cache: 'unproven' },
];

// The expected outcome of one read row, as words for the row's name, and its check.
function readExpectation(fault, exportName, mode) {
  const base = exportName.replace(/NoThrow$/, '');
  const noThrow = exportName !== base;
  if (exportName === 'filesEqual') {
    if (fault.grows) return { says: 'resolves true or false', check: (outcome) => assert.equal(typeof outcome.value, 'boolean') };
    return { says: `resolves ${fault.equal}`, check: (outcome) => assert.deepEqual(outcome, { value: fault.equal }) };
  }
  if (exportName.startsWith('FileHashCache')) return cacheExpectation(fault.cache, mode);
  if (exportName === 'cacheWriteNew, cacheOpen') return rawCacheExpectation(fault.cache);
  if (exportName.startsWith('hashTree')) return treeExpectation(fault);
  if (fault.reads === 'content') {
    // A file that grows may end, for its reader, where its size said at the open or where the
    // growth took it: either content, never a part of it.
    const contents = fault.grows ? [0, 1] : [0];
    return {
      says: `the digest of what was read to its end${fault.grows ? ' (before or after the growth)' : ''}`,
      check: (outcome, refs) => {
        assert.equal(outcome.error, undefined, JSON.stringify(outcome.error));
        assert.ok(contents.some((index) => outcome.value === refs.content[index][base]), `${outcome.value} is a whole content`);
      },
    };
  }
  const [code, syscall] = fault.reads;
  if (noThrow) {
    return {
      says: base === 'hashFilesParallel' || base === 'streamAddFilesParallel' ? 'the file counts as 16 zero bytes' : 'the file is skipped',
      check: (outcome, refs) => assert.deepEqual(outcome, { value: refs.unreadable[base] }),
    };
  }
  return {
    says: `rejects ${code} (${syscall})${base.startsWith('stream') ? ', the stream left as it was' : ''}`,
    check: (outcome, refs) => {
      assert.ok(outcome.error, `a rejection, not ${JSON.stringify(outcome)}`);
      // The raw exports' errors carry the errno; the package's are shaped as node:fs makes them.
      if (base === 'lz4ReadAndCompress') assert.equal(outcome.error.errno, -os.constants.errno[code]);
      else assert.equal(outcome.error.code, code);
      assert.equal(outcome.error.syscall, syscall);
      if (base !== 'lz4ReadAndCompress') assert.equal(outcome.error.path, refs.targetPath);
      if (base.includes('Files')) assert.equal(outcome.error.index, 1);
      if (base.startsWith('stream')) assert.equal(outcome.after, refs.untouchedStream, 'no byte of the failed call is in the stream');
    },
  };
}

// The three opens of a cache row: through faultfs, then twice through the backing directory.
function cacheExpectation(kind, mode) {
  const listedAs = mode === 'first' ? 'added' : 'changed';
  if (kind === 'proven') {
    return {
      says: `the hash of the content, ${mode === 'first' ? 'added' : 'unchanged'}, and unchanged after`,
      check: ({ value: steps }, refs) => {
        assert.equal(steps[0].hash, refs.final);
        assert.equal(steps[0][listedAs], mode === 'first');
        for (const step of steps.slice(1)) {
          assert.equal(step.changed, false);
          assert.equal(step.hash, refs.final);
        }
        // The touched file of a recheck may be racily clean, and read once more.
        assert.ok(['Unchanged', 'StatRefreshed'].includes(steps[2].status), steps[2].status);
      },
    };
  }
  return {
    says: `${listedAs} with a null hash, read again and changed next time, then unchanged`,
    check: ({ value: steps }, refs) => {
      assert.equal(steps[0].hash, null, 'no hash of what a read that failed or saw a change returned');
      assert.equal(steps[0][listedAs], true);
      assert.equal(steps[0].written.value, true);
      assert.equal(steps[1].changed, true, 'checked again after the fault');
      assert.equal(steps[1].hash, refs.final);
      assert.equal(steps[2].changed, false);
      assert.equal(steps[2].hash, refs.final);
    },
  };
}

// hashTree: the key of what its reads returned, as the same files give it without faults (before
// or after a growth), or the file's error.
function treeExpectation(fault) {
  if (fault.reads === 'content') {
    return {
      says: `the key of the files as read${fault.grows ? ' (before or after the growth)' : ''}`,
      check: (outcome) => {
        assert.equal(outcome.error, undefined, JSON.stringify(outcome.error));
        assert.ok([outcome.final, ...(fault.grows ? [outcome.original] : [])].includes(outcome.value));
      },
    };
  }
  const [code, syscall] = fault.reads;
  return {
    says: `rejects ${code} (${syscall})`,
    check: (outcome, refs) => {
      assert.equal(outcome.error?.code, code, JSON.stringify(outcome));
      assert.equal(outcome.error.syscall, syscall);
      assert.equal(outcome.error.path, refs.targetPath);
    },
  };
}

// The raw calls: what cacheWriteNew stored for the target, and the next checking open.
function rawCacheExpectation(kind) {
  if (kind === 'proven') {
    return {
      says: 'stores the hash of the content; the next open is Unchanged',
      check: ({ value }, refs) => assert.deepEqual(value, { written: 0, storedHash: refs.final, smudged: false, status: 'Unchanged' }),
    };
  }
  return {
    says: 'stores the zero hash, smudged; the next open reads it again (Changed)',
    check: ({ value }) => assert.deepEqual(value, { written: 0, storedHash: '0'.repeat(32), smudged: true, status: 'Changed' }),
  };
}

// Runs rows on one faultfs mount: each row gets a directory of its own, made by `prepare(dir)`
// (which returns the row's fields for the child), and the rules `rules(rowDir)` name.
async function runRowsOnMount(t, rows, { ownMounts = false } = {}) {
  const reason = unavailableReason();
  if (reason !== null) return t.skip(reason);
  const mounts = [];
  const mountFor = async () => {
    const fileSystem = await mountFaultFs(fs.mkdtempSync(path.join(work, 'm')));
    mounts.push(fileSystem);
    return fileSystem;
  };
  try {
    const shared = ownMounts ? null : await mountFor();
    const prepared = [];
    for (const [index, row] of rows.entries()) {
      const fileSystem = shared ?? (await mountFor());
      const name = `r${index}`;
      const backingDir = path.join(fileSystem.backing, name);
      fs.mkdirSync(backingDir);
      const scratch = fs.mkdtempSync(path.join(work, 's'));
      const fields = row.prepare(backingDir, scratch);
      prepared.push({ row, fileSystem, name, backingDir, child: { ...fields, export: row.export, mode: row.mode, dir: path.join(fileSystem.mount, name), backingDir, scratch } });
    }
    for (const fileSystem of new Set(prepared.map(({ fileSystem: used }) => used))) {
      fileSystem.setRules(prepared.filter((item) => item.fileSystem === fileSystem).flatMap((item) => item.row.rules(item.name)));
    }
    const outcomes = await runChild(prepared.map(({ child }) => child));
    for (const [index, { row, backingDir, child }] of prepared.entries()) {
      await t.test(`${row.export}${row.mode ? ` (${row.mode})` : ''}: ${row.expected.says}`, () => {
        const outcome = outcomes[index];
        assert.equal(outcome.crashed, undefined, 'the child ended by itself');
        assert.equal(outcome.timedOut, undefined, 'the row settled within its time limit');
        row.expected.check(outcome, row.references(backingDir, child));
      });
    }
  } finally {
    for (const fileSystem of mounts) await fileSystem.unmount();
  }
}

for (const fault of READ_FAULTS) {
  test(`read fault: ${fault.fault}`, async (t) => {
    const rows = READ_EXPORTS.map((entry) => {
      const [exportName, mode] = Array.isArray(entry) ? entry : [entry];
      return {
        export: exportName,
        mode,
        expected: readExpectation(fault, exportName, mode),
        rules: (name) => fault.rules(`${name}/${fault.target}`),
        prepare(backingDir, scratch) {
          writeReadFiles(backingDir, fault.target);
          const copy = path.join(scratch, `original-${fault.target}`);
          fs.copyFileSync(path.join(backingDir, fault.target), copy);
          // hashTree's reference for a file that grows: the files as first written.
          const originalDir = path.join(scratch, 'original');
          if (exportName.startsWith('hashTree')) fs.cpSync(backingDir, originalDir, { recursive: true });
          return { target: fault.target, others: OTHERS, copy, originalDir };
        },
        references: (backingDir, child) => ({
          ...readReferences(backingDir, fault.target, child.copy, child.scratch),
          targetPath: path.join(child.dir, fault.target),
        }),
      };
    });
    await runRowsOnMount(t, rows);
  });
}

test('read fault: reads of 200 ms each, and an open() whose signal aborts meanwhile', async (t) => {
  await runRowsOnMount(t, [{
    export: 'FileHashCache.open aborted',
    expected: {
      says: 'rejects with an AbortError once the read is done, without hanging',
      check: (outcome) => assert.equal(outcome.error?.name, 'AbortError', JSON.stringify(outcome)),
    },
    rules: (name) => [`${name}/big.bin slow-read 200`],
    prepare(backingDir) {
      writeReadFiles(backingDir, 'big.bin');
      return { target: 'big.bin', others: OTHERS };
    },
    references: () => ({}),
  }]);
});

const withFiles = (git, ...files) => [...git, ...files].sort();
const IGNORE_FILE_FAULTS = [
  {
    fault: 'EIO reading the root\'s .gitignore',
    rules: (name) => [`${name}/.gitignore fail read EIO 1 1`],
    files: (git) => withFiles(git, 'ignored/y.txt'),
    errors: [{ path: '.gitignore', code: 'EIO' }],
  },
  {
    fault: 'EIO opening a subdirectory\'s .gitignore',
    rules: (name) => [`${name}/sub/.gitignore fail open EIO 1 1`],
    files: (git) => withFiles(git, 'sub/skip.log'),
    errors: [{ path: 'sub/.gitignore', code: 'EIO' }],
  },
  {
    fault: 'EMFILE opening .git/info/exclude',
    rules: (name) => [`${name}/.git/info/exclude fail open EMFILE 1 1`],
    files: (git) => withFiles(git, 'scratch.tmp'),
    errors: [{ path: (dir) => path.join(dir, '.git/info/exclude'), code: 'EMFILE' }],
  },
];

// The walk rows: `expected(git)` from git's listing of the backing tree; an error's path may be a
// function of the row's directory on the mount.
const WALK_FAULTS = [
  // Passes where the walk types DT_UNKNOWN entries with fstatat; a link to a directory is listed
  // as git lists it.
  { fault: 'every entry DT_UNKNOWN', rules: () => ['* dt-unknown'], files: (git) => git, errors: [] },
  {
    fault: 'ENOTCONN opening a directory',
    rules: (name) => [`${name}/sub fail opendir ENOTCONN`],
    files: (git) => git.filter((file) => !file.startsWith('sub/')),
    errors: [{ path: 'sub', code: 'ENOTCONN' }],
  },
  {
    fault: 'ESTALE reading a directory',
    rules: (name) => [`${name}/sub fail readdir ESTALE`],
    files: (git) => git.filter((file) => !file.startsWith('sub/')),
    errors: [{ path: 'sub', code: 'ESTALE' }],
  },
  {
    fault: 'DT_UNKNOWN entries of which one cannot be examined (ESTALE)',
    rules: (name) => [`${name}/sub dt-unknown`, `${name}/sub/inner.txt fail getattr ESTALE`],
    files: (git) => git.filter((file) => file !== 'sub/inner.txt'),
    errors: [{ path: 'sub/inner.txt', code: 'ESTALE' }],
  },
  // An ignore file that the walk cannot read counts as empty: what it would ignore is listed, and
  // the failure reported (a file outside the tree by its full path). Only the walk's read fails,
  // so that the readers after it (the cache, hashTree) read the listed .gitignore files.
  ...IGNORE_FILE_FAULTS,
];

function expectedErrors(fault, dir) {
  return fault.errors.map(({ path: at, code }) => ({ path: typeof at === 'function' ? at(dir) : at, code }));
}

function walkRow(fault, exportName) {
  return {
    export: exportName,
    mode: 'first',
    expected: {
      says: `${fault.errors.length === 0 ? 'no errors' : expectedErrors(fault, '<dir>').map(({ path: at, code }) => `${at} ${code}`).join(', ')}, the rest as git lists it`,
      check: (outcome, refs) => {
        const errors = expectedErrors(fault, refs.dir);
        if (exportName === 'FileHashCache.openTree') {
          assert.deepEqual(outcome.value[0].errors, errors);
          return;
        }
        if (exportName === 'hashTree walk') {
          // The key of what was listed, as the same files read without faults give it.
          assert.deepEqual(outcome, { value: { files: fault.files(refs.git), errors, digest: outcome.value.listedDigest, listedDigest: outcome.value.listedDigest } });
          return;
        }
        assert.deepEqual(outcome, { value: { files: fault.files(refs.git), errors } });
      },
    },
    rules: fault.rules,
    prepare(backingDir) {
      writeWalkTree(backingDir);
      return { target: 'a.txt', others: ['sub/inner.txt', 'sub/deep/x.txt'] };
    },
    references: (backingDir, child) => ({ git: gitListing(backingDir), dir: child.dir }),
  };
}

for (const fault of WALK_FAULTS) {
  test(`walk fault: ${fault.fault}`, async (t) => {
    const exportNames = ['listFiles', 'listFilesSync', 'FileHashCache.openTree', 'hashTree walk'];
    await runRowsOnMount(t, exportNames.map((name) => walkRow(fault, name)));
  });
}

test('walk fault: a .gitignore that cannot be read, under a watcher', async (t) => {
  const watchRow = (fault, says, expected, unwatched) => ({
    ...walkRow({ errors: [] }, 'watch'),
    rules: fault,
    expected: {
      says,
      check: ({ value }) => {
        const { unwatched: named, ...rest } = value;
        assert.deepEqual(rest, expected);
        assert.ok(unwatched.some((allowed) => JSON.stringify(allowed) === JSON.stringify(named)), JSON.stringify(named));
      },
    },
  });
  const made = { 'fresh/x.txt': 'create', 'fresh/deep/y.txt': 'create', 'sub/deep/new.txt': 'create' };
  await runRowsOnMount(t, [
    watchRow(
      (name) => [`${name}/.gitignore fail read EIO`],
      'a gap: every batch flags a rescan and names the file in unwatched',
      { changes: made, rescan: true, errors: [], made: 'done', closed: 'done' },
      [['.gitignore']],
    ),
    // A batch sent before the flush names the gap; the flush's own has read it again.
    watchRow(
      (name) => [`${name}/sub/.gitignore fail read EIO 1 1`],
      'a gap until the flush reads it again: a rescan, then what it ignores reported deleted',
      { changes: { ...made, 'sub/skip.log': 'delete' }, rescan: true, errors: [], made: 'done', closed: 'done' },
      [[], ['sub/.gitignore']],
    ),
  ]);
});

test('walk fault: every entry DT_UNKNOWN, under a watcher', async (t) => {
  await runRowsOnMount(t, [{
    ...walkRow({ errors: [] }, 'watch'),
    rules: () => ['* dt-unknown'],
    expected: {
      says: 'new directories read and typed with fstatat: their files reported, no directory taken for a file',
      check: ({ value }) => assert.deepEqual(value, {
        changes: { 'fresh/x.txt': 'create', 'fresh/deep/y.txt': 'create', 'sub/deep/new.txt': 'create' },
        rescan: false, unwatched: [], errors: [], made: 'done', closed: 'done',
      }),
    },
  }]);
});

test('walk fault: the file system goes away mid-walk (ENOTCONN)', async (t) => {
  const rows = ['listFiles', 'listFilesSync', 'FileHashCache.openTree'].map((exportName) => ({
    ...walkRow({ errors: [] }, exportName),
    rules: (name) => [`${name}/sub/deep die opendir`],
    expected: {
      says: 'resolves with the directories that failed in errors, without hanging',
      check: (outcome) => {
        assert.equal(outcome.error, undefined, JSON.stringify(outcome.error));
        const errors = exportName === 'FileHashCache.openTree' ? outcome.value[0].errors : outcome.value.errors;
        assert.ok(errors.length > 0, 'the failure is reported');
        for (const { code } of errors) assert.ok(['ENOTCONN', 'ECONNABORTED'].includes(code), code);
      },
    },
  }));
  rows.push({
    ...walkRow({ errors: [] }, 'watch'),
    rules: (name) => [`${name}/fresh die opendir`],
    expected: {
      says: 'the watcher that reads a new directory as the file system goes away ends its flush() and close()',
      check: ({ value }) => {
        assert.equal(value.closed, 'done', 'close() resolves');
        assert.ok(['done', 'ENOTCONN', 'ECONNABORTED'].includes(value.made), value.made);
      },
    },
  });
  await runRowsOnMount(t, rows, { ownMounts: true });
});

// The cache file on faultfs: `steps` are the opens through the backing directory (payload A),
// through faultfs (writing payload B), and through the backing directory again.
const CACHE_FILE_FAULTS = [
  {
    fault: 'EIO reading the cache file',
    rules: (name) => [`${name}/files.qln fail read EIO`],
    says: 'no usable data (NoData), and the rewrite holds',
    check: (steps) => {
      assert.equal(steps[1].status, 'NoData');
      assert.deepEqual(steps[1].written, { value: true });
      assert.deepEqual(steps[2].stored, ['B']);
    },
  },
  ...[['ENOSPC', 'write', 'ENOSPC writing it'], ['EIO', 'write', 'EIO writing it'], ['EIO', 'write', 'EIO after its first write request', 2]].map(([code, syscall, fault, from = 1]) => ({
    fault,
    rules: (name) => [`${name}/files.qln fail write ${code} ${from}`],
    says: `write() rejects with ${code} (${syscall}); the next open has payload A or no data, never B`,
    check: (steps) => {
      assert.deepEqual(steps[1].stored, ['A']);
      assert.equal(steps[1].written.error?.code, code, JSON.stringify(steps[1].written));
      assert.equal(steps[1].written.error.syscall, syscall);
      if (steps[2].status === 'NoData') assert.deepEqual(steps[2].stored, []);
      else assert.deepEqual(steps[2].stored, ['A']);
    },
  })),
  {
    fault: 'ENOSPC reserving its room',
    rules: (name) => [`${name}/files.qln fail fallocate ENOSPC`],
    says: 'write() rejects with ENOSPC (fallocate), the old file as it was',
    check: (steps) => {
      assert.equal(steps[1].written.error?.code, 'ENOSPC', JSON.stringify(steps[1].written));
      assert.equal(steps[1].written.error.syscall, 'fallocate');
      assert.notEqual(steps[2].status, 'NoData');
      assert.deepEqual(steps[2].stored, ['A']);
    },
  },
];

test('write faults: the cache file and lz4DecompressAndWrite on faultfs', async (t) => {
  const rows = CACHE_FILE_FAULTS.map((fault) => ({
    export: 'cache file',
    mode: fault.fault,
    expected: { says: fault.says, check: (outcome) => fault.check(outcome.value) },
    rules: fault.rules,
    prepare: () => ({ target: 'files.qln', others: [] }),
    references: () => ({}),
  }));
  rows.push({
    export: 'lz4DecompressAndWrite',
    mode: 'EIO writing the file',
    expected: {
      says: 'rejects with EIO (write)',
      check: (outcome) => {
        assert.equal(outcome.error?.errno, -os.constants.errno.EIO, JSON.stringify(outcome));
        assert.equal(outcome.error.syscall, 'write');
      },
    },
    rules: (name) => [`${name}/out.bin fail write EIO`],
    prepare: () => ({ target: 'out.bin', others: [] }),
    references: () => ({}),
  });
  await runRowsOnMount(t, rows);
});
