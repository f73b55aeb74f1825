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
const { makeTempDir, settleTimestamps } = require('./helpers');
const { listFiles, listFilesSync, FileHashCache } = require('..');
const { FileList } = require('../lib/internal/cache_file_list');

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
  // gitignore's documentation makes "**" special only as a leading "**/", a trailing "/**" and an
  // inner "/**/" ("other consecutive asterisks are considered regular asterisks"), so "a**/b" is
  // "a*/b". The git installed here (2.39) answers otherwise: it compares the literal head "a"
  // first and takes the "**" after it for a whole segment, ignoring a/x/b, a/x/y/b and ax/y/b
  // too. The row holds the documented verdict: `ignored` lists what it ignores of TREE.
  { form: '** right after a literal head is a plain *', files: { '.gitignore': 'a**/b\n' }, ignored: ['a/b'] },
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
      const expected = row.ignored
        ? gitListing(dir).filter((file) => !row.ignored.includes(file))
        : gitListing(dir, '--exclude-standard');
      if (!row.ignoresNothing) assert.notDeepEqual(expected, gitListing(dir), 'the row ignores something');
      const listing = await listFiles(dir);
      assert.deepEqual(entries(listing.encoded), expected);
      assert.equal(listing.count, expected.length);
      assert.deepEqual(listing.errors, [], 'no ignore file failed');
      assert.deepEqual(entries(listFilesSync(dir).encoded), expected);
    });
  }
});

test('a .gitignore that is a directory is walked as git walks it, and reported as unreadable', async () => {
  const dir = makeRepository({ 'a.txt': 'a', '.gitignore/c.txt': 'c', 'sub/b.txt': 'b', 'sub/.gitignore/d.txt': 'd' });
  const unreadable = (at) => ({ path: at, errno: -os.constants.errno.EISDIR, code: 'EISDIR' });
  const listing = await listFiles(dir);
  assert.deepEqual(listing.files, gitListing(dir, '--exclude-standard'));
  assert.deepEqual(listing.errors, [unreadable('.gitignore'), unreadable('sub/.gitignore')]);
  // Below the top, the one above the root is reported by the path it was read from.
  const below = listFilesSync(path.join(dir, 'sub'));
  assert.deepEqual(below.files, ['.gitignore/d.txt', 'b.txt']);
  assert.deepEqual(below.errors, [unreadable('.gitignore'), unreadable(path.join(fs.realpathSync(dir), '.gitignore'))]);
});

// The walk in a child process, so that a hang or a crash fails the test instead of the runner.
// `prelude` runs first (for instance to drop root's rights). Prints the entries and the errors.
function walkInChild(dir, options = {}, { prelude = '', sync = false, shell = '' } = {}) {
  const script = `${prelude}
    const { listFiles, listFilesSync } = require(${JSON.stringify(PACKAGE)});
    const report = (listing) => process.stdout.write(JSON.stringify({
      encoded: listing.encoded.toString('latin1'),
      errors: listing.errors.map(({ path, code }) => ({ path, code })),
    }));
    const [dir, options] = [process.argv[1], JSON.parse(process.argv[2])];
    if (${sync}) report(listFilesSync(dir, options));
    else listFiles(dir, options).then(report);`;
  const node = [process.execPath, '-e', script, dir, JSON.stringify(options)];
  const [command, args] = shell
    ? ['sh', ['-c', `${shell} && exec "$@"`, 'sh', ...node]]
    : [node[0], node.slice(1)];
  const result = spawnSync(command, args, { encoding: 'utf8', timeout: 60000 });
  assert.equal(result.error, undefined, 'the walk ends within 60 s');
  assert.equal(result.status, 0, result.stderr);
  const { encoded, errors } = JSON.parse(result.stdout);
  return { entries: entries(Buffer.from(encoded, 'latin1')), errors };
}

const isRoot = process.getuid() === 0;

