'use strict';
// quillfen status: on a git repository changed by a script it reports exactly the script's
// changes, as git itself sees them; outside git it walks the tree; exit codes, options, --help,
// the phase line.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { makeTempDir, makeFileTree, seededBytes, holdFlock, asOtherUser, loadedModules } = require('./helpers');
const { createPhaseLine } = require('../lib/internal/progress');

const BIN = path.join(__dirname, '..', 'bin', 'quillfen.js');
const GIT_ENV = { ...process.env, GIT_CONFIG_GLOBAL: '/dev/null', GIT_CONFIG_NOSYSTEM: '1' };

function quillfen(args, cwd, env = process.env) {
  return spawnSync(process.execPath, [BIN, ...args], { cwd, env, encoding: 'utf8', timeout: 60000 });
}

function git(repo, ...args) {
  return execFileSync('git', args, { cwd: repo, env: GIT_ENV, encoding: 'utf8' });
}

function makeRepository(count) {
  const repo = makeTempDir('quillfen-status-');
  const files = makeFileTree(repo, count);
  fs.writeFileSync(path.join(repo, '.gitignore'), 'build/\n');
  git(repo, '-c', 'init.defaultBranch=main', 'init', '-q');
  git(repo, 'add', '-A');
  git(repo, '-c', 'user.name=t', '-c', 'user.email=t@example.com', 'commit', '-q', '-m', 'tree');
  return { repo, files: [...files, '.gitignore'] };
}

// `git status --porcelain` as M/A/D lines: untracked files are new ("??" → A).
function gitChanges(repo) {
  const letters = { '??': 'A', ' M': 'M', ' D': 'D' };
  return byPath(git(repo, 'status', '--porcelain', '-z', '--untracked-files=all')
    .split('\0')
    .filter((line) => line !== '' && !line.slice(3).startsWith('node_modules/'))
    .map((line) => `${letters[line.slice(0, 2)]} ${line.slice(3)}`));
}

// Lines "X path" in path order (bytewise, as the command prints them).
function byPath(lines) {
  return lines.sort((a, b) => Buffer.compare(Buffer.from(a.slice(2)), Buffer.from(b.slice(2))));
}

function lines(stdout) {
  return stdout.split('\n').filter((line) => line !== '');
}

test('status on a git repository reports exactly what a script changed, as git does', () => {
  const { repo, files } = makeRepository(400);
  const first = quillfen(['status', repo]);
  assert.equal(first.status, 0, first.stderr);
  assert.equal(first.stdout, '', 'the first run only records');
  assert.match(first.stderr, /no earlier run recorded; recorded 401 files/);
  assert.ok(fs.existsSync(path.join(repo, '.git', 'quillfen', 'status.qln')), 'the record is in the git directory');
  assert.ok(!fs.existsSync(path.join(repo, 'node_modules')), 'no node_modules made in a repository without one');
  assert.equal(git(repo, 'status', '--porcelain'), '', 'git sees no new file');
  assert.equal(quillfen(['status', repo]).stdout, '');

  const sameSize = path.join(repo, files[10]);
  const bytes = fs.readFileSync(sameSize);
  bytes[bytes.length - 1] ^= 1;
  fs.writeFileSync(sameSize, bytes);
  fs.appendFileSync(path.join(repo, files[20]), 'grown');
  fs.rmSync(path.join(repo, files[30]));
  fs.writeFileSync(path.join(repo, 'd00', 'new file.txt'), seededBytes(5000, 3));
  fs.writeFileSync(path.join(repo, 'ünïcode-✓.txt'), 'new');
  const touched = new Date(Date.now() + 60000);
  fs.utimesSync(path.join(repo, files[40]), touched, touched);
  fs.mkdirSync(path.join(repo, 'build'));
  fs.writeFileSync(path.join(repo, 'build', 'ignored.js'), 'ignored by .gitignore');

  const expected = byPath([
    `M ${files[10]}`,
    `M ${files[20]}`,
    `D ${files[30]}`,
    'A d00/new file.txt',
    'A ünïcode-✓.txt',
  ]);
  assert.deepEqual(gitChanges(repo), expected, 'the script changed what it meant to');
  const second = quillfen(['status', '--exit-code', '.'], repo);
  assert.equal(second.status, 1, second.stderr);
  assert.deepEqual(lines(second.stdout), expected);

  const third = quillfen(['status', '--exit-code'], repo);
  assert.equal(third.status, 0, third.stderr);
  assert.equal(third.stdout, '', 'each run records what it saw');

  fs.writeFileSync(path.join(repo, files[30]), 'back');
  assert.deepEqual(lines(quillfen(['status', repo]).stdout), [`A ${files[30]}`]);
});

