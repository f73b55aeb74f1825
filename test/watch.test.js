'use strict';
// The watcher against the truth read back from the disk (a walk after the fact, git's own diff),
// each scenario in a child process with a time limit (test/fixtures/watch_follow.js).

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const util = require('node:util');
const { runNode, makeTempDir, overflowInotifyQueue } = require('./helpers');

const FOLLOW = path.join(__dirname, 'fixtures', 'watch_follow.js');
const GIT_ENV = { ...process.env, GIT_CONFIG_GLOBAL: '/dev/null', GIT_CONFIG_NOSYSTEM: '1' };

function followScript(body, setup) {
  return `require(${JSON.stringify(FOLLOW)}).follow(async ({ dir, watcher, batches, errors, fs, path, sh, checkpoint, waitForParent, inotifyInodes }) => {\n${body}\n}, ${JSON.stringify(setup)}).catch((error) => { console.error(error); process.exit(1); });`;
}

// Runs the scenario `body` (an async function body) in a child; resolves to its report.
function follow(body, { files, options, setup, timeout = 60000, env } = {}) {
  const result = runNode(['-e', followScript(body, { files, options, setup })], { timeout, env });
  assert.equal(result.status, 0, `${result.stderr}${result.error ?? ''}`);
  return JSON.parse(result.stdout.trim().split('\n').pop());
}

// The batches' changes coalesced per path, as one batch would give them: Map path -> type.
function coalesced(batches) {
  const seen = new Map();
  for (const { changes } of batches) {
    for (const { path: file, type } of changes) {
      const known = seen.get(file);
      if (known === undefined) seen.set(file, { existed: type !== 'create', exists: type !== 'delete' });
      else known.exists = type !== 'delete';
    }
  }
  const types = new Map();
  for (const [file, { existed, exists }] of seen) {
    if (existed || exists) types.set(file, existed ? (exists ? 'update' : 'delete') : 'create');
  }
  return types;
}

function assertFollowed(report) {
  assert.deepEqual(report.mismatches, [], 'the reported tree is the tree on disk at each checkpoint');
  assert.deepEqual(report.reported, report.walk, 'the reported tree is the tree on disk');
  assert.equal(report.inotifyAfterClose, 0, 'no inotify watch after close()');
  assert.equal(report.threadsAfterClose, 0, 'no watcher thread after close()');
}

test('creates, updates, deletes, renames and coalescing, batch by batch', () => {
  const report = follow(
    `
    fs.writeFileSync(path.join(dir, 'new.txt'), 'n');
    fs.appendFileSync(path.join(dir, 'keep.txt'), 'more');
    fs.rmSync(path.join(dir, 'gone.txt'));
    // Created and deleted before the barrier: nothing to report.
    fs.writeFileSync(path.join(dir, 'brief.txt'), 'b');
    fs.rmSync(path.join(dir, 'brief.txt'));
    // Deleted and made again: an update.
    fs.rmSync(path.join(dir, 'again.txt'));
    fs.writeFileSync(path.join(dir, 'again.txt'), 'again');
    fs.renameSync(path.join(dir, 'from.txt'), path.join(dir, 'to.txt'));
    await watcher.flush();
    const first = batches.length;
    // Reading and hashing every file makes no event.
    const { hashFiles, listFiles } = require(${JSON.stringify(path.join(__dirname, '..'))});
    const listing = await listFiles(dir);
    await hashFiles(listing.files.map((file) => path.join(dir, file)));
    for (const file of listing.files) fs.readFileSync(path.join(dir, file));
    await watcher.flush();
    return { first, afterReads: batches.length };
    `,
    { files: { 'keep.txt': 'k', 'gone.txt': 'g', 'again.txt': 'a', 'from.txt': 'f' } },
  );
  assertFollowed(report);
  assert.deepEqual(Object.fromEntries(coalesced(report.batches)), {
    'again.txt': 'update',
    'from.txt': 'delete',
    'gone.txt': 'delete',
    'keep.txt': 'update',
    'new.txt': 'create',
    'to.txt': 'create',
  });
  assert.equal(report.afterReads, report.first, 'reads and hashes made a batch');
  for (const { changes } of report.batches) {
    const paths = changes.map((change) => change.path);
    assert.deepEqual(paths, [...paths].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b))), 'sorted bytewise');
  }
});

test('mkdir -p a/b/c && echo > a/b/c/f with no pause: every file of a new directory is reported', () => {
  const report = follow(`
    // What mkdir -p and echo do, without a pause between them: a directory, its subdirectories, files.
    for (let i = 0; i < 200; i++) {
      fs.mkdirSync(path.join(dir, \`d\${i}\`, 'b', 'c'), { recursive: true });
      fs.writeFileSync(path.join(dir, \`d\${i}\`, 'b', 'c', 'f'), String(i));
      fs.writeFileSync(path.join(dir, \`d\${i}\`, 'g'), String(i));
    }
    // And a subtree deleted and made again at the same path, with other files in it.
    sh('rm -rf d7 && mkdir -p d7/b/c && echo new > d7/b/c/f && echo x > d7/other');
  `);
  assertFollowed(report);
  const types = coalesced(report.batches);
  assert.equal(types.size, 400, [...types.keys()].slice(0, 5).join(' '));
  assert.equal(types.get('d7/other'), 'create');
  assert.equal(types.get('d7/g'), undefined, 'd7/g created and deleted within the watch');
  assert.ok([...types.values()].every((type) => type === 'create'));
});

test('a subtree deleted and made again, a directory renamed inside the tree, the changes after both', () => {
  const report = follow(
    `
    sh('rm -rf s && mkdir -p s/t && echo 2 > s/t/kept && echo n > s/t/new');
    await watcher.flush();
    fs.renameSync(path.join(dir, 'm'), path.join(dir, 'z', 'moved'));
    await watcher.flush();
    // The watches came along: changes in both are still seen.
    fs.writeFileSync(path.join(dir, 's', 't', 'later'), 'l');
    fs.writeFileSync(path.join(dir, 'z', 'moved', 'deep', 'later'), 'l');
    `,
    { files: { 's/t/kept': '1', 's/t/old': 'o', 'm/a': 'a', 'm/deep/b': 'b', 'z/z': 'z' } },
  );
  assertFollowed(report);
  assert.deepEqual(Object.fromEntries(coalesced(report.batches)), {
    'm/a': 'delete',
    'm/deep/b': 'delete',
    's/t/kept': 'update',
    's/t/later': 'create',
    's/t/new': 'create',
    's/t/old': 'delete',
    'z/moved/a': 'create',
    'z/moved/deep/b': 'create',
    'z/moved/deep/later': 'create',
  });
});