test('symbolic links are listed as git lists them, links to directories too, and never followed', () => {
  const dir = makeRepository({ 'a/f': 'f', 'a/g/h': 'h' });
  const links = { 'a/to-file': 'f', dangling: 'nowhere', self: 'self', 'to-dir': 'a', 'a/g/up': '../..', 'a/abs': dir };
  for (const [link, target] of Object.entries(links)) fs.symlinkSync(target, path.join(dir, link));
  const expected = gitListing(dir, '--exclude-standard');
  assert.deepEqual(expected, ['a/abs', 'a/f', 'a/g/h', 'a/g/up', 'a/to-file', 'dangling', 'self', 'to-dir']);
  for (const sync of [false, true]) {
    const { entries: listed, errors } = walkInChild(dir, {}, { sync });
    assert.deepEqual(listed, expected);
    assert.deepEqual(errors, []);
  }
});

test('names with newlines and bytes that are not UTF-8 come back byte for byte', async () => {
  const dir = makeRepository();
  const names = [
    Buffer.from('line\nbreak'),
    Buffer.from([0x66, 0xff, 0xfe]),
    Buffer.from([0xc3, 0x28]),
    Buffer.from('tab\there'),
    Buffer.from('caf\u00e9'),
  ];
  const odd = Buffer.concat([Buffer.from(dir), Buffer.from('/dir-'), Buffer.from([0xe2, 0x82])]);
  fs.mkdirSync(odd);
  fs.writeFileSync(Buffer.concat([odd, Buffer.from('/inside')]), '');
  for (const name of names) fs.writeFileSync(Buffer.concat([Buffer.from(`${dir}/`), name]), '');
  const expected = gitListing(dir, '--exclude-standard');
  assert.equal(expected.length, names.length + 1);
  const listing = await listFiles(dir);
  assert.deepEqual(entries(listing.encoded), expected);
  assert.ok(listing.files.includes('line\nbreak'));
  assert.ok(listing.files.includes('f\ufffd\ufffd'));
});

test('the list comes sorted bytewise, the lanes\' runs merged', async () => {
  // Hundreds of directories spread the walk over its lanes; the names extend one another with
  // bytes below and above "/", and bytes above 0x7f sort as unsigned.
  const dir = makeRepository();
  const files = {};
  for (let i = 0; i < 300; i++) {
    const top = `d${String(i * 7919 % 300).padStart(3, '0')}`;
    for (const name of ['x.js', 'x.y', 'x-z/w', 'x/y', 'x/y-/z', 'x/y.z', 'x0', '\u00e9']) files[`${top}/${name}`] = '';
  }
  writeTree(dir, files);
  const raw = (encoded) => encoded.toString('latin1').split('\0').slice(0, -1);
  const expected = gitListing(dir, '--exclude-standard');
  assert.equal(expected.length, Object.keys(files).length);
  assert.deepEqual(raw((await listFiles(dir)).encoded), expected);
  assert.deepEqual(raw(listFilesSync(dir).encoded), expected);
});

test('an empty tree lists nothing', async (t) => {
  const plain = fs.mkdtempSync(path.join(BASE, 'empty-'));
  const repository = makeRepository();
  for (const [name, dir] of [['a plain directory', plain], ['a repository without files', repository]]) {
    await t.test(name, async () => {
      for (const listing of [await listFiles(dir), listFilesSync(dir)]) {
        assert.equal(listing.count, 0);
        assert.equal(listing.encoded.length, 0);
        assert.deepEqual(listing.files, []);
        assert.deepEqual(listing.errors, []);
      }
    });
  }
});

test('no entry named .git is listed, nor anything below one', async () => {
  const dir = makeRepository({
    'sub/.git': 'gitdir: ../elsewhere\n',
    'sub/kept': '',
    'deep/x/.git/HEAD': 'ref: refs/heads/main\n',
    'deep/x/.git/config': '',
    'deep/x/kept': '',
    '.git/extra': '',
  });
  const listing = await listFiles(dir);
  assert.deepEqual(listing.files, ['deep/x/kept', 'sub/kept']);
});

