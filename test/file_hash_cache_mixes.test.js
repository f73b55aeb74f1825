'use strict';
// One added, one removed and one changed file at once (the change at the same size or resized),
// and every smaller mix of them, each opened without a changedPaths hint and with every hint that
// names some of them: the status, the changed, added and removed paths, the hashes (against
// `xxhsum -H2`), the payloads and user data of the open, and of the open without a hint after a
// write. A hint that leaves a changed file out keeps its stored hash, and the next open without a
// hint names the change.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { FileHashCache } = require('..');
const { makeTempDir, seededBytes, settleTimestamps, xxhsum128 } = require('./helpers');

const scratch = makeTempDir('quillfen-fhc-mixes-');
const BASE = ['a/one.txt', 'a/two.txt', 'b/three.txt', 'b/four.txt', 'c.txt'];
const ADDED = 'a/added.txt';
const REMOVED = 'b/three.txt';
const CHANGED = 'a/two.txt';
const OLD_TIME = new Date(Date.UTC(2004, 1, 2));
const PAYLOADS = { compressed: [Buffer.from('stored compressed')], uncompressed: [Buffer.from('u1'), Buffer.from('u2')] };
const USER_DATA = Buffer.concat([Buffer.from('user data'), Buffer.alloc(23)]);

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

function hashesOf(root, names) {
  const hexes = xxhsum128(...names.map((name) => path.join(root, name)));
  return new Map(names.map((name, index) => [name, hexes[index]]));
}

// The files of the case after its mutation, and the list it opens.
function mutate(root, { kinds, resized }) {
  const names = [...BASE];
  if (kinds.includes('added')) {
    writeFile(root, ADDED, seededBytes(700, 99));
    names.splice(0, 0, ADDED);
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
  return names.sort();
}

async function answers(cache, names, root, changedPaths) {
  const result = await cache.open(names, root, changedPaths === undefined ? undefined : { changedPaths });
  const { hashes, ...rest } = result;
  return { ...rest, hashes: [...hashes] };
}

function expected(status, changes, hashes, payloads) {
  return {
    status,
    statusCode: FileHashCache.Status[status],
    changed: [],
    added: [],
    removed: [],
    ...changes,
    hashes: [...hashes],
    compressed: payloads.compressed ?? [],
    uncompressed: payloads.uncompressed ?? [],
    userData: USER_DATA,
  };
}

test('every mix of added, removed and changed files, with every hint', async () => {
  const cases = MUTATIONS.flatMap((mutation) => HINTS.map((hint) => ({ mutation, hint })));
  for (const [index, item] of cases.entries()) {
    item.root = path.join(scratch, `case-${index}`);
    BASE.forEach((name, at) => writeFile(item.root, name, seededBytes(1000 + 10 * at, at + 1)));
    item.cache = new FileHashCache(path.join(scratch, `case-${index}.qln`), { version: 3, fingerprint: 'f', userData: USER_DATA });
  }
  const stored = hashesOf(cases[0].root, BASE);
  settleTimestamps();
  for (const { root, cache } of cases) {
    await cache.open(BASE, root);
    assert.equal(await cache.write(PAYLOADS), true);
  }
  for (const item of cases) item.names = mutate(item.root, item.mutation);
  settleTimestamps();
  for (const { root, cache, names, hint, mutation } of cases) {
    const { kinds } = mutation;
    const label = `${kinds.join('+') || 'nothing'}${mutation.resized ? ' (resized)' : ''}, hint ${JSON.stringify(hint)}`;
    const current = hashesOf(root, names);
    const hidden = kinds.includes('changed') && hint !== undefined && !hint.includes(CHANGED);
    const seen = new Map(names.map((name) => [name, hidden && name === CHANGED ? stored.get(name) : current.get(name)]));
    const changes = {
      changed: kinds.includes('changed') && !hidden ? [CHANGED] : [],
      added: kinds.includes('added') ? [ADDED] : [],
      removed: kinds.includes('removed') ? [REMOVED] : [],
    };
    const changedAny = changes.changed.length + changes.added.length + changes.removed.length > 0;
    assert.deepEqual(await answers(cache, names, root, hint), expected(changedAny ? 'Changed' : 'Unchanged', changes, seen, PAYLOADS), `open: ${label}`);
    assert.equal(await cache.write(), true);
    const again = hidden ? expected('Changed', { changed: [CHANGED] }, current, {}) : expected('Unchanged', {}, current, {});
    assert.deepEqual(await answers(cache, names, root), again, `open after the write: ${label}`);
    cache.close();
  }
});