test('a directory replaced by another at the same path: each file under it is reported, same names or not', async () => {
  // The old directory holds a, b and n/c; each replacement holds a, b and n/c again, with other
  // content, and (where it is made in place) a file that came and went before any look at it.
  const refill = 'mkdir -p s/n && echo A > s/a && echo B > s/b && echo C > s/n/c && echo t > s/brief && rm s/brief';
  const pause = 'sleep 0.05';
  const cases = [
    { name: 'moved away, made again in one go', act: `mv s s.old && ${refill}`, moved: 's.old' },
    { name: 'moved away, made again with pauses', act: `mv s s.old && ${pause} && mkdir s && ${pause} && ${refill}`, moved: 's.old' },
    { name: 'deleted and made again', act: `rm -rf s && ${refill}` },
    { name: 'moved out of the tree and made again', act: `out=$(mktemp -d) && mv s $out/s && ${refill} && rm -rf $out` },
    { name: 'a prepared directory moved over the place', act: 'mv s s.old && mv prep s', moved: 's.old', prepared: true },
    { name: 'a prepared directory moved over the place after a pause', act: `mv s s.old && ${pause} && mv prep s`, moved: 's.old', prepared: true },
  ];
  const body = `
    const tracker = watcher.changeTracker();
    await waitForParent();
    return { vanished: (await tracker.take()).vanished };`;
  const wrong = [];
  for (const { name, act, moved, prepared } of cases) {
    for (const depth of ['', 'top/mid/']) {
      // With the reader stopped, it meets every event of the replacement at once, after the fact.
      for (const stopped of [false, true]) {
        const label = `${name}${depth ? ', nested' : ''}${stopped ? ', reader stopped' : ''}`;
        const files = { [`${depth}s/a`]: 'a', [`${depth}s/b`]: 'b', [`${depth}s/n/c`]: 'c', keep: 'k' };
        const setup = prepared ? `mkdir -p ${depth}prep/n && echo A > ${depth}prep/a && echo B > ${depth}prep/b && echo C > ${depth}prep/n/c` : undefined;
        const { child, lines, exited, root } = await startChild(followScript(body, { files, setup }));
        if (stopped) child.kill('SIGSTOP');
        try {
          execFileSync('sh', ['-c', act], { cwd: path.join(root, depth) });
        } finally {
          if (stopped) child.kill('SIGCONT');
        }
        assert.equal(fs.readFileSync(path.join(root, depth, 's/n/c'), 'utf8'), 'C\n');
        child.stdin.end('go\n');
        const { status, stderr } = await exited;
        assert.equal(status, 0, stderr);
        const report = JSON.parse(lines[lines.length - 1]);
        assertFollowed(report);
        const expected = { [`${depth}s/a`]: 'update', [`${depth}s/b`]: 'update', [`${depth}s/n/c`]: 'update' };
        if (moved) for (const file of ['a', 'b', 'n/c']) expected[`${depth}${moved}/${file}`] = 'create';
        if (prepared) for (const file of ['a', 'b', 'n/c']) expected[`${depth}prep/${file}`] = 'delete';
        const reported = Object.fromEntries(coalesced(report.batches));
        if (!util.isDeepStrictEqual(reported, expected)) wrong.push(`${label}: reported ${JSON.stringify(reported)}`);
        const brief = `${depth}s/brief`;
        const named = report.vanished.some((entry) => entry === brief || (entry.endsWith('/') && brief.startsWith(entry)));
        if (!prepared && !named) wrong.push(`${label}: ${brief} came and went, and is not among ${JSON.stringify(report.vanished)}`);
      }
    }
  }
  assert.deepEqual(wrong, []);
});

test('1,000 atomic saves through a temporary file are updates of their targets alone', () => {
  const report = follow(
    `
    for (let i = 0; i < 1000; i++) {
      const target = path.join(dir, 'src', \`f\${i % 50}.js\`);
      fs.writeFileSync(\`\${target}.tmp\${i}\`, String(i));
      fs.renameSync(\`\${target}.tmp\${i}\`, target);
    }
    `,
    { files: Object.fromEntries(Array.from({ length: 50 }, (_, i) => [`src/f${i}.js`, 'start'])) },
  );
  assertFollowed(report);
  const types = coalesced(report.batches);
  assert.equal(types.size, 50);
  for (const [file, type] of types) assert.equal(type, 'update', file);
});

test('a git checkout between branches that differ in 2,000 files: the batches equal git diff --name-status', () => {
  const dir = makeTempDir('quillfen-watch-git-');
  const git = (...args) => execFileSync('git', args, { cwd: dir, env: GIT_ENV, encoding: 'utf8' });
  git('-c', 'init.defaultBranch=one', 'init', '-q');
  const commit = (message) => {
    git('add', '-A');
    git('-c', 'user.name=t', '-c', 'user.email=t@example.com', 'commit', '-q', '-m', message);
  };
  for (let i = 0; i < 1500; i++) {
    fs.mkdirSync(path.join(dir, `p${i % 30}`), { recursive: true });
    fs.writeFileSync(path.join(dir, `p${i % 30}`, `f${i}.js`), `one ${i}\n`);
  }
  commit('one');
  git('checkout', '-q', '-b', 'two');
  for (let i = 0; i < 1000; i++) fs.writeFileSync(path.join(dir, `p${i % 30}`, `f${i}.js`), `two ${i}\n`);
  for (let i = 1000; i < 1500; i++) fs.rmSync(path.join(dir, `p${i % 30}`, `f${i}.js`));
  for (let i = 0; i < 500; i++) {
    fs.mkdirSync(path.join(dir, `q${i % 10}`, 'deep'), { recursive: true });
    fs.writeFileSync(path.join(dir, `q${i % 10}`, 'deep', `n${i}.js`), `new ${i}\n`);
  }
  commit('two');
  git('checkout', '-q', 'one');
  const expected = Object.fromEntries(
    git('diff', '--name-status', '--no-renames', 'one', 'two')
      .trim()
      .split('\n')
      .map((line) => line.split('\t'))
      .map(([status, file]) => [file, { M: 'update', A: 'create', D: 'delete' }[status]]),
  );
  assert.equal(Object.keys(expected).length, 2000);
  const script = `
    const { watch, listFiles } = require(${JSON.stringify(path.join(__dirname, '..'))});
    const { execFileSync } = require('node:child_process');
    (async () => {
      const before = (await listFiles(${JSON.stringify(dir)})).files;
      const watcher = await watch(${JSON.stringify(dir)}, { debounceMs: 0 });
      const batches = [];
      watcher.on('change', (batch) => batches.push(batch));
      execFileSync('git', ['checkout', '-q', 'two'], { cwd: ${JSON.stringify(dir)}, env: ${JSON.stringify(GIT_ENV)} });
      await watcher.flush();
      await watcher.close();
      const after = (await listFiles(${JSON.stringify(dir)})).files;
      console.log(JSON.stringify({ batches, before, after }));
    })();`;
  const result = runNode(['-e', script], { timeout: 60000 });
  assert.equal(result.status, 0, result.stderr);
  const { batches, before, after } = JSON.parse(result.stdout);
  const reported = new Set(before);
  for (const [file, type] of coalesced(batches)) {
    if (type === 'delete') reported.delete(file);
    else reported.add(file);
  }
  assert.deepEqual([...reported].sort(), after, 'the reported tree is the tree on disk');
  const rescans = batches.filter((batch) => batch.rescan).length;
  const types = coalesced(batches);
  // With a rescan the content of a file seen on both sides of it is not told apart: a rescan says
  // to check everything; the files created and deleted are still exact.
  if (rescans === 0) assert.deepEqual(Object.fromEntries([...types].sort()), Object.fromEntries(Object.entries(expected).sort()));
  else for (const [file, type] of Object.entries(expected)) if (type !== 'update') assert.equal(types.get(file), type, file);
});

