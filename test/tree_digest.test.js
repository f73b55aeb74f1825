'use strict';
// hashTree against doc/tree-digest.md: the document's test vectors, each tree built on disk and
// its digest computed by an encoder of this file's own, written from the document's text, with
// `xxhsum -H2` for every digest; then the properties the key must have.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { hashTree, hashTreeSync, FileHashCache } = require('..');
const { makeTempDir, settleTimestamps } = require('./helpers');

const DOC = path.join(__dirname, '..', 'doc', 'tree-digest.md');
const CHILD_TIMEOUT_MS = 60000;

// XXH3-128 of `bytes` in canonical hex, from `xxhsum -H2` reading its standard input.
function xxhsum(bytes) {
  const run = spawnSync('xxhsum', ['-H2', '-'], { input: bytes, encoding: 'latin1' });
  assert.equal(run.status, 0, run.stderr);
  return run.stdout.split(/\s+/)[0];
}

const u32 = (value) => {
  const bytes = Buffer.alloc(4);
  bytes.writeUInt32LE(value);
  return bytes;
};
const u64 = (value) => {
  const bytes = Buffer.alloc(8);
  bytes.writeBigUInt64LE(BigInt(value));
  return bytes;
};
const withLength = (bytes) => Buffer.concat([u32(bytes.length), bytes]);

// lineEndings: 'lf' as the document states it: text unless a NUL is among the first 8,000 bytes.
function normalised(content, options) {
  if (options.lineEndings !== 'lf' || content.subarray(0, 8000).includes(0)) return content;
  return Buffer.from(content.toString('latin1').replaceAll('\r\n', '\n'), 'latin1');
}

// The reference encoder. `entries`: { kind: 'file', path, mode, content } | { kind: 'link',
// path, target } | { kind: 'dir', path }, paths as strings or Buffers of their bytes.
function referenceDigest(entries, options = {}) {
  const byPath = new Map(entries.map((entry) => [Buffer.from(entry.path).toString('latin1'), entry]));
  const root = { names: new Map() };
  const directoryAt = (names) => {
    let directory = root;
    for (const name of names) {
      if (!directory.names.has(name)) directory.names.set(name, { names: new Map() });
      directory = directory.names.get(name);
    }
    return directory;
  };
  for (const entry of entries) {
    const names = Buffer.from(entry.path).toString('latin1').split('/');
    if (entry.kind === 'dir') {
      if (options.emptyDirectories) directoryAt(names);
      continue;
    }
    let leaf = entry;
    if (entry.kind === 'link' && options.symlinks === 'follow') {
      const target = byPath.get(path.posix.join(...names.slice(0, -1), entry.target));
      if (target?.kind === 'file') leaf = target;
    }
    directoryAt(names.slice(0, -1)).names.set(names.at(-1), leaf);
  }
  return encodeDirectory(root, options);
}

// Every field of an entry is its length (u32) and its bytes, fixed-width fields too.
function encodeDirectory(directory, options) {
  const names = [...directory.names.keys()].sort((a, b) => Buffer.compare(Buffer.from(a, 'latin1'), Buffer.from(b, 'latin1')));
  const parts = [Buffer.from([0x01])];
  for (const name of names) {
    const node = directory.names.get(name);
    const nameField = withLength(Buffer.from(name, 'latin1'));
    if (node.names !== undefined) {
      parts.push(Buffer.from([0x03]), nameField, withLength(Buffer.from(encodeDirectory(node, options), 'hex')));
    } else if (node.kind === 'link') {
      parts.push(Buffer.from([0x02]), nameField, withLength(Buffer.from(node.target)));
    } else {
      const content = normalised(node.content, options);
      const executable = (node.mode & 0o100) !== 0 ? 1 : 0;
      parts.push(
        Buffer.from([0x01]),
        nameField,
        withLength(u64(content.length)),
        withLength(Buffer.from([executable])),
        withLength(Buffer.from(xxhsum(content), 'hex')),
      );
    }
  }
  return xxhsum(Buffer.concat(parts));
}

// Every tree of this file under one temporary directory, removed at exit.
const TREES = makeTempDir('quillfen-tree-');

