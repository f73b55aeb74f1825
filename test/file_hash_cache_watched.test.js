'use strict';
// FileHashCache with a watcher against the same calls without one, each on a copy of the cache
// file as it stood: after opens closed without a write, for results read long after later opens,
// when another writer or an older copy replaces the cache file, over a random script of edits
// mixed with all of that; what the check of one changed file among many costs; and the native
// seam's answer when the file is no longer the image it kept. Watchers run in child processes with
// time limits (test/fixtures/watched_cache.js holds what the children share).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { native, STATE, makeTempDir, makeCacheState, runNode, settleTimestamps } = require('./helpers');

const scratch = makeTempDir('quillfen-fhc-watched-');
const PACKAGE = JSON.stringify(path.join(__dirname, '..'));
const FIXTURE = JSON.stringify(path.join(__dirname, 'fixtures', 'watched_cache.js'));
const HELPERS = JSON.stringify(path.join(__dirname, 'helpers.js'));

// Runs `body` (the body of an async function of { fs, path, top, tree, settle, FileHashCache,
// watch, listFiles, answer, plainAnswer, freshHashes, seeded }) in a child; resolves to what it returns.
function inChild(body, timeout = 60000) {
  const script = `
    const fs = require('node:fs');
    const path = require('node:path');
    const { FileHashCache, watch, listFiles } = require(${PACKAGE});
    const { answer, plainAnswer, freshHashes, seeded } = require(${FIXTURE});
    const { filesBelow } = require(${HELPERS});
    const top = fs.mkdtempSync(${JSON.stringify(path.join(scratch, 'c'))});
    // Past the tick of the kernel's clock, so that files written before are not racily clean.
    const settle = () => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 25);
    // A tree of 4 directories of 8 files each.
    const tree = (name) => {
      const root = path.join(top, name);
      for (let d = 0; d < 4; d++) {
        fs.mkdirSync(path.join(root, 'd' + d), { recursive: true });
        for (let i = 0; i < 8; i++) fs.writeFileSync(path.join(root, 'd' + d, 'f' + i), 'd' + d + 'f' + i);
      }
      return root;
    };
    (async () => { ${body} })().then((value) => console.log(JSON.stringify(value)), (error) => { console.error(error); process.exit(1); });`;
  const result = runNode(['-e', script], { timeout });
  assert.equal(result.status, 0, `${result.stderr}${result.error ?? ''}`);
  return JSON.parse(result.stdout.trim().split('\n').pop());
}

test('a watched open closed without a write leaves what it found to the next open', () => {
  const outcomes = inChild(`
    const edits = {
      changed: (root) => fs.appendFileSync(path.join(root, 'd1', 'f2'), 'more'),
      touched: (root) => fs.utimesSync(path.join(root, 'd2', 'f3'), new Date(2004, 0, 1), new Date(2004, 0, 1)),
      created: (root) => fs.writeFileSync(path.join(root, 'd3', 'new'), 'new'),
      deleted: (root) => fs.rmSync(path.join(root, 'd0', 'f5')),
    };
    const outcomes = [];
    for (const [name, edit] of Object.entries(edits)) {
      for (const form of ['openTree', 'open']) {
        const root = tree(name + '-' + form);
        const files = (await listFiles(root)).files;
        const watcher = await watch(root, { debounceMs: 0 });
        const cachePath = root + '.qln';
        const cache = new FileHashCache(cachePath);
        const run = () => (form === 'open' ? cache.open(files, root, { watcher }) : cache.openTree(root, { watcher }));
        await run();
        await cache.write();
        await run();
        cache.close();
        edit(root);
        // The same open three times, each closed: each must find what the first found.
        const seen = [];
        for (let i = 0; i < 3; i++) {
          const expected = await plainAnswer(cachePath, root, form === 'open' ? files : undefined);
          const found = answer(await run(), form === 'open' ? files : undefined);
          cache.close();
          seen.push(JSON.stringify(found) === JSON.stringify(expected) ? 'same' : found.status + ' for ' + expected.status);
        }
        outcomes.push(name + ' ' + form + ': ' + seen.join(', '));
        await watcher.close();
      }
    }
    return outcomes;`);
  assert.deepEqual(
    outcomes,
    ['changed', 'touched', 'created', 'deleted'].flatMap((name) => [`${name} openTree: same, same, same`, `${name} open: same, same, same`]),
  );
});

