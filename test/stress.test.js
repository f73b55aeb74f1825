'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { native, makeTempDir, xxhsum128, makeFiles } = require('./helpers');

const CALLS = 10000;
const dir = makeTempDir();
// Sizes on both sides of the one-block boundary.
const files = makeFiles(dir, 200, (i) => (i % 20 === 0 ? 131072 + i * 101 : (i * 613) % 20000));
const expected = xxhsum128(...files);

// CALLS digestFileTo calls in flight at once, over the files in turn; the hex digests in call order.
async function digestAll(digestFileTo, paths) {
  const outputs = Array.from({ length: CALLS }, () => Buffer.alloc(16));
  await Promise.all(outputs.map((output, i) => digestFileTo(paths[i % paths.length], output)));
  return outputs.map((output) => output.toString('hex'));
}

function assertDigests(digests) {
  assert.equal(digests.length, CALLS);
  digests.forEach((hex, i) => assert.equal(hex, expected[i % files.length], `call ${i}`));
}

test(`${CALLS} concurrent digestFileTo calls from one environment`, async () => {
  assertDigests(await digestAll(native.digestFileTo, files));
});

test(`${CALLS} concurrent digestFileTo calls from each of four worker threads at once`, async () => {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const native = require(${JSON.stringify(require.resolve('../lib/native'))});
    (${digestAll.toString()})(native.digestFileTo, workerData).then((digests) => parentPort.postMessage(digests));
  `;
  const runs = Array.from({ length: 4 }, () => {
    const worker = new Worker(`const CALLS = ${CALLS};\n${source}`, { eval: true, workerData: files });
    return new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    });
  });
  // The main thread's own pool works at the same time.
  const [main, ...workers] = await Promise.all([digestAll(native.digestFileTo, files), ...runs]);
  for (const digests of [main, ...workers]) assertDigests(digests);
});
