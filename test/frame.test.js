'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { native } = require('./helpers');

const EXPORT_ORDER = [
  'getCpuFeatures', 'digestBufferTo', 'digestBufferRangeTo', 'digestStringTo',
  'encodedPathsDigestFilesParallelTo', 'encodedPathsDigestFilesSequentialTo', 'digestFileTo',
  'streamAllocState', 'streamReset', 'streamAddBuffer', 'streamAddString', 'streamDigestTo',
  'streamAddFile', 'streamAddFilesParallel', 'streamAddFilesSequential', 'streamIsBusy',
  'streamClone', 'cacheOpen', 'cacheOpenLockOnly', 'cacheWrite', 'cacheWriteNew',
  'cacheAbiVersion', 'cacheAbiStateHeaderSize', 'cacheAbiHeaderSize', 'cacheClose',
  'cacheIsLocked', 'cacheWaitUnlocked', 'cacheFireCancel', 'cacheStatHash', 'cacheFileStatGet',
  'filesEqual', 'findProjectRoot', 'findProjectRootSync', 'findNearestProjectFiles',
  'findNearestProjectFilesSync', 'poolTrim', 'lz4CompressBlock', 'lz4CompressBlockTo',
  'lz4CompressBlockAsync', 'lz4DecompressBlock', 'lz4DecompressBlockTo',
  'lz4DecompressBlockAsync', 'lz4CompressBound', 'lz4ReadAndCompress', 'lz4DecompressAndWrite',
];
const NUMBERS = { cacheAbiVersion: 1, cacheAbiStateHeaderSize: 96, cacheAbiHeaderSize: 80 };

test('the export table has its 45 properties in registration order', () => {
  assert.deepEqual(Object.keys(native), EXPORT_ORDER);
  for (const name of EXPORT_ORDER) {
    if (name in NUMBERS) {
      assert.equal(native[name], NUMBERS[name], name);
    } else {
      assert.equal(typeof native[name], 'function', name);
      assert.equal(native[name].name, '', `${name} is anonymous`);
    }
  }
});