function buildTree(entries, dir = fs.mkdtempSync(path.join(TREES, 'tree-'))) {
  for (const entry of entries) {
    const where = Buffer.concat([Buffer.from(`${dir}/`), Buffer.from(entry.path)]);
    fs.mkdirSync(where.subarray(0, where.lastIndexOf('/')), { recursive: true });
    if (entry.kind === 'file') {
      fs.writeFileSync(where, entry.content);
      fs.chmodSync(where, entry.mode);
    } else if (entry.kind === 'link') {
      fs.symlinkSync(entry.target, where);
    } else {
      fs.mkdirSync(where, { recursive: true });
    }
  }
  return dir;
}

// The table between the vector markers of the document.
function documentVectors() {
  const text = fs.readFileSync(DOC, 'utf8');
  const table = text.slice(text.indexOf('<!-- vectors -->'), text.indexOf('<!-- /vectors -->'));
  const code = (cell) => cell.trim().replace(/^`|`$/g, '');
  return table
    .split('\n')
    .filter((line) => line.startsWith('| ') && !line.startsWith('| vector') && !line.startsWith('|---'))
    .map((line) => {
      const [name, entries, options, digest] = line.split('|').slice(1, -1);
      return {
        name: name.trim(),
        entries: entries.trim() === '' ? [] : entries.split('<br>').map((cell) => parseEntry(code(cell))),
        options: JSON.parse(code(options)),
        digest: code(digest),
      };
    });
}

// The bytes of the document's worked example: the indented hex lines after "For example".
function documentExample() {
  const text = fs.readFileSync(DOC, 'utf8');
  const lines = text.slice(text.indexOf('For example')).split('\n');
  const start = lines.findIndex((line) => line.startsWith('    '));
  const end = lines.findIndex((line, index) => index > start && !line.startsWith('    '));
  return Buffer.from(lines.slice(start, end).join('').replaceAll(' ', ''), 'hex');
}

function parseEntry(line) {
  let match = /^file (\S+) ([0-7]{3}) (".*")$/.exec(line);
  if (match) return { kind: 'file', path: match[1], mode: parseInt(match[2], 8), content: Buffer.from(JSON.parse(match[3]), 'latin1') };
  match = /^link (\S+) (\S+)$/.exec(line);
  if (match) return { kind: 'link', path: match[1], target: match[2] };
  match = /^dir (\S+)$/.exec(line);
  if (match) return { kind: 'dir', path: match[1] };
  throw new Error(`not an entry: ${line}`);
}

test('the document vectors: its table, its encoding and hashTree agree', async (t) => {
  const vectors = documentVectors();
  assert.ok(vectors.length >= 10, 'the table is found');
  const byName = new Map(vectors.map((vector) => [vector.name, vector]));
  for (const vector of vectors) {
    await t.test(vector.name, async () => {
      const dir = buildTree(vector.entries);
      const reference = referenceDigest(vector.entries, vector.options);
      assert.equal(reference, vector.digest, 'the encoder written from the document gives the table');
      assert.equal((await hashTree(dir, vector.options)).digest, vector.digest);
      assert.equal(hashTreeSync(dir, vector.options).digest, vector.digest);
    });
  }
  assert.equal(byName.get('empty').digest, xxhsum(Buffer.from([1])));
  assert.equal(xxhsum(documentExample()), byName.get('one file').digest, 'the worked example encodes the vector');
  assert.equal(byName.get('link followed').digest, byName.get('copy of the target').digest);
  assert.notEqual(byName.get('link').digest, byName.get('copy of the target').digest);
  assert.notEqual(byName.get('executable').digest, byName.get('group execute only').digest);
  assert.notEqual(byName.get('framing ab').digest, byName.get('framing a').digest);
  assert.notEqual(byName.get('empty directory').digest, byName.get('empty directory left out').digest);
});

const SOURCES = [
  { kind: 'file', path: 'package.json', mode: 0o644, content: Buffer.from('{"name":"x"}\n') },
  { kind: 'file', path: 'src/index.js', mode: 0o644, content: Buffer.from('export {};\n') },
  { kind: 'file', path: 'src/lib/a.js', mode: 0o644, content: Buffer.from('a\n') },
  { kind: 'file', path: 'src/lib/b.js', mode: 0o644, content: Buffer.from('b\n') },
  { kind: 'file', path: 'bin/run', mode: 0o755, content: Buffer.from('#!/bin/sh\n') },
  { kind: 'file', path: 'packages/app/main.js', mode: 0o644, content: Buffer.from('main\n') },
];

