#!/usr/bin/env node
'use strict';
// npm run bench [-- NAME...]: runs every benchmark of bench/ (each bench/*.js but this runner,
// report.js and helpers.js), or only the named ones (npm run bench -- lz4), collects the rows
// each records through bench/report.js, and writes bench/results.json (the rows of every
// benchmark, the named ones replacing their earlier rows), bench/RESULTS.md (one table) and
// bench/results.svg (a Vega-Lite chart of the ratios). Installs bench/package.json's peers first when one is missing.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { REPORT_ENV, ratio } = require('./report');

const BENCH_DIR = __dirname;
const NOT_BENCHMARKS = new Set(['run.js', 'report.js', 'helpers.js']);
const RESULTS_JSON = path.join(BENCH_DIR, 'results.json');
const RESULTS_MD = path.join(BENCH_DIR, 'RESULTS.md');
const RESULTS_SVG = path.join(BENCH_DIR, 'results.svg');

function fail(message) {
  console.error(`bench: ${message}`);
  process.exit(1);
}

function installPeersWhenMissing() {
  const manifest = JSON.parse(fs.readFileSync(path.join(BENCH_DIR, 'package.json'), 'utf8'));
  const missing = Object.keys(manifest.devDependencies).filter(
    (name) => !fs.existsSync(path.join(BENCH_DIR, 'node_modules', name, 'package.json')),
  );
  if (missing.length === 0) return;
  console.error(`bench: installing the peers ${missing.join(', ')}`);
  // Packages that build native code must not download Node's headers: they use the installed ones.
  const result = spawnSync('npm', ['install', '--prefix', BENCH_DIR], {
    stdio: 'inherit',
    env: { ...process.env, npm_config_nodedir: process.env.npm_config_nodedir || '/usr' },
  });
  if (result.status !== 0) fail('npm install --prefix bench failed');
}

function listBenchmarks() {
  return fs
    .readdirSync(BENCH_DIR)
    .filter((name) => name.endsWith('.js') && !NOT_BENCHMARKS.has(name))
    .map((name) => name.slice(0, -3))
    .sort();
}

function chooseBenchmarks(names) {
  const all = listBenchmarks();
  const unknown = names.filter((name) => !all.includes(name));
  if (unknown.length > 0) fail(`no benchmark ${unknown.join(', ')}; there are: ${all.join(', ')}`);
  return names.length > 0 ? names : all;
}