test('options: no ignore files, extra patterns, extra ignore files, a depth cap', async (t) => {
  const dir = makeRepository(Object.fromEntries(TREE.map((file) => [file, file])));
  writeTree(dir, {
    '.gitignore': '*.log\ndoc/\n',
    'src/.gitignore': 'util.js\n',
    '.git/info/exclude': '!b.txt\n*.md\n',
    '../extra-ignore': 'b.txt\nc.js\n!keep.log\n',
  });
  const extra = path.join(dir, '..', 'extra-ignore');
  const cases = [
    { name: 'gitignore: false lists ignored files too', options: { gitignore: false }, git: [] },
    {
      name: 'patterns rank above every ignore file',
      options: { patterns: ['src/', '!a.log', 'x?'] },
      git: ['--exclude-standard', '-x', 'src/', '-x', '!a.log', '-x', 'x?'],
    },
    {
      name: 'patterns apply without ignore files',
      options: { gitignore: false, patterns: ['*.js'] },
      git: ['-x', '*.js'],
    },
    {
      name: 'extra ignore files rank below .git/info/exclude',
      options: { excludeFiles: [extra] },
      git: [`--exclude-from=${extra}`, '--exclude-standard'],
    },
  ];
  for (const { name, options, git: gitArgs } of cases) {
    await t.test(name, async () => {
      const expected = gitListing(dir, ...gitArgs);
      assert.deepEqual(entries((await listFiles(dir, options)).encoded), expected);
      assert.deepEqual(entries(listFilesSync(dir, options).encoded), expected);
    });
  }
  await t.test('maxDepth caps the directory levels entered', async () => {
    const all = gitListing(dir, '--exclude-standard');
    for (const maxDepth of [0, 1, 2, 3]) {
      const expected = all.filter((file) => file.split('/').length <= maxDepth + 1);
      assert.deepEqual((await listFiles(dir, { maxDepth })).files, expected, `maxDepth ${maxDepth}`);
    }
    assert.deepEqual((await listFiles(dir, { maxDepth: Infinity })).files, all);
  });
  await t.test('a missing extra ignore file is skipped, an unreadable one reported', async () => {
    const listing = await listFiles(dir, { excludeFiles: [path.join(dir, 'missing'), path.join(dir, 'doc')] });
    assert.deepEqual(listing.files, (await listFiles(dir)).files);
    assert.deepEqual(listing.errors, [{ path: path.join(dir, 'doc'), errno: -os.constants.errno.EISDIR, code: 'EISDIR' }]);
  });
});

test('coreExcludes reads the ignore file that git configuration names, or git\'s default one', async (t) => {
  const dir = makeRepository({ 'a.txt': '', 'b.txt': '', 'c.js': '', 'd.md': '', '.gitignore': '!d.md\n' });
  const home = fs.mkdtempSync(path.join(BASE, 'config-home-'));
  const cases = [
    { name: 'the default file', files: { '.config/git/ignore': 'a.txt\n' } },
    {
      name: 'core.excludesFile in ~/.gitconfig, with ~/',
      files: { '.gitconfig': '[core]\n\texcludesFile = ~/my-ignore\n', 'my-ignore': 'b.txt\n*.md\n' },
    },
    {
      name: 'the repository configuration wins',
      files: { '.gitconfig': '[core]\n\texcludesfile = ~/my-ignore\n', 'my-ignore': 'b.txt\n', 'repo-ignore': '*.js\n' },
      repository: `[Core]\n  ExcludesFile = "${path.join(home, 'repo-ignore')}" ; comment\n`,
    },
  ];
  const saved = { HOME: process.env.HOME, XDG: process.env.XDG_CONFIG_HOME, NOSYSTEM: process.env.GIT_CONFIG_NOSYSTEM };
  t.after(() => {
    for (const [key, value] of [['HOME', saved.HOME], ['XDG_CONFIG_HOME', saved.XDG], ['GIT_CONFIG_NOSYSTEM', saved.NOSYSTEM]]) {
      if (value === undefined) delete process.env[key];
      else process.env[key] = value;
    }
  });
  for (const { name, files, repository } of cases) {
    await t.test(name, async () => {
      fs.rmSync(home, { recursive: true, force: true });
      fs.mkdirSync(home);
      writeTree(home, files);
      fs.writeFileSync(path.join(dir, '.git', 'config'), `[core]\n\tbare = false\n${repository ?? ''}`);
      Object.assign(process.env, { HOME: home, GIT_CONFIG_NOSYSTEM: '1' });
      delete process.env.XDG_CONFIG_HOME;
      const result = spawnSync('git', ['ls-files', '-z', '-co', '--exclude-standard'], {
        cwd: dir,
        env: { ...GIT_ENV, HOME: home, XDG_CONFIG_HOME: '' },
      });
      const expected = entries(result.stdout);
      assert.deepEqual((await listFiles(dir, { coreExcludes: true })).files, expected);
      assert.notDeepEqual(listFilesSync(dir).files, expected, 'the configured file is read only on request');
    });
  }
});