test('status outside git walks DIR, skipping .git and node_modules, and keeps --cache where asked', () => {
  const dir = makeTempDir('quillfen-status-walk-');
  const files = makeFileTree(dir, 50);
  for (const skipped of ['node_modules/pkg/index.js', 'sub/node_modules/x.js', 'sub/.git/HEAD']) {
    fs.mkdirSync(path.join(dir, path.dirname(skipped)), { recursive: true });
    fs.writeFileSync(path.join(dir, skipped), 'skipped');
  }
  const cache = path.join(dir, 'records', 'walk.qln');
  assert.equal(quillfen(['status', dir, '--cache', cache]).status, 0);
  assert.ok(fs.existsSync(cache));
  assert.ok(!fs.existsSync(path.join(dir, 'node_modules', '.cache')), 'no default record beside the one asked for');

  for (const skipped of ['node_modules/pkg/index.js', 'sub/node_modules/x.js', 'sub/.git/HEAD']) {
    fs.appendFileSync(path.join(dir, skipped), ' and changed');
  }
  fs.writeFileSync(path.join(dir, files[0]), 'rewritten');
  fs.writeFileSync(path.join(dir, 'sub', 'added.js'), 'new');
  const run = quillfen(['status', `--cache=${cache}`, '--exit-code'], dir);
  assert.equal(run.status, 1, run.stderr);
  assert.deepEqual(lines(run.stdout), [`M ${files[0]}`, 'A sub/added.js'], 'the record itself is not listed');
});

// git and quillfen both without the caller's configuration: no global ignore file takes part.
function isolatedEnv() {
  const home = makeTempDir('quillfen-status-home-');
  return { ...process.env, HOME: home, XDG_CONFIG_HOME: '', GIT_CONFIG_NOSYSTEM: '1', GIT_CONFIG_GLOBAL: path.join(home, 'gitconfig') };
}

function gitIn(env, dir, ...args) {
  return execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@example.com', ...args], { cwd: dir, env, encoding: 'utf8' });
}

// Every regular file below `dir`, outside .git.
function filesBelow(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const file = path.join(dir, entry.name);
    if (entry.name === '.git') return [];
    if (entry.isDirectory()) return filesBelow(file);
    return entry.isFile() ? [file] : [];
  });
}

// What status takes for DIR's files, as "M path" lines: after a run, every file of DIR grows by a
// byte, so that the next run reports each file it lists as changed.
function statusListing(dir, env) {
  assert.equal(quillfen(['status', dir], dir, env).status, 0);
  for (const file of filesBelow(dir)) fs.appendFileSync(file, '+');
  const run = quillfen(['status', dir], dir, env);
  assert.equal(run.status, 0, run.stderr);
  return lines(run.stdout);
}

test('status lists what git ls-files -co --exclude-standard lists, in the main and in a linked work tree', async (t) => {
  const env = isolatedEnv();
  const base = makeTempDir('quillfen-status-trees-');
  const main = path.join(base, 'main');
  fs.mkdirSync(main);
  const files = {
    'kept.js': '1', 'src/a.js': '2', 'src/a.log': '3', 'src/deep/b.js': '4', 'logs/x.txt': '5',
    'by-exclude.txt': '6', 'by-config.txt': '7', 'by-global.txt': '8', 'src/.gitignore': '*.log\n!keep.log\n',
    'src/keep.log': '9', '.gitignore': 'logs/\n',
  };
  const write = (top) => {
    for (const [file, content] of Object.entries(files)) {
      fs.mkdirSync(path.join(top, path.dirname(file)), { recursive: true });
      fs.writeFileSync(path.join(top, file), content);
    }
  };
  gitIn(env, main, 'init', '-q');
  gitIn(env, main, 'commit', '-q', '--allow-empty', '-m', 'empty');
  const linked = path.join(base, 'linked');
  gitIn(env, main, 'worktree', 'add', '-q', linked);
  fs.appendFileSync(path.join(main, '.git', 'info', 'exclude'), 'by-exclude.txt\n');
  fs.writeFileSync(path.join(base, 'configured-ignore'), 'by-config.txt\n');
  gitIn(env, main, 'config', 'core.excludesFile', path.join(base, 'configured-ignore'));
  fs.writeFileSync(env.GIT_CONFIG_GLOBAL, '[core]\n\texcludesFile = ~/global-ignore\n');
  fs.writeFileSync(path.join(env.HOME, 'global-ignore'), 'by-global.txt\n');
  for (const [name, top] of [['main work tree', main], ['linked work tree', linked]]) {
    await t.test(name, () => {
      write(top);
      const listed = gitIn(env, top, 'ls-files', '-z', '-co', '--exclude-standard').split('\0').filter(Boolean);
      assert.ok(!listed.includes('by-config.txt') && listed.includes('src/keep.log'), 'the tree exercises the ignore files');
      const expected = byPath(listed.map((file) => `M ${file}`));
      assert.deepEqual(statusListing(top, env), expected);
      const gitDir = gitIn(env, top, 'rev-parse', '--absolute-git-dir').trim();
      assert.ok(fs.existsSync(path.join(gitDir, 'quillfen', 'status.qln')), `the record is in ${gitDir}`);
    });
  }
});

