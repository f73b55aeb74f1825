'use strict';
// listFiles against git: on generated trees every pattern form of .gitignore files gives the list
// that `git ls-files -co --exclude-standard` gives, byte for byte; then the walk's own rules
// (links, .git, depth, options), skipped directories and loops, each walk that could hang or
// crash in a child process with a time limit.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { makeTempDir } = require('./helpers');
const { listFiles, listFilesSync } = require('..');

const PACKAGE = path.join(__dirname, '..');
const NUL = 0;

// git without the caller's configuration, so that no global ignore file takes part.
const BASE = makeTempDir('quillfen-walk-');
const GIT_HOME = fs.mkdtempSync(path.join(BASE, 'home-'));
const GIT_ENV = { ...process.env, HOME: GIT_HOME, GIT_CONFIG_NOSYSTEM: '1', XDG_CONFIG_HOME: '' };
delete GIT_ENV.GIT_DIR;
delete GIT_ENV.GIT_WORK_TREE;

function git(dir, ...args) {
  const result = spawnSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@t', ...args], {
    cwd: dir,
    env: GIT_ENV,
    maxBuffer: 1 << 28,
    timeout: 60000,
  });
  assert.equal(result.status, 0, `git ${args.join(' ')}: ${result.stderr}`);
  return result.stdout;
}

// Entries of a NUL-terminated list as latin1 strings (one character per byte), sorted bytewise.
function entries(encoded) {
  const list = [];
  let start = 0;
  for (let i = 0; i < encoded.length; i++) {
    if (encoded[i] !== NUL) continue;
    list.push(encoded.toString('latin1', start, i));
    start = i + 1;
  }
  return list.sort((a, b) => Buffer.compare(Buffer.from(a, 'latin1'), Buffer.from(b, 'latin1')));
}

function gitListing(dir, ...args) {
  return entries(git(dir, 'ls-files', '-z', '-co', ...args));
}

function writeTree(root, files) {
  for (const [file, content] of Object.entries(files)) {
    const full = path.join(root, file);
    fs.mkdirSync(path.dirname(full), { recursive: true });
    fs.writeFileSync(full, content);
  }
}

function makeRepository(files = {}) {
  const dir = fs.mkdtempSync(path.join(BASE, 'tree-'));
  git(dir, 'init', '-q', '.');
  writeTree(dir, files);
  return dir;
}

// Files every pattern row is tried on.
const TREE = [
  'a.log', 'b.txt', 'c.js', 'keep.log', 'x1', 'x2', 'xa', 'x-', ']x', 'foo', 'foobar',
  'bar/foo/inside', 'bar/baz/foo', 'doc/a.txt', 'doc/sub/b.txt', 'doc/c.md', 'build/out.js',
  'src/build/x.js', 'src/main.js', 'src/lib/util.js', 'src/lib/deep/more.js', 'a/b', 'a/x/b',
  'a/x/y/b', 'a/xb', 'ax/y/b', '#hash', '!bang', 'trail ', 'CAPS.TXT', 'file-9', 'sub/keep.txt',
  'sub/drop.txt', 'sub/inner/drop.txt',
];

