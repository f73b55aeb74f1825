#!/usr/bin/env node
'use strict';
// LZ4 block speed of quillfen against the npm LZ4 packages and the LZ4 library itself (a small C
// program, bench/lz4_floor.c, calling the same functions), on real JavaScript source; then the
// public LZ4 calls (sized blocks and frames, Sync and Promise forms) against lz4-napi's calls of
// the same formats; then filesEqual against a Node loop of 64 KiB reads and Buffer.compare.
//
//   npm_config_nodedir=/usr npm install --prefix bench && node bench/lz4.js
//
// MB/s counts uncompressed bytes (10^6) per second, best of repeated runs; ratios are quillfen's
// figure over the peer's, all measured in this run.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const native = require('../lib/native');
const quillfen = require('..');
const report = require('./report');
const { npmJavaScript } = require('../test/helpers');
const lz4 = require('lz4');
const lz4napi = require('lz4-napi');
const lz4js = require('lz4js');

const MiB = 1 << 20;
const MIN_MS = Number(process.env.BENCH_MIN_MS || 400);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-bench-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

// Best time of one call, in seconds, over at least three runs and MIN_MS milliseconds.
async function bestSeconds(run) {
  await run();
  let best = Infinity;
  const start = process.hrtime.bigint();
  for (let runs = 0; runs < 3 || Number(process.hrtime.bigint() - start) / 1e6 < MIN_MS; runs++) {
    const t = process.hrtime.bigint();
    await run();
    best = Math.min(best, Number(process.hrtime.bigint() - t) / 1e9);
  }
  return best;
}

function libraryFloor(file) {
  const binary = path.join(work, 'lz4_floor');
  execFileSync('cc', ['-O2', '-o', binary, path.join(__dirname, 'lz4_floor.c'), '-llz4']);
  const [compress, decompress, freshCompress, freshDecompress] = execFileSync(
    binary,
    [file, String(MIN_MS)],
    {
      encoding: 'utf8',
    },
  )
    .trim()
    .split(' ')
    .map(Number);
  return { compress, decompress, freshCompress, freshDecompress };
}

// Each peer in its closest form to a raw block: [label, compress, decompress, compressed length,
// whether the form returns new memory (it is then held against the library allocating too)].
function codecs(input) {
  const bound = native.lz4CompressBound(input.length);
  const scratch = Buffer.alloc(bound);
  const output = Buffer.alloc(input.length);
  const ours = native.lz4CompressBlock(input);
  const theirs = Buffer.alloc(lz4.encodeBound(input.length));
  const theirLength = lz4.encodeBlock(input, theirs);
  const napiBlock = lz4napi.compressSync(input); // lz4_flex block with the size prepended
  const jsBlock = Buffer.alloc(lz4js.compressBound(input.length));
  const jsLength = lz4js.compressBlock(input, jsBlock, 0, input.length, new Uint32Array(1 << 16));
  return [
    [
      'quillfen lz4CompressBlockTo / DecompressBlockTo',
      () => native.lz4CompressBlockTo(input, scratch),
      () => native.lz4DecompressBlockTo(ours, input.length, output),
      ours.length,
      false,
    ],
    [
      'quillfen lz4CompressBlock / DecompressBlock',
      () => native.lz4CompressBlock(input),
      () => native.lz4DecompressBlock(ours, input.length),
      ours.length,
      true,
    ],
    [
      'quillfen lz4CompressBlockAsync / DecompressBlockAsync',
      () => native.lz4CompressBlockAsync(input),
      () => native.lz4DecompressBlockAsync(ours, input.length),
      ours.length,
      true,
    ],
    [
      'lz4 (node-lz4) encodeBlock / decodeBlock',
      () => lz4.encodeBlock(input, scratch),
      () => lz4.decodeBlock(theirs.subarray(0, theirLength), output),
      theirLength,
      false,
    ],
    [
      'lz4-napi compressSync / uncompressSync',
      () => lz4napi.compressSync(input),
      () => lz4napi.uncompressSync(napiBlock),
      napiBlock.length,
      true,
    ],
    [
      'lz4-napi compress / uncompress (Promise)',
      () => lz4napi.compress(input),
      () => lz4napi.uncompress(napiBlock),
      napiBlock.length,
      true,
    ],
    [
      'lz4js compressBlock / decompressBlock',
      () => lz4js.compressBlock(input, scratch, 0, input.length, new Uint32Array(1 << 16)),
      () => lz4js.decompressBlock(jsBlock, output, 0, jsLength, 0),
      jsLength,
      false,
    ],
  ];
}

const mbps = (bytes, seconds) => bytes / seconds / 1e6;
const fixed = (value, width, digits = 1) => value.toFixed(digits).padStart(width);

