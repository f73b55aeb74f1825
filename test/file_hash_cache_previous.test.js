'use strict';
// The FileHashCache whose open is one native call that names every change, against the class it
// replaced (test/support/previous_file_hash_cache.js), kept while the new one settles: one added,
// one removed and one changed file at once, and every smaller set of them, each with no
// changedPaths hint and with every hint that names some of them. Both classes start from the
// same stored cache (payloads and user data included) in caches of their own, and must give the
// same answers: status, the changed, added and removed paths, the hashes, the payloads and user
// data; after a write of each, an open without a hint must agree as well, with one exception on
// purpose. Where a hint left a changed file out while the list changed too, the previous class's
// write checked every file again and stored the change unreported, so that no later open named
// it; the new one trusts the hint for its write as both did for an unchanged list, and the next
// open without a hint names the change.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { FileHashCache } = require('..');
const { PreviousFileHashCache } = require('./support/previous_file_hash_cache');
const { makeTempDir, seededBytes, settleTimestamps } = require('./helpers');

const scratch = makeTempDir('quillfen-fhc-previous-');
const BASE = ['a/one.txt', 'a/two.txt', 'b/three.txt', 'b/four.txt', 'c.txt'];
const ADDED = 'a/added.txt';
const REMOVED = 'b/three.txt';
const CHANGED = 'a/two.txt';
const OLD_TIME = new Date(Date.UTC(2004, 1, 2));
const PAYLOADS = { compressed: [Buffer.from('stored compressed')], uncompressed: [Buffer.from('u1'), Buffer.from('u2')] };

function subsets(items) {
  return items.reduce((sets, item) => [...sets, ...sets.map((set) => [...set, item])], [[]]);
}

const MUTATIONS = subsets(['added', 'removed', 'changed']).flatMap((kinds) =>
  kinds.includes('changed') ? [{ kinds, resized: false }, { kinds, resized: true }] : [{ kinds, resized: false }],
);
const HINTS = [undefined, ...subsets([ADDED, REMOVED, CHANGED])];

function writeFile(root, name, bytes) {
  const file = path.join(root, name);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, bytes);
  fs.utimesSync(file, OLD_TIME, OLD_TIME);
}

// The files of the case after its mutation, and the list it opens.
function mutate(root, { kinds, resized }) {
  const names = [...BASE];
  if (kinds.includes('added')) {
    writeFile(root, ADDED, seededBytes(700, 99));
    names.push(ADDED);
  }
  if (kinds.includes('removed')) {
    fs.rmSync(path.join(root, REMOVED));
    names.splice(names.indexOf(REMOVED), 1);
  }
  if (kinds.includes('changed')) {
    const size = fs.statSync(path.join(root, CHANGED)).size + (resized ? 5 : 0);
    writeFile(root, CHANGED, seededBytes(size, 1234));
    fs.utimesSync(path.join(root, CHANGED), OLD_TIME, new Date(OLD_TIME.getTime() + 60000));
  }
  return names;
}

async function answers(cache, names, root, changedPaths) {
  const result = await cache.open(names, root, changedPaths === undefined ? undefined : { changedPaths });
  const { hashes, ...rest } = result;
  return { ...rest, hashes: [...hashes] };
}

test('the new class answers as the previous one for every mix of added, removed and changed files and hints', async () => {
  const cases = MUTATIONS.flatMap((mutation) => HINTS.map((hint) => ({ mutation, hint })));
  for (const [index, item] of cases.entries()) {
    item.root = path.join(scratch, `case-${index}`);
    BASE.forEach((name, at) => writeFile(item.root, name, seededBytes(1000 + 10 * at, at + 1)));
    item.caches = [
      new PreviousFileHashCache(path.join(scratch, `case-${index}-previous.qln`), { version: 3, fingerprint: 'f' }),
      new FileHashCache(path.join(scratch, `case-${index}-new.qln`), { version: 3, fingerprint: 'f' }),
    ];
  }
  settleTimestamps();
  for (const { root, caches } of cases) {
    for (const cache of caches) {
      await cache.open(BASE, root);
      assert.equal(await cache.write(PAYLOADS), true);
    }
  }
  for (const item of cases) item.names = mutate(item.root, item.mutation);
  settleTimestamps();
  for (const { root, caches, names, hint, mutation } of cases) {
    const label = `${mutation.kinds.join('+') || 'nothing'}${mutation.resized ? ' (resized)' : ''}, hint ${JSON.stringify(hint)}`;
    const opened = [];
    for (const cache of caches) opened.push(await answers(cache, names, root, hint));
    assert.deepEqual(opened[1], opened[0], `open: ${label}`);
    for (const cache of caches) assert.equal(await cache.write(), true);
    const reopened = [];
    for (const cache of caches) {
      reopened.push(await answers(cache, names, root));
      cache.close();
    }
    const hidden = mutation.kinds.includes('changed') && hint !== undefined && !hint.includes(CHANGED);
    if (hidden && names.join() !== BASE.join()) {
      const unreported = { changed: [], status: 'Unchanged', statusCode: 0 };
      assert.deepEqual(reopened[1], { ...reopened[0], changed: [CHANGED], status: 'Changed', statusCode: 1 }, label);
      assert.deepEqual({ ...reopened[0], ...unreported }, reopened[0], `the previous class never names it: ${label}`);
    } else {
      assert.deepEqual(reopened[1], reopened[0], `open after the write: ${label}`);
    }
  }
});