test('a linked work tree takes info/exclude and core.excludesFile from the repository it shares, as git does', async () => {
  const main = makeRepository({ 'seed.txt': '' });
  git(main, 'add', '-A');
  git(main, 'commit', '-q', '-m', 'seed');
  const linked = path.join(BASE, `linked-${path.basename(main)}`);
  git(main, 'worktree', 'add', '-q', linked);
  const ignoreFile = path.join(main, 'configured-ignore');
  fs.writeFileSync(ignoreFile, 'by-config.txt\n');
  fs.appendFileSync(path.join(main, '.git', 'info', 'exclude'), 'by-exclude.txt\n');
  git(main, 'config', 'core.excludesFile', ignoreFile);
  writeTree(linked, { 'by-exclude.txt': '', 'by-config.txt': '', 'kept.txt': '', 'sub/by-exclude.txt': '' });
  const expected = gitListing(linked, '--exclude-standard');
  assert.deepEqual(expected, ['kept.txt', 'seed.txt'], 'git leaves out what the shared files name');
  assert.deepEqual((await listFiles(linked, { coreExcludes: true })).files, expected);
  assert.deepEqual(listFilesSync(path.join(linked, 'sub'), { coreExcludes: true }).files, []);
});

test('a relative core.excludesFile is read from the top of the work tree, also for a root below it', async () => {
  const dir = makeRepository({ 'x.txt': '', 'y.txt': '', 'sub/x.txt': '', 'sub/y.txt': '', ignores: 'x.txt\n', 'sub/ignores': 'y.txt\n' });
  git(dir, 'config', 'core.excludesFile', 'ignores');
  for (const root of [dir, path.join(dir, 'sub')]) {
    const expected = gitListing(root, '--exclude-standard');
    assert.ok(!expected.includes('x.txt'), 'git reads the top\'s file');
    assert.deepEqual((await listFiles(root, { coreExcludes: true })).files, expected, root);
  }
});

test('a listing goes into FileHashCache as it is, names that are not UTF-8 by their bytes', async () => {
  const dir = makeRepository({ 'a.txt': 'a', 'sub/b.txt': 'b' });
  const odd = Buffer.concat([Buffer.from(`${dir}/sub/`), Buffer.from([0x63, 0xfe, 0xff])]);
  fs.writeFileSync(odd, 'c');
  // Files written in the tick of the cache's check are read again on the next one.
  settleTimestamps();
  const listing = await listFiles(dir);
  const list = FileList.fromEncoded(listing.encoded, listing.count);
  assert.equal(FileList.from('files', list), list, 'taken without a check or a copy');
  assert.deepEqual(list.files, ['a.txt', 'sub/b.txt', 'sub/c\uFFFD\uFFFD']);
  assert.deepEqual(list.joined, Buffer.concat([Buffer.from('a.txtsub/b.txtsub/c'), Buffer.from([0xfe, 0xff])]));
  const cache = new FileHashCache(path.join(BASE, `listing-${path.basename(dir)}.qln`));
  assert.equal((await cache.open(list, dir)).status, 'NoData');
  assert.equal(await cache.write(), true);
  assert.equal((await cache.open(list, dir)).status, 'Unchanged', 'every file, the odd one too, is found as it was');
  cache.close();
  fs.appendFileSync(odd, 'changed');
  const changed = await cache.open(list, dir);
  assert.deepEqual([changed.status, changed.changed], ['Changed', ['sub/c\uFFFD\uFFFD']]);
  cache.close();
});