test('status never runs git: with a git on PATH that fails, a repository is still listed and recorded as one', () => {
  const { repo, files } = makeRepository(20);
  fs.mkdirSync(path.join(repo, 'build'));
  fs.writeFileSync(path.join(repo, 'build', 'ignored.js'), 'ignored');
  const bin = makeTempDir('quillfen-status-fake-git-');
  const marker = path.join(bin, 'ran');
  fs.writeFileSync(path.join(bin, 'git'), `#!/bin/sh\ntouch '${marker}'\nexit 1\n`, { mode: 0o755 });
  const env = { ...process.env, PATH: bin };
  const first = quillfen(['status', repo], repo, env);
  assert.equal(first.status, 0, first.stderr);
  assert.match(first.stderr, new RegExp(`recorded ${files.length} files in .*\\.git/quillfen/status\\.qln`));
  fs.appendFileSync(path.join(repo, files[3]), 'more');
  fs.appendFileSync(path.join(repo, 'build', 'ignored.js'), 'more');
  assert.deepEqual(lines(quillfen(['status', repo], repo, env).stdout), [`M ${files[3]}`]);
  assert.ok(!fs.existsSync(marker), 'git was not run');
});

test('a run that finds nothing changed leaves the record as it is; other runs store what they found', async (t) => {
  const { repo, files } = makeRepository(30);
  const record = path.join(repo, '.git', 'quillfen', 'status.qln');
  const long = new Date(Date.UTC(2001, 0, 1));
  const cases = [
    { name: 'nothing changed', change() {}, kept: true, stdout: '' },
    // Touched into the past: a time in the future would stay within the tick of every check until
    // it arrives, so the file would be read again (and the record rewritten) on each run.
    { name: 'a file touched', change: () => fs.utimesSync(path.join(repo, files[1]), new Date(), new Date(Date.now() - 10000)), kept: false, stdout: '' },
    { name: 'a file changed', change: () => fs.appendFileSync(path.join(repo, files[2]), 'x'), kept: false, stdout: `M ${files[2]}\n` },
    { name: 'nothing changed after that', change() {}, kept: true, stdout: '' },
  ];
  assert.equal(quillfen(['status', repo]).status, 0);
  for (const { name, change, kept, stdout } of cases) {
    await t.test(name, () => {
      fs.utimesSync(record, long, long);
      const before = fs.readFileSync(record);
      change();
      const run = quillfen(['status', repo]);
      assert.equal(run.status, 0, run.stderr);
      assert.equal(run.stdout, stdout);
      const after = fs.statSync(record);
      assert.equal(after.mtimeMs === long.getTime() && before.equals(fs.readFileSync(record)), kept);
    });
  }
  assert.equal(quillfen(['status', repo]).stdout, '', 'the touched file was stored as unchanged');
});

test('the record is never listed, wherever --cache puts it among the files', async (t) => {
  for (const record of ['!first.qln', 'mid/r.qln', '~last.qln']) {
    await t.test(record, () => {
      const dir = makeTempDir('quillfen-status-record-in-');
      for (const file of ['a.txt', 'mid/b.txt', `x${record}`, 'z.txt']) {
        fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
        fs.writeFileSync(path.join(dir, file), file);
      }
      const args = ['status', dir, '--cache', path.join(dir, record)];
      assert.match(quillfen(args).stderr, /recorded 4 files/);
      fs.appendFileSync(path.join(dir, `x${record}`), 'changed');
      assert.deepEqual(lines(quillfen(args).stdout), [`M x${record}`]);
    });
  }
});

