'use strict';
// The quillfen package: XXH3-128 digests of strings, buffers, files and file lists, a streaming
// hash, the shared file hash cache, the project-root lookup, the ignore-aware file listing, LZ4
// blocks and frames and the watcher, over the native module; `native` is that module's table of
// the native exports as it is (lib/native.js).
//
// The native module loads at once, so that a binary that cannot load here fails the require with
// its reason. Every other export loads its module on first use, so that a program loads only the
// modules it uses; the first use makes it a plain property. index.mjs, the ESM entry, names them
// all again.

const native = require('./lib/native');

const EXPORTS = [
  ['./lib/stream', ['XxHash128Stream']],
  ['./lib/file_hash_cache', ['FileHashCache']],
  ['./lib/hash', ['hashString', 'hashBuffer', 'hashFile', 'hashFiles']],
  ['./lib/paths', ['encodePaths']],
  ['./lib/project', ['findProjectRoot', 'findProjectRootSync', 'findNearestProjectFiles', 'findNearestProjectFilesSync']],
  ['./lib/list_files', ['listFiles', 'listFilesSync']],
  ['./lib/tree_digest', ['hashTree', 'hashTreeSync']],
  [
    './lib/lz4',
    [
      'lz4Compress',
      'lz4CompressSync',
      'lz4Decompress',
      'lz4DecompressSync',
      'lz4CompressFrame',
      'lz4CompressFrameSync',
      'lz4DecompressFrame',
      'lz4DecompressFrameSync',
    ],
  ],
  ['./lib/watch', ['watch', 'Watcher', 'ChangeTracker']],
];

function defineExport(name, load) {
  Object.defineProperty(module.exports, name, {
    enumerable: true,
    configurable: true,
    get() {
      const value = load();
      Object.defineProperty(module.exports, name, { value, enumerable: true, writable: true, configurable: true });
      return value;
    },
  });
}

for (const [file, names] of EXPORTS) {
  for (const name of names) defineExport(name, () => require(file)[name]);
}
defineExport('native', () => native);