// Runs one benchmark with its table on the terminal; returns the rows it recorded.
function runBenchmark(name, reportFile) {
  fs.writeFileSync(reportFile, '');
  console.log(`\n=== bench/${name}.js\n`);
  const result = spawnSync(process.execPath, [path.join(BENCH_DIR, `${name}.js`)], {
    stdio: 'inherit',
    env: { ...process.env, [REPORT_ENV]: reportFile },
  });
  if (result.status !== 0) {
    console.error(`bench: bench/${name}.js failed (exit ${result.status ?? result.signal})`);
    return null;
  }
  const rows = fs.readFileSync(reportFile, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
  if (rows.length === 0) console.error(`bench: bench/${name}.js recorded no rows (see bench/report.js)`);
  return rows;
}

function machine() {
  const cpus = os.cpus();
  return `${cpus.length} × ${cpus[0]?.model ?? 'unknown CPU'}, Node ${process.version}, ${os.type()} ${os.release()}`;
}

function loadResults() {
  return fs.existsSync(RESULTS_JSON) ? JSON.parse(fs.readFileSync(RESULTS_JSON, 'utf8')) : { benchmarks: {} };
}

// Figures to three significant digits, without exponent notation.
function figure(value) {
  return value >= 100 ? Math.round(value).toLocaleString('en-US') : value.toPrecision(3);
}

// One table: an operation's first line carries its quillfen figure, then one line per peer.
function markdown(results) {
  const lines = [
    '# Benchmark results',
    '',
    'Written by `npm run bench` (bench/run.js) from the rows each benchmark records; every ratio',
    'compares figures measured in the same run. Ratio: how many times faster quillfen is than the',
    'peer (above 1: quillfen is faster); for times (ms, µs/call, ns/call) lower is better, for',
    'rates (MB/s, pairs/s) higher is better. Chart: [results.svg](results.svg).',
    '',
    '| Benchmark | Run on |',
    '|---|---|',
    ...Object.entries(results.benchmarks).map(([name, { date, machine: where }]) => `| bench/${name}.js | ${date}, ${where} |`),
    '',
    '| Operation | Unit | quillfen | Peer | Peer figure | Ratio |',
    '|---|---|---:|---|---:|---:|',
  ];
  for (const { operation, unit, quillfen, peers } of allRows(results)) {
    Object.entries(peers).forEach(([peer, value], index) => {
      const head = index === 0 ? `${operation} | ${unit} | ${figure(quillfen)}` : ' | | ';
      lines.push(`| ${head} | ${peer} | ${figure(value)} | ${ratio(unit, quillfen, value).toFixed(2)}× |`);
    });
  }
  return `${lines.join('\n')}\n`;
}

function allRows(results) {
  return Object.values(results.benchmarks).flatMap((benchmark) => benchmark.rows);
}

// A horizontal bar per operation and peer, from 1 to the ratio on a log scale.
function chartSpec(results) {
  const values = allRows(results).flatMap(({ group, operation, unit, quillfen, peers }) =>
    Object.entries(peers).map(([peer, value]) => ({
      group,
      label: `${operation} / ${peer}`,
      ratio: ratio(unit, quillfen, value),
    })),
  );
  return {
    $schema: 'https://vega.github.io/schema/vega-lite/v5.json',
    title: 'quillfen against its peers: times faster (above 1) or slower (below 1), same run',
    data: { values },
    width: 520,
    height: { step: 16 },
    layer: [
      {
        mark: { type: 'bar', height: 12 },
        encoding: {
          y: { field: 'label', type: 'nominal', sort: null, title: null, axis: { labelLimit: 620 } },
          x: { field: 'ratio', type: 'quantitative', scale: { type: 'log' }, title: 'ratio (log scale)' },
          x2: { datum: 1 },
          color: { field: 'group', type: 'nominal', title: 'benchmark' },
        },
      },
      {
        mark: { type: 'text', align: 'left', dx: 4, fontSize: 10 },
        encoding: {
          y: { field: 'label', type: 'nominal', sort: null },
          x: { field: 'ratio', type: 'quantitative' },
          text: { field: 'ratio', type: 'quantitative', format: '.2f' },
        },
      },
      { mark: { type: 'rule', color: 'black' }, encoding: { x: { datum: 1 } } },
    ],
  };
}

async function renderSvg(spec) {
  const load = (name) => import(require.resolve(name, { paths: [BENCH_DIR] }));
  const [vega, vegaLite] = await Promise.all([load('vega'), load('vega-lite')]);
  const view = new vega.View(vega.parse(vegaLite.compile(spec).spec), { renderer: 'none' });
  try {
    return await view.toSVG();
  } finally {
    view.finalize();
  }
}

async function main(names) {
  installPeersWhenMissing();
  const chosen = chooseBenchmarks(names);
  const results = loadResults();
  const reportFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-bench-report-')), 'rows.jsonl');
  const failed = [];
  for (const name of chosen) delete results.benchmarks[name];
  for (const name of chosen) {
    const rows = runBenchmark(name, reportFile);
    if (rows === null) failed.push(name);
    else results.benchmarks[name] = { date: new Date().toISOString().slice(0, 10), machine: machine(), rows };
  }
  fs.rmSync(path.dirname(reportFile), { recursive: true, force: true });
  // Benchmarks that no longer exist drop out of the results.
  const existing = listBenchmarks().filter((name) => results.benchmarks[name] !== undefined);
  results.benchmarks = Object.fromEntries(existing.map((name) => [name, results.benchmarks[name]]));
  fs.writeFileSync(RESULTS_JSON, `${JSON.stringify(results, null, 2)}\n`);
  fs.writeFileSync(RESULTS_MD, markdown(results));
  fs.writeFileSync(RESULTS_SVG, await renderSvg(chartSpec(results)));
  console.log(`\nbench: wrote ${path.relative(process.cwd(), RESULTS_MD)} and ${path.relative(process.cwd(), RESULTS_SVG)}`);
  if (failed.length > 0) fail(`failed: ${failed.join(', ')}`);
}

main(process.argv.slice(2)).catch((error) => fail(error.stack));