test('ignore rules: no watch inside an ignored directory; un-ignoring one reports its files', () => {
  const report = follow(
    `
    const counted = inotifyInodes();
    const ignored = [];
    const collect = (at) => {
      ignored.push(fs.statSync(at).ino);
      for (const entry of fs.readdirSync(at, { withFileTypes: true })) if (entry.isDirectory()) collect(path.join(at, entry.name));
    };
    collect(path.join(dir, 'node_modules'));
    collect(path.join(dir, 'build'));
    const watchedInside = counted.filter((ino) => ignored.includes(ino)).length;
    const watchesBefore = watcher.watchCount;
    fs.writeFileSync(path.join(dir, 'node_modules', 'pkg', 'more.js'), 'm');
    fs.writeFileSync(path.join(dir, 'notes.log'), 'ignored file');
    await watcher.flush();
    const quiet = batches.length;
    fs.writeFileSync(path.join(dir, '.gitignore'), 'node_modules/\\n');
    await watcher.flush();
    fs.writeFileSync(path.join(dir, 'build', 'out', 'later.js'), 'l');
    return { watchedInside, watchesBefore, quiet };
    `,
    {
      files: {
        '.gitignore': 'node_modules/\nbuild/\n*.log\n',
        'src/a.js': 'a',
        'node_modules/pkg/index.js': 'p',
        'node_modules/pkg/lib/deep.js': 'd',
        'build/out/x.js': 'x',
        'build/y.js': 'y',
      },
      options: { coreExcludes: false },
    },
  );
  assertFollowed(report);
  assert.equal(report.watchedInside, 0, 'watches inside ignored directories');
  // The root and src, and the git directory when there is one: no more.
  assert.equal(report.watchesBefore, 2);
  assert.equal(report.quiet, 0, 'a change in an ignored directory or file made a batch');
  assert.deepEqual(Object.fromEntries(coalesced(report.batches)), {
    '.gitignore': 'update',
    'build/out/later.js': 'create',
    'build/out/x.js': 'create',
    'build/y.js': 'create',
    'notes.log': 'create',
  });
});

test('symbolic links are reported as themselves and never followed', () => {
  const report = follow(
    `
    fs.symlinkSync('target.txt', path.join(dir, 'link'));
    fs.symlinkSync('outside', path.join(dir, 'dirlink'));
    await watcher.flush();
    fs.rmSync(path.join(dir, 'link'));
    fs.symlinkSync('other.txt', path.join(dir, 'link'));
    fs.writeFileSync(path.join(dir, 'outside', 'inner.txt'), 'changed through the link');
    await watcher.flush();
    fs.rmSync(path.join(dir, 'old-link'));
    `,
    { files: { 'target.txt': 't', 'outside/inner.txt': 'i' }, setup: 'ln -s target.txt old-link' },
  );
  assertFollowed(report);
  // A link to a directory is an entry of its own too, as the walk lists it (and git): its
  // creation comes in the first batch or a later one, and nothing is followed through it.
  const [first, ...rest] = report.batches;
  const dirlinkFirst = first.changes.some(({ path: file }) => file === 'dirlink');
  assert.deepEqual(first.changes, [{ path: 'link', type: 'create' }, ...(dirlinkFirst ? [{ path: 'dirlink', type: 'create' }] : [])].sort((a, b) => (a.path < b.path ? -1 : 1)));
  assert.deepEqual(Object.fromEntries(coalesced(rest)), {
    ...(dirlinkFirst ? {} : { dirlink: 'create' }),
    link: 'update',
    'old-link': 'delete',
    'outside/inner.txt': 'update',
  });
});

test('a name that is not UTF-8 is reported as a Buffer of its bytes', () => {
  const report = follow(`
    // Written beside the root and renamed in, so that the name arrives whole in one event: with
    // debounceMs 0 a file written in place may show as a create and, a batch later, an update.
    const staged = dir + '.staged';
    fs.writeFileSync(staged, 'x');
    fs.renameSync(staged, Buffer.concat([Buffer.from(dir + '/'), Buffer.from([0x66, 0xff, 0x2e, 0x6a, 0x73])]));
    await watcher.flush();
    return { changes: batches.flatMap((batch) => batch.changes.map(({ path: file, type }) => ({ bytes: Buffer.isBuffer(file) ? file.toString('hex') : null, type }))) };
  `);
  assert.deepEqual(report.changes, [{ bytes: '66ff2e6a73', type: 'create' }]);
});

test('the root deleted or renamed: a last batch, then the watcher ends with an error and stops', () => {
  const ends = [
    'rm -rf "$ROOT"',
    'mv "$ROOT" "$ROOT.moved"',
    // A directory above the root renamed: the root's path leads nowhere, which an event in the
    // tree or a flush shows.
    'mv "$ABOVE" "$ABOVE.moved" && echo more >> "$ABOVE.moved/root/a"',
    'mv "$ABOVE" "$ABOVE.moved"',
  ];
  for (const end of ends) {
    const top = makeTempDir('quillfen-watch-root-');
    const dir = path.join(top, 'above');
    fs.mkdirSync(path.join(dir, 'root', 'sub'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'root', 'a'), 'a');
    fs.writeFileSync(path.join(dir, 'root', 'sub', 'b'), 'b');
    const script = `
      const { watch } = require(${JSON.stringify(path.join(__dirname, '..'))});
      const { execFileSync } = require('node:child_process');
      const { inotifyWatches, watcherThreads } = require(${JSON.stringify(FOLLOW)});
      (async () => {
        const watcher = await watch(${JSON.stringify(path.join(dir, 'root'))}, { debounceMs: 0 });
        const events = [];
        watcher.on('change', (batch) => events.push(['change', batch]));
        watcher.on('error', (error) => events.push(['error', error.code, error.message]));
        const closed = new Promise((resolve) => watcher.on('close', resolve));
        execFileSync('sh', ['-c', ${JSON.stringify(end)}], { env: { ...process.env, ROOT: ${JSON.stringify(path.join(dir, 'root'))}, ABOVE: ${JSON.stringify(dir)} } });
        watcher.flush();
        await closed;
        const cpu = process.cpuUsage();
        await new Promise((resolve) => setTimeout(resolve, 300));
        const spent = process.cpuUsage(cpu);
        console.log(JSON.stringify({ events, running: watcher.running, cpuMs: (spent.user + spent.system) / 1000, inotify: inotifyWatches(), threads: watcherThreads() }));
      })();`;
    const result = runNode(['-e', script], { timeout: 20000 });
    assert.equal(result.status, 0, result.stderr);
    const report = JSON.parse(result.stdout);
    const changes = report.events.filter(([kind]) => kind === 'change').map(([, batch]) => batch);
    assert.deepEqual(Object.fromEntries(coalesced(changes)), { a: 'delete', 'sub/b': 'delete' });
    const [errorKind, code, message] = report.events[report.events.length - 1];
    assert.equal(errorKind, 'error');
    assert.equal(code, 'ENOENT');
    assert.match(message, /watched directory was (deleted|moved)/);
    assert.equal(report.events.length, changes.length + 1);
    assert.equal(report.running, false);
    assert.ok(report.cpuMs < 100, `${report.cpuMs} ms of CPU after the end`);
    assert.equal(report.inotify, 0);
    assert.equal(report.threads, 0);
  }
});

// Waits for the child's "ready DIR" line; resolves to { child, lines, exited, root }.
async function startChild(script) {
  const child = spawn(process.execPath, ['-e', script], { stdio: ['pipe', 'pipe', 'pipe'] });
  const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const lines = [];
  const reader = readline.createInterface({ input: child.stdout });
  const ready = new Promise((resolve, reject) => {
    reader.on('line', (line) => {
      lines.push(line);
      if (line.startsWith('ready ')) resolve(line.slice('ready '.length));
    });
    child.on('exit', () => reject(new Error(`child exited early: ${stderr}`)));
  });
  const exited = new Promise((resolve) => {
    child.on('exit', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stderr });
    });
  });
  const root = await ready;
  return { child, lines, exited, root };
}

