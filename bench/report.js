'use strict';
// The machine-readable side of the benchmarks: each benchmark calls record() for every figure it
// prints that compares quillfen with peers. Run through bench/run.js (which names a file in
// QUILLFEN_BENCH_REPORT), the rows are appended to that file as JSON lines; run alone, a
// benchmark only prints its table.
//
// A row: { group, operation, unit, quillfen, peers: { name: value } }, all values in `unit`. A
// unit ending in "/s" is a rate (higher is better); any other unit is a time (lower is better).

const fs = require('node:fs');

const REPORT_ENV = 'QUILLFEN_BENCH_REPORT';

function isRate(unit) {
  return unit.endsWith('/s');
}

// How many times faster quillfen is than the peer (above 1: quillfen is faster).
function ratio(unit, quillfen, peer) {
  return isRate(unit) ? quillfen / peer : peer / quillfen;
}

function record({ group, operation, unit, quillfen, peers }) {
  const values = [quillfen, ...Object.values(peers)];
  if (typeof group !== 'string' || typeof operation !== 'string' || typeof unit !== 'string' ||
    !values.every((value) => Number.isFinite(value) && value > 0)) {
    throw new TypeError(`bench/report.js: malformed row ${JSON.stringify({ group, operation, unit, quillfen, peers })}`);
  }
  const file = process.env[REPORT_ENV];
  if (file) fs.appendFileSync(file, `${JSON.stringify({ group, operation, unit, quillfen, peers })}\n`);
}

module.exports = { REPORT_ENV, isRate, ratio, record };