test('argument errors and a root that cannot be listed', async (t) => {
  const dir = makeRepository({ file: '' });
  const cases = [
    [[42], TypeError, 'ERR_INVALID_ARG_TYPE'],
    [[''], TypeError, 'ERR_INVALID_ARG_VALUE'],
    [[dir, { patterns: 'x' }], TypeError, 'ERR_INVALID_ARG_TYPE'],
    [[dir, { patterns: ['x', 1] }], TypeError, 'ERR_INVALID_ARG_TYPE'],
    [[dir, { excludeFiles: [null] }], TypeError, 'ERR_INVALID_ARG_TYPE'],
    [[dir, { gitignore: 'no' }], TypeError, 'ERR_INVALID_ARG_TYPE'],
    [[dir, { maxDepth: -1 }], RangeError, 'ERR_OUT_OF_RANGE'],
    [[dir, { maxDepth: 1.5 }], RangeError, 'ERR_OUT_OF_RANGE'],
    [[dir, 7], TypeError, 'ERR_INVALID_ARG_TYPE'],
    [[path.join(dir, 'missing')], Error, 'ENOENT'],
    [[path.join(dir, 'file')], Error, 'ENOTDIR'],
  ];
  for (const [callArgs, type, code] of cases) {
    await t.test(`${JSON.stringify(callArgs.slice(1))} ${code}`, async () => {
      assert.throws(() => listFilesSync(...callArgs), (error) => error instanceof type && error.code === code);
      await assert.rejects(listFiles(...callArgs), (error) => error instanceof type && error.code === code);
    });
  }
  const error = await listFiles(path.join(dir, 'missing')).catch((e) => e);
  assert.equal(error.path, path.join(dir, 'missing'));
  assert.equal(error.errno, -os.constants.errno.ENOENT);
});

// As root, the walk runs as nobody, for whom permissions count.
const AS_NOBODY = isRoot ? 'process.setgid(65534); process.setuid(65534);' : '';

test('an unreadable directory is reported with its errno and skipped', () => {
  const dir = makeRepository({ 'open/f': '', 'closed/secret': '', 'closed/sub/deeper': '', 'listable/x': '', z: '' });
  fs.chmodSync(BASE, 0o755);
  fs.chmodSync(dir, 0o755);
  fs.chmodSync(path.join(dir, 'closed'), 0o000);
  // Searchable but not readable: it opens, and reading its entries is refused.
  fs.chmodSync(path.join(dir, 'listable'), 0o311);
  try {
    for (const sync of [false, true]) {
      const { entries: listed, errors } = walkInChild(dir, {}, { prelude: AS_NOBODY, sync });
      assert.deepEqual(listed, ['open/f', 'z']);
      assert.deepEqual(errors, [
        { path: 'closed', code: 'EACCES' },
        { path: 'listable', code: 'EACCES' },
      ]);
    }
  } finally {
    fs.chmodSync(path.join(dir, 'closed'), 0o755);
    fs.chmodSync(path.join(dir, 'listable'), 0o755);
  }
});

// The loop closes on the root, or on a directory between the root and the mount, which the walk
// opened as one on its parent's mount without examining it.
test('a directory loop through a bind mount is reported and skipped', async (t) => {
  if (!isRoot) return t.skip('mount --bind needs root');
  for (const source of ['', 'a']) {
    await t.test(`a bind mount of ${source === '' ? 'the root' : source} below it`, (t) => {
      const dir = makeRepository({ 'a/f': '', 'a/b/g': '' });
      const mountPoint = path.join(dir, 'a', 'b', 'loop');
      fs.mkdirSync(mountPoint);
      const mounted = spawnSync('mount', ['--bind', path.join(dir, source), mountPoint], { encoding: 'utf8' });
      if (mounted.status !== 0) return t.skip(`mount --bind failed: ${mounted.stderr.trim()}`);
      try {
        for (const sync of [false, true]) {
          const { entries: listed, errors } = walkInChild(dir, {}, { sync });
          assert.deepEqual(listed, ['a/b/g', 'a/f']);
          assert.deepEqual(errors, [{ path: 'a/b/loop', code: 'ELOOP' }]);
        }
      } finally {
        spawnSync('umount', [mountPoint]);
      }
    });
  }
});