const PATTERN_ROWS = [
  { form: 'a name matches at every depth', files: { '.gitignore': 'foo\n' } },
  { form: 'a star stays within a name', files: { '.gitignore': '*.log\n' } },
  { form: '? matches one byte', files: { '.gitignore': 'x?\n' } },
  { form: 'a class', files: { '.gitignore': 'x[12]\n' } },
  { form: 'a range', files: { '.gitignore': 'x[0-9]\n' } },
  { form: 'a class negated with !', files: { '.gitignore': 'x[!0-9]\n' } },
  { form: 'a class negated with ^', files: { '.gitignore': 'x[^a]\n' } },
  { form: '] first in a class, - last', files: { '.gitignore': '[]]x\nx[a-]\n' } },
  { form: 'an escape inside a class', files: { '.gitignore': 'x[\\-]\n' } },
  { form: 'a named class', files: { '.gitignore': '*[[:digit:]]\n' } },
  { form: '**/ at the start', files: { '.gitignore': '**/foo\n' } },
  { form: '/** at the end', files: { '.gitignore': 'doc/**\n' } },
  { form: '/**/ in the middle', files: { '.gitignore': 'a/**/b\n' } },
  { form: '** beside other bytes is a star', files: { '.gitignore': 'src/**.js\n' } },
  { form: '** right after a literal head', files: { '.gitignore': 'a**/b\n' } },
  { form: '** alone in a subdirectory', files: { 'sub/.gitignore': '**\n' } },
  { form: 'a leading / anchors', files: { '.gitignore': '/foo\n' } },
  { form: 'an inner / anchors', files: { '.gitignore': 'src/build\n' } },
  { form: 'a star in an anchored pattern stays within a name', files: { '.gitignore': 'doc/*.txt\n' } },
  { form: 'a trailing / matches directories only', files: { '.gitignore': 'foo/\n' } },
  { form: '! re-includes', files: { '.gitignore': '*.log\n!keep.log\n' } },
  { form: '! cannot re-include below an ignored directory', files: { '.gitignore': 'doc/\n!doc/a.txt\n' } },
  { form: 'everything but directories, then re-included', files: { '.gitignore': '*\n!*/\n!*.js\n' } },
  { form: 'comments and blank lines', files: { '.gitignore': '# foo\n\n   \nb.txt\n' } },
  { form: 'escaped # and !', files: { '.gitignore': '\\#hash\n\\!bang\n' } },
  { form: 'trailing spaces dropped, an escaped one kept', files: { '.gitignore': 'c.js   \ntrail\\ \n' } },
  { form: 'carriage returns, and a last line without newline', files: { '.gitignore': 'b.txt\r\nfoo\r\nc.js' } },
  { form: 'a carriage return ending the file', files: { '.gitignore': 'c.js\r' } },
  { form: 'a byte order mark', files: { '.gitignore': '\uFEFFb.txt\n' } },
  { form: 'case matters', files: { '.gitignore': '*.txt\n' } },
  { form: 'an unterminated class and a trailing backslash match nothing', files: { '.gitignore': '[abc\nfoo\\\nb.txt\n' } },
  {
    form: 'a nested file is anchored at its directory',
    files: { '.gitignore': '*.txt\n', 'sub/.gitignore': '!keep.txt\n/inner/\n' },
  },
  { form: 'a deeper file overrides', files: { '.gitignore': '!drop.txt\n', 'sub/.gitignore': 'drop.txt\n' } },
  {
    form: '.git/info/exclude ranks below .gitignore',
    files: { '.git/info/exclude': '*.md\nb.txt\n', '.gitignore': '!b.txt\n' },
  },
  {
    form: 'a .gitignore that is a symbolic link is not read',
    files: { 'real-ignore': 'b.txt\n' },
    links: { '.gitignore': 'real-ignore' },
    ignoresNothing: true,
  },
];

test('every pattern form lists what git lists', async (t) => {
  for (const row of PATTERN_ROWS) {
    await t.test(row.form, async () => {
      const dir = makeRepository(Object.fromEntries(TREE.map((file) => [file, file])));
      writeTree(dir, row.files);
      for (const [link, target] of Object.entries(row.links ?? {})) fs.symlinkSync(target, path.join(dir, link));
      const expected = gitListing(dir, '--exclude-standard');
      if (!row.ignoresNothing) assert.notDeepEqual(expected, gitListing(dir), 'the row ignores something');
      const listing = await listFiles(dir);
      assert.deepEqual(entries(listing.encoded), expected);
      assert.equal(listing.count, expected.length);
      assert.deepEqual(entries(listFilesSync(dir).encoded), expected);
    });
  }
});