test('a burst larger than the kernel queue (reader stopped): a rescan, and then the tree on disk', async () => {
  const files = { 'seed/a/b': 'b', 'seed/c': 'c', 'burst/f0': 'x', 'burst/f1': 'x', 'kept/g': 'g' };
  const { child, lines, exited, root } = await startChild(followScript(`await waitForParent();`, { files }));
  child.kill('SIGSTOP');
  try {
    overflowInotifyQueue(path.join(root, 'burst', 'f0'), path.join(root, 'burst', 'f1'));
    // Made once the queue is full: only the repair after the overflow can see these.
    for (let i = 2; i < 1000; i++) fs.writeFileSync(path.join(root, 'burst', `f${i}`), 'x');
    for (let i = 0; i < 100; i++) fs.mkdirSync(path.join(root, 'made', `d${i}`), { recursive: true });
    for (let i = 0; i < 100; i++) fs.writeFileSync(path.join(root, 'made', `d${i}`, 'f'), 'x');
    fs.rmSync(path.join(root, 'seed'), { recursive: true });
    fs.renameSync(path.join(root, 'kept'), path.join(root, 'moved'));
  } finally {
    child.kill('SIGCONT');
  }
  child.stdin.end('go\n');
  const { status, stderr } = await exited;
  assert.equal(status, 0, stderr);
  const report = JSON.parse(lines[lines.length - 1]);
  assertFollowed(report);
  assert.ok(report.batches.some((batch) => batch.rescan), 'no batch flagged a rescan');
  assert.equal(report.walk.length, 1000 + 100 + 1);
});

// Runs `script` as root of a user namespace of its own whose inotify limit `sysctl`
// (max_inotify_watches or max_inotify_instances) is `value`: the limits there are the
// namespace's, so nothing outside this child is touched. Null when user namespaces are not
// available.
function runWithInotifyLimit(sysctl, value, script) {
  const probe = spawnSync('unshare', ['--user', '--map-root-user', 'sh', '-c', `echo 1 > /proc/sys/user/${sysctl}`]);
  if (probe.error !== undefined || probe.status !== 0) return null;
  const result = spawnSync(
    'unshare',
    ['--user', '--map-root-user', 'sh', '-c', `echo ${value} > /proc/sys/user/${sysctl} && exec "$0" -e "$1"`, process.execPath, script],
    { encoding: 'utf8', timeout: 60000 },
  );
  assert.equal(result.status, 0, `${result.stderr}${result.error ?? ''}`);
  return JSON.parse(result.stdout.trim().split('\n').pop());
}

const DEGRADED_SCENARIO = `
  const degraded = watcher.degraded && { ...watcher.degraded, message: watcher.degraded.message };
  fs.writeFileSync(path.join(dir, 'top.txt'), 'changed');
  fs.writeFileSync(path.join(dir, 'd29', 'sub', 'new.txt'), 'new');
  await watcher.flush();
  return { degraded, ready: watcher.running };
`;

test('the watch limit (a user namespace\'s max_inotify_watches): ERR_WATCH_LIMIT, a degraded watcher that goes on', (t) => {
  const files = Object.fromEntries(Array.from({ length: 30 }, (_, i) => [`d${i}/sub/f`, `${i}`]));
  const report = runWithInotifyLimit('max_inotify_watches', 20, followScript(DEGRADED_SCENARIO, { files: { ...files, 'top.txt': 't' } }));
  if (report === null) return t.skip('user namespaces are not available');
  assertFollowed(report);
  const { degraded } = report;
  assert.equal(degraded.code, 'ERR_WATCH_LIMIT');
  assert.equal(degraded.sysctl, 'fs.inotify.max_user_watches');
  assert.equal(degraded.limit, 20);
  assert.equal(degraded.watchesNeeded, 61);
  assert.match(degraded.message, /fs\.inotify\.max_user_watches is \d+ \(user\.max_inotify_watches in this user namespace: 20\)/);
  assert.match(degraded.message, /needs 61 watches and holds 20/);
  assert.equal(report.ready, true);
  assert.ok(report.batches.length > 0 && report.batches.every((batch) => batch.rescan), 'every batch flags a rescan');
  const last = report.batches[report.batches.length - 1];
  assert.equal(last.unwatched.length, 61 - 20);
  assert.ok(last.unwatched.every((dir) => /^d\d+(\/sub)?$/.test(dir)), last.unwatched.join(' '));
  assert.ok(report.errors.length === 0, 'the limit at the start is in watcher.degraded, not an error event');
});

test('no inotify instance (max_inotify_instances 0): the watcher still resolves, flags every flush', (t) => {
  const report = runWithInotifyLimit('max_inotify_instances', 0, followScript(DEGRADED_SCENARIO, { files: { 'd29/sub/f': 'f', 'top.txt': 't' } }));
  if (report === null) return t.skip('user namespaces are not available');
  assertFollowed(report);
  assert.equal(report.degraded.code, 'ERR_WATCH_LIMIT');
  assert.equal(report.degraded.sysctl, 'fs.inotify.max_user_instances');
  assert.match(report.degraded.message, /no inotify instance could be made; fs\.inotify\.max_user_instances is \d+/);
  assert.equal(report.watchCount, 0);
  const last = report.batches[report.batches.length - 1];
  assert.equal(last.rescan, true);
  assert.deepEqual(last.unwatched, ['', 'd29', 'd29/sub']);
});

test('the async iterator answers next() calls in order, concurrent ones too; return() and the end answer those waiting', () => {
  const script = `
    const { watch } = require(${JSON.stringify(path.join(__dirname, '..'))});
    const fs = require('node:fs');
    const os = require('node:os');
    const path = require('node:path');
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-watch-iterator-'));
    fs.mkdirSync(path.join(dir, 'gone'));
    const outcome = (promise) => promise.then(({ value, done }) => (done ? 'done' : value.changes.map((change) => change.path).join()), (error) => error.code);
    (async () => {
      const watcher = await watch(dir, { debounceMs: 0 });
      const batches = watcher[Symbol.asyncIterator]();
      const early = [batches.next(), batches.next()];
      // Links: each made in one event, so reported in one batch.
      fs.symlinkSync('target', path.join(dir, 'one'));
      await watcher.flush();
      fs.symlinkSync('target', path.join(dir, 'two'));
      await watcher.flush();
      const late = [batches.next(), batches.next()];
      const returned = batches.return();
      const first = await Promise.all([...early, ...late, returned].map(outcome));
      // A watcher that ends with an error: the waiting next() rejects with it, the one after is done.
      const ending = await watch(path.join(dir, 'gone'), { debounceMs: 0 });
      const endings = ending[Symbol.asyncIterator]();
      const waiting = [endings.next(), endings.next()];
      fs.rmdirSync(path.join(dir, 'gone'));
      const second = await Promise.all(waiting.map(outcome));
      fs.rmSync(dir, { recursive: true, force: true });
      console.log(JSON.stringify({ first, second, running: [watcher.running, ending.running] }));
    })();`;
  const result = runNode(['-e', script], { timeout: 20000 });
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout), {
    first: ['one', 'two', 'done', 'done', 'done'],
    second: ['ENOENT', 'done'],
    running: [false, false],
  });
});

test('a change tracker dropped by its consumer (a FileHashCache dropped) is not kept by the watcher', () => {
  const script = `
    const { watch, FileHashCache } = require(${JSON.stringify(path.join(__dirname, '..'))});
    const fs = require('node:fs');
    const os = require('node:os');
    const path = require('node:path');
    const top = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-watch-trackers-'));
    const root = path.join(top, 'tree');
    fs.mkdirSync(root);
    fs.writeFileSync(path.join(root, 'f'), 'f');
    let collected = 0;
    const registry = new FinalizationRegistry(() => collected++);
    (async () => {
      const watcher = await watch(root, { debounceMs: 0 });
      for (let i = 0; i < 20; i++) registry.register(watcher.changeTracker(), i);
      // Caches that checked with the watcher once and were dropped, holding its trackers.
      for (let i = 0; i < 20; i++) {
        const cache = new FileHashCache(path.join(top, 'cache.qln'));
        await cache.openTree(root, { watcher });
        cache.close();
      }
      fs.appendFileSync(path.join(root, 'f'), 'more');
      await watcher.flush();
      for (let i = 0; i < 10 && collected < 20; i++) {
        global.gc();
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
      const kept = watcher.changeTracker();
      fs.appendFileSync(path.join(root, 'f'), 'again');
      const { changes } = await kept.take();
      await watcher.close();
      fs.rmSync(top, { recursive: true, force: true });
      console.log(JSON.stringify({ collected, changes }));
    })();`;
  const result = runNode(['--expose-gc', '-e', script], { timeout: 20000 });
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout), { collected: 20, changes: [{ path: 'f', type: 'update' }] });
});

