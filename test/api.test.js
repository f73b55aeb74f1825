'use strict';
// The package API (index.js) against the raw native exports and the independent reference
// (xxhsum -H2).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Readable } = require('node:stream');
const { pipeline } = require('node:stream/promises');
const { pathToFileURL } = require('node:url');
const quillfen = require('..');
const helpers = require('./helpers');

const { XxHash128Stream, hashString, hashBuffer, hashFile, hashFiles, encodePaths } = quillfen;
const { native, EMPTY_DIGEST, makeTempDir, xxhsum128, referenceDigest, seededBytes, makeFiles } = helpers;

const BUSY = 'XxHash128Stream: cannot use state while an async operation is pending — await it first';
const dir = makeTempDir();
const files = makeFiles(dir, 6, (i) => [0, 1, 4096, 131072, 131073, 300001][i]);
const missing = path.join(dir, 'missing');

function rawSeededHex(low, high, bytes) {
  const state = native.streamAllocState(low, high);
  native.streamAddBuffer(state, bytes);
  return native.streamDigestTo(state, Buffer.alloc(16)).toString('hex');
}

const concatDigests = (paths) => Buffer.concat(xxhsum128(...paths).map((hex) => Buffer.from(hex, 'hex')));

test('the package exports the API and the raw table as native', () => {
  assert.equal(quillfen.native, require('../lib/native'));
  assert.equal(Object.keys(quillfen.native).length, 46);
  for (const name of ['XxHash128Stream', 'hashString', 'hashBuffer', 'hashFile', 'hashFiles', 'encodePaths',
    'findProjectRoot', 'findProjectRootSync', 'findNearestProjectFiles', 'findNearestProjectFilesSync']) {
    assert.equal(typeof quillfen[name], 'function', name);
  }
});

test('a stream fed in pieces of every ArrayBufferView kind equals hashBuffer and xxhsum', () => {
  const bytes = seededBytes(300000, 9);
  const expected = referenceDigest(bytes, dir);
  assert.equal(hashBuffer(bytes), expected);
  const stream = new XxHash128Stream();
  // Views whose element size is not 1 must still feed their bytes, not their element count.
  const views = [
    (b) => b,
    (b) => new Uint8Array(b.buffer, b.byteOffset, b.length),
    (b) => new DataView(b.buffer, b.byteOffset, b.length),
    (b) => new Float64Array(Uint8Array.from(b).buffer),
    (b) => new Uint16Array(Uint8Array.from(b).buffer),
  ];
  let at = 0;
  for (let i = 0; at < bytes.length; i++) {
    const size = Math.min(bytes.length - at, [0, 8, 24, 240, 8192, 65536][i % 6]);
    const piece = bytes.subarray(at, at + size);
    assert.equal(stream.update(views[i % views.length](piece)), stream, 'update returns this');
    at += size;
  }
  assert.equal(stream.digest('hex'), expected);
  assert.equal(hashBuffer(new Uint16Array(Uint8Array.from(bytes.subarray(0, 1000)).buffer)),
    referenceDigest(bytes.subarray(0, 1000), dir));
  assert.equal(new XxHash128Stream().digest('hex'), EMPTY_DIGEST);
});

test('strings: UTF-8 by default, other input encodings as Buffer.from decodes them', () => {
  const text = 'Grüße, 世界 🌍 '.repeat(700);
  const expected = referenceDigest(Buffer.from(text), dir);
  assert.equal(hashString(text), expected);
  assert.equal(new XxHash128Stream().update(text.slice(0, 10)).update(text.slice(10), 'utf-8').digest('hex'), expected);
  for (const [input, encoding] of [['00ff10', 'hex'], ['aGVsbG8=', 'base64'], ['aGVsbG8', 'base64url'], ['þé', 'latin1']]) {
    assert.equal(new XxHash128Stream().update(input, encoding).digest('hex'),
      hashBuffer(Buffer.from(input, encoding)), encoding);
  }
});

test('output encodings of digest() and the one-call digests', () => {
  const stream = new XxHash128Stream().update('abc');
  const bytes = stream.digest();
  assert.ok(Buffer.isBuffer(bytes));
  assert.equal(bytes.length, 16);
  assert.deepEqual(stream.digest('buffer'), bytes);
  for (const encoding of ['hex', 'base64', 'base64url']) {
    assert.equal(stream.digest(encoding), bytes.toString(encoding));
    assert.equal(hashString('abc', encoding), bytes.toString(encoding));
    assert.equal(hashBuffer(Buffer.from('abc'), { encoding }), bytes.toString(encoding));
  }
  assert.equal(hashString('abc'), bytes.toString('hex'), 'hex by default');
  assert.deepEqual(hashString('abc', 'buffer'), bytes);
  assert.deepEqual(hashBuffer(Buffer.from('abc'), { encoding: 'buffer' }), bytes);
  assert.equal(stream.digest('hex'), bytes.toString('hex'), 'digest() does not end the stream');
  assert.equal(stream.update('d').digest('hex'), hashString('abcd'), 'feeding goes on after a digest');
  for (const call of [() => stream.digest('nope'), () => hashString('x', 'nope'), () => hashBuffer(Buffer.alloc(1), { encoding: 'utf9' })]) {
    assert.throws(call, { name: 'TypeError', code: 'ERR_UNKNOWN_ENCODING' });
  }
});

