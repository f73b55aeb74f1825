'use strict';
// FileHashCache.openTree(): the files of a generated repository with nested .gitignore files, as
// `git ls-files -co --exclude-standard` lists them, checked in one call (hashes against
// `xxhsum -H2`); the walk's options passed through (each against git's own); names that are not
// UTF-8 kept as bytes from one run to the next; argument errors.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { FileHashCache } = require('..');
const { makeTempDir, makeFileTree, xxhsum128, seededBytes, settleTimestamps, countNativeCalls } = require('./helpers');

const scratch = makeTempDir('quillfen-fhc-tree-');
const GIT_ENV = { ...process.env, HOME: scratch, GIT_CONFIG_NOSYSTEM: '1', XDG_CONFIG_HOME: '' };
delete GIT_ENV.GIT_DIR;
delete GIT_ENV.GIT_WORK_TREE;

function git(dir, ...args) {
  const result = spawnSync('git', args, { cwd: dir, env: GIT_ENV, encoding: 'utf8', maxBuffer: 1 << 28, timeout: 60000 });
  assert.equal(result.status, 0, `git ${args.join(' ')}: ${result.stderr}`);
  return result.stdout;
}

// git's listing, sorted bytewise as the walk sorts.
function gitFiles(dir, ...args) {
  const files = git(dir, 'ls-files', '-z', '-co', ...args).split('\0').filter((file) => file !== '');
  return files.sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
}

function write(root, file, bytes) {
  fs.mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
  fs.writeFileSync(path.join(root, file), bytes);
}

// A repository of generated files with ignore rules at the top and in a subdirectory, ignored
// files and directories, and a negation.
function makeRepository() {
  const root = fs.mkdtempSync(path.join(scratch, 'repo-'));
  git(root, 'init', '-q', '.');
  makeFileTree(root, 600);
  write(root, '.gitignore', '*.log\nbuild/\n/d02/\n!keep.log\n');
  write(root, 'd05/.gitignore', 'f*5.txt\n!f000005.txt\n');
  for (const file of ['a.log', 'keep.log', 'build/out.js', 'd07/build/x.js', 'node_modules/p/index.js', 'd05/deep/f115.txt']) {
    write(root, file, seededBytes(100 + file.length, file.length));
  }
  settleTimestamps();
  return root;
}

function referenceHashes(root, files) {
  const hexes = xxhsum128(...files.map((file) => path.join(root, file)));
  return new Map(files.map((file, i) => [file, hexes[i]]));
}

test('openTree() checks the files git lists, and names what changed from run to run', async (t) => {
  const root = makeRepository();
  const cache = new FileHashCache(path.join(scratch, `${path.basename(root)}.qln`));
  let listed = gitFiles(root, '--exclude-standard');

  await t.test('the first run: every listed file is new, with its hash', async () => {
    const result = await cache.openTree(root);
    assert.equal(result.status, 'NoData');
    assert.deepEqual(result.listing.files, listed);
    assert.deepEqual(result.listing.errors, []);
    assert.deepEqual(result.added, listed);
    assert.deepEqual(result.hashes, referenceHashes(root, listed));
    assert.equal(await cache.write(), true);
  });

  await t.test('nothing changed: one walk and one check', async () => {
    let result;
    const calls = await countNativeCalls(['listFiles', 'cacheOpenChanges', 'cacheRefresh', 'digestFileTo'], async () => {
      result = await cache.openTree(root);
    });
    assert.equal(result.status, 'Unchanged');
    assert.deepEqual(calls, { listFiles: 1, cacheOpenChanges: 1, cacheRefresh: 0, digestFileTo: 0 });
    assert.deepEqual(result.hashes, referenceHashes(root, listed));
    cache.close();
  });

  await t.test('a rewrite, a new file, a new ignored file and a deletion', async () => {
    const rewritten = listed[40];
    write(root, rewritten, seededBytes(fs.statSync(path.join(root, rewritten)).size, 4242));
    fs.utimesSync(path.join(root, rewritten), new Date(Date.UTC(2004, 0, 1)), new Date(Date.UTC(2004, 0, 1)));
    write(root, 'd03/new.txt', 'new');
    write(root, 'd03/new.log', 'ignored');
    fs.rmSync(path.join(root, listed[300]));
    settleTimestamps();
    const removed = listed[300];
    listed = gitFiles(root, '--exclude-standard');
    const result = await cache.openTree(root);
    assert.equal(result.status, 'Changed');
    assert.deepEqual(result.listing.files, listed);
    assert.deepEqual({ changed: result.changed, added: result.added, removed: result.removed }, {
      changed: [rewritten],
      added: ['d03/new.txt'],
      removed: [removed],
    });
    assert.deepEqual(result.hashes, referenceHashes(root, listed));
    assert.equal(await cache.write(), true);
    assert.equal((await cache.openTree(root)).status, 'Unchanged');
    cache.close();
  });
});

