'use strict';
// The quillfen package: XXH3-128 digests of strings, buffers, files and file lists, a streaming
// hash, the shared file hash cache, the project-root lookup and the ignore-aware file listing,
// over the native module; `native` is that module's table of the native exports as it is (lib/native.js).

const native = require('./lib/native');
const { XxHash128Stream } = require('./lib/stream');
const { hashString, hashBuffer, hashFile, hashFiles } = require('./lib/hash');
const { encodePaths } = require('./lib/paths');
const { FileHashCache } = require('./lib/file_hash_cache');
const project = require('./lib/project');
const { listFiles, listFilesSync } = require('./lib/list_files');

module.exports = {
  XxHash128Stream,
  FileHashCache,
  hashString,
  hashBuffer,
  hashFile,
  hashFiles,
  encodePaths,
  findProjectRoot: project.findProjectRoot,
  findProjectRootSync: project.findProjectRootSync,
  findNearestProjectFiles: project.findNearestProjectFiles,
  findNearestProjectFilesSync: project.findNearestProjectFilesSync,
  listFiles,
  listFilesSync,
  native,
};