test('a change tracker names the files that came and went between two takes, seen by the watcher or not', () => {
  const root = makeTempDir('quillfen-watch-passed-');
  fs.mkdirSync(path.join(root, 'd'));
  const script = `
    const { watch } = require(${JSON.stringify(path.join(__dirname, '..'))});
    const fs = require('node:fs');
    const path = require('node:path');
    const root = ${JSON.stringify(root)};
    (async () => {
      const watcher = await watch(root, { debounceMs: 0 });
      const tracker = watcher.changeTracker();
      // Each of these may have been listed by a walk made between the takes: none leaves a change
      // in a batch, so the tracker must name every one of them.
      const brief = [];
      const made = (file) => { brief.push(file); fs.writeFileSync(path.join(root, file), file); };
      for (let i = 0; i < 40; i++) {
        made('d/f' + i);
        fs.rmSync(path.join(root, 'd/f' + i));
      }
      fs.mkdirSync(path.join(root, 'gone/deeper'), { recursive: true });
      made('gone/deeper/f');
      fs.rmSync(path.join(root, 'gone'), { recursive: true });
      fs.mkdirSync(path.join(root, 'kept'));
      made('kept/f');
      fs.rmSync(path.join(root, 'kept/f'));
      fs.writeFileSync(path.join(root, 'stays'), 'stays');
      const { changes, vanished } = await tracker.take();
      const named = (file) => vanished.some((entry) => entry === file || (entry.endsWith('/') && file.startsWith(entry)));
      const again = await tracker.take();
      await watcher.close();
      console.log(JSON.stringify({ changes, unnamed: brief.filter((file) => !named(file)), again: again.vanished.length }));
    })().catch((error) => { console.error(error); process.exit(1); });`;
  const result = runNode(['-e', script], { timeout: 20000 });
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout), { changes: [{ path: 'stays', type: 'create' }], unnamed: [], again: 0 });
});

test('directories that cannot be read for want of descriptors: a rescan, each flush reads them again, and then the tree on disk', (t) => {
  const dir = makeTempDir('quillfen-watch-descriptors-');
  for (let i = 0; i < 200; i++) {
    fs.mkdirSync(path.join(dir, `d${i}`, 'e'), { recursive: true });
    fs.writeFileSync(path.join(dir, `d${i}`, 'e', 'f'), String(i));
  }
  const script = `
    const { watch, listFiles } = require(${JSON.stringify(path.join(__dirname, '..'))});
    const fs = require('node:fs');
    const path = require('node:path');
    const dir = ${JSON.stringify(dir)};
    // Takes every descriptor but \`spare\`; returns the function that gives them back.
    function holdDescriptors(spare) {
      const held = [];
      try {
        for (;;) held.push(fs.openSync('/dev/null', 'r'));
      } catch {
        for (let i = 0; i < spare; i++) fs.closeSync(held.pop());
      }
      return () => held.forEach((fd) => fs.closeSync(fd));
    }
    (async () => {
      const before = (await listFiles(dir)).files;
      // A watcher through its whole life first: a sanitizer build's type checks need a descriptor
      // of their own the first time they meet each class.
      const warm = await watch(dir, { debounceMs: 0 });
      fs.appendFileSync(path.join(dir, 'd0', 'e', 'f'), '');
      await warm.flush();
      await warm.close();
      // The first walk runs short of descriptors part of the way down.
      let release = holdDescriptors(6);
      let watcher;
      try {
        watcher = await watch(dir, { debounceMs: 0 });
      } finally {
        release();
      }
      const batches = [];
      watcher.on('change', (batch) => batches.push(batch));
      const nextBatch = () => new Promise((resolve) => watcher.once('change', resolve));
      for (let i = 0; i < 200; i++) fs.appendFileSync(path.join(dir, 'd' + i, 'e', 'f'), 'more');
      await watcher.flush();
      await watcher.flush();
      const firstWalk = {
        rescan: batches.some((batch) => batch.rescan),
        reported: new Set(batches.flatMap(({ changes }) => changes.map((change) => change.path))).size,
      };
      // Repaired: a change is a batch of its own again.
      let mark = batches.length;
      fs.appendFileSync(path.join(dir, 'd7', 'e', 'f'), 'again');
      await watcher.flush();
      const repaired = batches.slice(mark);
      // A directory walked again (its .gitignore written) while no descriptor is left.
      const ignoreFile = fs.openSync(path.join(dir, 'd3', '.gitignore'), 'w');
      await watcher.flush();
      mark = batches.length;
      const seen = nextBatch();
      release = holdDescriptors(0);
      try {
        fs.writeSync(ignoreFile, 'e/\\n');
        await seen;
      } finally {
        release();
      }
      const shortOfDescriptors = batches.slice(mark);
      await watcher.flush();
      fs.closeSync(ignoreFile);
      await watcher.flush();
      // And the directory is followed after the repair.
      fs.writeFileSync(path.join(dir, 'd3', 'later'), 'later');
      await watcher.flush();
      const reported = new Set(before);
      for (const { changes } of batches) {
        for (const change of changes) {
          if (change.type === 'delete') reported.delete(change.path);
          else reported.add(change.path);
        }
      }
      const walk = (await listFiles(dir)).files;
      await watcher.close();
      console.log(JSON.stringify({ firstWalk, repaired, shortOfDescriptors, reported: [...reported].sort(), walk }));
    })();`;
  const result = spawnSync('prlimit', ['--nofile=256:256', process.execPath, '-e', script], { encoding: 'utf8', timeout: 30000 });
  if (result.error?.code === 'ENOENT') return t.skip('prlimit is not installed');
  assert.equal(result.status, 0, `${result.stderr}${result.error ?? ''}`);
  const report = JSON.parse(result.stdout);
  // Every change seen, or a rescan said so; after the flushes' repair, changes are seen again.
  assert.ok(report.firstWalk.rescan || report.firstWalk.reported === 200, JSON.stringify(report.firstWalk));
  assert.ok(report.repaired.length > 0, 'no batch after the repair');
  for (const batch of report.repaired) assert.deepEqual(batch, { changes: [{ path: 'd7/e/f', type: 'update' }], rescan: false });
  // The directory that could not be read again is a rescan, not a deletion of what it holds.
  assert.ok(report.shortOfDescriptors.every((batch) => batch.rescan), JSON.stringify(report.shortOfDescriptors));
  assert.deepEqual(report.shortOfDescriptors.flatMap(({ changes }) => changes).filter((change) => change.type === 'delete' && change.path !== 'd3/e/f'), []);
  assert.ok(report.walk.includes('d3/later') && !report.walk.includes('d3/e/f'));
  assert.deepEqual(report.reported, report.walk, 'the reported tree is the tree on disk');
});

