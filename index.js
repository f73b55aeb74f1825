'use strict';
// The quillfen package: XXH3-128 digests of strings, buffers, files and file lists, a streaming
// hash, the shared file hash cache, the project-root lookup, the ignore-aware file listing, LZ4
// blocks and frames and the watcher, over the native module; `native` is that module's table of
// the native exports as it is (lib/native.js).
//
// Every export is a plain name in the object below, so that Node's detection of CommonJS exports
// finds them all; index.mjs, the ESM entry, names them again.

const native = require('./lib/native');
const { XxHash128Stream } = require('./lib/stream');
const { hashString, hashBuffer, hashFile, hashFiles } = require('./lib/hash');
const { encodePaths } = require('./lib/paths');
const { FileHashCache } = require('./lib/file_hash_cache');
const {
  findProjectRoot,
  findProjectRootSync,
  findNearestProjectFiles,
  findNearestProjectFilesSync,
} = require('./lib/project');
const {
  lz4Compress,
  lz4CompressSync,
  lz4Decompress,
  lz4DecompressSync,
  lz4CompressFrame,
  lz4CompressFrameSync,
  lz4DecompressFrame,
  lz4DecompressFrameSync,
} = require('./lib/lz4');
const { listFiles, listFilesSync } = require('./lib/list_files');
const { hashTree, hashTreeSync } = require('./lib/tree_digest');
const { watch, Watcher, ChangeTracker } = require('./lib/watch');

module.exports = {
  XxHash128Stream,
  FileHashCache,
  hashString,
  hashBuffer,
  hashFile,
  hashFiles,
  encodePaths,
  findProjectRoot,
  findProjectRootSync,
  findNearestProjectFiles,
  findNearestProjectFilesSync,
  listFiles,
  listFilesSync,
  hashTree,
  hashTreeSync,
  lz4Compress,
  lz4CompressSync,
  lz4Decompress,
  lz4DecompressSync,
  lz4CompressFrame,
  lz4CompressFrameSync,
  lz4DecompressFrame,
  lz4DecompressFrameSync,
  watch,
  Watcher,
  ChangeTracker,
  native,
};
