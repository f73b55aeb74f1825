'use strict';
// A result's `hashes`: a Map read from the cache image one entry at a time until something needs
// every entry, against a full Map of `xxhsum -H2`'s hashes on a random tree (names of one to
// three levels, some not ASCII, sizes from empty to past the one-shot read, one file gone since the
// write, whose hash is null).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const util = require('node:util');
const { FileHashCache } = require('..');
const { makeTempDir, xxhsum128, seededBytes, settleTimestamps } = require('./helpers');

const scratch = makeTempDir('quillfen-fhc-hashes-');
const PARTS = ['src', 'lib', 'ünï', '世界', 'a b', 'x', 'deep', 'n0', 'n1'];

function randomTree(root, count, seed) {
  let x = seed;
  const next = (range) => {
    x = (x * 1103515245 + 12345) >>> 0;
    return (x >>> 8) % range;
  };
  const names = new Set();
  while (names.size < count) {
    const depth = 1 + next(3);
    const dirs = Array.from({ length: depth - 1 }, () => PARTS[next(PARTS.length)]);
    names.add([...dirs, `${PARTS[next(PARTS.length)]}-${next(100000)}.js`].join('/'));
  }
  const listed = [...names];
  listed.forEach((name, index) => {
    const file = path.join(root, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, seededBytes([0, 1, 100, 4096, 200000][index % 5] + next(50), index + 1));
  });
  return listed;
}

// Every path the view is asked about: the listed ones, and some it must not know.
function probes(names) {
  return [...names, 'missing.js', `${names[0]}/below`, names[0].toUpperCase(), '', 42, undefined];
}

test('hashes answers get, has, size and iteration as a full Map of the reference hashes does', async () => {
  const root = fs.mkdtempSync(path.join(scratch, 'tree-'));
  const names = randomTree(root, 400, 17);
  settleTimestamps();
  const cache = new FileHashCache(path.join(scratch, 'random.qln'));
  await cache.open(names, root);
  assert.equal(await cache.write(), true);
  fs.rmSync(path.join(root, names[3]));
  const sorted = [...names].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  const readable = sorted.filter((name) => name !== names[3]);
  const hexes = xxhsum128(...readable.map((name) => path.join(root, name)));
  const reference = new Map(sorted.map((name) => [name, name === names[3] ? null : hexes[readable.indexOf(name)]]));

  const opened = async () => {
    const result = await cache.open(names, root);
    cache.close();
    return result.hashes;
  };
  const lazy = await opened();
  for (const probe of probes(names)) {
    assert.equal(lazy.get(probe), reference.get(probe), `get(${probe})`);
    assert.equal(lazy.has(probe), reference.has(probe), `has(${probe})`);
  }
  assert.equal(lazy.size, reference.size);
  assert.equal(lazy instanceof Map && util.types.isMap(lazy), true);
  assert.deepEqual(Object.keys(lazy), []);

  // Each way of reading every entry, on a view that has not been filled yet.
  const readers = {
    spread: (map) => [...map],
    entries: (map) => [...map.entries()],
    keys: (map) => [...map.keys()],
    values: (map) => [...map.values()],
    forEach: (map) => {
      const seen = [];
      map.forEach(function each(value, key, owner) {
        seen.push([key, value, owner === map, this]);
      }, 'that');
      return seen;
    },
    inspect: (map) => util.inspect(map, { maxArrayLength: Infinity, breakLength: Infinity }),
    mapOf: (map) => new Map(map),
  };
  for (const [name, read] of Object.entries(readers)) {
    assert.deepEqual(read(await opened()), read(reference), name);
  }
  const filled = await opened();
  assert.deepEqual(filled, reference);
  assert.deepEqual([...filled], [...reference], 'the order of the list');
  for (const probe of probes(names)) assert.equal(filled.get(probe), reference.get(probe), `filled get(${probe})`);

  // Changes behave as on any Map, and leave the cache's answers alone.
  const changed = await opened();
  const expected = new Map(reference);
  for (const map of [changed, expected]) {
    map.set('extra.js', 'x');
    map.delete(names[0]);
  }
  assert.deepEqual(changed, expected);
  assert.equal((await opened()).get(names[0]), reference.get(names[0]));
  const cleared = await opened();
  cleared.clear();
  assert.equal(cleared.size, 0);
  assert.equal(cleared.get(names[1]), undefined);
});