test('an ignore file that can never be read (a directory given as one) is no gap: no rescan', () => {
  const report = follow(
    `
    fs.writeFileSync(path.join(dir, 'new.txt'), 'n');
    await watcher.flush();
    fs.appendFileSync(path.join(dir, 'new.txt'), 'more');
    `,
    { files: { 'a.txt': 'a' }, options: { excludeFiles: [os.tmpdir()] } },
  );
  assertFollowed(report);
  assert.ok(report.batches.length > 0);
  assert.deepEqual(report.batches.filter((batch) => batch.rescan || batch.unwatched), []);
});

test('close(), a terminated worker and the end of a worker leave no inotify descriptor and no thread', () => {
  const script = `
    const { Worker } = require('node:worker_threads');
    const { inotifyWatches, watcherThreads } = require(${JSON.stringify(FOLLOW)});
    const fs = require('node:fs');
    const os = require('node:os');
    const path = require('node:path');
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-watch-worker-'));
    fs.mkdirSync(path.join(dir, 'a', 'b'), { recursive: true });
    // A worker that watches, tells, and on the parent's word runs \`end\`; the parent ends it
    // with \`terminate()\` when \`end\` is null.
    const inWorker = (end) => new Promise((resolve, reject) => {
      const worker = new Worker(\`
        const { parentPort } = require('node:worker_threads');
        const { watch } = require(${JSON.stringify(path.join(__dirname, '..'))});
        (async () => {
          const watcher = await watch(\${JSON.stringify(dir)});
          parentPort.once('message', async () => { \${end ?? ''} });
          parentPort.postMessage('watching');
        })();\`, { eval: true });
      worker.on('message', () => {
        seen.push(inotifyWatches());
        if (end === null) worker.terminate();
        else worker.postMessage('end');
      });
      worker.on('error', reject);
      worker.on('exit', resolve);
    });
    const seen = [];
    (async () => {
      await inWorker(null);
      await inWorker('process.exit(0);');
      await inWorker('await watcher.close(); parentPort.close();');
      console.log(JSON.stringify({ seen, inotify: inotifyWatches(), threads: watcherThreads() }));
      fs.rmSync(dir, { recursive: true, force: true });
    })();`;
  const result = runNode(['-e', script], { timeout: 30000 });
  assert.equal(result.status, 0, result.stderr);
  const report = JSON.parse(result.stdout);
  assert.deepEqual(report.seen, [3, 3, 3]);
  assert.equal(report.inotify, 0);
  assert.equal(report.threads, 0);
});

test('FileHashCache.openTree and open with and without a watcher: the same answers over a random script of edits', () => {
  const script = `
    const { FileHashCache, watch, listFiles } = require(${JSON.stringify(path.join(__dirname, '..'))});
    const { filesBelow } = require(${JSON.stringify(path.join(__dirname, 'helpers.js'))});
    const { spawnSync } = require('node:child_process');
    const fs = require('node:fs');
    const os = require('node:os');
    const path = require('node:path');
    const top = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-watch-cache-'));
    const root = path.join(top, 'tree');
    let seed = 13;
    const random = (n) => {
      seed ^= seed << 13; seed >>>= 0; seed ^= seed >>> 17; seed ^= seed << 5; seed >>>= 0;
      return seed % n;
    };
    const files = () => filesBelow(root);
    const pick = () => { const all = files(); return all[random(all.length)]; };
    const edits = [
      () => fs.appendFileSync(pick(), 'x'),
      () => fs.writeFileSync(pick(), String(random(3))),
      () => { const file = pick(); const when = new Date(Date.now() - random(100000)); fs.utimesSync(file, when, when); },
      () => fs.writeFileSync(path.join(root, 'd' + random(6), 'n' + random(1000)), 'new'),
      () => { const all = files(); if (all.length > 20) fs.rmSync(all[random(all.length)]); },
      () => { const file = pick(); fs.writeFileSync(file + '.tmp', 'saved ' + random(5)); fs.renameSync(file + '.tmp', file); },
      () => { const dir = path.join(root, 'd' + random(6), 'sub' + random(3)); fs.mkdirSync(dir, { recursive: true }); fs.writeFileSync(path.join(dir, 'f'), 'f'); },
      () => fs.rmSync(path.join(root, 'd' + random(6), 'sub' + random(3)), { recursive: true, force: true }),
      () => fs.renameSync(path.join(root, 'd' + random(6)), path.join(root, 'moved' + random(1000))),
      () => fs.writeFileSync(path.join(root, '.gitignore'), random(2) ? '*.log\\n' : ''),
      () => fs.writeFileSync(path.join(root, 'd' + random(6) + '.log'), 'log'),
      () => {},
      // Links made, retargeted and removed; a file renamed over another; a file made and removed
      // at once; a nested .gitignore; the same bytes written again, which changes only the stat.
      () => { const link = path.join(root, 'link' + random(3)); fs.rmSync(link, { force: true }); fs.symlinkSync('d' + random(6), link); },
      () => { const [a, b] = [pick(), pick()]; if (a !== b) fs.renameSync(a, b); },
      () => { const file = path.join(root, 'brief' + random(5)); fs.writeFileSync(file, 'b'); fs.rmSync(file); },
      () => fs.writeFileSync(path.join(root, 'd' + random(6), '.gitignore'), random(2) ? 'sub*/\\n' : ''),
      () => { const file = pick(); fs.writeFileSync(file, fs.readFileSync(file)); },
    ];
    const edit = () => {
      const chosen = random(edits.length);
      try {
        edits[chosen]();
      } catch (error) {
        // An edit of what an earlier one moved away.
        if (!['ENOENT', 'EISDIR', 'ENOTDIR', 'ENOTEMPTY'].includes(error.code)) throw error;
      }
      return chosen;
    };
    // The watcher, whose flush() makes an edit once its barrier is passed when asked to: an edit
    // made while open() runs.
    const start = async () => {
      const watcher = await watch(root, { debounceMs: 0 });
      const flush = watcher.flush.bind(watcher);
      watcher.flush = () => flush().then(() => { if (watcher.during) { watcher.during = false; edit(); } });
      return watcher;
    };
    const answer = (result) => ({ status: result.status, changed: result.changed, added: result.added,
      removed: result.removed, files: result.listing?.files, hashes: [...result.hashes] });
    (async () => {
      for (let d = 0; d < 6; d++) {
        fs.mkdirSync(path.join(root, 'd' + d), { recursive: true });
        for (let i = 0; i < 30; i++) fs.writeFileSync(path.join(root, 'd' + d, 'f' + i), String(i));
      }
      let watcher = await start();
      // Two caches sharing the watcher (openTree), and one open() with a list; each checked
      // against a cache without the watcher on a copy of its file.
      const pairs = ['one', 'two', 'listed'].map((name) => ({
        name,
        file: path.join(top, name + '.qln'),
        watched: new FileHashCache(path.join(top, name + '.qln')),
        plain: new FileHashCache(path.join(top, name + '-plain.qln')),
      }));
      const differences = [];
      for (let step = 0; step < 80; step++) {
        const made = [];
        for (let i = random(3); i >= 0; i--) made.push(edit());
        // Each watched cache walks at its first call, after a restart of the watcher and after
        // another process rewrote its file: edits made during those calls the most of all.
        let walks = step === 0;
        if (step % 25 === 24) {
          walks = true;
          // The watcher restarted, with an edit while none ran.
          await watcher.close();
          made.push(edit());
          watcher = await start();
        }
        if (step % 30 === 17) {
          walks = true;
          // Another process rewrites a cache file: the watched cache must check everything.
          const other = spawnSync(process.execPath, ['-e', \`
            const { FileHashCache } = require(\${JSON.stringify(${JSON.stringify(path.join(__dirname, '..'))})});
            const cache = new FileHashCache(\${JSON.stringify(pairs[0].file)});
            cache.openTree(\${JSON.stringify(root)}).then(() => cache.write());\`]);
          if (other.status !== 0) throw new Error(String(other.stderr));
        }
        // Now and then an edit made during the watched call itself, after its barrier: only
        // the calls after it are compared.
        const during = walks || random(4) === 0;
        const list = (await listFiles(root)).files.filter((file) => file.startsWith('d1') || file.startsWith('moved'));
        for (const pair of pairs) {
          // Both check against the same stored state: the watched cache's file, as the last step
          // left it (files stored racily clean among it).
          if (fs.existsSync(pair.file)) fs.copyFileSync(pair.file, path.join(top, pair.name + '-plain.qln'));
          watcher.during = during;
          const withWatcher = pair.name === 'listed' ? await pair.watched.open(list, root, { watcher }) : await pair.watched.openTree(root, { watcher });
          const without = pair.name === 'listed' ? await pair.plain.open(list, root) : await pair.plain.openTree(root);
          const [left, right] = [answer(without), answer(withWatcher)];
          for (const key of during ? [] : Object.keys(left)) {
            if (JSON.stringify(left[key]) !== JSON.stringify(right[key])) {
              const [only, other] = [left[key], right[key]].map((value) => JSON.stringify(value));
              differences.push({ step, made, cache: pair.name, key, without: only.slice(0, 300), with: other.slice(0, 300) });
            }
          }
          pair.plain.close();
          if (withWatcher.status === 'Unchanged') pair.watched.close();
          else await pair.watched.write();
        }
      }
      await watcher.close();
      fs.rmSync(top, { recursive: true, force: true });
      console.log(JSON.stringify({ differences: differences.slice(0, 3), count: differences.length }));
    })();`;
  const result = runNode(['-e', script], { timeout: 60000 });
  assert.equal(result.status, 0, result.stderr);
  const report = JSON.parse(result.stdout);
  assert.deepEqual(report.differences, []);
});

