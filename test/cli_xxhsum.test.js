'use strict';
// quillfen hash as a drop-in for `xxhsum -H2`: for each row the same command line runs through
// both tools on the same files and input, and the output matches line for line, the exit status
// too; stderr matches once the two tools' wording of the same failure is put in one form.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { makeTempDir, seededBytes, asOtherUser } = require('./helpers');

const BIN = path.join(__dirname, '..', 'bin', 'quillfen.js');
const QUILLFEN = `'${process.execPath}' '${BIN}' hash`;
// A file name that is not UTF-8, as shell text.
const NOT_UTF8 = "\"$(printf 'n\\377\\376')\"";
const NOT_UTF8_BYTES = Buffer.from([0x6e, 0xff, 0xfe]);
const ZEROS = '0'.repeat(32);

function makeFixture() {
  const dir = makeTempDir('quillfen-xxhsum-');
  fs.chmodSync(dir, 0o755);
  const write = (name, data) => fs.writeFileSync(path.join(dir, name), data);
  write('a', 'abc');
  write('b', seededBytes(300000, 4));
  write('empty', '');
  write('sp ace', 'space in the name');
  fs.writeFileSync(Buffer.concat([Buffer.from(`${dir}/`), NOT_UTF8_BYTES]), 'not utf-8');
  write('secret', 'closed');
  fs.chmodSync(path.join(dir, 'secret'), 0o000);
  fs.mkdirSync(path.join(dir, 'sub'));
  fs.mkdirSync(path.join(dir, 'closed'));
  write('closed/z', 'below a closed directory');
  fs.chmodSync(path.join(dir, 'closed'), 0o000);
  // Open again before the temporary directory is removed, which a user other than root needs.
  test.after(() => fs.chmodSync(path.join(dir, 'closed'), 0o755));
  return { dir, write };
}

// Runs `tool args` in the shell in `dir`, as the other user, with `input` on standard input.
function run(tool, { args, input = '' }, dir) {
  const result = spawnSync('sh', ['-c', `exec ${tool} ${args}`], { cwd: dir, input, timeout: 60000, ...asOtherUser });
  assert.equal(result.error, undefined, `${tool} ${args} ends within its time limit`);
  return { status: result.status, stdout: result.stdout.toString('latin1'), stderr: result.stderr.toString('latin1') };
}

// stderr in one form: xxhsum's progress redraws dropped, and each tool's wording of a file that
// cannot be read or a check file without checksum lines as "<file>: <reason>".
const STDERR_FORMS = [
  [/^Error: Could not open '(.+)': (.+?)\.?$/, '$1: $2'],
  [/^xxhsum: (.+): (.+)$/, '$1: $2'],
  [/^quillfen hash: (.+): (.+)$/, '$1: $2'],
  [/^(.+): no properly formatted (xxHash|XXH128) checksum lines found$/, '$1: no checksum lines'],
];

function stderrLines(stderr) {
  return stderr
    .split(/[\r\n]/)
    .map((line) => line.trimEnd())
    .filter((line) => line !== '')
    .map((line) => STDERR_FORMS.reduce((text, [form, replacement]) => text.replace(form, replacement), line));
}

// Check files, written by the test from xxhsum's own output where the row says so.
function writeCheckFiles(dir, write) {
  const good = run('xxhsum', { args: `-H2 a b empty 'sp ace' ${NOT_UTF8}` }, dir).stdout;
  write('good.sums', Buffer.from(good, 'latin1'));
  write('tag.sums', Buffer.from(run('xxhsum', { args: `-H2 --tag a b ${NOT_UTF8}` }, dir).stdout, 'latin1'));
  const [aLine] = good.split('\n');
  const aHex = aLine.slice(0, 32);
  write('mixed.sums', [
    aLine,
    'not a checksum line',
    `${ZEROS}  b`,
    '',
    `${ZEROS}  missing`,
    `XXH128 (a) = ${aHex.toUpperCase()}`,
    `${aHex} *a`,
    `${ZEROS}  secret`,
    `${ZEROS}  closed/z`,
    `${aHex}  a\r`,
    '',
  ].join('\n'));
  write('improper.sums', `${aLine}\njunk\n`);
  write('none.sums', 'nothing here\n');
  return good;
}

