'use strict';
// Node-style errors from the public file reads: each failure gives the message, code, errno,
// syscall and path that node:fs gives for the same file; lists name their first failing file
// and count the failures; the mapping from the native error details.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { makeTempDir, runNode, asOtherUser } = require('./helpers');
const { readingFile, readingFiles } = require('../lib/internal/errors');

const PACKAGE = path.join(__dirname, '..');

// A tree with one file for each failure, readable (directories: searchable) by every user but
// where a failure is meant.
function makeFailureTree() {
  const dir = makeTempDir('quillfen-errors-');
  fs.chmodSync(dir, 0o755);
  const at = (name) => path.join(dir, name);
  fs.writeFileSync(at('ok'), 'readable');
  fs.writeFileSync(at('secret'), 'closed');
  fs.chmodSync(at('secret'), 0o000);
  fs.mkdirSync(at('dir'));
  fs.mkdirSync(at('closed'), { mode: 0o700 });
  fs.writeFileSync(at('closed/z'), 'below a closed directory');
  fs.chmodSync(at('closed'), 0o000);
  // Open again before the temporary directory is removed, which a user other than root needs.
  test.after(() => fs.chmodSync(at('closed'), 0o755));
  fs.writeFileSync(at('plain'), 'not a directory');
  return { dir, at };
}

// Runs `body` (source of an async function of (quillfen, at)) in a child as the other user;
// resolves to what it returns, through JSON.
function runAsOtherUser(dir, body) {
  const script = `
    const quillfen = require(${JSON.stringify(PACKAGE)});
    const at = (name) => require('node:path').join(${JSON.stringify(dir)}, name);
    const fields = (e) => e && { name: e.name, message: e.message, code: e.code, errno: e.errno,
      syscall: e.syscall, path: e.path, index: e.index, failed: e.failed };
    (${body})(quillfen, at, fields).then((result) => process.stdout.write(JSON.stringify(result)));
  `;
  const child = runNode(['-e', script], { timeout: 60000, ...asOtherUser });
  assert.equal(child.error, undefined, 'the child ends within its time limit');
  assert.equal(child.status, 0, child.stderr);
  return JSON.parse(child.stdout);
}

// Each row: the file, and what every single-file read reports for it.
const FAILURES = [
  // A missing file fails its open.
  { file: 'missing', code: 'ENOENT', syscall: 'open' },
  // A file closed to the user: the open is refused.
  { file: 'secret', code: 'EACCES', syscall: 'open' },
  // A file below a directory closed to the user: refused, not "missing".
  { file: 'closed/z', code: 'EACCES', syscall: 'open' },
  // A directory opens but cannot be read (fs.readFile names no path for a read: we do).
  { file: 'dir', code: 'EISDIR', syscall: 'read', fsOmitsPath: true },
  // A path through a file.
  { file: 'plain/x', code: 'ENOTDIR', syscall: 'open' },
];

test('hashFile and addFile reject as fs.readFile does for the same file', () => {
  const { dir, at } = makeFailureTree();
  const results = runAsOtherUser(dir, `async (quillfen, at, fields) => {
    const files = ${JSON.stringify(FAILURES.map((row) => row.file))};
    const outcome = (promise) => promise.then(() => null, fields);
    return Promise.all(files.map(async (file) => ({
      fs: await outcome(require('node:fs').promises.readFile(at(file))),
      hashFile: await outcome(quillfen.hashFile(at(file))),
      bytes: await outcome(quillfen.hashFile(Buffer.from(at(file)))),
      addFile: await outcome(new quillfen.XxHash128Stream().addFile(at(file))),
    })));
  }`);
  FAILURES.forEach(({ file, code, syscall, fsOmitsPath }, row) => {
    const { fs: fromFs, hashFile, bytes, addFile } = results[row];
    const reference = fsOmitsPath ? { ...fromFs, message: `${fromFs.message} '${at(file)}'`, path: at(file) } : fromFs;
    assert.deepEqual([reference.code, reference.syscall], [code, syscall], `${file}: the fixture fails as meant`);
    assert.deepEqual(hashFile, reference, `hashFile ${file}`);
    assert.deepEqual(addFile, reference, `addFile ${file}`);
    // A path of bytes keeps its Buffer form in `path`, as node:fs does; JSON shows its bytes.
    assert.deepEqual({ ...bytes, path: undefined }, { ...reference, path: undefined }, `hashFile(Buffer) ${file}`);
    assert.deepEqual(Buffer.from(bytes.path.data), Buffer.from(at(file)));
  });
});