test('edits made while an open with a watcher walks the tree: the next open finds them', () => {
  const outcomes = inChild(`
    // Each case: an edit made once the open's barrier has passed (before its walk), and one made
    // after the open.
    const cases = {
      'made, then removed': [(root) => fs.writeFileSync(path.join(root, 'd1', 'late'), 'late'), (root) => fs.rmSync(path.join(root, 'd1', 'late'))],
      'removed, then made again': [(root) => fs.rmSync(path.join(root, 'd2', 'f2')), (root) => fs.writeFileSync(path.join(root, 'd2', 'f2'), 'again')],
      'made, then changed': [(root) => fs.writeFileSync(path.join(root, 'd3', 'late'), 'late'), (root) => fs.appendFileSync(path.join(root, 'd3', 'late'), 'more')],
    };
    const outcomes = [];
    for (const [name, [during, after]] of Object.entries(cases)) {
      const root = tree(name.replace(/[^a-z]+/g, '-'));
      const watcher = await watch(root, { debounceMs: 0 });
      const flush = watcher.flush.bind(watcher);
      let pending = during;
      watcher.flush = () => flush().then(() => { pending?.(root); pending = null; });
      const cachePath = root + '.qln';
      const cache = new FileHashCache(cachePath);
      await cache.openTree(root, { watcher });
      await cache.write();
      after(root);
      settle();
      const expected = await plainAnswer(cachePath, root);
      const found = answer(await cache.openTree(root, { watcher }));
      cache.close();
      outcomes.push(name + ': ' + (JSON.stringify(found) === JSON.stringify(expected) ? 'same' : JSON.stringify({ found: found.files, expected: expected.files })));
      await watcher.close();
    }
    return outcomes;`);
  assert.deepEqual(outcomes, ['made, then removed: same', 'removed, then made again: same', 'made, then changed: same']);
});

test('a directory replaced at its path by one with the same names: the watched open answers as one without', () => {
  const outcomes = inChild(`
    const { execFileSync } = require('node:child_process');
    // The same names and sizes as the old files, other bytes.
    const fill = (dir) => 'mkdir -p ' + dir + ' && for i in 0 1 2 3 4 5 6 7; do printf "D1F%s" $i > ' + dir + '/f$i; done';
    const acts = {
      'moved away, made again': () => 'mv d1 d1.old && ' + fill('d1'),
      'moved away, made again with pauses': () => 'mv d1 d1.old && sleep 0.05 && mkdir d1 && sleep 0.05 && ' + fill('d1'),
      'deleted, made again': () => 'rm -rf d1 && ' + fill('d1'),
      'a prepared directory moved over it': (prep) => fill(prep) + ' && mv d1 d1.old && mv ' + prep + ' d1',
      'a nested one moved away, made again': () => 'mv d1/in d1/in.old && ' + fill('d1/in'),
    };
    const outcomes = [];
    for (const [name, act] of Object.entries(acts)) {
      // Stopped: the whole process, its watcher's reader with it, waits while the directory is
      // replaced, and so meets every event of it at once.
      for (const stopped of [false, true]) {
        const root = tree(name.replace(/[^a-z]+/g, '-') + (stopped ? '-stopped' : ''));
        fs.mkdirSync(path.join(root, 'd1', 'in'));
        for (let i = 0; i < 8; i++) fs.writeFileSync(path.join(root, 'd1', 'in', 'f' + i), 'd1f' + i);
        const watcher = await watch(root, { debounceMs: 0 });
        const cachePath = root + '.qln';
        const cache = new FileHashCache(cachePath);
        await cache.openTree(root, { watcher });
        await cache.write();
        settle();
        const command = act(root + '.prep');
        execFileSync('sh', ['-c', stopped ? 'kill -STOP ' + process.pid + ' && ' + command + '; kill -CONT ' + process.pid : command], { cwd: root });
        settle();
        const expected = await plainAnswer(cachePath, root);
        const found = answer(await cache.openTree(root, { watcher }));
        cache.close();
        const same = JSON.stringify(found) === JSON.stringify(expected);
        outcomes.push(name + (stopped ? ', stopped' : '') + ': ' + (same ? 'same' : found.status + ' ' + JSON.stringify(found.changed) + ' for ' + expected.status + ' ' + JSON.stringify(expected.changed)));
        await watcher.close();
      }
    }
    return outcomes;`);
  assert.deepEqual(
    outcomes,
    ['moved away, made again', 'moved away, made again with pauses', 'deleted, made again', 'a prepared directory moved over it', 'a nested one moved away, made again'].flatMap((name) => [`${name}: same`, `${name}, stopped: same`]),
  );
});