test('what changes the key and what does not', async (t) => {
  const base = (await hashTree(buildTree(SOURCES))).digest;
  assert.equal(base, referenceDigest(SOURCES));

  await t.test('a rename with the same content changes it', async () => {
    const dir = buildTree(SOURCES);
    fs.renameSync(path.join(dir, 'src/lib/a.js'), path.join(dir, 'src/lib/c.js'));
    assert.notEqual((await hashTree(dir)).digest, base);
  });

  await t.test('an executable bit flip changes it; other mode bits do not', async () => {
    const dir = buildTree(SOURCES);
    fs.chmodSync(path.join(dir, 'bin/run'), 0o700);
    assert.equal((await hashTree(dir)).digest, base, 'group and other bits');
    fs.chmodSync(path.join(dir, 'bin/run'), 0o644);
    assert.notEqual((await hashTree(dir)).digest, base);
  });

  await t.test('a touch of the times does not', async () => {
    const dir = buildTree(SOURCES);
    fs.utimesSync(path.join(dir, 'src/index.js'), new Date(2001, 1, 1), new Date(2001, 1, 1));
    assert.equal((await hashTree(dir)).digest, base);
  });

  await t.test('file-system order and listing order do not', async () => {
    const dir = buildTree([...SOURCES].reverse());
    assert.equal((await hashTree(dir)).digest, base);
    const files = SOURCES.map((entry) => entry.path).reverse();
    assert.equal((await hashTree(dir, { files })).digest, base);
    assert.equal(hashTreeSync(dir, { files: [...files, files[0]] }).digest, base, 'a duplicate counts once');
  });

  await t.test('the same tree elsewhere gives the same key, and a subtree its own', async () => {
    const other = path.join(fs.mkdtempSync(path.join(TREES, 'copy-')), 'deeper', 'copy');
    fs.cpSync(buildTree(SOURCES), other, { recursive: true });
    const result = await hashTree(other);
    assert.equal(result.digest, base);
    const app = await hashTree(path.join(other, 'packages/app'));
    assert.equal(result.directories.get('packages/app'), app.digest);
    assert.equal(result.directories.get(''), base);
    assert.deepEqual([...result.directories.keys()], ['', 'bin', 'packages', 'packages/app', 'src', 'src/lib']);
    assert.equal(result.directories.size, 6);
    assert.equal(result.directories.has('src/lib/a.js'), false, 'files are not directories');
    assert.deepEqual(result.files, ['bin/run', 'package.json', 'packages/app/main.js', 'src/index.js', 'src/lib/a.js', 'src/lib/b.js']);
  });
});

test('names that extend one another nest as the document says', async () => {
  // Bytes below "/" ("-", ".") sort a name's extensions between a directory and its contents;
  // the copy under a longer prefix takes paths past 8 bytes on every level.
  const names = ['a.b', 'a-b/x', 'a/b.c', 'a/b-/x', 'a/b/c.d', 'a/b/c/d', 'a/b/c/e', 'a/bc/d', 'a0/x', 'ab/c/d/e/f', 'ab/c.', 'ab/cd', 'b'];
  const fileOf = (file, index) => ({ kind: 'file', path: file, mode: 0o644, content: Buffer.from(`${index}`) });
  const short = names.map(fileOf);
  const entries = [...short, ...names.map((name, index) => fileOf(`packages/a-long-package-name/${name}`, index))];
  const dir = buildTree(entries);
  const expected = referenceDigest(entries);
  const result = await hashTree(dir);
  assert.equal(result.digest, expected);
  assert.equal(hashTreeSync(dir, { files: entries.map((entry) => entry.path).reverse() }).digest, expected);
  const below = ['', 'a-b', 'a', 'a/b-', 'a/b', 'a/b/c', 'a/bc', 'a0', 'ab', 'ab/c', 'ab/c/d', 'ab/c/d/e'];
  const within = (prefix) => below.map((key) => (key === '' ? prefix : `${prefix}/${key}`));
  assert.deepEqual([...result.directories.keys()], [...below, 'packages', ...within('packages/a-long-package-name')]);
  assert.equal(result.directories.get('packages/a-long-package-name'), referenceDigest(short));
  assert.equal(result.directories.get('a/b'), result.directories.get('packages/a-long-package-name/a/b'));
});

test('1,000 runs, 50 at a time, give one key', async () => {
  const dir = buildTree(SOURCES);
  const keys = new Set();
  for (let round = 0; round < 20; round++) {
    const results = await Promise.all(Array.from({ length: 50 }, () => hashTree(dir)));
    for (const { digest } of results) keys.add(digest);
  }
  assert.deepEqual([...keys], [referenceDigest(SOURCES)]);
});

