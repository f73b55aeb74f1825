// The ESM entry of quillfen: every export of the CommonJS entry (index.js) under its own name,
// the same objects, and the whole export object as the default export.

import quillfen from './index.js';

export const {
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
} = quillfen;

export default quillfen;