test('a file whose name is not UTF-8 is checked by its own bytes', () => {
  const dir = makeTempDir('quillfen-status-bytes-');
  const name = Buffer.concat([Buffer.from(dir + path.sep), Buffer.from([0x62, 0xff, 0x2e, 0x74])]);
  fs.writeFileSync(name, 'first');
  fs.writeFileSync(path.join(dir, 'plain'), 'plain');
  const cache = path.join(makeTempDir('quillfen-status-bytes-record-'), 'r.qln');
  assert.match(quillfen(['status', dir, '--cache', cache]).stderr, /recorded 2 files/);
  assert.equal(quillfen(['status', dir, '--cache', cache]).stdout, '', 'both files are found again as they were');
  fs.appendFileSync(name, ' and more');
  assert.deepEqual(lines(quillfen(['status', dir, '--cache', cache]).stdout), ['M b\uFFFD.t']);
});

test('a directory that cannot be read is named on stderr and skipped, so its files count as gone', (t) => {
  const dir = makeTempDir('quillfen-status-closed-');
  const records = makeTempDir('quillfen-status-closed-record-');
  fs.chmodSync(dir, 0o755);
  fs.chmodSync(records, 0o777);
  fs.mkdirSync(path.join(dir, 'closed'));
  fs.writeFileSync(path.join(dir, 'a.txt'), 'a');
  fs.writeFileSync(path.join(dir, 'closed', 'b.txt'), 'b');
  const run = () => spawnSync(process.execPath, [BIN, 'status', dir, '--cache', path.join(records, 'r.qln')], {
    encoding: 'utf8',
    timeout: 60000,
    ...asOtherUser,
  });
  assert.match(run().stderr, /recorded 2 files/);
  fs.chmodSync(path.join(dir, 'closed'), 0o000);
  t.after(() => fs.chmodSync(path.join(dir, 'closed'), 0o755));
  const closed = run();
  assert.equal(closed.status, 0, closed.stderr);
  assert.equal(closed.stderr, 'quillfen status: skipped closed (EACCES)\n');
  assert.equal(closed.stdout, 'D closed/b.txt\n');
});

test('each command loads only the modules it uses', async (t) => {
  const dir = makeTempDir('quillfen-status-loads-');
  fs.writeFileSync(path.join(dir, 'a.txt'), 'a');
  const cases = [
    { args: ['status', dir, '--cache', path.join(dir, 'r.qln')], used: ['lib/cli/status.js', 'lib/list_files.js'], unused: ['index.js', 'package.json', 'lib/stream.js', 'lib/cli/hash.js', 'lib/cli/root.js', 'node:child_process'] },
    // Run again, it finds nothing changed and prints nothing: no stream is made for stdout or stderr.
    { name: 'status, nothing changed', args: ['status', dir, '--cache', path.join(dir, 'r.qln')], used: ['lib/file_hash_cache.js'], unused: ['node:stream', 'node:net', 'node:tty', 'lib/watch.js'] },
    { args: ['root', dir], used: ['lib/cli/root.js'], unused: ['index.js', 'lib/file_hash_cache.js', 'lib/list_files.js', 'lib/stream.js', 'node:child_process'] },
    { args: ['hash', path.join(dir, 'a.txt')], used: ['lib/cli/hash.js'], unused: ['index.js', 'lib/file_hash_cache.js', 'lib/list_files.js', 'node:child_process'] },
  ];
  for (const { args, name = args[0], used, unused } of cases) {
    await t.test(name, () => {
      const { run, modules: loaded } = loadedModules([BIN, ...args]);
      assert.equal(run.status, 0, run.stderr);
      for (const module of used) assert.ok(loaded.includes(module), `${module} is loaded`);
      for (const module of unused) assert.ok(!loaded.includes(module), `${module} is not loaded`);
    });
  }
});

test('status: usage errors exit with 2 with one line and a hint; runtime errors print no usage', async (t) => {
  const dir = makeTempDir('quillfen-status-args-');
  const hint = "Run 'quillfen status --help' for the usage.\n";
  const cases = [
    // Usage errors: the message and the hint.
    { args: ['status', '--bogus'], stderr: `quillfen status: unknown option '--bogus'\n${hint}` },
    { args: ['status', dir, dir], stderr: `quillfen status: too many operands: '${dir}'\n${hint}` },
    { args: ['status', '--cache'], stderr: `quillfen status: option '--cache' needs a value (FILE)\n${hint}` },
    { args: ['status', '--exit-code=yes'], stderr: `quillfen status: option '--exit-code' takes no value\n${hint}` },
    // Runtime errors: the cause alone.
    { args: ['status', path.join(dir, 'missing')], stderr: `quillfen status: no such directory: ${path.join(dir, 'missing')}\n` },
    { args: ['status', __filename], stderr: `quillfen status: not a directory: ${__filename}\n` },
  ];
  for (const { args, stderr } of cases) {
    await t.test(args.join(' '), () => {
      const run = quillfen(args, dir);
      assert.equal(run.status, 2);
      assert.equal(run.stderr, stderr);
      assert.equal(run.stdout, '');
    });
  }
  await t.test('--help', () => {
    const run = quillfen(['status', '--help'], dir);
    assert.equal(run.status, 0);
    assert.match(run.stdout, /^usage: quillfen status \[DIR\] \[--cache FILE\] \[--exit-code\]/);
    assert.match(run.stdout, /inside the git directory, as \.git\/quillfen\/status\.qln/, '--help says where the record is');
    assert.ok(!fs.existsSync(path.join(dir, 'node_modules')), '--help records nothing');
  });
  await t.test('the command list names status', () => {
    assert.match(quillfen(['--help'], dir).stdout, /^ {2}status$/m);
  });
});

