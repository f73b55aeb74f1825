'use strict';
// encodePaths against the per-path encoder it replaced (the package's encodeItems), on the path
// lists of the real trees of bench/trees.js: the 14-copy monorepo (scaleTree(), about
// 190,000 paths) and the workspace it copies (workspaceTree(), about 14,000). The strings come
// as `git ls-files` gives them and as listFiles() gives them, passed in the same array every
// round or, as a caller would pass them, in a fresh array of the same strings; and, for the
// lists that are not all ASCII, with every 1,000th path and with every path given a non-ASCII
// name. Each round runs every input once, in an order of its own (bench/helpers.js), the two
// encoders of one input in turn, and each ratio is the median over the rounds of the two
// encoders' ratio in the same round. With --base, the encoder to compare with is that of the
// package in the directory given (a build of an earlier commit) instead of encodeItems.
//
//   node bench/encode_paths.js [--rounds N] [--tree scale|workspace] [--base DIR]

const assert = require('node:assert/strict');
const os = require('node:os');
const path = require('node:path');
const util = require('node:util');
const { encodePaths, listFiles } = require('..');
const { invalidType } = require('../lib/internal/args');
const { encodeItems } = require('../lib/paths');
const { record } = require('./report');
const { median, roundOrder } = require('./helpers');
const { scaleTree, workspaceTree } = require('./trees');

// The encoder before the lists of plain strings were joined: one byte count and one write per
// path, after one check per path (the package still takes that way for short lists and Buffers).
function referenceEncodePaths(paths) {
  if (!Array.isArray(paths)) throw invalidType('paths', 'an array of strings or Buffers');
  return encodeItems(paths);
}

let ENCODERS = [['today', referenceEncodePaths], ['encodePaths', encodePaths]];

// A name with a character outside ASCII, made from a path of the tree.
const widened = (name) => `${name.slice(0, -3)}é${name.slice(-3)}`;

// The inputs of one tree: [label, () => the array to encode].
async function inputs({ repo, names }) {
  const listed = (await listFiles(repo)).files;
  const everyThousandth = names.map((name, index) => (index % 1000 === 0 ? widened(name) : name));
  const everyOne = names.map(widened);
  return [
    ['git ls-files strings, same array', () => names],
    ['git ls-files strings, fresh array', () => names.slice()],
    ['listFiles strings, fresh array', () => listed.slice()],
    ['every 1,000th name non-ASCII, fresh array', () => everyThousandth.slice()],
    ['every name non-ASCII, fresh array', () => everyOne.slice()],
  ];
}

async function measureTree(make, rounds) {
  const tree = make();
  const rows = await inputs(tree);
  for (const [label, input] of rows) {
    assert.deepEqual(ENCODERS[1][1](input()), ENCODERS[0][1](input()), label);
  }
  const times = rows.map(() => ENCODERS.map(() => []));
  for (let round = 0; round < rounds; round++) {
    roundOrder(rows.length, round).forEach((row, step) => {
      // Which encoder goes first alternates, so that neither always follows the other's garbage.
      ENCODERS.forEach((_, turn) => {
        const which = (turn + round + step) % ENCODERS.length;
        const paths = rows[row][1]();
        const start = performance.now();
        ENCODERS[which][1](paths);
        times[row][which].push(performance.now() - start);
      });
    });
  }
  return { files: tree.names.length, rows, times };
}

function report(name, { files, rows, times }) {
  console.log(`\n${name}: ${files} paths; median ms of ${times[0][0].length} rounds`);
  console.log(`  ${'input'.padEnd(44)}${'today'.padStart(10)}${'now'.padStart(10)}   today / now (median of the rounds' ratios)`);
  rows.forEach(([label], row) => {
    const [today, now] = times[row];
    const ratio = median(today.map((time, round) => time / now[round]));
    console.log(`  ${label.padEnd(44)}${median(today).toFixed(2).padStart(10)}${median(now).toFixed(2).padStart(10)}   ${ratio.toFixed(2)}x`);
    record({
      group: 'encodePaths',
      operation: `encodePaths, ${files} paths: ${label}`,
      unit: 'ms',
      quillfen: median(now),
      peers: { 'the per-path encoder it replaced': median(today) },
    });
  });
}

async function main() {
  const { values } = util.parseArgs({
    options: { rounds: { type: 'string', default: '21' }, tree: { type: 'string' }, base: { type: 'string' } },
  });
  if (values.base !== undefined) ENCODERS = [['today', require(path.resolve(values.base)).encodePaths], ENCODERS[1]];
  const trees = [['scaleTree()', scaleTree], ['workspaceTree()', workspaceTree]].filter(
    ([name]) => values.tree === undefined || name.startsWith(values.tree),
  );
  console.log(`${os.cpus().length} CPUs; node ${process.version}; ${values.rounds} rounds; today: ${values.base ?? 'the copy in this file'}`);
  for (const [name, make] of trees) report(name, await measureTree(make, Number(values.rounds)));
}

main();