test('names that are not UTF-8 enter as their bytes', async () => {
  const odd = Buffer.from([0x66, 0xff, 0x2e, 0x6a, 0x73]);
  const entries = [
    { kind: 'file', path: Buffer.concat([Buffer.from('d\xe9/', 'latin1'), odd]), mode: 0o644, content: Buffer.from('x') },
    { kind: 'file', path: 'plain.txt', mode: 0o644, content: Buffer.from('y') },
  ];
  const dir = buildTree(entries);
  const expected = referenceDigest(entries);
  const walked = await hashTree(dir);
  assert.equal(walked.digest, expected);
  assert.equal((await hashTree(dir, { files: entries.map((entry) => entry.path) })).digest, expected);
  assert.equal(walked.directories.has(Buffer.from('d\xe9', 'latin1')), true, 'a Buffer key finds the bytes');
  assert.equal(walked.directories.size, 2);
});

test('links: to files and to directories, kept or followed', async () => {
  const entries = [
    { kind: 'file', path: 'real/file.txt', mode: 0o755, content: Buffer.from('content\n') },
    { kind: 'link', path: 'to-file', target: 'real/file.txt' },
    { kind: 'link', path: 'to-dir', target: 'real' },
    { kind: 'link', path: 'dangling', target: 'missing' },
    { kind: 'link', path: 'self', target: 'self' },
  ];
  const dir = buildTree(entries);
  const files = entries.map((entry) => entry.path);
  for (const symlinks of ['keep', 'follow']) {
    const expected = referenceDigest(entries, { symlinks });
    assert.equal((await hashTree(dir, { files, symlinks })).digest, expected, symlinks);
    assert.equal(hashTreeSync(dir, { files, symlinks }).digest, expected, symlinks);
    // The walk lists every link as an entry of its own, a link to a directory too.
    const walked = await hashTree(dir, { symlinks, gitignore: false });
    assert.deepEqual(walked.files, ['dangling', 'real/file.txt', 'self', 'to-dir', 'to-file'], symlinks);
    assert.equal(walked.digest, expected, symlinks);
    assert.equal(hashTreeSync(dir, { symlinks, gitignore: false }).digest, expected, symlinks);
    const cache = new FileHashCache(path.join(TREES, `links-${symlinks}.qln`));
    for (const run of ['first', 'second']) {
      assert.equal((await hashTree(dir, { symlinks, gitignore: false, cache })).digest, expected, `${symlinks}, ${run} with the cache`);
    }
  }
  const copied = [entries[0], { kind: 'file', path: 'to-file', mode: 0o755, content: Buffer.from('content\n') }, ...entries.slice(2)];
  assert.equal(referenceDigest(entries, { symlinks: 'follow' }), referenceDigest(copied, { symlinks: 'follow' }));
  // Only the last component of a listed path is not followed.
  const through = referenceDigest([{ ...entries[0], path: 'to-dir/file.txt' }]);
  assert.equal((await hashTree(dir, { files: ['to-dir/file.txt'] })).digest, through);
});

test('empty directories: left out, or kept with emptyDirectories', async () => {
  const dir = buildTree([{ kind: 'file', path: 'src/a.js', mode: 0o644, content: Buffer.from('a') }]);
  fs.mkdirSync(path.join(dir, 'empty/deeper'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'ignored-only'));
  fs.writeFileSync(path.join(dir, 'ignored-only/x.log'), 'log');
  fs.writeFileSync(path.join(dir, '.gitignore'), '*.log\n');
  const gitignore = { kind: 'file', path: '.gitignore', mode: 0o644, content: Buffer.from('*.log\n') };
  const file = { kind: 'file', path: 'src/a.js', mode: 0o644, content: Buffer.from('a') };
  const dirs = ['empty', 'empty/deeper', 'ignored-only'].map((name) => ({ kind: 'dir', path: name }));
  assert.equal((await hashTree(dir)).digest, referenceDigest([gitignore, file]));
  const kept = await hashTree(dir, { emptyDirectories: true });
  assert.equal(kept.digest, referenceDigest([gitignore, file, ...dirs], { emptyDirectories: true }));
  assert.deepEqual(kept.files, ['.gitignore', 'src/a.js']);
  assert.equal(kept.directories.get('empty/deeper'), xxhsum(Buffer.from([1])));
  assert.equal(hashTreeSync(dir, { emptyDirectories: true }).digest, kept.digest);
  assert.equal((await hashTree(dir, { files: ['.gitignore', 'src/a.js', 'empty/', 'empty/deeper/', 'ignored-only/'], emptyDirectories: true })).digest, kept.digest);
});