// The To forms (no allocation) against the peers' and the library's closest forms.
function recordCodecRows(corpus, ours, figures, floor) {
  const peerLabels = Object.keys(figures).filter((label) => !label.startsWith('quillfen'));
  for (const [key, step, libraryFigure] of [['c', 'compress', floor.compress], ['d', 'decompress', floor.decompress]]) {
    const peers = Object.fromEntries(peerLabels.map((label) => [label, figures[label][key]]));
    peers['LZ4 library (C)'] = libraryFigure;
    report.record({ group: 'lz4', operation: `${corpus}: ${step}`, unit: 'MB/s', quillfen: ours[key], peers });
  }
}

async function benchCorpus(name, input) {
  const file = path.join(work, 'corpus.js');
  fs.writeFileSync(file, input);
  const floor = libraryFloor(file);
  console.log(`\n${name}: ${input.length} bytes of .js from npm`);
  console.log(
    `${'implementation'.padEnd(56)} ${'compress'.padStart(9)} ${'decomp.'.padStart(9)} ${'vs C c/d'.padStart(13)} ${'ratio'.padStart(6)}`,
  );
  console.log(
    `${'LZ4 library, output allocated once (bench/lz4_floor.c)'.padEnd(56)} ${fixed(floor.compress, 9)} ${fixed(floor.decompress, 9)}`,
  );
  console.log(
    `${"LZ4 library, output malloc'ed per call".padEnd(56)} ${fixed(floor.freshCompress, 9)} ${fixed(floor.freshDecompress, 9)}`,
  );
  const figures = {};
  for (const [label, compress, decompress, compressedLength, fresh] of codecs(input)) {
    const c = mbps(input.length, await bestSeconds(compress));
    const d = mbps(input.length, await bestSeconds(decompress));
    figures[label] = { c, d };
    const floorC = fresh ? floor.freshCompress : floor.compress;
    const floorD = fresh ? floor.freshDecompress : floor.decompress;
    console.log(
      `${label.padEnd(56)} ${fixed(c, 9)} ${fixed(d, 9)} ${fixed(c / floorC, 6, 2)} ${fixed(d / floorD, 6, 2)} ${fixed(input.length / compressedLength, 6, 2)}`,
    );
  }
  const ours = figures['quillfen lz4CompressBlockTo / DecompressBlockTo'];
  const oursBuffer = figures['quillfen lz4CompressBlock / DecompressBlock'];
  recordCodecRows(name, ours, figures, floor);
  console.log('quillfen (To forms / Buffer forms) over each peer, compress and decompress:');
  for (const [label, peer] of Object.entries(figures)) {
    if (label.startsWith('quillfen')) continue;
    console.log(
      `  ${label.padEnd(54)} ${fixed(ours.c / peer.c, 6, 2)}x ${fixed(ours.d / peer.d, 6, 2)}x   ${fixed(oursBuffer.c / peer.c, 6, 2)}x ${fixed(oursBuffer.d / peer.d, 6, 2)}x`,
    );
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];

// Median times in seconds of each call, run in turns (ours, the peer's, ours, ...) so that both
// see the same load on a shared machine: at least five turns and 2 × MIN_MS milliseconds.
async function interleavedMedians(calls) {
  for (const call of calls) await call();
  const times = calls.map(() => []);
  const start = process.hrtime.bigint();
  for (let turn = 0; turn < 5 || Number(process.hrtime.bigint() - start) / 1e6 < 2 * MIN_MS; turn++) {
    for (const [index, call] of calls.entries()) {
      const t = process.hrtime.bigint();
      await call();
      times[index].push(Number(process.hrtime.bigint() - t) / 1e9);
    }
  }
  return times.map(median);
}

// The public calls and lz4-napi's calls of the same format. Sized blocks are one format in both
// (the content length in 4 bytes, little-endian, before a raw block); the frames are made with
// the same settings: 64 KiB independent blocks and a content checksum.
function publicPairs(input) {
  const frameOptions = { blockSize: 65536, contentChecksum: true, contentSize: false };
  const block = quillfen.lz4CompressSync(input);
  const frame = quillfen.lz4CompressFrameSync(input, frameOptions);
  const theirBlock = lz4napi.compressSync(input);
  const theirFrame = lz4napi.compressFrameSync(input, { contentChecksum: true });
  return [
    ['sized block, Sync',
      [() => quillfen.lz4CompressSync(input), () => lz4napi.compressSync(input)],
      [() => quillfen.lz4DecompressSync(block), () => lz4napi.uncompressSync(theirBlock)],
      ['lz4CompressSync', 'lz4DecompressSync'], ['compressSync', 'uncompressSync']],
    ['sized block, Promise',
      [() => quillfen.lz4Compress(input), () => lz4napi.compress(input)],
      [() => quillfen.lz4Decompress(block), () => lz4napi.uncompress(theirBlock)],
      ['lz4Compress', 'lz4Decompress'], ['compress', 'uncompress']],
    ['frame, Sync',
      [() => quillfen.lz4CompressFrameSync(input, frameOptions), () => lz4napi.compressFrameSync(input, { contentChecksum: true })],
      [() => quillfen.lz4DecompressFrameSync(frame), () => lz4napi.decompressFrameSync(theirFrame)],
      ['lz4CompressFrameSync', 'lz4DecompressFrameSync'], ['compressFrameSync', 'decompressFrameSync']],
    ['frame, Promise',
      [() => quillfen.lz4CompressFrame(input, frameOptions), () => lz4napi.compressFrame(input, { contentChecksum: true })],
      [() => quillfen.lz4DecompressFrame(frame), () => lz4napi.decompressFrame(theirFrame)],
      ['lz4CompressFrame', 'lz4DecompressFrame'], ['compressFrame', 'decompressFrame']],
  ];
}

// Each side decodes the other's data: the comparison is between the same formats.
function checkPublicFormats(input) {
  const checks = [
    ['lz4-napi uncompressSync of lz4CompressSync', lz4napi.uncompressSync(quillfen.lz4CompressSync(input))],
    ['lz4DecompressSync of lz4-napi compressSync', quillfen.lz4DecompressSync(lz4napi.compressSync(input))],
    ['lz4-napi decompressFrameSync of lz4CompressFrameSync', lz4napi.decompressFrameSync(quillfen.lz4CompressFrameSync(input))],
    ['lz4DecompressFrameSync of lz4-napi compressFrameSync', quillfen.lz4DecompressFrameSync(lz4napi.compressFrameSync(input))],
  ];
  for (const [label, output] of checks) {
    if (!output.equals(input)) throw new Error(`${label}: wrong content`);
  }
}

async function benchPublic(name, input) {
  checkPublicFormats(input);
  console.log(`\n${name}: the public calls against lz4-napi's, median of interleaved runs (MB/s of content)`);
  console.log(`${'format and form'.padEnd(24)} ${'quillfen c/d'.padStart(19)} ${'lz4-napi c/d'.padStart(19)} ${'ratio c/d'.padStart(15)}`);
  for (const [label, compress, decompress, ourNames, theirNames] of publicPairs(input)) {
    const [ourC, theirC] = (await interleavedMedians(compress)).map((seconds) => mbps(input.length, seconds));
    const [ourD, theirD] = (await interleavedMedians(decompress)).map((seconds) => mbps(input.length, seconds));
    console.log(
      `${label.padEnd(24)} ${fixed(ourC, 9)} ${fixed(ourD, 9)} ${fixed(theirC, 9)} ${fixed(theirD, 9)} ${fixed(ourC / theirC, 6, 2)}x ${fixed(ourD / theirD, 6, 2)}x`,
    );
    report.record({ group: 'lz4', operation: `${name}: ${ourNames[0]}`, unit: 'MB/s', quillfen: ourC, peers: { [`lz4-napi ${theirNames[0]}`]: theirC } });
    report.record({ group: 'lz4', operation: `${name}: ${ourNames[1]}`, unit: 'MB/s', quillfen: ourD, peers: { [`lz4-napi ${theirNames[1]}`]: theirD } });
  }
}

// Runs `fn` over `items` with at most `limit` calls in flight (20,000 descriptors at once would
// exceed the descriptor limit).
async function mapLimited(items, limit, fn) {
  const results = new Array(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const index = next++;
      results[index] = await fn(...items[index]);
    }
  };
  await Promise.all(Array.from({ length: limit }, worker));
  return results;
}