test('openTree() passes the walk options through, each listing as git does', async (t) => {
  const root = makeRepository();
  const rows = [
    { name: 'extra patterns', options: { patterns: ['d01/', '*7.txt'] }, git: ['--exclude-standard', '-x', 'd01/', '-x', '*7.txt'] },
    { name: 'no ignore files', options: { gitignore: false }, git: [] },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const cache = new FileHashCache(path.join(scratch, `${path.basename(root)}-${rows.indexOf(row)}.qln`));
      const expected = gitFiles(root, ...row.git);
      const result = await cache.openTree(root, row.options);
      assert.deepEqual(result.listing.files, expected);
      assert.deepEqual(result.added, expected);
      assert.equal(await cache.write(), true);
      const again = await cache.openTree(root, row.options);
      assert.equal(again.status, 'Unchanged');
      assert.deepEqual(again.hashes, referenceHashes(root, expected));
      cache.close();
    });
  }
  await t.test('a depth limit', async () => {
    const cache = new FileHashCache(path.join(scratch, `${path.basename(root)}-depth.qln`));
    const result = await cache.openTree(root, { maxDepth: 0 });
    assert.deepEqual(result.listing.files, gitFiles(root, '--exclude-standard').filter((file) => !file.includes('/')));
    cache.close();
  });
});

test('names that are not UTF-8 are kept as their bytes from one run to the next', async () => {
  const root = fs.mkdtempSync(path.join(scratch, 'bytes-'));
  const odd = Buffer.concat([Buffer.from(`${root}/caf`), Buffer.from([0xe9, 0xff]), Buffer.from('.txt')]);
  fs.writeFileSync(odd, 'latin-1 name');
  write(root, 'plain.txt', 'plain');
  settleTimestamps();
  const cache = new FileHashCache(path.join(scratch, 'bytes.qln'));
  const first = await cache.openTree(root);
  assert.equal(first.listing.count, 2);
  assert.equal(first.status, 'NoData');
  const [oddName] = first.listing.files.filter((file) => file !== 'plain.txt');
  // xxhsum takes names as text, so it hashes a copy of the content under a plain name.
  const copy = path.join(scratch, 'bytes-copy.txt');
  fs.writeFileSync(copy, 'latin-1 name');
  assert.equal(first.hashes.get(oddName), xxhsum128(copy)[0]);
  assert.equal(await cache.write(), true);
  const again = await cache.openTree(root);
  assert.equal(again.status, 'Unchanged', 'the stored path bytes are the walk\'s');
  assert.deepEqual(again.changed, []);
  cache.close();
});

test('a link to a directory is an entry of its own: the digest of its target, and pointing it elsewhere is a change', async () => {
  const dir = fs.mkdtempSync(path.join(scratch, 'links-'));
  git(dir, 'init', '-q');
  fs.mkdirSync(path.join(dir, 'one'));
  fs.mkdirSync(path.join(dir, 'two'));
  fs.writeFileSync(path.join(dir, 'one', 'f'), 'one\n');
  fs.writeFileSync(path.join(dir, 'two', 'f'), 'two\n');
  fs.symlinkSync('one', path.join(dir, 'current'));
  fs.symlinkSync('one/f', path.join(dir, 'file-link'));
  // git stores a link as the bytes of its target; xxhsum of those bytes is the reference.
  const targetFile = path.join(scratch, 'link-target');
  const linkDigest = (target) => {
    fs.writeFileSync(targetFile, target);
    return xxhsum128(targetFile)[0];
  };
  const cache = new FileHashCache(path.join(scratch, 'links.qln'));
  const first = await cache.openTree(dir);
  assert.deepEqual(first.listing.files, gitFiles(dir, '--exclude-standard'));
  assert.ok(first.listing.files.includes('current'));
  assert.equal(first.hashes.get('current'), linkDigest('one'));
  assert.equal(first.hashes.get('file-link'), xxhsum128(path.join(dir, 'one', 'f'))[0], 'a link to a file counts as its target');
  await cache.write();
  settleTimestamps();

  fs.rmSync(path.join(dir, 'current'));
  fs.symlinkSync('two', path.join(dir, 'current'));
  const retargeted = await cache.openTree(dir);
  assert.deepEqual(retargeted.changed, ['current']);
  assert.equal(retargeted.hashes.get('current'), linkDigest('two'));
  await cache.write();
  settleTimestamps();

  // A new link with the same target is the same entry's content: only its stat data moved.
  fs.rmSync(path.join(dir, 'current'));
  fs.symlinkSync('two', path.join(dir, 'current'));
  fs.writeFileSync(path.join(dir, 'two', 'f'), 'two, edited\n');
  const relinked = await cache.openTree(dir);
  assert.deepEqual(relinked.changed, ['two/f'], 'what the link points into is not its content');
  assert.equal(relinked.hashes.get('current'), linkDigest('two'));
  cache.close();
});

test('openTree() argument errors', async () => {
  const root = makeRepository();
  const cache = new FileHashCache(path.join(scratch, 'errors.qln'));
  await assert.rejects(cache.openTree(path.join(root, 'missing')), { code: 'ENOENT' });
  await assert.rejects(cache.openTree(root, { maxDepth: -1 }), { code: 'ERR_OUT_OF_RANGE' });
  await assert.rejects(cache.openTree(root, { signal: AbortSignal.abort() }), { name: 'AbortError' });
  await assert.rejects(cache.openTree(root, { signal: 'no' }), { code: 'ERR_INVALID_ARG_TYPE' });
  assert.equal(cache.holdsLock, false);
  await cache.openTree(root);
  await assert.rejects(cache.openTree(root), /while the lock of an earlier open\(\) is held/);
  cache.close();
});