test('lineEndings: lf across the read blocks, binary files as they are', async () => {
  const block = 131072;
  const text = Buffer.alloc(3 * block + 5, 'x');
  for (const at of [block - 1, 2 * block - 1, 5000]) text.set([0x0d, 0x0a], at);
  text[3 * block + 4] = 0x0d;
  const binary = Buffer.concat([Buffer.alloc(7999, 'b'), Buffer.from([0]), Buffer.from('\r\n')]);
  const late = Buffer.concat([Buffer.alloc(8000, 'c'), Buffer.from([0]), Buffer.from('\r\n')]);
  const entries = [
    { kind: 'file', path: 'big.txt', mode: 0o644, content: text },
    { kind: 'file', path: 'binary.dat', mode: 0o644, content: binary },
    { kind: 'file', path: 'late-nul.txt', mode: 0o644, content: late },
  ];
  const dir = buildTree(entries);
  const expected = referenceDigest(entries, { lineEndings: 'lf' });
  assert.equal((await hashTree(dir, { lineEndings: 'lf' })).digest, expected);
  assert.equal(hashTreeSync(dir, { lineEndings: 'lf' }).digest, expected);
  assert.notEqual((await hashTree(dir)).digest, expected);
});

test('errors: files that cannot be read, and arguments', async () => {
  const dir = buildTree(SOURCES);
  fs.mkdirSync(path.join(dir, 'folder'));
  spawnSync('mkfifo', [path.join(dir, 'fifo')]);
  fs.symlinkSync('loop', path.join(dir, 'loop'));
  const cases = [
    // A path that is gone, as a file that vanishes between the walk and its read.
    { files: ['package.json', 'missing.js'], code: 'ENOENT', syscall: 'open', index: 1 },
    { files: ['folder', 'package.json'], code: 'EISDIR', syscall: 'read', index: 0 },
    { files: ['fifo'], code: 'EINVAL', syscall: 'open', index: 0 },
    { files: ['package.json/'], code: 'ENOTDIR', syscall: 'stat', index: 0 },
    // A loop of links above the last component: the open's ELOOP, not a link node.
    { files: ['package.json', 'loop/x'], code: 'ELOOP', syscall: 'open', index: 1 },
  ];
  for (const { files, code, syscall, index } of cases) {
    const expected = { code, syscall, index, path: path.join(dir, files[index]) };
    for (const symlinks of ['keep', 'follow']) {
      await assert.rejects(hashTree(dir, { files, symlinks }), expected, symlinks);
      assert.throws(() => hashTreeSync(dir, { files, symlinks }), expected, symlinks);
    }
  }
  await assert.rejects(hashTree(path.join(dir, 'nowhere')), { code: 'ENOENT', syscall: 'open' });
  await assert.rejects(hashTree(path.join(dir, 'nowhere'), { files: ['a'] }), { code: 'ENOENT', syscall: 'open', path: path.join(dir, 'nowhere') });
  const invalid = [
    { symlinks: 'always' },
    { lineEndings: 'crlf' },
    { files: ['../escape'] },
    { files: ['/absolute'] },
    { files: ['a//b'] },
    { cache: new FileHashCache(path.join(dir, 'c.qln')), lineEndings: 'lf' },
  ];
  for (const options of invalid) await assert.rejects(hashTree(dir, options), { code: 'ERR_INVALID_ARG_VALUE' });
  assert.throws(() => hashTreeSync(dir, { cache: new FileHashCache(path.join(dir, 'c.qln')) }), { code: 'ERR_INVALID_ARG_VALUE' });
  await assert.rejects(hashTree(dir, { cache: {} }), { code: 'ERR_INVALID_ARG_TYPE' });
  await assert.rejects(hashTree(dir, { files: 'a' }), { code: 'ERR_INVALID_ARG_TYPE' });
});

