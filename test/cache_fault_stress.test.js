'use strict';
// Many processes on one cache over a faulty file system: each opens, checks and writes in cycles,
// editing files as it goes (test/fixtures/fault_stress_child.js), while read errors come and go
// on the files and the cache file (faultfs rules replaced every few milliseconds) and random
// writers are killed with SIGKILL. No hash given for a file may differ from its content, no
// process may crash, and every one must end within its time limit.
//
// npm test runs 8 processes of 10 cycles; QUILLFEN_FAULT_STRESS=full runs 32 of 200.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { makeTempDir, seededBytes, FIXTURES } = require('./helpers');
const { withFaultFs } = require('./fixtures/faultfs');

const FULL = process.env.QUILLFEN_FAULT_STRESS === 'full';
const PROCESSES = FULL ? 32 : 8;
const CYCLES = FULL ? 200 : 10;
const FILES = 40;
const CHILD_LIMIT_MS = FULL ? 900000 : 120000;
const work = makeTempDir('quillfen-fault-stress-');

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Runs one child; resolves to its summary, { killed } after a SIGKILL of ours, or { crashed }.
function startChild(args) {
  const child = spawn(process.execPath, [path.join(FIXTURES, 'fault_stress_child.js'), ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  child.stderr.on('data', (chunk) => (stderr += chunk));
  let killedByUs = false;
  const timer = setTimeout(() => child.kill('SIGKILL'), CHILD_LIMIT_MS);
  const ended = new Promise((resolve) => {
    child.once('close', (code, signal) => {
      clearTimeout(timer);
      if (killedByUs) return resolve({ killed: true });
      if (code === 0) return resolve(JSON.parse(stdout));
      resolve({ crashed: `${signal ?? `exit ${code}`}: ${stderr}` });
    });
  });
  return {
    ended,
    kill() {
      killedByUs = true;
      child.kill('SIGKILL');
    },
  };
}

test(`${PROCESSES} processes, ${CYCLES} cycles each, on one cache with read errors and killed writers`, { timeout: CHILD_LIMIT_MS + 60000 }, async (t) => {
  await withFaultFs(t, work, {}, async (fileSystem) => {
    const names = Array.from({ length: FILES }, (_, index) => `f${String(index).padStart(3, '0')}.bin`);
    names.forEach((name, index) => fs.writeFileSync(path.join(fileSystem.backing, name), seededBytes(1000 + index * 3000, index + 1)));
    const cachePath = path.join(fileSystem.mount, 'files.qln');
    const children = Array.from({ length: PROCESSES }, (_, id) =>
      startChild([cachePath, fileSystem.mount, fileSystem.backing, String(id), String(CYCLES), String(FILES)]));
    const progress = { running: true };
    const allEnded = Promise.all(children.map((child) => child.ended)).finally(() => {
      progress.running = false;
    });
    // Faults that come and go: every few milliseconds new files, and now and then the cache file,
    // fail some of their next reads with EIO (one after a short read or two, mid-file); a quarter
    // of the processes is killed on the way.
    let round = 0;
    const doomed = new Set(children.filter((_, id) => id % 4 === 3));
    while (progress.running) {
      round++;
      const midFile = names[(round * 3) % FILES];
      const rules = [
        `${names[round % FILES]} fail read EIO 1 2`,
        `${names[(round * 7) % FILES]} fail read EIO 2`,
        // An error after the first 8 KiB of a file the cache reads in one go.
        `${midFile} short-reads 4096`,
        `${midFile} fail read EIO 3 3`,
      ];
      if (round % 5 === 0) rules.push('files.qln fail read EIO 1 1');
      fileSystem.setRules(rules);
      if (round % 20 === 0 && doomed.size > 0) {
        const [victim] = doomed;
        doomed.delete(victim);
        victim.kill();
      }
      await sleep(5);
    }
    const results = await allEnded;
    const crashed = results.filter((result) => result.crashed);
    assert.deepEqual(crashed, [], 'every process ends by itself or by our SIGKILL');
    const finished = results.filter((result) => !result.killed);
    assert.ok(finished.length >= PROCESSES - Math.ceil(PROCESSES / 4));
    const violations = finished.flatMap((result) => result.violations);
    assert.deepEqual(violations, [], 'no hash differs from the content it stands for');
    const statuses = {};
    for (const result of finished) {
      for (const [status, count] of Object.entries(result.statuses)) statuses[status] = (statuses[status] ?? 0) + count;
    }
    t.diagnostic(`statuses ${JSON.stringify(statuses)}, write errors ${finished.reduce((sum, result) => sum + result.writeErrors, 0)}`);
    assert.ok(statuses.Changed > 0, 'the edits were seen');
  });
});