test('thousands of sibling directories list completely under a low descriptor limit', () => {
  const dir = makeRepository();
  const count = 1500;
  for (let i = 0; i < count; i++) writeTree(dir, { [`d${i}/f`]: '' });
  const expected = gitListing(dir, '--exclude-standard');
  assert.equal(expected.length, count);
  for (const sync of [false, true]) {
    const { entries: listed, errors } = walkInChild(dir, {}, { sync, shell: 'ulimit -n 160' });
    assert.deepEqual(errors, []);
    assert.deepEqual(listed, expected);
  }
});

// Installs a few packages into a fresh repository; null (with the reason) when npm cannot.
function installPackages(dir) {
  const manifest = {
    name: 'walk-fixture',
    private: true,
    dependencies: { typescript: '^5.9.3', '@types/node': '^20.19.43', lz4js: '^0.2.0', 'node-addon-api': '^8.9.2' },
  };
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify(manifest, null, 2));
  const npm = ['install', '--prefer-offline', '--no-audit', '--no-fund', '--ignore-scripts', '--loglevel=error'];
  const result = spawnSync('npm', npm, { cwd: dir, encoding: 'utf8', timeout: 180000 });
  if (result.error || result.status !== 0) return `npm install failed: ${result.error?.message ?? result.stderr.trim().split('\n').pop()}`;
  return null;
}

test('a repository with installed npm packages lists as git lists it', async (t) => {
  const dir = makeRepository({
    '.gitignore': [
      '*.map',
      'node_modules/typescript/lib/*.js',
      '!node_modules/typescript/lib/tsc.js',
      'node_modules/**/README.md',
      '/node_modules/.package-lock.json',
      'node_modules/@types/node/*/',
      '',
    ].join('\n'),
    'src/index.js': 'module.exports = 1;\n',
  });
  const failure = installPackages(dir);
  if (failure) return t.skip(failure);
  git(dir, 'add', 'package.json', 'package-lock.json', '.gitignore', 'src/index.js');
  git(dir, 'commit', '-q', '-m', 'fixture');
  const expected = gitListing(dir, '--exclude-standard');
  assert.deepEqual(entries(git(dir, 'ls-files', '-z', '-ci', '--exclude-standard')), [], 'nothing tracked is ignored');
  assert.ok(expected.length > 200, `${expected.length} files`);
  assert.ok(expected.some((file) => file.startsWith('node_modules/.bin/')), 'the links of .bin are listed');
  const { entries: listed, errors } = walkInChild(dir);
  assert.deepEqual(errors, []);
  assert.deepEqual(listed, expected);
  assert.deepEqual(entries(listFilesSync(dir).encoded), expected);
});

test('a root below the top of a work tree honours the ignore files above it, as git run there does', async (t) => {
  const dir = makeRepository({
    '.gitignore': '*.log\na/b/inner/\n/top-only\n/a/b/anchored\n',
    '.git/info/exclude': '*.md\n',
    'a/.gitignore': '!keep.log\nb/from-a\n',
    'a/b/.gitignore': 'own\n',
    'top-only': '',
    'ignored/x/file': '',
  });
  for (const file of ['x.log', 'keep.log', 'inner/f', 'top-only', 'anchored', 'from-a', 'own', 'doc.md', 'kept', 'deep/kept']) {
    writeTree(dir, { [`a/b/${file}`]: '' });
  }
  fs.appendFileSync(path.join(dir, '.gitignore'), 'ignored/\n');
  fs.symlinkSync(path.join(dir, 'a', 'b'), path.join(BASE, `link-${path.basename(dir)}`));
  const cases = [
    ['two levels down', 'a/b', path.join(dir, 'a', 'b')],
    ['one level down', 'a', path.join(dir, 'a')],
    ['through a symbolic link', 'a/b', path.join(BASE, `link-${path.basename(dir)}`)],
    ['inside an ignored directory', 'ignored/x', path.join(dir, 'ignored', 'x')],
  ];
  for (const [name, below, root] of cases) {
    await t.test(name, async () => {
      const expected = gitListing(path.join(dir, below), '--exclude-standard');
      assert.deepEqual((await listFiles(root)).files, expected);
      assert.deepEqual(listFilesSync(root).files, expected);
    });
  }
  assert.deepEqual(gitListing(path.join(dir, 'ignored', 'x'), '--exclude-standard'), [], 'git lists nothing there');
  assert.deepEqual((await listFiles(path.join(dir, 'a', 'b'), { patterns: ['/kept'] })).files.includes('kept'), false,
    'the caller\'s patterns count from the root');
});

