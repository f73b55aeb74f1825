#!/usr/bin/env node
'use strict';
// Checks that binaries of the module load on every x86-64 Linux with glibc 2.28 or later: no
// glibc symbol version above GLIBC_2.28, none of the system C++ runtime (GLIBCXX_, CXXABI_),
// no libgcc_s version newer than the one of GCC 8 (the compiler of those systems), and no
// shared library beyond the C library's own and libgcc_s.
//
//   node scripts/check_symbols.js FILE...    prints each problem; exits with 1 if there is one

const { execFileSync } = require('node:child_process');

const GLIBC_FLOOR = [2, 28];
const LIBGCC_FLOOR = [7, 0, 0];
const ALLOWED_LIBRARIES = new Set([
  'libc.so.6',
  'libm.so.6',
  'libpthread.so.0',
  'libdl.so.2',
  'ld-linux-x86-64.so.2',
  'libgcc_s.so.1',
]);

function compareVersions(a, b) {
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const difference = (a[i] ?? 0) - (b[i] ?? 0);
    if (difference !== 0) return difference;
  }
  return 0;
}

// "GLIBC_2.34" -> ['GLIBC', [2, 34]]
function parseVersion(name) {
  const match = /^([A-Z]+)_([0-9.]+)$/.exec(name);
  return match ? [match[1], match[2].split('.').map(Number)] : [name, []];
}

function versionProblem(version) {
  const [family, numbers] = parseVersion(version);
  if (family === 'GLIBC' && compareVersions(numbers, GLIBC_FLOOR) > 0) return `needs ${version}, above GLIBC_2.28`;
  if (family === 'GCC' && compareVersions(numbers, LIBGCC_FLOOR) > 0) return `needs ${version}, above GCC_7.0.0`;
  if (family === 'GLIBCXX' || family === 'CXXABI') return `needs the system C++ runtime (${version})`;
  return null;
}

// The symbol versions that the file asks of other libraries, each with its symbols' names:
// `objdump -T` lines of undefined symbols end in "*UND*  <size>  <version>  <name>", the
// version in parentheses when it is not the default one.
function neededVersions(file) {
  const table = execFileSync('objdump', ['-T', file], { encoding: 'utf8', maxBuffer: 1 << 30 });
  const versions = new Map();
  for (const line of table.split('\n')) {
    const match = /\*UND\*\s+\S+\s+\(?([A-Za-z_]+_[0-9.]+)\)?\s+(\S+)$/.exec(line);
    if (!match) continue;
    const [, version, symbol] = match;
    versions.set(version, [...(versions.get(version) ?? []), symbol]);
  }
  return versions;
}

function neededLibraries(file) {
  const headers = execFileSync('objdump', ['-p', file], { encoding: 'utf8', maxBuffer: 1 << 30 });
  return [...headers.matchAll(/^\s*NEEDED\s+(\S+)$/gm)].map((match) => match[1]);
}

// The first few names, sorted, and how many more there are.
function symbolList(symbols, shown = 6) {
  const names = [...symbols].sort();
  const rest = names.length > shown ? ` and ${names.length - shown} more` : '';
  return names.slice(0, shown).join(', ') + rest;
}

// Every reason why `file` would not load on such a system, as "<file>: <reason>" lines.
function symbolProblems(file) {
  const problems = [];
  for (const [version, symbols] of neededVersions(file)) {
    const problem = versionProblem(version);
    if (problem) problems.push(`${file}: ${problem}: ${symbolList(symbols)}`);
  }
  for (const library of neededLibraries(file)) {
    if (!ALLOWED_LIBRARIES.has(library)) problems.push(`${file}: needs the shared library ${library}`);
  }
  return problems;
}

module.exports = { symbolProblems };

if (require.main === module) {
  const files = process.argv.slice(2);
  if (files.length === 0) {
    console.error('usage: node scripts/check_symbols.js FILE...');
    process.exit(2);
  }
  const problems = files.flatMap(symbolProblems);
  for (const problem of problems) console.error(`quillfen: ${problem}`);
  process.exit(problems.length > 0 ? 1 : 0);
}