test('cache: the second key is the first, refreshed where files changed', async () => {
  const dir = buildTree(SOURCES);
  const cachePath = path.join(makeTempDir(), 'tree.qln');
  const cache = new FileHashCache(cachePath);
  const plain = (await hashTree(dir)).digest;
  assert.equal((await hashTree(dir, { cache })).digest, plain, 'the first, with nothing cached');
  assert.equal(cache.holdsLock, false);
  const opened = await cache.openTree(dir);
  assert.ok(['Unchanged', 'StatRefreshed'].includes(opened.status), 'the first key wrote the cache');
  cache.close();
  assert.equal((await hashTree(dir, { cache })).digest, plain, 'the second, from the cache');

  fs.chmodSync(path.join(dir, 'src/index.js'), 0o755);
  const flipped = (await hashTree(dir)).digest;
  assert.notEqual(flipped, plain);
  assert.equal((await hashTree(dir, { cache })).digest, flipped, 'the mode comes from the file, not the cache');

  fs.writeFileSync(path.join(dir, 'src/lib/a.js'), 'changed\n');
  const changed = (await hashTree(dir)).digest;
  assert.equal((await hashTree(dir, { cache })).digest, changed);
  assert.equal((await hashTree(dir, { cache })).digest, changed);
  assert.equal((await hashTree(dir, { cache, files: ['src/lib/a.js', 'package.json'] })).digest, (await hashTree(dir, { files: ['package.json', 'src/lib/a.js'] })).digest);
  assert.equal((await hashTree(dir, { cache, emptyDirectories: true })).digest, (await hashTree(dir, { emptyDirectories: true })).digest);
});

test('cache: the payloads stored with it stay', async () => {
  const dir = buildTree(SOURCES);
  const cache = new FileHashCache(path.join(makeTempDir(), 'tree.qln'));
  await cache.openTree(dir);
  await cache.write({ compressed: [Buffer.from('kept')] });
  fs.writeFileSync(path.join(dir, 'package.json'), '{}\n');
  await hashTree(dir, { cache });
  const opened = await cache.openTree(dir);
  cache.close();
  assert.deepEqual(opened.compressed.map(String), ['kept']);
});

const fileEntry = (file, mode, text) => ({ kind: 'file', path: file, mode, content: Buffer.from(text) });
const linkEntry = (file, target) => ({ kind: 'link', path: file, target });

