'use strict';
// The quillfen package: XXH3-128 digests of strings, buffers, files and file lists, a streaming
// hash, the shared file hash cache and the project-root lookup, over the native module; `native`
// is that module's table of 49 exports as it is (lib/native.js).

const native = require('./lib/native');
const { XxHash128Stream } = require('./lib/stream');
const { hashString, hashBuffer, hashFile, hashFiles } = require('./lib/hash');
const { encodePaths } = require('./lib/paths');
const { FileHashCache } = require('./lib/file_hash_cache');
const project = require('./lib/project');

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
  native,
};