test('results read after later watched opens and writes answer what they answered', () => {
  const report = inChild(`
    const root = tree('tree');
    const watcher = await watch(root, { debounceMs: 0 });
    const cachePath = path.join(top, 'cache.qln');
    const cache = new FileHashCache(cachePath);
    await cache.openTree(root, { watcher });
    await cache.write({ compressed: [Buffer.from('first')] });
    const random = seeded(3);
    const kept = [];
    for (let step = 0; step < 16; step++) {
      const file = path.join(root, 'd' + random(4), 'f' + random(10));
      if (step % 4 === 0) fs.rmSync(file, { force: true });
      else if (step % 4 === 1) fs.writeFileSync(file, 'step ' + step);
      else if (step % 4 === 2) fs.utimesSync(root + '/d1/f1', new Date(2000 + step, 0, 1), new Date(2000 + step, 0, 1));
      else fs.appendFileSync(path.join(root, 'd0', 'f0'), String(step));
      const expected = await plainAnswer(cachePath, root);
      kept.push({ step, expected, result: await cache.openTree(root, { watcher }) });
      if (step % 3 === 2) cache.close();
      else await cache.write({ compressed: [Buffer.from('step ' + step)] });
    }
    await watcher.close();
    // Read only now, each one for the first time.
    return kept.filter(({ expected, result }) => JSON.stringify(answer(result)) !== JSON.stringify(expected)).map(({ step }) => step);`);
  assert.deepEqual(report, []);
});

test('the check of one changed file among many reads the changed entry alone, and makes nothing of every entry', () => {
  const report = inChild(`
    const native = require(path.join(${PACKAGE}, 'lib', 'native'));
    const root = path.join(top, 'many');
    for (let d = 0; d < 20; d++) {
      fs.mkdirSync(path.join(root, 'd' + d), { recursive: true });
      for (let i = 0; i < 100; i++) fs.writeFileSync(path.join(root, 'd' + d, 'f' + i), 'x' + i);
    }
    // Old times: no entry is stored racily clean.
    const old = new Date(2010, 0, 1);
    for (let d = 0; d < 20; d++) for (let i = 0; i < 100; i++) fs.utimesSync(path.join(root, 'd' + d, 'f' + i), old, old);
    settle();
    const watcher = await watch(root, { debounceMs: 0 });
    const cache = new FileHashCache(path.join(top, 'many.qln'));
    await cache.openTree(root, { watcher });
    await cache.write();
    const names = ['listFiles', 'cacheOpenChanges', 'cacheOpenPatch', 'cacheImageMerge', 'cacheImagePaths', 'cacheRefresh'];
    const calls = Object.fromEntries(names.map((name) => [name, 0]));
    const patches = [];
    for (const name of names) {
      const original = native[name];
      native[name] = (...values) => {
        calls[name]++;
        const returned = original(...values);
        if (name === 'cacheOpenPatch') returned.then((report) => patches.push(report.patch.readUInt32LE(8)));
        return returned;
      };
    }
    fs.writeFileSync(path.join(root, 'd7', 'f7'), 'changed');
    fs.utimesSync(path.join(root, 'd7', 'f7'), old, old);
    settle();
    const result = await cache.openTree(root, { watcher });
    const answered = { status: result.status, changed: result.changed, count: result.listing.count };
    const before = { ...calls };
    // The listing is made when it is read.
    const files = result.listing.files.length;
    await cache.write();
    await watcher.close();
    return { answered, before, patches, files, after: calls };`);
  assert.deepEqual(report.answered, { status: 'Changed', changed: ['d7/f7'], count: 2000 });
  // The refresh hashes the resized file, in the patch.
  assert.deepEqual(report.before, { listFiles: 0, cacheOpenChanges: 0, cacheOpenPatch: 1, cacheImageMerge: 0, cacheImagePaths: 0, cacheRefresh: 1 });
  assert.deepEqual(report.patches, [1], 'entries in the patch');
  assert.equal(report.files, 2000);
  assert.equal(report.after.cacheImagePaths, 1);
});