test('cache: after each kind of change the key is the one without it', async (t) => {
  const model = new Map();
  const put = (entry) => model.set(entry.path, entry);
  [
    fileEntry('package.json', 0o644, '{}\n'),
    fileEntry('src/a.js', 0o644, 'a\n'),
    fileEntry('src/b.js', 0o644, 'b\n'),
    fileEntry('bin/run', 0o755, '#!/bin/sh\n'),
    fileEntry('assets/x', 0o644, 'x\n'),
    linkEntry('to-a', 'src/a.js'),
    linkEntry('to-src', 'src'),
    linkEntry('dangling', 'missing.js'),
  ].forEach(put);
  const dir = buildTree([...model.values()]);
  const at = (file) => path.join(dir, file);
  const statOf = (file) => fs.statSync(at(file), { bigint: true });
  const replace = (entry) => {
    fs.rmSync(at(entry.path), { force: true });
    buildTree([entry], dir);
    put(entry);
  };
  const steps = [
    ['nothing yet: the first keys fill the caches', () => {}],
    ['content rewritten at the same size, its times put back', () => {
      const before = statOf('src/a.js');
      fs.writeFileSync(at('src/a.js'), 'A\n');
      fs.utimesSync(at('src/a.js'), fs.statSync(at('src/a.js')).atime, new Date(Number(before.mtimeNs / 1000000n)));
      put(fileEntry('src/a.js', 0o644, 'A\n'));
    }],
    ['the mode alone: an executable bit set', () => {
      const before = statOf('src/b.js');
      fs.chmodSync(at('src/b.js'), 0o755);
      const after = statOf('src/b.js');
      assert.equal(after.mtimeNs, before.mtimeNs, 'chmod leaves the mtime');
      assert.notEqual(after.ctimeNs, before.ctimeNs, 'chmod moves the ctime, which the check sees');
      put({ ...model.get('src/b.js'), mode: 0o755 });
    }],
    ['the mode alone: an executable bit cleared', () => {
      fs.chmodSync(at('bin/run'), 0o644);
      put({ ...model.get('bin/run'), mode: 0o644 });
    }],
    ['a link to a file pointed at another', () => replace(linkEntry('to-a', 'src/b.js'))],
    ['a link to a directory pointed at another', () => replace(linkEntry('to-src', 'bin'))],
    ['a file turned into a link to a copy of it', () => {
      buildTree([fileEntry('assets/x-copy', 0o644, 'x\n')], dir);
      put(fileEntry('assets/x-copy', 0o644, 'x\n'));
      replace(linkEntry('assets/x', 'x-copy'));
    }],
    ['and back into the file', () => replace(fileEntry('assets/x', 0o644, 'x\n'))],
    ['a dangling link that now leads to a file', () => {
      buildTree([fileEntry('missing.js', 0o755, 'late\n')], dir);
      put(fileEntry('missing.js', 0o755, 'late\n'));
    }],
    ['a file removed, another added', () => {
      fs.rmSync(at('package.json'));
      model.delete('package.json');
      buildTree([fileEntry('package-lock.json', 0o644, '{}\n')], dir);
      put(fileEntry('package-lock.json', 0o644, '{}\n'));
    }],
  ];
  const cacheDir = makeTempDir();
  // The caches carry over from step to step. Each step opens them with the object of the step
  // before (the image it kept), a new object (the file loaded), or another version (nothing
  // stored counts, every file is hashed anew).
  const cacheFor = (name, step) => {
    const file = path.join(cacheDir, `${name}.qln`);
    return [new FileHashCache(file), new FileHashCache(file, { version: step })][step % 3 === 2 ? 1 : 0];
  };
  const kept = new Map();
  for (const [index, [name, change]] of steps.entries()) {
    await t.test(name, async () => {
      change();
      settleTimestamps();
      const files = [...model.keys()].reverse();
      for (const symlinks of ['keep', 'follow']) {
        const expected = referenceDigest([...model.values()], { symlinks });
        assert.equal((await hashTree(dir, { symlinks, gitignore: false })).digest, expected, `${symlinks}, without a cache`);
        for (const [variant, options] of [['walked', { gitignore: false }], ['listed', { files }]]) {
          const key = `${symlinks}-${variant}`;
          const cache = index % 3 === 0 && kept.has(key) ? kept.get(key) : cacheFor(key, index);
          kept.set(key, cache);
          for (const run of ['first', 'second']) {
            assert.equal((await hashTree(dir, { ...options, symlinks, cache })).digest, expected, `${key}, ${run} with the cache`);
          }
        }
      }
    });
  }
});

test('cache: what it holds as unreadable is examined again', async () => {
  const dir = buildTree([fileEntry('a.txt', 0o644, 'a\n')]);
  fs.mkdirSync(path.join(dir, 'later'));
  spawnSync('mkfifo', [path.join(dir, 'fifo')]);
  const files = ['a.txt', 'later', 'gone.txt'];
  const cachePath = path.join(makeTempDir(), 'tree.qln');
  const cache = new FileHashCache(cachePath);
  const opened = await cache.open([...files, 'fifo'], dir);
  assert.deepEqual([...opened.hashes.values()].slice(1), [null, null, null], 'a directory, a missing file and a FIFO are unreadable');
  assert.equal(await cache.write(), true);
  settleTimestamps();

  fs.rmdirSync(path.join(dir, 'later'));
  buildTree([fileEntry('later', 0o755, 'now a file\n'), fileEntry('gone.txt', 0o644, '')], dir);
  const expected = referenceDigest([fileEntry('a.txt', 0o644, 'a\n'), fileEntry('later', 0o755, 'now a file\n'), fileEntry('gone.txt', 0o644, '')]);
  for (const run of ['first', 'second']) {
    assert.equal((await hashTree(dir, { files, cache: new FileHashCache(cachePath) })).digest, expected, run);
  }
  // What cannot be read fails the key with the cache as without it.
  const withFifo = { files: [...files, 'fifo'] };
  const refused = { code: 'EINVAL', syscall: 'open', index: 3, path: path.join(dir, 'fifo') };
  await assert.rejects(hashTree(dir, withFifo), refused);
  await assert.rejects(hashTree(dir, { ...withFifo, cache: new FileHashCache(cachePath) }), refused);
  assert.equal(cache.holdsLock, false);

  // Files of /proc report a size of 0 and have content: the key counts the bytes read.
  const proc = { kind: 'file', path: 'version', mode: fs.statSync('/proc/version').mode, content: fs.readFileSync('/proc/version') };
  const procCache = new FileHashCache(path.join(makeTempDir(), 'proc.qln'));
  for (const run of ['first', 'second']) {
    assert.equal((await hashTree('/proc', { files: ['version'], cache: procCache })).digest, referenceDigest([proc]), `/proc, ${run}`);
  }
});