test('directories moved out, in, over and between, links retargeted, copies and archives: the tree at each step', () => {
  const report = follow(
    `
    const outside = dir + '.outside';
    const steps = [
      ['moved out of the tree', 'mv out "$OUT/out" && echo x > "$OUT/out/b/later"'],
      ['moved back in from outside', 'mv "$OUT/out" back && echo y > back/b/after'],
      ['renamed over an empty directory', 'mv -T over empty && echo z > empty/x/z'],
      ['moved between two directories, twice', 'mv w1/d w2/d && echo 2 > w2/d/e/g && mv w2/d w1/again'],
      ['moved into an ignored directory and back', 'mv w1/again ign/d && echo 3 > ign/d/e/h && mv ign/d w1/d && echo 4 > w1/d/e/i'],
      ['a file renamed over a deleted directory', 'rm -rf many && mv single many'],
      ['links retargeted with ln -sfn, a dangling one fixed, one removed', 'ln -sfn w2 dirlink && ln -sfn keep.txt filelink && ln -sfn keep.txt dangling && rm gone-link'],
      ['copied, archived and unpacked at once', 'cp -r w1 copy && tar cf "$OUT/t.tar" copy && mkdir unpacked && tar xf "$OUT/t.tar" -C unpacked && rm -rf copy'],
      ['a directory replaced by a file and back', 'rm -rf back && echo f > back && rm back && mkdir -p back/n && echo n > back/n/n'],
    ];
    const run = (command) => require('node:child_process').execFileSync('sh', ['-c', command], { cwd: dir, env: { ...process.env, OUT: outside } });
    fs.mkdirSync(outside);
    try {
      for (const [label, command] of steps) {
        run(command);
        await checkpoint(label);
      }
    } finally {
      fs.rmSync(outside, { recursive: true, force: true });
    }
    `,
    {
      files: {
        '.gitignore': 'ign/\n',
        'out/a': 'a',
        'out/b/c': 'c',
        'over/f': 'f',
        'over/x/y': 'y',
        'w1/d/e/f': 'f',
        'w2/w': 'w',
        'ign/i': 'i',
        'many/f1': '1',
        'many/f2': '2',
        single: 's',
        'keep.txt': 'k',
      },
      setup: 'mkdir empty && ln -s w1 dirlink && ln -s single filelink && ln -s nowhere dangling && ln -s keep.txt gone-link',
    },
  );
  assertFollowed(report);
});

test('git and its ignore files: checkout, stash, mv, clean, .git/info made late, .git moved aside', () => {
  const report = follow(
    `
    const git = (command) => sh(\`git -c user.name=t -c user.email=t@example.com \${command}\`);
    const steps = [
      ['git checkout', () => git('checkout -q two')],
      ['git stash -u and pop', () => { sh('echo dirty > d/e/f && echo u > untracked'); git('stash -q -u'); git('stash pop -q'); }],
      ['git mv of a directory', () => git('mv d moved')],
      ['a .gitignore ignores a directory with files', () => sh('echo "lib/" > .gitignore')],
      ['and un-ignores it', () => sh('rm .gitignore')],
      ['git clean -fdx', () => git('clean -fdxq')],
      ['.git/info gone', () => sh('rm -rf .git/info && echo t > late.tmp')],
      ['.git/info made again, with an exclude', () => sh('mkdir .git/info && echo "*.tmp" > .git/info/exclude')],
      ['.git moved aside and a new one made', () => sh('mv .git .old-git && git init -q && echo n > after-init')],
    ];
    for (const [label, step] of steps) {
      step();
      await checkpoint(label);
    }
    `,
    {
      setup: [
        'git init -q -b one',
        'mkdir -p d/e lib/deep && echo 1 > d/e/f && echo 1 > top && echo l > lib/a && echo l > lib/deep/b',
        'git add -A && git -c user.name=t -c user.email=t@example.com commit -qm one',
        'git checkout -q -b two && echo 2 > d/e/f && mkdir n && echo n > n/n && git rm -q top',
        'git add -A && git -c user.name=t -c user.email=t@example.com commit -qm two && git checkout -q one',
      ].join(' && '),
    },
  );
  assertFollowed(report);
});

test('watchers whose roots lie in one another\'s trees: no cookie of one is reported by another, none is left', () => {
  const script = `
    const { watch } = require(${JSON.stringify(path.join(__dirname, '..'))});
    const fs = require('node:fs');
    const os = require('node:os');
    const path = require('node:path');
    (async () => {
      const top = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-watch-nested-')));
      fs.mkdirSync(path.join(top, 'sub', 'deep'), { recursive: true });
      const roots = [top, path.join(top, 'sub'), path.join(top, 'sub', 'deep')];
      const watchers = await Promise.all([...roots, ...roots].map((root) => watch(root, { debounceMs: 0 })));
      const reported = [];
      for (const watcher of watchers) watcher.on('change', ({ changes }) => reported.push(...changes.map((change) => change.path)));
      for (let round = 0; round < 5; round++) {
        fs.writeFileSync(path.join(top, 'sub', 'deep', 'f' + round), 'f');
        await Promise.all(watchers.map((watcher) => watcher.flush()));
      }
      await Promise.all(watchers.map((watcher) => watcher.close()));
      const left = [];
      const walk = (dir) => { for (const entry of fs.readdirSync(dir, { withFileTypes: true })) { if (entry.isDirectory()) walk(path.join(dir, entry.name)); else left.push(entry.name); } };
      walk(top);
      fs.rmSync(top, { recursive: true, force: true });
      console.log(JSON.stringify({ reported: [...new Set(reported)].sort(), left: left.sort() }));
    })();`;
  const result = runNode(['-e', script], { timeout: 30000 });
  assert.equal(result.status, 0, result.stderr);
  const report = JSON.parse(result.stdout);
  const files = Array.from({ length: 5 }, (_, round) => `f${round}`);
  assert.deepEqual(report.reported, [...files, ...files.map((file) => `deep/${file}`), ...files.map((file) => `sub/deep/${file}`)].sort());
  assert.deepEqual(report.left, files);
});

