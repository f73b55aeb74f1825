'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { makeTempDir, referenceDigest, xxhsum128, makeFiles, runNode } = require('./helpers');

const BIN = path.join(__dirname, '..', 'bin', 'quillfen.js');
const dir = makeTempDir();
const files = makeFiles(dir, 150, (i) => (i === 7 ? 400000 : i * 37));

function hash(...args) {
  return runNode([BIN, 'hash', ...args]);
}

test('hash prints xxhsum -H2 lines in argument order, which xxhsum -c accepts', () => {
  const order = [...files].reverse();
  const result = hash(...order);
  assert.equal(result.status, 0, result.stderr);
  const sums = path.join(dir, 'sums');
  fs.writeFileSync(sums, result.stdout);
  assert.deepEqual(result.stdout.trim().split('\n').map((line) => line.split('  ')[1]), order);
  assert.match(execFileSync('xxhsum', ['-c', sums], { encoding: 'utf8' }), /OK/);
});

test('hash --list prints the parallel digest of a NUL- or newline-separated list', () => {
  const paths = files.slice(0, 40);
  const expected = referenceDigest(Buffer.concat(xxhsum128(...paths).map((hex) => Buffer.from(hex, 'hex'))), dir);
  for (const [name, text] of [
    ['nul-list', `${paths.join('\0')}\0`],
    ['newline-list', `${paths.join('\n')}\n\n`],
  ]) {
    const listFile = path.join(dir, name);
    fs.writeFileSync(listFile, text);
    const result = hash('--list', listFile);
    assert.equal(result.status, 0, result.stderr);
    assert.equal(result.stdout, `${expected}  ${listFile}\n`);
  }
});

test('a missing file or list is reported on stderr with exit status 1', () => {
  const missing = path.join(dir, 'missing');
  const listFile = path.join(dir, 'list-with-missing');
  fs.writeFileSync(listFile, `${files[0]}\n${missing}\n`);
  for (const args of [[files[0], missing, files[1]], ['--list', listFile], ['--list', missing]]) {
    const result = hash(...args);
    assert.equal(result.status, 1, args.join(' '));
    assert.equal(result.stderr, `quillfen hash: ${missing}: No such file or directory\n`);
  }
  // The other files are still printed.
  assert.equal(hash(files[0], missing, files[1]).stdout.split('\n').length, 3);
});

test('options anywhere: files and --list lists in one run, the file lines first, --list=LIST too', () => {
  const paths = files.slice(0, 3);
  const listFile = path.join(dir, 'three-list');
  fs.writeFileSync(listFile, `${paths.join('\n')}\n`);
  const listDigest = referenceDigest(Buffer.concat(xxhsum128(...paths).map((hex) => Buffer.from(hex, 'hex'))), dir);
  const [first, second] = xxhsum128(files[5], files[6]);
  const result = hash(files[5], '--list', listFile, files[6], `--list=${listFile}`);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout,
    `${first}  ${files[5]}\n${second}  ${files[6]}\n${listDigest}  ${listFile}\n${listDigest}  ${listFile}\n`);
});

test('hash --tree prints the tree digest of a directory, --json every directory\'s', async () => {
  const { hashTree } = require('..');
  const tree = makeTempDir();
  fs.mkdirSync(path.join(tree, 'packages/app'), { recursive: true });
  fs.writeFileSync(path.join(tree, 'packages/app/main.js'), 'main\n');
  fs.writeFileSync(path.join(tree, 'build.log'), 'log\n');
  fs.writeFileSync(path.join(tree, '.gitignore'), '*.log\n');
  const expected = await hashTree(tree);
  const plain = hash('--tree', tree);
  assert.equal(plain.status, 0, plain.stderr);
  assert.equal(plain.stdout, `${expected.digest}\n`);
  assert.equal(runNode([BIN, 'hash', '--tree'], { cwd: tree }).stdout, `${expected.digest}\n`, 'the current directory by default');
  const json = JSON.parse(hash('--tree', '--json', tree).stdout);
  assert.deepEqual(json, { digest: expected.digest, directories: Object.fromEntries(expected.directories) });
  assert.equal(json.directories['packages/app'], (await hashTree(path.join(tree, 'packages/app'))).digest);
  for (const [args, options] of [
    [['--no-gitignore'], { gitignore: false }],
    [['--exclude', 'packages/', '--exclude=*.js'], { patterns: ['packages/', '*.js'] }],
  ]) {
    assert.equal(hash('--tree', ...args, tree).stdout, `${(await hashTree(tree, options)).digest}\n`, args.join(' '));
  }
});

test('hash --tree: a missing DIR gives 2, misused options a usage error', () => {
  const missing = path.join(dir, 'no-such-dir');
  const result = hash('--tree', missing);
  assert.equal(result.status, 2);
  assert.equal(result.stderr, `quillfen hash: ${missing}: No such file or directory\n`);
  for (const args of [['--tree', '--tag'], ['--tree', '-c'], ['--tree', dir, dir], ['--json', files[0]], ['--exclude', 'x', files[0]]]) {
    const misused = hash(...args);
    assert.equal(misused.status, 2, args.join(' '));
    assert.match(misused.stderr, /Run 'quillfen hash --help'/);
  }
});