test('another writer, an older copy of the file and a restarted watcher: the watched open checks what it must', () => {
  const report = inChild(`
    const root = tree('tree');
    let watcher = await watch(root, { debounceMs: 0 });
    const cachePath = path.join(top, 'cache.qln');
    const cache = new FileHashCache(cachePath);
    const other = new FileHashCache(cachePath);
    await cache.openTree(root, { watcher });
    await cache.write();
    const older = path.join(top, 'older.qln');
    fs.copyFileSync(cachePath, older);
    const differences = [];
    const compare = async (label, write) => {
      const expected = await plainAnswer(cachePath, root);
      const found = answer(await cache.openTree(root, { watcher }));
      if (JSON.stringify(found) !== JSON.stringify(expected)) differences.push(label + ': ' + found.status + ' for ' + expected.status);
      if (write) await cache.write();
      else cache.close();
    };
    fs.appendFileSync(path.join(root, 'd1', 'f1'), 'x');
    await compare('an edit', true);
    // The older copy still holds d1/f1 as it was: the watcher has nothing new to say about it.
    fs.copyFileSync(older, cachePath);
    await compare('an older copy put back', false);
    await compare('again', true);
    // Another object writes the file after an edit it sees; one after it that only it sees.
    fs.appendFileSync(path.join(root, 'd2', 'f2'), 'x');
    await other.openTree(root);
    await other.write();
    fs.writeFileSync(path.join(root, 'd2', 'new'), 'new');
    await compare('another writer', false);
    await compare('again', true);
    // A watcher that restarts misses what happens in between.
    await watcher.close();
    fs.appendFileSync(path.join(root, 'd3', 'f3'), 'x');
    watcher = await watch(root, { debounceMs: 0 });
    await compare('a restarted watcher', true);
    await compare('again', false);
    await watcher.close();
    return differences;`);
  assert.deepEqual(report, []);
});

test('FileHashCache with and without a watcher over a random script of edits, closes, other writers and restarts', async (t) => {
  for (const seed of [17, 4242, 9001]) await t.test(`seed ${seed}`, () => randomScript(seed));
});

