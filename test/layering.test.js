'use strict';
// The native tree's layers, read from the sources' own include lines: every folder of src/ uses
// only the folders below it, so that a reader can follow any path downwards and change a layer
// without touching those above it.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const src = path.join(root, 'src');

// From the bottom up; a folder may include its own headers and those of lower rows only.
const LAYERS = [
  // The ground without Node-API: file helpers and memory, then the worker pool, its completion
  // list and the input copies.
  ['fileutil'],
  ['work'],
  // The Node-API helpers every binding uses, and the tasks that settle Promises from the pool.
  ['binding'],
  ['hash', 'project', 'compare'],
  // Both use the digest's header.
  ['lz4', 'cache'],
  // The watcher: placed by the walk's rules, delivered through the completion queue.
  ['watch'],
  // The top: registration and the export table, the one place that knows every subsystem.
  ['module'],
];

const NODE_HEADERS = ['napi.h', 'node_api.h', 'node_api_types.h', 'js_native_api.h',
  'js_native_api_types.h', 'uv.h'];

function sourceFiles(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return sourceFiles(full);
    return /\.(h|cc)$/.test(entry.name) ? [full] : [];
  });
}

// Every include line of `file`: { quoted, name } with the name as written.
function includes(file) {
  const found = [];
  const text = fs.readFileSync(file, 'utf8');
  for (const match of text.matchAll(/^\s*#\s*include\s*([<"])([^>"]+)[>"]/gm)) {
    found.push({ quoted: match[1] === '"', name: match[2] });
  }
  return found;
}

const folderOf = (relative) => relative.split('/')[0];
const rankOf = (folder) => LAYERS.findIndex((row) => row.includes(folder));

// Each source as { file, folder } with `folder` its folder below src/ (or null outside src/).
function sources(dir) {
  return sourceFiles(dir).map((file) => {
    const relative = path.relative(src, file);
    return { file, folder: relative.startsWith('..') ? null : relative.split(path.sep)[0] };
  });
}

// "file -> include" for every include of `list` that `isWrong(include, source)` picks.
function offending(list, isWrong) {
  return list.flatMap((source) => includes(source.file)
    .filter((include) => isWrong(include, source))
    .map(({ quoted, name }) => `${path.relative(root, source.file)} -> ${quoted ? name : `<${name}>`}`));
}

const tree = sources(src);
const inFolder = (folder) => tree.filter((source) => source.folder === folder);

test('every folder of src/ has its place among the layers', () => {
  const folders = fs.readdirSync(src, { withFileTypes: true })
    .filter((entry) => entry.isDirectory()).map((entry) => entry.name);
  assert.deepEqual(folders.filter((folder) => rankOf(folder) < 0), []);
  assert.ok(tree.length > 50, `only ${tree.length} source files found`);
});

test('every quoted include names a file below src/', () => {
  const isMissing = ({ quoted, name }) => quoted && !fs.existsSync(path.join(src, name));
  assert.deepEqual(offending(tree, isMissing), []);
});

test('a folder includes only its own headers and those of the layers below it', () => {
  assert.deepEqual(offending(tree, ({ quoted, name }, { folder }) => {
    const to = folderOf(name);
    return quoted && to !== folder && !(rankOf(to) < rankOf(folder));
  }), []);
});

test('the ground of the bindings includes no subsystem', () => {
  const GROUND = ['fileutil', 'work', 'binding'];
  const isSubsystem = ({ quoted, name }) => quoted && !GROUND.includes(folderOf(name));
  assert.deepEqual(offending(inFolder('binding'), isSubsystem), []);
});

for (const folder of ['fileutil', 'work']) {
  test(`src/${folder} includes no header of Node-API or libuv`, () => {
    const isNodeHeader = ({ quoted, name }) => !quoted && NODE_HEADERS.includes(name);
    assert.deepEqual(offending(inFolder(folder), isNodeHeader), []);
  });
}

test('nothing outside src/module includes its headers, not even the native tests', () => {
  const outside = [
    ...tree.filter(({ folder }) => folder !== 'module'),
    ...sources(path.join(root, 'test', 'native')),
    ...sources(path.join(root, 'test', 'fuzz')),
  ];
  assert.deepEqual(offending(outside, ({ quoted, name }) => quoted && folderOf(name) === 'module'), []);
});
