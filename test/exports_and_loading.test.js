'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { native } = require('./helpers');

// The one spelling of the export table's order (src/module/exports.cc, under the same headings):
// the exports object of every variant and every thread, and lib/native.d.ts, are checked against
// it. A new group of exports goes at the end.
const EXPORT_ORDER = [
  // The CPU report, by which the loader chooses a variant.
  'getCpuFeatures',
  // The worker pool.
  'poolTrim',
  // Digests of memory, strings, files and file lists.
  'digestBufferTo', 'digestBufferRangeTo', 'digestStringTo', 'digestBufferHex', 'digestStringHex',
  'digestFileTo', 'encodedPathsDigestFilesParallelTo', 'encodedPathsDigestFilesSequentialTo',
  'encodePathPieces',
  // Streaming digests.
  'streamAllocState', 'streamReset', 'streamAddBuffer', 'streamAddString', 'streamDigestTo',
  'streamAddFile', 'streamAddFilesParallel', 'streamAddFilesSequential', 'streamIsBusy',
  'streamClone',
  // Project lookups upwards and the file listing downwards.
  'findProjectRoot', 'findProjectRootSync', 'findNearestProjectFiles', 'findNearestProjectFilesSync',
  'listFiles', 'listFilesSync',
  // File comparison.
  'filesEqual',
  // LZ4 blocks.
  'lz4CompressBlock', 'lz4CompressBlockTo', 'lz4CompressBlockAsync', 'lz4DecompressBlock',
  'lz4DecompressBlockTo', 'lz4DecompressBlockAsync', 'lz4CompressBound',
  // LZ4 files.
  'lz4ReadAndCompress', 'lz4DecompressAndWrite',
  // LZ4 frames.
  'lz4FrameCompress', 'lz4FrameCompressAsync', 'lz4FrameDecompress', 'lz4FrameDecompressAsync',
  // The cache's layout, shared with the JavaScript side.
  'cacheAbiVersion', 'cacheAbiStateHeaderSize', 'cacheAbiHeaderSize', 'cacheAbiLayout',
  // Opening and writing a cache.
  'cacheOpen', 'cacheOpenLockOnly', 'cacheWrite', 'cacheWriteNew',
  // The cache's lock, cancellation and stat hash.
  'cacheClose', 'cacheIsLocked', 'cacheWaitUnlocked', 'cacheFireCancel', 'cacheStatHash',
  'cacheFileStatGet',
  // The tree digest of a file set.
  'treeDigest', 'treeDigestSync',
  // The watcher.
  'watchStart', 'watchNext', 'watchFlush', 'watchClose', 'watchCount',
  // FileHashCache's operations.
  'cacheOpenChanges', 'cacheRefresh', 'cacheStore', 'cacheImageHash', 'cacheImageLeaves',
  // The open against a kept image, and the images it makes.
  'cacheOpenPatch', 'cacheImageMerge', 'cacheImagePaths',
];
const NUMBERS = { cacheAbiVersion: 1, cacheAbiStateHeaderSize: 96, cacheAbiHeaderSize: 80 };