// One script of edits and calls, each answer against the same call without a watcher on a copy of
// the cache file and against the tree itself.
function randomScript(seed) {
  const report = inChild(
    `
    const root = tree('tree');
    const random = seeded(${seed});
    const all = () => filesBelow(root);
    const pick = () => { const files = all(); return files[random(files.length)]; };
    // The files the script made, newest last: removing one soon after it came meets the calls
    // that walk.
    const made = [];
    const makeNew = () => { const file = path.join(root, 'd' + random(4), 'n' + random(50)); fs.writeFileSync(file, 'new'); made.push(file); };
    const removeNewest = () => { if (made.length > 0) fs.rmSync(made.pop(), { force: true }); };
    const edits = [
      () => fs.appendFileSync(pick(), 'x'),
      () => fs.writeFileSync(pick(), String(random(3))),
      () => { const file = pick(); const when = new Date(Date.now() - random(100000000)); fs.utimesSync(file, when, when); },
      makeNew,
      () => { const files = all(); if (files.length > 12) fs.rmSync(files[random(files.length)]); },
      removeNewest,
      removeNewest,
      () => { const file = pick(); fs.writeFileSync(file + '.tmp', 'saved ' + random(5)); fs.renameSync(file + '.tmp', file); },
      () => { const dir = path.join(root, 'd' + random(4), 's' + random(3)); fs.mkdirSync(dir, { recursive: true }); fs.writeFileSync(path.join(dir, 'f'), 'f'); },
      () => fs.rmSync(path.join(root, 'd' + random(4), 's' + random(3)), { recursive: true, force: true }),
      () => { const file = pick(); fs.writeFileSync(file, fs.readFileSync(file)); },
      () => fs.renameSync(path.join(root, 'd' + random(4), 's' + random(3)), path.join(root, 'd' + random(4), 'm' + random(20))),
      () => fs.writeFileSync(path.join(root, '.gitignore'), random(2) ? '*.log\\n' : ''),
      () => fs.writeFileSync(path.join(root, 'd' + random(4), 'l' + random(3) + '.log'), 'log'),
      () => {},
    ];
    const edit = () => {
      try {
        edits[random(edits.length)]();
      } catch (error) {
        if (!['ENOENT', 'EISDIR', 'ENOTDIR', 'ENOTEMPTY', 'EEXIST'].includes(error.code)) throw error;
      }
    };
    // A watcher whose flush() makes an edit once its barrier is passed, when asked to.
    const start = async () => {
      const watcher = await watch(root, { debounceMs: 0 });
      const flush = watcher.flush.bind(watcher);
      watcher.flush = () => flush().then(() => { if (watcher.during) { watcher.during = false; if (random(2)) makeNew(); else edit(); } });
      return watcher;
    };
    let watcher = await start();
    const cachePath = path.join(top, 'cache.qln');
    const cache = new FileHashCache(cachePath);
    const other = new FileHashCache(cachePath);
    const snapshot = path.join(top, 'snapshot.qln');
    const differences = [];
    let held = null;
    for (let step = 0; step < 70; step++) {
      for (let i = random(3); i >= 0; i--) edit();
      let during = false;
      switch (random(9)) {
        case 0:
          // The next call walks: an edit during it meets the walk's window.
          await watcher.close();
          edit();
          watcher = await start();
          during = random(2) === 0;
          break;
        case 1:
          await other.openTree(root);
          if (random(2)) await other.write();
          else other.close();
          edit();
          break;
        case 2:
          if (fs.existsSync(snapshot)) fs.copyFileSync(snapshot, cachePath);
          break;
        case 3: {
          // The same object without the watcher in between.
          const plain = random(2) ? await cache.openTree(root) : await cache.open((await listFiles(root)).files, root);
          if (plain.status !== 'Unchanged' && random(2)) await cache.write();
          else cache.close();
          edit();
          break;
        }
        case 4:
          during = true;
          break;
        case 5:
          if (fs.existsSync(cachePath)) fs.copyFileSync(cachePath, snapshot);
          break;
        default:
      }
      const listed = random(3) === 0 ? (await listFiles(root)).files.filter((file) => file.startsWith('d1') || file.startsWith('d2')) : undefined;
      const expected = await plainAnswer(cachePath, root, listed);
      watcher.during = during;
      const result = listed === undefined ? await cache.openTree(root, { watcher }) : await cache.open(listed, root, { watcher });
      if (!during) {
        const found = answer(result, listed);
        for (const key of Object.keys(expected)) {
          if (JSON.stringify(found[key]) !== JSON.stringify(expected[key])) {
            differences.push({ step, key, without: JSON.stringify(expected[key]).slice(0, 200), with: JSON.stringify(found[key]).slice(0, 200) });
          }
        }
        // The files and hashes themselves, as a cache that never saw them finds them.
        const truth = await freshHashes(root, listed);
        if (JSON.stringify(found.hashes) !== JSON.stringify(truth)) {
          differences.push({ step, key: 'truth', with: JSON.stringify(found.hashes).slice(0, 200), truth: JSON.stringify(truth).slice(0, 200) });
        }
        // An earlier result, read again now.
        if (held !== null && JSON.stringify(answer(held.result, held.listed)) !== held.answer) differences.push({ step, key: 'held', from: held.step });
        if (random(8) === 0) held = { step, result, listed, answer: JSON.stringify(found) };
      }
      if (result.status !== 'Unchanged' && random(3) !== 0) await cache.write({ compressed: [Buffer.from('step ' + step)] });
      else cache.close();
    }
    await watcher.close();
    return differences.slice(0, 5);`,
    120000,
  );
  assert.deepEqual(report, []);
}

