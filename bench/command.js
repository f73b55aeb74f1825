'use strict';
// `quillfen status` with nothing changed, as a whole process beside `git status`, on
// bench/trees.js's workspaceTree() and scaleTree(), and where its time goes. Page cache warm,
// processes started without NODE_EXTRA_CA_CERTS (which on some machines adds a certificate load to
// every Node start); rounds interleave the rows, the figures are medians.
//
//   node bench/command.js
//
// Whole processes: `git status`, `quillfen status` (bin/quillfen.js, as npm links it), and
// `node -e 0`, the floor of any Node process. The breakdown comes from the same command run with
// this file preloaded (node -r bench/command.js bin/quillfen.js status ...), which times, inside
// the process: Node's start up to the first line of the command (the preload's first line), every
// require of the command's own modules and of the native module, the work-tree lookup, the walk
// (listFiles), the check (the cache's open, then its close or write), the output, and the exit (from
// Node's exit event to the end of the process, measured outside). The preloaded run costs a little
// more than the plain one; the rest of the command's time is "other" (argument parsing, the
// record's name, the list without the record).

const fs = require('node:fs');
const path = require('node:path');

const QUILLFEN_BIN = path.join(__dirname, '..', 'bin', 'quillfen.js');
const PACKAGE_DIR = path.join(__dirname, '..');
const LIB_DIR = path.join(PACKAGE_DIR, 'lib');
const ROUNDS = 21;
const SCALE_ROUNDS = 11;
const PHASES_ENV = 'QUILLFEN_BENCH_PHASES';

// ---- The preloaded side: times the command's phases and writes them to the file PHASES_ENV names.

function installPhaseHooks(file) {
  const Module = require('node:module');
  const started = performance.now();
  const phases = { start: started, require: 0, workTree: 0, walk: 0, check: 0, output: 0, modules: [] };
  const wrapped = new Set();
  const timeSync = (phase, fn) =>
    function timed(...args) {
      const begin = performance.now();
      try {
        return fn.apply(this, args);
      } finally {
        phases[phase] += performance.now() - begin;
      }
    };
  const timeAsync = (phase, fn) =>
    async function timed(...args) {
      const begin = performance.now();
      try {
        return await fn.apply(this, args);
      } finally {
        phases[phase] += performance.now() - begin;
      }
    };
  // The command's modules are wrapped as they load, before the modules that use them take their
  // exports.
  const wrappers = {
    'list_files.js': (exports) => {
      exports.findWorkTree = timeSync('workTree', exports.findWorkTree);
      exports.listFilesInWorkTree = timeAsync('walk', exports.listFilesInWorkTree);
    },
    'file_hash_cache.js': ({ FileHashCache }) => {
      for (const name of ['open', 'write']) FileHashCache.prototype[name] = timeAsync('check', FileHashCache.prototype[name]);
      FileHashCache.prototype.close = timeSync('check', FileHashCache.prototype.close);
    },
  };
  let depth = 0;
  const load = Module._load;
  Module._load = function timedLoad(request, parent, isMain) {
    // The main module's load is the command itself; the requires are the outermost loads in it.
    if (isMain) return load.call(this, request, parent, isMain);
    const begin = performance.now();
    let resolved = '';
    depth++;
    try {
      const exports = load.call(this, request, parent, isMain);
      resolved = request.startsWith('node:') ? '' : Module._resolveFilename(request, parent);
      if (resolved.startsWith(LIB_DIR) && !wrapped.has(resolved)) {
        wrapped.add(resolved);
        wrappers[path.basename(resolved)]?.(exports);
      }
      return exports;
    } finally {
      depth--;
      const ms = performance.now() - begin;
      if (depth === 0) phases.require += ms;
      // Each module's first load, its own requires included, in the order the loads end.
      const name = resolved === '' ? request : path.relative(PACKAGE_DIR, resolved);
      if (!phases.modules.some(([, known]) => known === name) && ms > 0.05) phases.modules.push([depth, name, ms]);
    }
  };
  const write = process.stdout.write;
  process.stdout.write = timeSync('output', write);
  process.on('exit', () => {
    phases.exit = performance.now();
    fs.writeFileSync(file, JSON.stringify(phases));
  });
}