test('the export table has its properties in registration order', () => {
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

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');

// Properties set one by one leave an object in V8's dictionary mode, which slows every read of an
// export; V8's own check runs in a child, where its natives syntax can be switched on.
test('every variant\'s exports object has fast properties', () => {
  const script = `
    const path = require('node:path');
    const dir = ${JSON.stringify(path.join(__dirname, '..', 'build'))};
    const load = (name) => require(path.join(dir, name + '.node'));
    const cpu = load('quillfen').getCpuFeatures();
    const out = {};
    for (const [name, runs] of [['quillfen', true], ['quillfen_avx2', cpu.avx2], ['quillfen_avx512', cpu.avx512]]) {
      if (runs) out[name] = %HasFastProperties(load(name));
    }
    process.stdout.write(JSON.stringify(out));
  `;
  const result = spawnSync(process.execPath, ['--allow-natives-syntax', '-e', script], { encoding: 'utf8', timeout: 30000 });
  assert.equal(result.status, 0, result.stderr);
  const fast = JSON.parse(result.stdout);
  for (const [name, value] of Object.entries(fast)) assert.equal(value, true, name);
});
const { Worker } = require('node:worker_threads');
const { seededBytes, referenceDigest } = require('./helpers');

const BUILD_DIR = path.join(__dirname, '..', 'build');
const NATIVE_JS = path.join(__dirname, '..', 'lib', 'native.js');
const VARIANTS = ['quillfen', 'quillfen_avx2', 'quillfen_avx512'];

function digestHex(module, bytes) {
  return module.digestBufferTo(bytes, Buffer.alloc(16)).toString('hex');
}

// The kernel lists a vector extension in /proc/cpuinfo only when it also saves its state.
function cpuinfoFlags() {
  const line = fs.readFileSync('/proc/cpuinfo', 'utf8').split('\n').find((l) => l.startsWith('flags'));
  return new Set(line.split(':')[1].trim().split(/\s+/));
}

test('getCpuFeatures reports avx2 and avx512 as /proc/cpuinfo does, in a new object per call', () => {
  const first = native.getCpuFeatures();
  assert.deepEqual(Object.keys(first), ['avx2', 'avx512']);
  assert.equal(Object.getPrototypeOf(first), Object.prototype);
  const flags = cpuinfoFlags();
  assert.deepEqual(first, { avx2: flags.has('avx2'), avx512: flags.has('avx512f') });
  first.avx2 = 'changed';
  const second = native.getCpuFeatures(1, 'extra arguments are ignored');
  assert.notEqual(second, first);
  assert.deepEqual(second, { avx2: flags.has('avx2'), avx512: flags.has('avx512f') });
});

test('every variant exports only the two Node-API entry points', () => {
  for (const name of VARIANTS) {
    const file = path.join(BUILD_DIR, `${name}.node`);
    if (!fs.existsSync(file)) continue;
    const symbols = execFileSync('nm', ['-D', '--defined-only', file], { encoding: 'utf8' })
      .trim()
      .split('\n')
      .map((line) => line.split(/\s+/).pop())
      .sort();
    assert.deepEqual(symbols, ['napi_register_module_v1', 'node_api_module_get_api_version_v1'], name);
  }
});

// The text symbols that `nm` lists in `file`, by name, with their addresses (for an archive, in
// its members, each relative to the member's code section).
function textSymbols(file) {
  const addresses = new Map();
  for (const line of execFileSync('nm', ['--defined-only', file], { encoding: 'utf8' }).split('\n')) {
    const [address, type, name] = line.trim().split(/\s+/);
    if (/^[tT]$/.test(type)) addresses.set(name, BigInt(`0x${address}`));
  }
  return addresses;
}

// Where a function's loops fall within 64-byte lines moves its speed by several percent, so each
// variant starts LZ4's code and each of its own functions on a 64-byte boundary, rather than
// wherever the size of the code in front of them ends.
test('every variant starts LZ4\'s code and its own functions on 64-byte boundaries', (t) => {
  const cmakeCache = fs.readFileSync(path.join(BUILD_DIR, 'CMakeCache.txt'), 'utf8');
  const archive = /^LZ4_STATIC_LIBRARY:FILEPATH=(.+)$/m.exec(cmakeCache)?.[1];
  if (archive === undefined || !fs.existsSync(archive)) {
    t.skip('build/CMakeCache.txt names no LZ4 archive that exists here');
    return;
  }
  const lz4Functions = ['LZ4_compress_fast_extState', 'LZ4_decompress_safe'];
  const inArchive = textSymbols(archive);
  for (const name of VARIANTS) {
    const file = path.join(BUILD_DIR, `${name}.node`);
    if (!fs.existsSync(file)) continue;
    const inModule = textSymbols(file);
    for (const fn of lz4Functions) {
      assert.equal((inModule.get(fn) - inArchive.get(fn)) % 64n, 0n, `${fn} in ${name}`);
    }
    // Our own functions, without the compiler's clones and split-off cold parts (named with a dot).
    const ours = [...inModule].filter(([symbol]) => symbol.startsWith('_ZN8quillfen') && !symbol.includes('.'));
    assert.ok(ours.length > 100, `${name} lists its functions`);
    assert.deepEqual(ours.filter(([, address]) => address % 64n !== 0n).map(([symbol]) => symbol), [], name);
  }
});

const VARIANT_INPUTS = [0, 1, 16, 17, 128, 129, 240, 241, 1000, 8187, 65536, (1 << 20) + 3].map(
  (length) => seededBytes(length, length + 11),
);

for (const name of VARIANTS) {
  test(`variant ${name} loads and gives the same digests`, (t) => {
    const file = path.join(BUILD_DIR, `${name}.node`);
    const cpu = require(path.join(BUILD_DIR, 'quillfen.node')).getCpuFeatures();
    if (name === 'quillfen_avx512' && !cpu.avx512) {
      t.skip('this CPU or OS does not support AVX-512F, so the AVX-512 variant cannot run here');
      return;
    }
    if (name === 'quillfen_avx2' && !cpu.avx2) {
      t.skip('this CPU or OS does not support AVX2, so the AVX2 variant cannot run here');
      return;
    }
    assert.ok(fs.existsSync(file), `${file} is built`);
    const variant = require(file);
    assert.deepEqual(Object.keys(variant), EXPORT_ORDER);
    const big = VARIANT_INPUTS[VARIANT_INPUTS.length - 1];
    assert.equal(digestHex(variant, big), referenceDigest(big));
    for (const bytes of VARIANT_INPUTS) {
      assert.equal(digestHex(variant, bytes), digestHex(native, bytes), `length ${bytes.length}`);
      const state = variant.streamAllocState(3, 4);
      variant.streamAddBuffer(state, bytes);
      const reference = native.streamAllocState(3, 4);
      native.streamAddBuffer(reference, bytes);
      assert.deepEqual(
        variant.streamDigestTo(state, Buffer.alloc(16)),
        native.streamDigestTo(reference, Buffer.alloc(16)),
        `seeded stream, length ${bytes.length}`,
      );
    }
  });
}

test('a worker thread loads its own copy, hashes and exits while the main thread goes on', async () => {
  const bytes = seededBytes(200000, 21);
  const expected = digestHex(native, bytes);
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const native = require(workerData.root);
    const digests = [];
    for (let i = 0; i < 200; i++) {
      digests.push(native.digestBufferTo(workerData.bytes, Buffer.alloc(16)).toString('hex'));
    }
    const state = native.streamAllocState();
    native.streamAddBuffer(state, workerData.bytes);
    digests.push(native.streamDigestTo(state, Buffer.alloc(16)).toString('hex'));
    parentPort.postMessage({ digests, keys: Object.keys(native).length });
  `;
  const workers = Array.from({ length: 4 }, () =>
    new Worker(source, { eval: true, workerData: { root: NATIVE_JS, bytes } }));
  const results = workers.map((worker) => new Promise((resolve, reject) => {
    let message;
    worker.on('message', (m) => { message = m; });
    worker.on('error', reject);
    worker.on('exit', (code) => resolve({ code, message }));
  }));
  // The main thread keeps hashing with its own copy while the workers run and exit.
  const state = native.streamAllocState();
  for (let i = 0; i < 200; i++) {
    assert.equal(digestHex(native, bytes), expected);
    native.streamAddBuffer(state, bytes, 0, 1000);
  }
  for (const { code, message } of await Promise.all(results)) {
    assert.equal(code, 0);
    assert.equal(message.keys, EXPORT_ORDER.length);
    assert.ok(message.digests.every((hex) => hex === expected));
  }
  assert.equal(digestHex(native, bytes), expected);
  assert.equal(native.streamIsBusy(state), false);
});

test('a process that loads the module exits by itself, also after a worker did', () => {
  const script = `
    const { Worker } = require('node:worker_threads');
    const native = require(${JSON.stringify(NATIVE_JS)});
    native.digestStringTo('idle module', Buffer.alloc(16));
    native.streamAllocState();
    new Worker('require(${JSON.stringify(NATIVE_JS)}).streamAllocState()', { eval: true })
      .on('exit', (code) => { process.stdout.write('worker ' + code + '\\n'); });
  `;
  const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 30000 });
  assert.equal(result.error, undefined, 'the child exits before the 30 s guard');
  assert.equal(result.stderr, '');
  assert.equal(result.status, 0);
  assert.equal(result.stdout, 'worker 0\n');
});

test('lib/native.d.ts declares the exports in table order', () => {
  const declarations = fs.readFileSync(path.join(__dirname, '..', 'lib', 'native.d.ts'), 'utf8');
  const declared = [...declarations.matchAll(/^export (?:function|const) (\w+)/gm)].map((m) => m[1]);
  assert.deepEqual(declared, EXPORT_ORDER);
});