test('the native seam: a hint about a kept image, and an open against it, once another file replaced it', async () => {
  const root = fs.mkdtempSync(path.join(scratch, 'seam-'));
  const names = ['a', 'b', 'c', 'd', 'e'];
  const old = new Date(2010, 0, 1);
  const write = (name, text) => {
    fs.writeFileSync(path.join(root, name), text);
    fs.utimesSync(path.join(root, name), old, old);
  };
  for (const name of names) write(name, `${name}0`);
  settleTimestamps();
  const cachePath = `${root}.qln`;
  const rootBytes = Buffer.from(`${root}\0`);
  const list = Buffer.from(`${names.join('\0')}\0`);
  const state = makeCacheState(cachePath);
  const statHash = () => Buffer.from(state.subarray(STATE.statHash, STATE.statHash + 16));
  const none = Buffer.alloc(0);
  const paths = (encoded) => encoded.toString().split('\0').filter(Boolean);
  // An open and a store that keeps what it wrote, as FileHashCache does.
  const openAndKeep = async () => {
    state.writeUInt32LE(names.length, STATE.fileCount);
    const report = await native.cacheOpenChanges(state, list, rootBytes);
    if (report.stale > 0) await native.cacheRefresh(state, report.image, rootBytes);
    return { image: await native.cacheStore(state, report.image, rootBytes, [], [], true), statHash: statHash() };
  };
  await openAndKeep();
  const older = `${cachePath}.older`;
  fs.copyFileSync(cachePath, older);
  write('b', 'b1');
  settleTimestamps();
  const kept = await openAndKeep();
  // The older file, in which b is as it was, replaces the one the image was kept from; the hint
  // names c alone, as a watcher would since the kept image.
  const hint = Buffer.from('c\0');
  const opened = async (open) => {
    fs.copyFileSync(older, cachePath);
    state.writeUInt32LE(names.length, STATE.fileCount);
    const report = await open();
    native.cacheClose(state);
    return { changed: paths(report.changed), patched: report.patch !== undefined };
  };
  // A hint about the kept image says nothing of another file; a caller's own hint still counts.
  const withKept = (hintNeedsKept) => () => native.cacheOpenChanges(state, list, rootBytes, hint, 1, kept.image, kept.statHash, hintNeedsKept);
  assert.deepEqual(await opened(withKept(true)), { changed: ['b'], patched: false });
  assert.deepEqual(await opened(withKept(false)), { changed: [], patched: false });
  assert.deepEqual(await opened(() => native.cacheOpenPatch(state, rootBytes, kept.image, kept.statHash, hint, none, true)), { changed: ['b'], patched: false });

  // While the file is the kept one, a patch of the hinted entry alone is checked.
  const current = await openAndKeep();
  write('c', 'c2');
  settleTimestamps();
  const report = await native.cacheOpenPatch(state, rootBytes, current.image, current.statHash, hint, none, true);
  native.cacheClose(state);
  assert.deepEqual([paths(report.changed), report.count, report.patch.readUInt32LE(8)], [['c'], 5, 1]);
});

test('the native seam: a gone directory in a patch stands for every entry below it but those that exist', async () => {
  const root = fs.mkdtempSync(path.join(scratch, 'prefix-'));
  const names = ['a', 'sub/a', 'sub/b', 'sub/c/d', 'sub0', 'subway'];
  const old = new Date(2010, 0, 1);
  fs.mkdirSync(path.join(root, 'sub', 'c'), { recursive: true });
  for (const name of names) {
    fs.writeFileSync(path.join(root, name), name);
    fs.utimesSync(path.join(root, name), old, old);
  }
  settleTimestamps();
  const cachePath = `${root}.qln`;
  const rootBytes = Buffer.from(`${root}\0`);
  const state = makeCacheState(cachePath);
  const statHash = () => Buffer.from(state.subarray(STATE.statHash, STATE.statHash + 16));
  const paths = (encoded) => encoded.toString().split('\0').filter(Boolean);
  state.writeUInt32LE(names.length, STATE.fileCount);
  const first = await native.cacheOpenChanges(state, Buffer.from(`${names.join('\0')}\0`), rootBytes);
  if (first.stale > 0) await native.cacheRefresh(state, first.image, rootBytes);
  const image = await native.cacheStore(state, first.image, rootBytes, [], [], true);
  const kept = statHash();
  // The directory went away with everything in it; one of its files was made again.
  fs.rmSync(path.join(root, 'sub'), { recursive: true });
  fs.mkdirSync(path.join(root, 'sub'));
  fs.writeFileSync(path.join(root, 'sub', 'b'), 'again');
  const patched = async (fixed) => {
    state.writeUInt32LE(names.length, STATE.fileCount);
    const report = await native.cacheOpenPatch(state, rootBytes, image, kept, Buffer.from('sub/b\0'), Buffer.from('sub/\0'), fixed);
    native.cacheClose(state);
    return { changed: paths(report.changed), removed: paths(report.removed), count: report.count };
  };
  // Following the tree, the entries below it leave the list; with the list fixed, each is checked.
  assert.deepEqual(await patched(false), { changed: ['sub/b'], removed: ['sub/a', 'sub/c/d'], count: 4 });
  assert.deepEqual(await patched(true), { changed: ['sub/a', 'sub/b', 'sub/c/d'], removed: [], count: 6 });
});