// ---- The benchmark (its modules load here only, not in the preloaded command).

async function measureTree(name, repo, work, rounds) {
  const { median, timed, runProcess } = require('./helpers');
  const cache = path.join(work, `${name}.qln`);
  const status = [QUILLFEN_BIN, 'status', repo, '--cache', cache];
  const phasesFile = path.join(work, 'phases.json');
  const timeProcess = (command, args, extraEnv) => timed(() => runProcess(command, args, repo, extraEnv));
  // The first run records the files; every timed run then finds nothing changed.
  runProcess(process.execPath, status, repo);
  const rows = {
    'git status': () => timeProcess('git', ['status']),
    'quillfen status': () => timeProcess(process.execPath, status),
    'node -e 0': () => timeProcess(process.execPath, ['-e', '0']),
    'quillfen status, phases timed': () =>
      timeProcess(process.execPath, ['-r', __filename, ...status], { [PHASES_ENV]: phasesFile }),
  };
  const times = Object.fromEntries(Object.keys(rows).map((row) => [row, []]));
  const phases = [];
  for (let round = 0; round < rounds; round++) {
    for (const [row, run] of Object.entries(rows)) {
      times[row].push(await run());
      if (row === 'quillfen status, phases timed') phases.push({ ...JSON.parse(fs.readFileSync(phasesFile, 'utf8')), whole: times[row].at(-1) });
    }
  }
  const m = Object.fromEntries(Object.entries(times).map(([row, values]) => [row, median(values)]));
  // The machine's load moves less within a round than across rounds.
  const gitRatio = median(times['quillfen status'].map((ms, round) => ms / times['git status'][round]));
  const phase = (key) => median(phases.map((p) => p[key]));
  const parts = {
    "Node's start (to the command's first line)": phase('start'),
    'requires (the command, the native module)': phase('require'),
    'work-tree lookup': phase('workTree'),
    'walk (listFiles)': phase('walk'),
    'check (open, close or write)': phase('check'),
    output: phase('output'),
    'exit (from the exit event)': median(phases.map((p) => p.whole - p.exit)),
  };
  const counted = Object.values(parts).reduce((sum, ms) => sum + ms, 0);
  parts.other = m['quillfen status, phases timed'] - counted;

  const { record } = require('./report');
  record({
    group: 'command',
    operation: `quillfen status, nothing changed, ${name} (process)`,
    unit: 'ms',
    quillfen: m['quillfen status'],
    peers: { 'git status (process)': m['git status'], 'node -e 0 (process)': m['node -e 0'] },
  });
  console.log(`\n${name}: ${repo}; medians of ${rounds} interleaved rounds; node ${process.version}, ${require('node:os').cpus().length} CPUs\n`);
  for (const [row, ms] of Object.entries(m)) console.log(`${row.padEnd(48)}${ms.toFixed(2).padStart(9)} ms`);
  console.log(`quillfen status: ${gitRatio.toFixed(2)}x git status's time (median of the rounds' ratios), ${(m['quillfen status'] - m['node -e 0']).toFixed(2)} ms beyond node -e 0`);
  console.log('\nwhere the phases-timed run goes (medians of each part, overlapping where the walk runs on the pool):');
  for (const [part, ms] of Object.entries(parts)) console.log(`  ${part.padEnd(46)}${ms.toFixed(2).padStart(9)} ms`);
  console.log('\nthe requires (medians; each with the requires it makes, indented below it, which run first):');
  for (const [depth, module] of phases.at(-1).modules) {
    const ms = median(phases.map((p) => p.modules.find(([, known]) => known === module)?.[2] ?? 0));
    console.log(`  ${`${'  '.repeat(depth)}${module}`.padEnd(46)}${ms.toFixed(2).padStart(9)} ms`);
  }
}

async function main() {
  const { workspaceTree, scaleTree } = require('./trees');
  const work = fs.realpathSync(fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'quillfen-bench-command-')));
  try {
    await measureTree('workspaceTree()', workspaceTree().repo, work, ROUNDS);
    await measureTree('scaleTree()', scaleTree().repo, work, SCALE_ROUNDS);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

if (require.main === module) main();
else if (process.env[PHASES_ENV]) installPhaseHooks(process.env[PHASES_ENV]);
