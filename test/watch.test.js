'use strict';
// The watcher against the truth read back from the disk (a walk after the fact, git's own diff),
// each scenario in a child process with a time limit (test/fixtures/watch_follow.js).

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { runNode, makeTempDir } = require('./helpers');

const FOLLOW = path.join(__dirname, 'fixtures', 'watch_follow.js');
const GIT_ENV = { ...process.env, GIT_CONFIG_GLOBAL: '/dev/null', GIT_CONFIG_NOSYSTEM: '1' };

function followScript(body, setup) {
  return `require(${JSON.stringify(FOLLOW)}).follow(async ({ dir, watcher, batches, errors, fs, path, sh, waitForParent, inotifyInodes }) => {\n${body}\n}, ${JSON.stringify(setup)}).catch((error) => { console.error(error); process.exit(1); });`;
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
    const { watch } = require(${JSON.stringify(path.join(__dirname, '..'))});
    const { execFileSync } = require('node:child_process');
    (async () => {
      const watcher = await watch(${JSON.stringify(dir)}, { debounceMs: 0 });
      const batches = [];
      watcher.on('change', (batch) => batches.push(batch));
      execFileSync('git', ['checkout', '-q', 'two'], { cwd: ${JSON.stringify(dir)}, env: ${JSON.stringify(GIT_ENV)} });
      await watcher.flush();
      await watcher.close();
      console.log(JSON.stringify(batches));
    })();`;
  const result = runNode(['-e', script], { timeout: 60000 });
  assert.equal(result.status, 0, result.stderr);
  const batches = JSON.parse(result.stdout);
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
  for (const end of ['rm -rf "$ROOT"', 'mv "$ROOT" "$ROOT.moved"']) {
    const dir = makeTempDir('quillfen-watch-root-');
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
        execFileSync('sh', ['-c', ${JSON.stringify(end)}], { env: { ...process.env, ROOT: ${JSON.stringify(path.join(dir, 'root'))} } });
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
  const queued = Number(fs.readFileSync('/proc/sys/fs/inotify/max_queued_events', 'utf8'));
  const burst = Math.min(queued + 2000, 60000);
  const { child, lines, exited, root } = await startChild(followScript(`await waitForParent();`, { files: { 'seed/a': 'a', 'burst/f0': 'x' } }));
  child.kill('SIGSTOP');
  try {
    // In a directory watched already, so that each file makes its own events.
    for (let i = 0; i < burst; i++) fs.writeFileSync(path.join(root, 'burst', `f${i}`), 'x');
    fs.rmSync(path.join(root, 'seed'), { recursive: true });
  } finally {
    child.kill('SIGCONT');
  }
  child.stdin.end('go\n');
  const { status, stderr } = await exited;
  assert.equal(status, 0, stderr);
  const report = JSON.parse(lines[lines.length - 1]);
  assertFollowed(report);
  assert.ok(report.batches.some((batch) => batch.rescan), 'no batch flagged a rescan');
  assert.equal(report.walk.length, burst);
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
    const { FileHashCache, watch } = require(${JSON.stringify(path.join(__dirname, '..'))});
    const fs = require('node:fs');
    const os = require('node:os');
    const path = require('node:path');
    const top = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-watch-cache-'));
    const root = path.join(top, 'tree');
    let seed = 7;
    const random = (n) => {
      seed ^= seed << 13; seed >>>= 0; seed ^= seed >>> 17; seed ^= seed << 5; seed >>>= 0;
      return seed % n;
    };
    const files = () => {
      const found = [];
      const walk = (dir) => { for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
        const full = path.join(dir, entry.name);
        if (entry.isDirectory()) walk(full); else found.push(full);
      } };
      walk(root);
      return found.sort();
    };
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
    ];
    (async () => {
      for (let d = 0; d < 6; d++) {
        fs.mkdirSync(path.join(root, 'd' + d), { recursive: true });
        for (let i = 0; i < 30; i++) fs.writeFileSync(path.join(root, 'd' + d, 'f' + i), String(i));
      }
      const watcher = await watch(root, { debounceMs: 0 });
      const plain = new FileHashCache(path.join(top, 'plain.qln'));
      const watched = new FileHashCache(path.join(top, 'watched.qln'));
      // open() with a list and a watcher, against open() on a copy of its file.
      const listed = new FileHashCache(path.join(top, 'listed.qln'));
      const listedPlain = new FileHashCache(path.join(top, 'listed-plain.qln'));
      const answer = (result) => ({ status: result.status, changed: result.changed, added: result.added,
        removed: result.removed, files: result.listing.files, hashes: [...result.hashes] });
      const differences = [];
      for (let step = 0; step < 80; step++) {
        const edit = random(edits.length);
        for (let i = random(3); i >= 0; i--) {
          const made = (edit + i) % edits.length;
          try {
            edits[made]();
          } catch (error) {
            // An edit of what an earlier one moved away.
            if (error.code !== 'ENOENT') throw error;
          }
        }
        // Both check against the same stored state: the watched cache's file, as the last step
        // left it (files stored racily clean among it).
        if (fs.existsSync(path.join(top, 'watched.qln'))) fs.copyFileSync(path.join(top, 'watched.qln'), path.join(top, 'plain.qln'));
        const [a, b] = [await plain.openTree(root), await watched.openTree(root, { watcher })];
        const [left, right] = [answer(a), answer(b)];
        for (const key of Object.keys(left)) {
          if (JSON.stringify(left[key]) !== JSON.stringify(right[key])) {
            const [only, other] = [left[key], right[key]].map((value) => JSON.stringify(value));
            differences.push({ step, edit, key, without: only.slice(0, 300), with: other.slice(0, 300) });
          }
        }
        plain.close();
        if (b.status === 'Unchanged') watched.close();
        else await watched.write();
        const list = a.listing.files.filter((file) => file.startsWith('d1') || file.startsWith('moved'));
        if (fs.existsSync(path.join(top, 'listed.qln'))) fs.copyFileSync(path.join(top, 'listed.qln'), path.join(top, 'listed-plain.qln'));
        const [c, d] = [await listedPlain.open(list, root), await listed.open(list, root, { watcher })];
        const [one, two] = [c, d].map(({ status, changed, added, removed, hashes }) => JSON.stringify({ status, changed, added, removed, hashes: [...hashes] }));
        if (one !== two) differences.push({ step, edit, key: 'open', without: one.slice(0, 300), with: two.slice(0, 300) });
        listedPlain.close();
        if (d.status === 'Unchanged') listed.close();
        else await listed.write();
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