test('a file system unmounted or mounted inside the tree: the directory the path shows is listed and watched', (t) => {
  if (process.getuid() !== 0) return t.skip('mounting needs root');
  const dir = fs.realpathSync(makeTempDir('quillfen-watch-mount-'));
  const mountPoint = path.join(dir, 'm');
  fs.mkdirSync(mountPoint);
  fs.writeFileSync(path.join(mountPoint, 'under'), 'u');
  if (spawnSync('mount', ['-t', 'tmpfs', 'none', mountPoint]).status !== 0) return t.skip('tmpfs cannot be mounted here');
  try {
    fs.writeFileSync(path.join(mountPoint, 'over'), 'o');
    const script = `
      const { watch, listFiles } = require(${JSON.stringify(path.join(__dirname, '..'))});
      const { execFileSync } = require('node:child_process');
      const fs = require('node:fs');
      (async () => {
        const watcher = await watch(${JSON.stringify(dir)}, { debounceMs: 0 });
        const reported = new Set((await listFiles(${JSON.stringify(dir)})).files);
        watcher.on('change', ({ changes }) => { for (const { path, type } of changes) type === 'delete' ? reported.delete(path) : reported.add(path); });
        const steps = [];
        const step = async (command, file) => {
          execFileSync('sh', ['-c', command]);
          await watcher.flush();
          fs.writeFileSync(${JSON.stringify(mountPoint)} + '/' + file, file);
          await watcher.flush();
          steps.push({ reported: [...reported].sort(), walk: (await listFiles(${JSON.stringify(dir)})).files });
        };
        await step(${JSON.stringify(`umount ${mountPoint}`)}, 'later');
        await step(${JSON.stringify(`mount -t tmpfs none ${mountPoint}`)}, 'on-top');
        await watcher.close();
        console.log(JSON.stringify(steps));
      })();`;
    const result = runNode(['-e', script], { timeout: 20000 });
    assert.equal(result.status, 0, result.stderr);
    const [unmounted, mounted] = JSON.parse(result.stdout);
    assert.deepEqual(unmounted.walk, ['m/later', 'm/under']);
    assert.deepEqual(unmounted.reported, unmounted.walk);
    assert.deepEqual(mounted.walk, ['m/on-top']);
    assert.deepEqual(mounted.reported, mounted.walk);
  } finally {
    // The child's mount, or the test's own when the child did not get to unmount it.
    spawnSync('umount', [mountPoint]);
  }
});

test('watch() with a signal aborted during the call rejects and leaves nothing; persistent decides whether the process stays', () => {
  const script = `
    const { watch } = require(${JSON.stringify(path.join(__dirname, '..'))});
    const { inotifyWatches, watcherThreads } = require(${JSON.stringify(FOLLOW)});
    const fs = require('node:fs');
    const os = require('node:os');
    const path = require('node:path');
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-watch-abort-'));
    const settled = (promise) => promise.then(() => 'resolved', (error) => error.name);
    (async () => {
      const outcomes = {};
      const before = new AbortController();
      before.abort();
      outcomes.before = await settled(watch(dir, { signal: before.signal }));
      const during = new AbortController();
      const watching = watch(dir, { signal: during.signal });
      during.abort();
      outcomes.during = await settled(watching);
      const after = new AbortController();
      const watcher = await watch(dir, { signal: after.signal });
      const closed = new Promise((resolve) => watcher.on('close', resolve));
      after.abort();
      await closed;
      outcomes.after = watcher.running;
      for (let i = 0; i < 100 && (watcherThreads() > 0 || inotifyWatches() > 0); i++) await new Promise((resolve) => setTimeout(resolve, 10));
      fs.rmSync(dir, { recursive: true, force: true });
      console.log(JSON.stringify({ outcomes, threads: watcherThreads(), inotify: inotifyWatches() }));
    })();`;
  const result = runNode(['-e', script], { timeout: 20000 });
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout), { outcomes: { before: 'AbortError', during: 'AbortError', after: false }, threads: 0, inotify: 0 });

  // A watcher left open keeps the process alive unless persistent is false; even then watch(),
  // flush() and close() keep it alive until they settle.
  const lifetime = (options, close) => `
    const { watch } = require(${JSON.stringify(path.join(__dirname, '..'))});
    const fs = require('node:fs');
    const os = require('node:os');
    const path = require('node:path');
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-watch-persistent-'));
    process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
    (async () => {
      const watcher = await watch(dir, { debounceMs: 0, ...${JSON.stringify(options)} });
      watcher.on('change', ({ changes }) => console.log(changes.map((change) => change.path).join()));
      // A link: made in one event, so reported in one batch.
      fs.symlinkSync('target', path.join(dir, 'seen'));
      await watcher.flush();
      if (${close}) {
        await watcher.close();
        console.log('closed');
      }
      setTimeout(() => { console.log('still running'); process.exit(0); }, 500).unref();
    })();`;
  for (const [options, close, output] of [
    [{}, false, 'seen\nstill running\n'],
    [{ persistent: false }, false, 'seen\n'],
    [{ persistent: false }, true, 'seen\nclosed\n'],
  ]) {
    const run = runNode(['-e', lifetime(options, close)], { timeout: 20000 });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stdout, output, JSON.stringify(options));
  }
});

test('FileHashCache with a watcher: a file made and deleted around the first walk, and one deleted and made again', () => {
  const script = `
    const { FileHashCache, watch } = require(${JSON.stringify(path.join(__dirname, '..'))});
    const fs = require('node:fs');
    const os = require('node:os');
    const path = require('node:path');
    const top = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-watch-window-'));
    const root = path.join(top, 'tree');
    fs.mkdirSync(root);
    fs.writeFileSync(path.join(root, 'kept'), 'k');
    fs.writeFileSync(path.join(root, 'again'), 'a');
    (async () => {
      const watcher = await watch(root, { debounceMs: 0 });
      // Edits made while openTree() runs: after its barrier, before its walk.
      const flush = watcher.flush.bind(watcher);
      let during = () => { fs.writeFileSync(path.join(root, 'brief'), 'b'); fs.rmSync(path.join(root, 'again')); };
      watcher.flush = () => flush().then(() => { during?.(); during = null; });
      const watched = new FileHashCache(path.join(top, 'watched.qln'));
      await watched.openTree(root, { watcher });
      await watched.write();
      fs.rmSync(path.join(root, 'brief'));
      fs.writeFileSync(path.join(root, 'again'), 'made again');
      fs.copyFileSync(path.join(top, 'watched.qln'), path.join(top, 'plain.qln'));
      const plain = new FileHashCache(path.join(top, 'plain.qln'));
      const answer = ({ status, changed, added, removed, listing, hashes }) => ({ status, changed, added, removed, files: listing.files, hashes: [...hashes] });
      const without = answer(await plain.openTree(root));
      const withWatcher = answer(await watched.openTree(root, { watcher }));
      plain.close();
      watched.close();
      await watcher.close();
      fs.rmSync(top, { recursive: true, force: true });
      console.log(JSON.stringify({ without, withWatcher }));
    })();`;
  const result = runNode(['-e', script], { timeout: 20000 });
  assert.equal(result.status, 0, result.stderr);
  const { without, withWatcher } = JSON.parse(result.stdout);
  assert.deepEqual(without.files, ['again', 'kept']);
  assert.deepEqual(withWatcher, without);
});