// The system calls on each listed path during the third key of an unchanged tree with a cache,
// traced in a child: the walk, the check, the tree digest.
function traceThirdKey(dir, options) {
  const script = `
    const { hashTree, FileHashCache } = require(${JSON.stringify(path.join(__dirname, '..'))});
    (async () => {
      const options = { ...${JSON.stringify(options)}, cache: new FileHashCache(${JSON.stringify(path.join(makeTempDir(), 'c.qln'))}) };
      await hashTree(${JSON.stringify(dir)}, options);
      await hashTree(${JSON.stringify(dir)}, options);
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 30);
      process.stderr.write('quillfen-mark-third\\n');
      await hashTree(${JSON.stringify(dir)}, options);
      process.stderr.write('quillfen-mark-end\\n');
    })();
  `;
  const log = path.join(makeTempDir(), 'trace');
  const traced = 'openat,open,newfstatat,statx,stat,lstat,readlinkat,readlink,write';
  const result = spawnSync('strace', ['-f', '-qq', '-e', `trace=${traced}`, '-o', log, process.execPath, '-e', script], {
    encoding: 'utf8',
    timeout: CHILD_TIMEOUT_MS,
  });
  assert.equal(result.status, 0, result.stderr);
  const lines = fs.readFileSync(log, 'utf8').split('\n');
  const at = (mark) => lines.findIndex((line) => line.includes(mark));
  const calls = new Map();
  // Paths relative to a directory descriptor, or in full; an interrupted call names its path on
  // its first line only.
  for (const line of lines.slice(at('quillfen-mark-third'), at('quillfen-mark-end'))) {
    const match = /^\d+\s+(\w+)\((?:AT_FDCWD|\d+), "([^"]*)"/.exec(line) ?? /^\d+\s+(\w+)\("([^"]*)"/.exec(line);
    if (match === null) continue;
    const file = match[2].startsWith(`${dir}/`) ? match[2].slice(dir.length + 1) : match[2];
    calls.set(file, [...(calls.get(file) ?? []), match[1]]);
  }
  return calls;
}

test('cache: an unchanged tree costs the check\'s stats and a readlink per link', { skip: spawnSync('strace', ['-V']).error && 'strace is not installed' }, () => {
  const entries = [
    fileEntry('a.js', 0o644, 'a\n'),
    fileEntry('bin/run', 0o755, '#!/bin/sh\n'),
    linkEntry('to-a', 'a.js'),
    linkEntry('to-bin', 'bin'),
  ];
  const dir = buildTree(entries);
  const stat = 'newfstatat';
  const expected = {
    'a.js': [stat],
    'bin/run': [stat],
    // The check's lstat and its stat of the target, the digest's readlink (none when it enters as
    // the file it leads to).
    'to-a': { keep: [stat, stat, 'readlinkat'], follow: [stat, stat] },
    'to-bin': [stat, stat, 'readlinkat'],
  };
  for (const symlinks of ['keep', 'follow']) {
    const calls = traceThirdKey(dir, { gitignore: false, symlinks });
    for (const entry of entries) {
      const want = expected[entry.path][symlinks] ?? expected[entry.path];
      assert.deepEqual((calls.get(entry.path) ?? []).sort(), [...want].sort(), `${symlinks}: ${entry.path}`);
    }
  }
});

test('cache with a watcher: each key is the one without the cache', async () => {
  const { watch } = require('..');
  const dir = buildTree(SOURCES);
  const watcher = await watch(dir);
  try {
    const cache = new FileHashCache(path.join(makeTempDir(), 'watched.qln'));
    // The second and third opens check only what the watcher reported, against the kept image.
    for (const step of ['first', 'unchanged', 'changed']) {
      if (step === 'changed') {
        fs.writeFileSync(path.join(dir, 'src/index.js'), 'export const changed = 1;\n');
        fs.chmodSync(path.join(dir, 'package.json'), 0o755);
        await watcher.flush();
      }
      const keyed = await hashTree(dir, { cache, watcher });
      assert.equal(keyed.digest, (await hashTree(dir)).digest, step);
    }
  } finally {
    await watcher.close();
  }
});