test('the list reads name the first failing file in list order, and count the failures', () => {
  const { dir, at } = makeFailureTree();
  const results = runAsOtherUser(dir, `async (quillfen, at, fields) => {
    const list = ['ok', 'secret', 'ok', 'missing', 'dir'].map(at);
    const runs = {
      parallel: () => quillfen.hashFiles(list),
      sequential: () => quillfen.hashFiles(list, { parallel: false }),
      streamParallel: () => new quillfen.XxHash128Stream().addFiles(list),
      streamSequential: () => new quillfen.XxHash128Stream().addFiles(list, { parallel: false }),
      lenient: () => quillfen.hashFiles(list, { throwOnError: false }),
    };
    const out = {};
    for (const [name, run] of Object.entries(runs)) out[name] = await run().then(() => null, fields);
    return out;
  }`);
  const { lenient, ...throwing } = results;
  assert.equal(lenient, null, 'throwOnError: false still counts failures as zeros');
  for (const [name, error] of Object.entries(throwing)) {
    assert.equal(error.code, 'EACCES', name);
    assert.equal(error.path, at('secret'), name);
    assert.equal(error.index, 1, name);
    assert.match(error.message, new RegExp(`^EACCES: permission denied, open '${at('secret')}'`), name);
  }
  // The parallel reads try every file; a sequential read may stop at the first failure.
  for (const name of ['parallel', 'streamParallel']) {
    assert.equal(throwing[name].failed, 3, name);
    assert.match(throwing[name].message, / \(and 2 more of the 5 files\)$/, name);
  }
});

// A native rejection as the native reads give it, with the error details they add.
const nativeFailure = (details) => () => Promise.reject(Object.assign(new Error('native text'), details));

test('the native error details map to Node-style errors; other errors pass unchanged', async (t) => {
  const outOfMemory = new Error('hashFile: out of memory');
  const cases = [
    {
      name: 'errno and syscall of one file',
      run: () => readingFile('a.txt', nativeFailure({ errno: -13, syscall: 'open' })),
      expected: { message: "EACCES: permission denied, open 'a.txt'", code: 'EACCES', errno: -13, syscall: 'open', path: 'a.txt' },
    },
    {
      name: 'a refused non-regular file',
      run: () => readingFile('fifo', nativeFailure({ errno: -22, syscall: 'open', code: 'ERR_QUILLFEN_NOT_REGULAR_FILE' })),
      expected: { message: "EINVAL: not a regular file, open 'fifo'", code: 'EINVAL', errno: -22 },
    },
    {
      name: 'index and failed of a list',
      run: () => readingFiles(['a', 'b', 'c'], nativeFailure({ errno: -21, syscall: 'read', index: 2, failed: 1 })),
      expected: { message: "EISDIR: illegal operation on a directory, read 'c'", path: 'c', index: 2, failed: 1 },
    },
    {
      name: 'several failures of a list',
      run: () => readingFiles(['a', 'b', 'c'], nativeFailure({ errno: -2, syscall: 'open', index: 0, failed: 3 })),
      expected: { message: "ENOENT: no such file or directory, open 'a' (and 2 more of the 3 files)", index: 0, failed: 3 },
    },
    {
      name: 'a rejection of readable files (out of memory) is passed on',
      run: () => readingFile(__filename, () => Promise.reject(outOfMemory)),
      expected: (error) => error === outOfMemory,
    },
    {
      name: 'a synchronous throw (refused argument, busy stream) is passed on without a probe',
      run: () => readingFile('/no/such/file', () => { throw new TypeError('busy'); }),
      expected: { name: 'TypeError', message: 'busy' },
    },
  ];
  for (const { name, run, expected } of cases) {
    await t.test(name, () => assert.rejects(run(), expected));
  }
});
