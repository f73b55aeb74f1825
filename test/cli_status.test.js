'use strict';
// quillfen status: on a git repository changed by a script it reports exactly the script's
// changes, as git itself sees them; outside git it walks the tree; exit codes, options, --help,
// the phase line.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { makeTempDir, makeFileTree, seededBytes, holdFlock } = require('./helpers');
const { createPhaseLine } = require('../lib/internal/progress');

const BIN = path.join(__dirname, '..', 'bin', 'quillfen.js');
const GIT_ENV = { ...process.env, GIT_CONFIG_GLOBAL: '/dev/null', GIT_CONFIG_NOSYSTEM: '1' };

function quillfen(args, cwd) {
  return spawnSync(process.execPath, [BIN, ...args], { cwd, encoding: 'utf8', timeout: 60000 });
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
