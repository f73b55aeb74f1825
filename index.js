'use strict';
// The quillfen package: XXH3-128 digests of strings, buffers, files and file lists, a streaming
// hash, and the project-root lookup, over the native module; `native` is that module's table of
// 45 exports as it is (lib/native.js).

const native = require('./lib/native');
const { XxHash128Stream } = require('./lib/stream');
const { hashString, hashBuffer, hashFile, hashFiles } = require('./lib/hash');
const { encodePaths } = require('./lib/paths');
const project = require('./lib/project');

module.exports = {
  XxHash128Stream,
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
