'use strict';
// lz4ReadAndCompress and lz4DecompressAndWrite: blocks checked with lz4js, the 512 MiB and 256 MiB
// limits, and the target file left alone whenever the block does not decode.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { native, makeTempDir, seededBytes, npmJavaScript, lz4jsDecompress } = require('./helpers');

const MiB = 1 << 20;
const dir = makeTempDir('quillfen-lz4file-');
let counter = 0;

function fileWith(bytes) {
  const file = path.join(dir, `file-${counter++}`);
  fs.writeFileSync(file, bytes);
  return file;
}

function sparseFile(size) {
  const file = path.join(dir, `sparse-${counter++}`);
  execFileSync('truncate', ['-s', String(size), file]);
  return file;
}

test('lz4ReadAndCompress gives a block that lz4js and lz4DecompressBlock decode to the file', async () => {
  for (const bytes of [npmJavaScript(2 * MiB), seededBytes(100000, 3), Buffer.from('x')]) {
    const result = await native.lz4ReadAndCompress(fileWith(bytes));
    assert.deepEqual(Object.keys(result), ['data', 'uncompressedSize']);
    assert.equal(result.uncompressedSize, bytes.length);
    assert.ok(Buffer.isBuffer(result.data));
    assert.ok(lz4jsDecompress(result.data, bytes.length).equals(bytes));
    assert.ok(native.lz4DecompressBlock(result.data, result.uncompressedSize).equals(bytes));
  }
});

test('lz4ReadAndCompress outcomes and messages', async () => {
  const empty = await native.lz4ReadAndCompress(fileWith(Buffer.alloc(0)));
  assert.equal(empty.data.length, 0);
  assert.equal(empty.uncompressedSize, 0);

  const atLimit = await native.lz4ReadAndCompress(sparseFile(512 * MiB));
  assert.equal(atLimit.uncompressedSize, 512 * MiB, 'exactly 512 MiB is accepted');
  const target = Buffer.alloc(512 * MiB, 1);
  assert.equal(native.lz4DecompressBlockTo(atLimit.data, 512 * MiB, target), 512 * MiB);
  assert.equal(target.indexOf(1), -1, 'a sparse file reads as zeros');

  const rejections = [
    [sparseFile(512 * MiB + 1), 'lz4ReadAndCompress: file exceeds 512 MiB limit'],
    [path.join(dir, 'missing'), 'lz4ReadAndCompress: cannot open file'],
    ['', 'lz4ReadAndCompress: cannot open file'],
  ];
  for (const [file, message] of rejections) {
    await assert.rejects(native.lz4ReadAndCompress(file), { name: 'Error', message }, file);
  }
  for (const value of [undefined, 42, Buffer.from('a')]) {
    assert.throws(() => native.lz4ReadAndCompress(value), TypeError, 'a path that is not a string');
  }
});

test('lz4DecompressAndWrite writes the decoded block, creating parents and replacing old content', async () => {
  const bytes = npmJavaScript(MiB);
  const block = native.lz4CompressBlock(bytes);
  const nested = path.join(dir, 'a', 'b', 'c', 'out.js');
  assert.equal(await native.lz4DecompressAndWrite(block, bytes.length, nested), true);
  assert.ok(fs.readFileSync(nested).equals(bytes));
  assert.equal(fs.statSync(nested).mode & 0o777, 0o666 & ~process.umask());

  const longer = fileWith(seededBytes(3 * MiB, 4));
  const short = Buffer.from('short content');
  assert.equal(
    await native.lz4DecompressAndWrite(native.lz4CompressBlock(short), short.length, longer),
    true,
  );
  assert.ok(fs.readFileSync(longer).equals(short), 'the old tail is gone');

  const emptied = fileWith(Buffer.from('old'));
  assert.equal(await native.lz4DecompressAndWrite(Buffer.alloc(0), 0, emptied), true);
  assert.equal(fs.statSync(emptied).size, 0);
  const created = path.join(dir, 'created-empty');
  assert.equal(
    await native.lz4DecompressAndWrite(seededBytes(10, 1), 0, created),
    true,
    'size 0 ignores the input',
  );
  assert.equal(fs.statSync(created).size, 0);
});