// A worker thread terminated while its walks run, on the pool and on its own thread: the lanes see
// the pool stop and end, a call cut off on the worker's thread raises nothing fatal, nothing
// hangs, and the main thread's walk afterwards is whole.
test('terminating a worker thread in the middle of its walks', () => {
  const dir = makeRepository();
  for (let i = 0; i < 400; i++) writeTree(dir, { [`d${i % 20}/e${i}/f`]: '' });
  const script = `
    const { Worker } = require('node:worker_threads');
    const { listFilesSync } = require(${JSON.stringify(PACKAGE)});
    const dir = process.argv[1];
    const worker = \`
      const { listFiles, listFilesSync } = require(${JSON.stringify(PACKAGE)});
      const { parentPort } = require('node:worker_threads');
      const dir = \${JSON.stringify(dir)};
      for (let i = 0; i < 16; i++) listFiles(dir);
      parentPort.postMessage('running');
      for (;;) listFilesSync(dir, { maxDepth: 0 });
    \`;
    (async () => {
      for (let round = 0; round < 20; round++) {
        const thread = new Worker(worker, { eval: true });
        await new Promise((resolve) => thread.once('message', resolve));
        await thread.terminate();
      }
      process.stdout.write(String(listFilesSync(dir).count));
    })();`;
  const result = spawnSync(process.execPath, ['-e', script, dir], { encoding: 'utf8', timeout: 60000 });
  assert.equal(result.error, undefined, 'the child ends within 60 s');
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout, '400');
});

// Seeded random .gitignore files over a seeded random tree, each against git: beyond the rows
// above, the combinations of pieces (classes next to stars, "**" next to names, escapes, spaces,
// negation) that nobody thought to write down.
test('random ignore files list what git lists', async () => {
  let x = 0x9e3779b9;
  const pick = (items) => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return items[x % items.length];
  };
  const PIECES = ['a', 'b', 'x', '.', '-', ' ', '*', '?', '**', '/', '**/', '/**', '[ab]', '[!a]', '[a-b]', '[]a]',
    '[a-]', '[[:alpha:]]', '[', ']', '\\*', '\\ ', '\\', '\\#', '\\!', '#', '\r'];
  const NAMES = ['a', 'b', 'ab', 'ba', 'aa', 'x.a', 'a-b', 'a b', '*', '#a'];
  for (let round = 0; round < 80; round++) {
    const dir = makeRepository();
    for (let i = 0; i < 25; i++) {
      const parts = Array.from({ length: pick([1, 2, 3]) }, () => pick(NAMES));
      const file = path.join(dir, ...parts);
      if (fs.existsSync(file) || fs.existsSync(path.dirname(file)) && !fs.statSync(path.dirname(file)).isDirectory()) continue;
      try {
        fs.mkdirSync(path.dirname(file), { recursive: true });
        fs.writeFileSync(file, '');
      } catch {
        // A file already holds a directory's name on this path.
      }
    }
    const written = {};
    for (const where of ['', 'a', 'b']) {
      if (where !== '' && (!fs.existsSync(path.join(dir, where)) || pick([true, false]))) continue;
      if (!fs.statSync(path.join(dir, where)).isDirectory()) continue;
      const lines = Array.from({ length: pick([1, 2, 3, 4]) }, () =>
        pick(['', '', '', '!']) + Array.from({ length: pick([1, 2, 3, 4]) }, () => pick(PIECES)).join(''));
      written[where] = `${lines.join('\n')}\n`;
      fs.writeFileSync(path.join(dir, where, '.gitignore'), written[where]);
    }
    assert.deepEqual(entries((await listFiles(dir)).encoded), gitListing(dir, '--exclude-standard'), JSON.stringify(written));
  }
});
