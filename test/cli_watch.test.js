'use strict';
// quillfen watch as a user runs it: its lines for changes made while it runs, its end on SIGTERM
// and SIGINT, and --rescan-exit after a burst larger than the kernel queue.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { makeTempDir, overflowInotifyQueue } = require('./helpers');

const BIN = path.join(__dirname, '..', 'bin', 'quillfen.js');

// Starts `quillfen watch DIR ...args`, and resolves once it has reported a probe file and then its
// deletion, which shows that its watches are placed: { child, lines, exited, until, probeGone },
// with the line of the deletion in `probeGone` and the later ones in `lines`.
async function startWatch(dir, args) {
  const child = spawn(process.execPath, [BIN, 'watch', dir, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const exited = new Promise((resolve) => {
    child.on('exit', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stderr });
    });
  });
  const lines = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    for (const waiter of waiters.splice(0)) waiter();
  });
  const probe = path.join(dir, 'probe');
  for (let i = 0; !lines.some((line) => line.includes('probe')); i++) {
    fs.writeFileSync(probe, String(i));
    await Promise.race([new Promise((resolve) => waiters.push(resolve)), new Promise((resolve) => setTimeout(resolve, 50)), exited]);
  }
  const until = async (count) => {
    while (lines.length < count) await Promise.race([new Promise((resolve) => waiters.push(resolve)), exited]);
  };
  // A slow watcher may report a later write of the probe before its deletion.
  fs.rmSync(probe);
  const isProbeGone = (line) => line === 'D probe' || line.includes('{"path":"probe","type":"delete"}');
  let gone = -1;
  for (let seen = 0; gone < 0 && child.exitCode === null; seen = lines.length) {
    await until(seen + 1);
    gone = lines.findIndex(isProbeGone);
  }
  const probeGone = lines[gone];
  lines.splice(0, gone + 1);
  return { child, lines, exited, until, probeGone };
}

test('quillfen watch prints M/A/D lines as changes happen and ends cleanly on SIGTERM and SIGINT', async () => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    const dir = makeTempDir('quillfen-cli-watch-');
    fs.writeFileSync(path.join(dir, 'old.txt'), 'o');
    fs.mkdirSync(path.join(dir, 'node_modules', 'x'), { recursive: true });
    const { child, lines, exited, until } = await startWatch(dir, []);
    fs.writeFileSync(path.join(dir, 'node_modules', 'x', 'ignored.js'), 'i');
    fs.mkdirSync(path.join(dir, 'src', 'deep'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'src', 'deep', 'new.js'), 'n');
    await until(1);
    fs.appendFileSync(path.join(dir, 'old.txt'), 'more');
    await until(2);
    fs.rmSync(path.join(dir, 'old.txt'));
    await until(3);
    child.kill(signal);
    const { status, stderr } = await exited;
    assert.equal(status, 0, stderr);
    assert.deepEqual(lines, ['A src/deep/new.js', 'M old.txt', 'D old.txt']);
  }
});

test('quillfen watch --json --rescan-exit: one batch per line, exit status 3 at a rescan', async () => {
  const dir = makeTempDir('quillfen-cli-watch-');
  fs.mkdirSync(path.join(dir, 'burst'));
  fs.writeFileSync(path.join(dir, 'burst', 'f0'), 'x');
  fs.writeFileSync(path.join(dir, 'burst', 'f1'), 'x');
  const { child, lines, exited, probeGone } = await startWatch(dir, ['--json', '--rescan-exit']);
  assert.deepEqual(JSON.parse(probeGone), { changes: [{ path: 'probe', type: 'delete' }], rescan: false });
  child.kill('SIGSTOP');
  try {
    overflowInotifyQueue(path.join(dir, 'burst', 'f0'), path.join(dir, 'burst', 'f1'));
  } finally {
    child.kill('SIGCONT');
  }
  const { status, stderr } = await exited;
  assert.equal(status, 3, stderr);
  assert.equal(JSON.parse(lines[lines.length - 1]).rescan, true);
});

test('quillfen watch whose reader goes away (| head -1) ends quietly at the next change', async () => {
  const dir = makeTempDir('quillfen-cli-watch-');
  const { child, exited } = await startWatch(dir, []);
  child.stdout.destroy();
  for (let i = 0; i < 100 && child.exitCode === null; i++) {
    fs.writeFileSync(path.join(dir, 'after'), String(i));
    await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 50))]);
  }
  const { status, stderr } = await exited;
  assert.equal(stderr, '');
  assert.equal(status, 0);
});