test('a block that does not decode leaves an existing target untouched', async () => {
  const bytes = npmJavaScript(200000);
  const block = native.lz4CompressBlock(bytes);
  const original = seededBytes(5000, 8);
  const failures = [
    [block, bytes.length - 1, 'lz4DecompressAndWrite: decompression failed'],
    [block, bytes.length + 1, 'lz4DecompressAndWrite: decompression failed'],
    [
      block.subarray(0, block.length - 1),
      bytes.length,
      'lz4DecompressAndWrite: decompression failed',
    ],
    [seededBytes(4000, 9), 100000, 'lz4DecompressAndWrite: decompression failed'],
    [Buffer.alloc(0), 10, 'lz4DecompressAndWrite: decompression failed'],
  ];
  for (const [input, size, message] of failures) {
    const target = fileWith(original);
    const before = fs.statSync(target);
    await assert.rejects(native.lz4DecompressAndWrite(input, size, target), {
      name: 'Error',
      message,
    });
    const after = fs.statSync(target);
    assert.ok(fs.readFileSync(target).equals(original), 'content unchanged');
    assert.equal(after.ino, before.ino);
    assert.equal(after.mtimeMs, before.mtimeMs, 'not even opened for writing');
  }
  const missing = path.join(dir, 'never', 'made');
  await assert.rejects(native.lz4DecompressAndWrite(block, 1, missing), {
    message: 'lz4DecompressAndWrite: decompression failed',
  });
  assert.equal(fs.existsSync(path.dirname(missing)), false, 'no parent directory made');
});

test('lz4DecompressAndWrite limits and messages', async () => {
  const zeros = Buffer.alloc(256 * MiB + 1);
  const atLimit = path.join(dir, 'at-limit');
  assert.equal(
    await native.lz4DecompressAndWrite(
      native.lz4CompressBlock(zeros, 0, 256 * MiB),
      256 * MiB,
      atLimit,
    ),
    true,
  );
  assert.equal(fs.statSync(atLimit).size, 256 * MiB);
  fs.rmSync(atLimit);

  const over = path.join(dir, 'over-limit');
  assert.throws(
    () => native.lz4DecompressAndWrite(native.lz4CompressBlock(zeros), 256 * MiB + 1, over),
    {
      name: 'RangeError',
      message: 'lz4DecompressAndWrite: size exceeds 256 MiB',
    },
  );
  const huge = Buffer.allocUnsafe(2 ** 31);
  await assert.rejects(native.lz4DecompressAndWrite(huge, 10, over), {
    code: 'ERR_QUILLFEN_LZ4_INPUT_TOO_LARGE',
    message: 'lz4DecompressAndWrite: size exceeds INT_MAX',
  });
  await assert.rejects(
    native.lz4DecompressAndWrite(huge.subarray(0, 2 ** 31 - 1).fill(0, 0, 16), 10, over),
    {
      message: 'lz4DecompressAndWrite: decompression failed',
    },
  );
  assert.equal(fs.existsSync(over), false);

  const small = native.lz4CompressBlock(Buffer.from('abc'));
  const directory = fs.mkdtempSync(path.join(dir, 'target-dir-'));
  const blocker = fileWith(Buffer.from('a file where a directory should be'));
  const openFailures = ['', directory, path.join(blocker, 'below')];
  for (const target of openFailures) {
    await assert.rejects(
      native.lz4DecompressAndWrite(small, 3, target),
      {
        message: 'lz4DecompressAndWrite: failed to open file for writing',
      },
      JSON.stringify(target),
    );
  }

  // Argument errors are thrown at once and touch no file.
  const untouched = path.join(dir, 'untouched');
  assert.throws(() => native.lz4DecompressAndWrite('abc', 3, untouched), Error);
  assert.throws(() => native.lz4DecompressAndWrite(small, 3, 42), TypeError);
  assert.throws(() => native.lz4DecompressAndWrite(small, 3), TypeError);
  assert.equal(fs.existsSync(untouched), false);
});