// The reference for filesEqual: sizes first, then 64 KiB reads of both files and Buffer.compare.
const CHUNK = 65536;
async function nodeFilesEqual(a, b) {
  let fa;
  let fb;
  try {
    fa = await fs.promises.open(a, 'r');
    fb = await fs.promises.open(b, 'r');
    const [sa, sb] = await Promise.all([fa.stat(), fb.stat()]);
    if (sa.size !== sb.size) return false;
    const bufA = Buffer.allocUnsafe(CHUNK);
    const bufB = Buffer.allocUnsafe(CHUNK);
    for (let position = 0; position < sa.size; position += CHUNK) {
      const [ra, rb] = await Promise.all([
        fa.read(bufA, 0, CHUNK, position),
        fb.read(bufB, 0, CHUNK, position),
      ]);
      if (ra.bytesRead !== rb.bytesRead || ra.bytesRead === 0) return false;
      if (Buffer.compare(bufA.subarray(0, ra.bytesRead), bufB.subarray(0, rb.bytesRead)) !== 0)
        return false;
    }
    return true;
  } catch {
    return false;
  } finally {
    await fa?.close();
    await fb?.close();
  }
}

function nodeFilesEqualSync(a, b) {
  let fa = -1;
  let fb = -1;
  try {
    fa = fs.openSync(a, 'r');
    fb = fs.openSync(b, 'r');
    const size = fs.fstatSync(fa).size;
    if (size !== fs.fstatSync(fb).size) return false;
    const bufA = Buffer.allocUnsafe(CHUNK);
    const bufB = Buffer.allocUnsafe(CHUNK);
    for (let position = 0; position < size; position += CHUNK) {
      const ra = fs.readSync(fa, bufA, 0, CHUNK, position);
      const rb = fs.readSync(fb, bufB, 0, CHUNK, position);
      if (ra !== rb || ra === 0 || Buffer.compare(bufA.subarray(0, ra), bufB.subarray(0, rb)) !== 0)
        return false;
    }
    return true;
  } catch {
    return false;
  } finally {
    if (fa >= 0) fs.closeSync(fa);
    if (fb >= 0) fs.closeSync(fb);
  }
}