test('wrong data and options are TypeErrors', () => {
  const stream = new XxHash128Stream();
  for (const data of [42, null, undefined, {}, new ArrayBuffer(4), [1, 2]]) {
    assert.throws(() => stream.update(data), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
    assert.throws(() => hashBuffer(data), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
  }
  assert.throws(() => hashString(Buffer.from('x')), { name: 'TypeError' });
  assert.throws(() => hashString('x', 42), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
  assert.equal(stream.digest('hex'), EMPTY_DIGEST, 'nothing was fed');
});

test('seeds as bigint and number agree and match the raw stream seeded with low, high halves', () => {
  const bytes = seededBytes(5000, 4);
  const cases = [
    // [number or null, bigint, low half, high half]
    [0, 0n, 0, 0],
    [1, 1n, 1, 0],
    [0xffffffff, 0xffffffffn, 0xffffffff, 0],
    [2 ** 32, 2n ** 32n, 0, 1], // swapped halves would give seed 1
    [2 ** 32 + 7, 2n ** 32n + 7n, 7, 1],
    [Number.MAX_SAFE_INTEGER, 2n ** 53n - 1n, 0xffffffff, 0x1fffff],
    [2 ** 63, 2n ** 63n, 0, 0x80000000],
    [null, 2n ** 64n - 1n, 0xffffffff, 0xffffffff],
  ];
  const digests = new Set();
  for (const [number, bigint, low, high] of cases) {
    const expected = rawSeededHex(low, high, bytes);
    digests.add(expected);
    const seeded = new XxHash128Stream(bigint);
    assert.equal(seeded.seed, bigint);
    assert.equal(seeded.update(bytes).digest('hex'), expected, `bigint ${bigint}`);
    if (number !== null) assert.equal(new XxHash128Stream(number).update(bytes).digest('hex'), expected, `number ${number}`);
    assert.equal(new XxHash128Stream(9n).update('junk').reset(bigint).update(bytes).digest('hex'), expected, 'reset(seed)');
    assert.equal(seeded.reset().update(bytes).digest('hex'), expected, 'reset() keeps the seed');
  }
  assert.equal(digests.size, cases.length, 'every seed gives its own digest');
  assert.equal(new XxHash128Stream(0).update(bytes).digest('hex'), hashBuffer(bytes), 'seed 0 is unseeded');
});

test('a seed outside 0..2^64-1 is a RangeError, one of another type a TypeError', () => {
  for (const seed of [-1, 1.5, 2 ** 64, NaN, Infinity, -1n, 2n ** 64n]) {
    assert.throws(() => new XxHash128Stream(seed), { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' }, String(seed));
  }
  for (const seed of ['1', null, {}, true]) {
    assert.throws(() => new XxHash128Stream(seed), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' }, String(seed));
  }
  const stream = new XxHash128Stream(5n).update('kept');
  assert.throws(() => stream.reset(-1), RangeError);
  assert.equal(stream.seed, 5n);
  assert.equal(stream.digest('hex'), new XxHash128Stream(5n).update('kept').digest('hex'), 'a refused reset changes nothing');
});

test('copy() carries seed and data, then goes its own way', () => {
  const original = new XxHash128Stream(77n).update('shared prefix');
  const copy = original.copy();
  assert.equal(copy.seed, 77n);
  assert.equal(copy.digest('hex'), original.digest('hex'));
  original.update('only the original');
  assert.equal(copy.digest('hex'), new XxHash128Stream(77n).update('shared prefix').digest('hex'));
  copy.update('only the original');
  assert.equal(copy.digest('hex'), original.digest('hex'));
  copy.reset();
  assert.notEqual(original.digest('hex'), copy.digest('hex'));
});

test('while addFile is pending every use throws the busy Error; afterwards the stream goes on', async () => {
  const stream = new XxHash128Stream().update('before ');
  const pending = stream.addFile(files[5]);
  assert.equal(stream.busy, true);
  for (const use of [() => stream.update('x'), () => stream.update(Buffer.alloc(1)), () => stream.digest(),
    () => stream.copy(), () => stream.reset()]) {
    assert.throws(use, { name: 'Error', message: BUSY });
  }
  await assert.rejects(stream.addFile(files[1]), { message: BUSY });
  await assert.rejects(stream.addFiles([files[1]]), { message: BUSY });
  await assert.rejects(pipeline(Readable.from([Buffer.from('x')]), stream.writable()), { message: BUSY });
  assert.equal(await pending, stream, 'addFile resolves to the stream');
  assert.equal(stream.busy, false);
  const expected = referenceDigest(Buffer.concat([Buffer.from('before '), fs.readFileSync(files[5])]), dir);
  assert.equal(stream.digest('hex'), expected);
});

test('addFile: file URLs, unreadable files, throwOnError and refused paths', async () => {
  const [expected] = xxhsum128(files[4]);
  assert.equal((await new XxHash128Stream().addFile(pathToFileURL(files[4]))).digest('hex'), expected);
  const stream = new XxHash128Stream().update('x');
  await assert.rejects(stream.addFile(missing), { message: 'updateFile: cannot open file' });
  await stream.addFile(missing, { throwOnError: false });
  assert.equal(stream.digest('hex'), hashString('x'), 'nothing fed for the missing file');
  for (const [bad, code] of [[`${files[0]}\0tail`, 'ERR_INVALID_ARG_VALUE'], ['', 'ERR_INVALID_ARG_VALUE'],
    [42, 'ERR_INVALID_ARG_TYPE']]) {
    await assert.rejects(stream.addFile(bad), { name: 'TypeError', code });
  }
  await assert.rejects(stream.addFile(files[0], { throwOnError: 0 }), { name: 'TypeError' });
  assert.equal(stream.busy, false, 'a refused call leaves the stream idle');
});

test('addFiles and hashFiles: sequential is the contents, parallel the digests, as xxhsum computes them', async () => {
  const contents = referenceDigest(Buffer.concat(files.map((file) => fs.readFileSync(file))), dir);
  const ofDigests = referenceDigest(concatDigests(files), dir);
  assert.equal(await hashFiles(files, { parallel: false }), contents);
  assert.equal(await hashFiles(files), ofDigests, 'parallel by default');
  assert.equal(await hashFiles(files, { parallel: true, concurrency: 1 }), ofDigests);
  assert.deepEqual(await hashFiles(files, { encoding: 'buffer' }), Buffer.from(ofDigests, 'hex'));
  assert.equal((await new XxHash128Stream().addFiles(files, { parallel: false })).digest('hex'), contents);
  const prefix = Buffer.from('prefix');
  const parallel = await new XxHash128Stream().update(prefix).addFiles(files, { concurrency: 3 });
  assert.equal(parallel.digest('hex'), referenceDigest(Buffer.concat([prefix, concatDigests(files)]), dir));
  // An unreadable file: a rejection, or with throwOnError false 16 zero bytes (parallel) or nothing.
  const withMissing = [files[2], missing, files[3]];
  await assert.rejects(hashFiles(withMissing), { message: 'digestFilesParallelTo: one or more files could not be read' });
  await assert.rejects(hashFiles(withMissing, { parallel: false }), { message: 'hashFilesSequential: cannot open file' });
  const [d2, d3] = xxhsum128(files[2], files[3]).map((hex) => Buffer.from(hex, 'hex'));
  assert.equal(await hashFiles(withMissing, { throwOnError: false }), referenceDigest(Buffer.concat([d2, Buffer.alloc(16), d3]), dir));
  assert.equal(await hashFiles(withMissing, { parallel: false, throwOnError: false }),
    referenceDigest(Buffer.concat([files[2], files[3]].map((file) => fs.readFileSync(file))), dir));
  assert.equal(await hashFiles([]), EMPTY_DIGEST);
  for (const options of [{ concurrency: -1 }, { concurrency: 1.5 }, { concurrency: 2 ** 31 }]) {
    await assert.rejects(hashFiles(files, options), { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' });
  }
  await assert.rejects(hashFiles(files, { parallel: 'yes' }), { name: 'TypeError' });
});

test('hashFile equals xxhsum; an unreadable file rejects with the native message', async () => {
  const expected = xxhsum128(...files);
  assert.deepEqual(await Promise.all(files.map((file) => hashFile(file))), expected);
  assert.deepEqual(await hashFile(files[5], 'buffer'), Buffer.from(expected[5], 'hex'));
  assert.equal(await hashFile(pathToFileURL(files[3]), { encoding: 'base64' }), Buffer.from(expected[3], 'hex').toString('base64'));
  await assert.rejects(hashFile(missing), { message: 'hashFile: cannot open file' });
  await assert.rejects(hashFile(dir), { message: 'hashFile: read error' });
  await assert.rejects(hashFile(`${files[1]}\0`), { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE' });
});

test('the Writable form over a 50 MiB file equals hashFile and xxhsum', async () => {
  const file = path.join(dir, 'fifty');
  fs.writeFileSync(file, seededBytes(50 << 20, 50));
  const stream = new XxHash128Stream();
  await pipeline(fs.createReadStream(file, { highWaterMark: 100003 }), stream.writable());
  const [expected] = xxhsum128(file);
  assert.equal(stream.digest('hex'), expected);
  assert.equal(await hashFile(file), expected);
  fs.rmSync(file);
});

test('the Writable takes strings in their encoding, and passes Writable options on', async () => {
  const stream = new XxHash128Stream();
  const writable = stream.writable({ decodeStrings: false, highWaterMark: 4 });
  assert.equal(writable.writableHighWaterMark, 4);
  writable.write('Grüße ');
  writable.write('00ff', 'hex');
  writable.end(Buffer.from('!'));
  await new Promise((resolve) => writable.on('finish', resolve));
  assert.equal(stream.digest('hex'), hashBuffer(Buffer.concat([Buffer.from('Grüße '), Buffer.from([0, 255]), Buffer.from('!')])));
});

test('encodePaths: each path and a NUL; a NUL inside or an empty path is a TypeError', () => {
  const paths = ['a', 'dir/ü b', '世界/файл.js'];
  assert.deepEqual(encodePaths(paths), helpers.encodePaths(paths));
  const raw = Buffer.from([0x66, 0xff, 0xfe]);
  assert.deepEqual(encodePaths([raw, 'x']), Buffer.from([0x66, 0xff, 0xfe, 0, 0x78, 0]), 'Buffers as they are');
  assert.deepEqual(encodePaths([]), Buffer.alloc(0));
  for (const [bad, code] of [
    [['ok', 'a\0b'], 'ERR_INVALID_ARG_VALUE'],
    [[Buffer.from([0x61, 0, 0x62])], 'ERR_INVALID_ARG_VALUE'],
    [['ok', ''], 'ERR_INVALID_ARG_VALUE'],
    [['ok', 42], 'ERR_INVALID_ARG_TYPE'],
    ['a', 'ERR_INVALID_ARG_TYPE'],
    [undefined, 'ERR_INVALID_ARG_TYPE'],
  ]) {
    assert.throws(() => encodePaths(bad), { name: 'TypeError', code }, JSON.stringify(bad));
  }
  assert.throws(() => encodePaths(['ok', 'a\0b']), { message: 'The "paths[1]" argument must not contain NUL bytes' });
});

test('findProjectRoot and its Sync form pass start and stopAt on and return the native objects', async () => {
  const top = fs.realpathSync(makeTempDir());
  const start = path.join(top, 'a', 'b', 'c');
  fs.mkdirSync(start, { recursive: true });
  for (const file of ['package.json', 'a/package.json', 'a/b/tsconfig.json']) fs.writeFileSync(path.join(top, file), '{}');
  const stopA = path.join(top, 'a');
  for (const [options, stops] of [[undefined, []], [{}, []], [{ stopAt: stopA }, [stopA]],
    [{ stopAt: [path.join(top, 'a', 'b'), stopA] }, [path.join(top, 'a', 'b'), stopA]]]) {
    const expected = native.findProjectRootSync(start, ...stops);
    assert.deepEqual(quillfen.findProjectRootSync(start, options), expected);
    assert.deepEqual(await quillfen.findProjectRoot(start, options), expected);
    assert.deepEqual(quillfen.findNearestProjectFilesSync(start, options), native.findNearestProjectFilesSync(start, ...stops));
    assert.deepEqual(await quillfen.findNearestProjectFiles(start, options), native.findNearestProjectFilesSync(start, ...stops));
  }
  // The walk ends below a stop directory, which it does not examine.
  assert.equal(quillfen.findProjectRootSync(start, { stopAt: top }).rootPackageJson, path.join(stopA, 'package.json'));
  assert.equal(quillfen.findProjectRootSync(start, { stopAt: stopA }).rootPackageJson, null);
  assert.equal(quillfen.findProjectRootSync(start).rootPackageJson, path.join(top, 'package.json'));
  assert.deepEqual(quillfen.findProjectRootSync(), native.findProjectRootSync(process.cwd()), 'the current directory by default');
  assert.throws(() => quillfen.findProjectRootSync(start, { stopAt: ['/a', '/b', '/c'] }), { name: 'RangeError' });
  assert.throws(() => quillfen.findProjectRootSync(start, { stopAt: 7 }), { name: 'TypeError' });
  await assert.rejects(quillfen.findProjectRoot(start, { stopAt: [1] }), { name: 'TypeError' });
  await assert.rejects(quillfen.findProjectRoot(42), { name: 'TypeError', message: 'findProjectRoot: startPath must be a string' });
  assert.throws(() => quillfen.findProjectRootSync(''), { message: 'findProjectRoot: start path is empty' });
});
