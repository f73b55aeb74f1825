'use strict';
// quillfen hash -c against the real `xxhsum -c`, in both directions; --help; the progress line.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { makeTempDir, makeFiles, runNode } = require('./helpers');
const { createProgress } = require('../lib/internal/progress');

const BIN = path.join(__dirname, '..', 'bin', 'quillfen.js');
const dir = makeTempDir();
const files = makeFiles(dir, 40, (i) => (i === 3 ? 300000 : i * 53));

function quillfen(args, input) {
  return spawnSync(process.execPath, [BIN, ...args], { encoding: 'utf8', input, timeout: 60000 });
}

function xxhsum(args) {
  return spawnSync('xxhsum', args, { encoding: 'utf8', timeout: 60000 });
}

// The "<path>: OK" / "<path>: FAILED" lines of a check run (xxhsum also prints its counts there).
const verdicts = (stdout) => stdout.split('\n').filter((line) => /: (OK|FAILED)$/.test(line));

function writeSums(name, text) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, text);
  return file;
}

test('hash -c accepts what xxhsum -H2 prints, and xxhsum -c what hash prints', () => {
  const fromXxhsum = writeSums('xxhsum.sums', xxhsum(['-H2', ...files]).stdout);
  const ours = quillfen(['hash', '-c', fromXxhsum]);
  assert.equal(ours.status, 0, ours.stderr);
  assert.equal(ours.stderr, '');
  assert.equal(ours.stdout, files.map((file) => `${file}: OK\n`).join(''));

  const fromQuillfen = writeSums('quillfen.sums', quillfen(['hash', ...files]).stdout);
  const theirs = xxhsum(['-c', fromQuillfen]);
  assert.equal(theirs.status, 0, theirs.stdout);
  assert.deepEqual(verdicts(theirs.stdout), verdicts(ours.stdout));
});

test('a changed or unreadable file fails both checks alike, with exit status 1', () => {
  const victims = files.slice(10, 13).map((file, i) => {
    const copy = path.join(dir, `victim${i}`);
    fs.copyFileSync(file, copy);
    return copy;
  });
  const sums = writeSums('victims.sums', quillfen(['hash', ...victims]).stdout);
  fs.appendFileSync(victims[0], 'changed');
  fs.rmSync(victims[2]);
  const ours = quillfen(['hash', '-c', sums]);
  const theirs = xxhsum(['-c', sums]);
  assert.equal(ours.status, 1);
  assert.equal(theirs.status, 1);
  assert.equal(ours.stdout, `${victims[0]}: FAILED\n${victims[1]}: OK\n` +
    `${sums}:3: Could not open or read '${victims[2]}': No such file or directory.\n` +
    '1 listed file could not be read\n1 computed checksum did NOT match\n');
  assert.equal(ours.stdout, theirs.stdout, 'the lines of xxhsum -c');
  assert.equal(ours.stderr, '');
});

test('improper lines are counted but fail nothing; a file without any checksum line fails', () => {
  const [good] = quillfen(['hash', files[5]]).stdout.split('\n');
  const [hex, file] = good.split('  ');
  // Upper-case digits and the binary-mode '*' are checksum lines too.
  const mixed = writeSums('mixed.sums', `${good}\nnot a checksum line\n${hex.toUpperCase()} *${file}\n`);
  const ours = quillfen(['hash', '-c', mixed]);
  const theirs = xxhsum(['-c', mixed]);
  assert.equal(ours.status, 0);
  assert.equal(theirs.status, 0);
  assert.equal(ours.stdout, `${file}: OK\n${file}: OK\n1 line is improperly formatted\n`);
  assert.equal(ours.stdout, theirs.stdout);
  assert.equal(ours.stderr, '');

  const none = writeSums('none.sums', 'nothing here\n');
  assert.equal(xxhsum(['-c', none]).status, 1);
  const result = quillfen(['hash', '-c', none]);
  assert.equal(result.status, 1);
  assert.equal(result.stderr, `quillfen hash: ${none}: no properly formatted XXH128 checksum lines found\n`);
  const missing = quillfen(['hash', '-c', path.join(dir, 'no-such.sums')]);
  assert.equal(missing.status, 1);
  assert.match(missing.stderr, /no-such\.sums: No such file or directory/);
});

test('hash -c - reads the checksum lines from standard input; several check files', () => {
  const lines = quillfen(['hash', ...files.slice(0, 5)]).stdout;
  const stdin = quillfen(['hash', '--check', '-'], lines);
  assert.equal(stdin.status, 0, stdin.stderr);
  assert.equal(verdicts(stdin.stdout).length, 5);
  const bad = writeSums('bad.sums', `${'0'.repeat(32)}  ${files[0]}\n`);
  const both = quillfen(['hash', '-c', writeSums('five.sums', lines), bad]);
  assert.equal(both.status, 1, 'one failing check file fails the run');
  assert.equal(verdicts(both.stdout).length, 6);
});

test('--help and usage errors', () => {
  for (const args of [['hash', '--help'], ['hash', '-h'], ['root', '--help'], ['--help']]) {
    const result = runNode([BIN, ...args]);
    assert.equal(result.status, 0, args.join(' '));
    assert.match(result.stdout, /^usage: quillfen/);
  }
  assert.match(runNode([BIN, 'hash', '--help']).stdout, /-c, --check/);
  // progress.js in lib/cli/ is a helper, not a command.
  for (const args of [['hash', '--bogus', files[0]], ['hash', '-H3'], ['nope'], ['progress'], []]) {
    const result = runNode([BIN, ...args]);
    assert.equal(result.status, 2, args.join(' '));
    assert.match(result.stderr, /^quillfen( hash)?: .+\nRun 'quillfen( hash)? --help' for the usage\.\n$/, 'one line and a hint');
  }
});

// A stand-in for stderr that records what is written to it.
function fakeStream(isTTY) {
  return { isTTY, text: '', write(chunk) { this.text += chunk; } };
}

test('the progress line is drawn only on a terminal, and erased again', () => {
  const pipe = fakeStream(false);
  const silent = createProgress('work', 3, { stream: pipe, delayMs: 0, intervalMs: 0 });
  silent.tick();
  silent.done();
  assert.equal(pipe.text, '');

  const tty = fakeStream(true);
  const progress = createProgress('work', 3, { stream: tty, delayMs: 0, intervalMs: 0 });
  progress.tick();
  progress.tick(2);
  assert.equal(tty.text, '\r\x1b[Kwork: 1/3\r\x1b[Kwork: 3/3');
  progress.done();
  assert.ok(tty.text.endsWith('3/3\r\x1b[K'));

  const late = fakeStream(true);
  const short = createProgress('work', 3, { stream: late, delayMs: 60000 });
  short.tick();
  short.done();
  assert.equal(late.text, '', 'a short run draws nothing');
});