async function benchFilesEqual() {
  const dir = path.join(work, 'pairs');
  fs.mkdirSync(dir);
  const source = npmJavaScript(16 * MiB);
  const pairs = [];
  for (let i = 0; i < 10000; i++) {
    const size = 200 + ((i * 7919) % 8000);
    const bytes = source.subarray((i * 1543) % (source.length - size)).subarray(0, size);
    const a = path.join(dir, `${i}.a`);
    const b = path.join(dir, `${i}.b`);
    fs.writeFileSync(a, bytes);
    fs.writeFileSync(b, bytes);
    pairs.push([a, b]);
  }
  const bigA = path.join(work, 'big.a');
  const bigB = path.join(work, 'big.b');
  const big = npmJavaScript(100 * MiB);
  fs.writeFileSync(bigA, big);
  fs.writeFileSync(bigB, big);

  const forms = [
    ['quillfen filesEqual, all 10,000 at once', (a, b) => native.filesEqual(a, b), pairs.length],
    ['quillfen filesEqual, 64 in flight', (a, b) => native.filesEqual(a, b), 64],
    ['Node fs.promises reads + Buffer.compare, 64 in flight', nodeFilesEqual, 64],
    ['Node fs.readSync reads + Buffer.compare, one by one', nodeFilesEqualSync, 1],
  ];
  console.log(
    '\nfilesEqual: 10,000 pairs of equal files (200..8200 bytes); one pair of 100 MiB (MB/s of both files)',
  );
  console.log(
    `${'implementation'.padEnd(56)} ${'pairs/s'.padStart(10)} ${'100 MiB MB/s'.padStart(13)}`,
  );
  const figures = [];
  for (const [label, equal, limit] of forms) {
    const many = await bestSeconds(async () => {
      const results = await mapLimited(pairs, limit, equal);
      if (!results.every(Boolean)) throw new Error(`${label}: wrong answer`);
    });
    const one = await bestSeconds(async () => {
      if (!(await equal(bigA, bigB))) throw new Error(`${label}: wrong answer`);
    });
    figures.push([label, pairs.length / many, mbps(2 * big.length, one)]);
  }
  for (const [label, rate, speed] of figures) {
    console.log(`${label.padEnd(56)} ${fixed(rate, 10, 0)} ${fixed(speed, 13)}`);
  }
  const [, ourRate, ourSpeed] = figures[1];
  report.record({
    group: 'filesEqual',
    operation: '10,000 pairs of equal files, 64 in flight',
    unit: 'pairs/s',
    quillfen: ourRate,
    peers: Object.fromEntries(figures.slice(2).map(([label, rate]) => [label, rate])),
  });
  for (const [label, rate, speed] of figures.slice(2)) {
    console.log(
      `  quillfen (64 in flight) over ${label}: ${(ourRate / rate).toFixed(2)}x pairs, ${(ourSpeed / speed).toFixed(2)}x on 100 MiB`,
    );
  }
}

async function main() {
  const cpu = native.getCpuFeatures();
  console.log(
    `node ${process.version}, ${os.cpus().length} CPUs (${os.cpus()[0].model}), avx2 ${cpu.avx2}, avx512 ${cpu.avx512}; min ${MIN_MS} ms per figure`,
  );
  await benchCorpus('JavaScript 4 MiB', npmJavaScript(4 * MiB));
  await benchCorpus('JavaScript 64 MiB', npmJavaScript(64 * MiB));
  await benchPublic('JavaScript 64 KiB', npmJavaScript(64 * 1024));
  await benchPublic('JavaScript 4 MiB', npmJavaScript(4 * MiB));
  await benchPublic('JavaScript 64 MiB', npmJavaScript(64 * MiB));
  await benchFilesEqual();
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