// Each row: a command line for both tools (shell words), and standard input.
const ROWS = (good) => [
  // Files in argument order; the empty file; a name with a space; a name that is not UTF-8.
  { args: `-H2 b a empty 'sp ace' ${NOT_UTF8}` },
  // Unreadable files are reported and the others still printed: missing, closed, below a
  // closed directory, a directory.
  { args: '-H2 a missing secret closed/z sub b' },
  // No FILE: standard input.
  { args: '-H2', input: 'from standard input' },
  // The tag form, of files and of standard input.
  { args: `-H2 --tag a 'sp ace' ${NOT_UTF8}` },
  { args: '-H2 --tag', input: 'x' },
  // Checks of what xxhsum printed, plain and tagged, also from standard input.
  { args: '-c good.sums' },
  { args: '-c tag.sums' },
  { args: '-c', input: good },
  { args: '-c -', input: good },
  { args: '-c --quiet good.sums' },
  // A changed file, a missing one, closed ones, improper and empty lines, upper-case digits,
  // the binary-mode '*', a line ending in CR, with every reporting option.
  { args: '-c mixed.sums' },
  { args: '-c -q mixed.sums' },
  { args: '-c --status mixed.sums' },
  { args: '-c --warn mixed.sums' },
  { args: '-c --strict mixed.sums' },
  { args: '-c --strict --warn -q mixed.sums' },
  // Improper lines alone pass, unless --strict.
  { args: '-c improper.sums' },
  { args: '-c --strict improper.sums' },
  { args: '-c --status --strict improper.sums' },
  { args: '-c --warn improper.sums' },
  // Several check files; one without checksum lines; a missing one.
  { args: '-c good.sums improper.sums' },
  { args: '-c none.sums' },
  { args: '-c missing.sums good.sums' },
];

test('quillfen hash matches xxhsum -H2 line for line', async (t) => {
  const { dir, write } = makeFixture();
  const good = writeCheckFiles(dir, write);
  for (const row of ROWS(good)) {
    await t.test(`${row.args}${row.input === undefined ? '' : ' < input'}`, () => {
      const theirs = run('xxhsum', row, dir);
      const ours = run(QUILLFEN, row, dir);
      assert.deepEqual(ours.stdout.split('\n'), theirs.stdout.split('\n'), 'stdout');
      assert.equal(ours.status, theirs.status, 'exit status');
      assert.deepEqual(stderrLines(ours.stderr), stderrLines(theirs.stderr), 'stderr');
    });
  }
});

// Command lines where xxhsum 0.8.1 has quirks that scripts cannot rely on: it skips '-' among
// files, takes options after a file and '--' as file names. The reference is then xxhsum run
// on one piece of the command line at a time, its outputs joined.
// A piece that reads standard input takes it from the file `input`.
const PIECEWISE = [
  // '-' among files is standard input, in its place.
  { args: '-H2 a - b', pieces: ['-H2 a', '-H2 < input', '-H2 b'], input: 'from standard input' },
  { args: '--tag a -', pieces: ['-H2 --tag a', '-H2 --tag < input'], input: 'x' },
  // Options anywhere: after the files too.
  { args: 'a b --tag -H2', pieces: ['-H2 --tag a', '-H2 --tag b'] },
  { args: 'good.sums -c -q', pieces: ['-c -q good.sums'] },
  // '--' ends the options: '-' after it is still standard input, a name like an option a file.
  { args: '-H2 a -- - -q', pieces: ['-H2 a', '-H2 < input', '-H2 ./-q'], input: 'dash' },
];

test('options anywhere, - among files and --: as xxhsum gives each piece', async (t) => {
  const { dir, write } = makeFixture();
  writeCheckFiles(dir, write);
  write('-q', 'a file named like an option');
  for (const { args, pieces, input } of PIECEWISE) {
    await t.test(args, () => {
      write('input', input ?? '');
      const ours = run(QUILLFEN, { args, input }, dir);
      const expected = pieces.map((piece) => run('xxhsum', { args: piece }, dir).stdout).join('');
      assert.equal(ours.stdout, expected.replaceAll('./-q', '-q'));
      assert.equal(ours.status, 0, ours.stderr);
    });
  }
});

test('a directory line fails its line and the check goes on, where xxhsum stops', () => {
  const { dir, write } = makeFixture();
  const [aLine] = run('xxhsum', { args: '-H2 a' }, dir).stdout.split('\n');
  write('dir.sums', `${ZEROS}  sub\n${aLine}\n${ZEROS}  .\n${aLine}\n`);
  const ours = run(QUILLFEN, { args: '-c dir.sums' }, dir);
  assert.equal(ours.stdout, [
    "dir.sums:1: Could not open or read 'sub': Is a directory.",
    'a: OK',
    "dir.sums:3: Could not open or read '.': Is a directory.",
    'a: OK',
    '2 listed files could not be read',
    '',
  ].join('\n'));
  assert.equal(ours.status, 1);
  const theirs = run('xxhsum', { args: '-c dir.sums' }, dir);
  assert.ok(!theirs.stdout.includes('a: OK'), 'xxhsum stops at the directory');
});

test('quillfen hash: -H other than 2, --list with --check or --tag, unknown options are usage errors', async (t) => {
  const { dir } = makeFixture();
  for (const args of ['-H1 a', '-H 64 a', '--list a --tag', '--list a -c', '--bogus a', '-z']) {
    await t.test(args, () => {
      const ours = run(QUILLFEN, { args }, dir);
      assert.equal(ours.status, 2);
      assert.equal(ours.stdout, '');
      const lines = ours.stderr.split('\n');
      assert.equal(lines.length, 3, 'one line and a hint');
      assert.equal(lines[1], "Run 'quillfen hash --help' for the usage.");
    });
  }
});