test('status: one file is "1 file"; a directory below the top of the work tree has a record of its own', () => {
  const { repo } = makeRepository(3);
  const sub = path.join(repo, 'd00');
  fs.writeFileSync(path.join(sub, 'only.txt'), 'one');
  const single = makeTempDir('quillfen-status-single-');
  fs.writeFileSync(path.join(single, 'only.txt'), 'one');
  const cache = path.join(makeTempDir('quillfen-status-record-'), 'r.qln');
  assert.match(quillfen(['status', single, '--cache', cache]).stderr, /recorded 1 file in /);
  const top = quillfen(['status', repo]);
  const below = quillfen(['status', sub]);
  assert.equal(below.status, 0, below.stderr);
  assert.match(below.stderr, /no earlier run recorded; recorded 2 files in .*\.git\/quillfen\/status-[0-9a-f]{16}\.qln\n$/);
  assert.match(top.stderr, /in .*\.git\/quillfen\/status\.qln\n$/);
  fs.appendFileSync(path.join(sub, 'only.txt'), ' more');
  assert.deepEqual(lines(quillfen(['status', sub]).stdout), ['M only.txt']);
  assert.deepEqual(lines(quillfen(['status', repo]).stdout), ['M d00/only.txt'], 'the change recorded for d00 is still new to the top');
});

test('the phase line is drawn only on a terminal, once the delay has passed, and erased', async () => {
  const tty = { isTTY: true, text: '', write(chunk) { this.text += chunk; } };
  const pipe = { ...tty, isTTY: false };
  for (const stream of [tty, pipe]) {
    const phase = createPhaseLine('work', { stream, delayMs: 5 });
    phase.set('listing');
    await new Promise((resolve) => setTimeout(resolve, 30));
    phase.set('checking');
    phase.done();
  }
  assert.equal(tty.text, '\r\x1b[Kwork: listing\r\x1b[Kwork: checking\r\x1b[K');
  assert.equal(pipe.text, '');
});

// Runs `args` with stdout and stderr on a terminal (through util-linux `script`), killed after
// `timeout` ms; `output()` is what it has printed so far, `exited` its exit status.
function runOnTerminal(args, timeout) {
  const command = [process.execPath, BIN, ...args].map((arg) => `'${arg.replaceAll("'", "'\\''")}'`).join(' ');
  const child = spawn('script', ['-qfec', command, '/dev/null'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let text = '';
  child.stdout.on('data', (chunk) => { text += chunk; });
  const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
  const exited = new Promise((resolve) => child.on('exit', (code) => { clearTimeout(timer); resolve(code); }));
  return { output: () => text, exited };
}

async function waitFor(condition, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) return false;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return true;
}

test('while another process holds the record\'s lock, the progress line says that status waits for it', async (t) => {
  if (spawnSync('sh', ['-c', 'command -v script && command -v flock'], { stdio: 'ignore' }).status !== 0) {
    t.skip('util-linux script and flock are needed for a terminal and a foreign lock');
    return;
  }
  const dir = makeTempDir('quillfen-status-wait-');
  fs.writeFileSync(path.join(dir, 'a.txt'), 'a');
  const cache = path.join(makeTempDir('quillfen-status-lock-'), 'record.qln');
  const lock = await holdFlock(cache);
  let run;
  try {
    run = runOnTerminal(['status', dir, '--cache', cache], 60000);
    const said = await waitFor(() => run.output().includes(`waiting for another process's lock on ${cache}`), 20000);
    assert.ok(said, `the line names the wait; printed: ${JSON.stringify(run.output())}`);
  } finally {
    await lock.release();
  }
  assert.equal(await run.exited, 0, run.output());
  assert.match(run.output(), /recorded 1 file in /, 'the run goes on once the lock is free');
});
