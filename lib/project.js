'use strict';
// The project lookups with a start directory (default: the current directory) and an options
// object; they return the native result objects as they are.

const native = require('./native');
const args = require('./internal/args');

const MAX_STOPS = 2;

// `stopAt`: a directory, or an array of up to two, at which the walk up ends (unexamined).
function readStops(options) {
  const { stopAt } = args.readOptions(options);
  if (stopAt === undefined) return [];
  const stops = typeof stopAt === 'string' ? [stopAt] : stopAt;
  if (!Array.isArray(stops) || !stops.every((stop) => typeof stop === 'string')) {
    throw args.invalidType('stopAt', 'a string or an array of strings');
  }
  if (stops.length > MAX_STOPS) throw args.outOfRange('stopAt.length', `at most ${MAX_STOPS}`);
  return stops;
}

/** Walks up from `start` and resolves to the git root, package.json, tsconfig.json, node_modules and lockfile found. */
async function findProjectRoot(start = process.cwd(), options) {
  return native.findProjectRoot(start, ...readStops(options));
}

/** The blocking form of findProjectRoot. */
function findProjectRootSync(start = process.cwd(), options) {
  return native.findProjectRootSync(start, ...readStops(options));
}

/** Walks up from `start` until the nearest package.json, tsconfig.json and node_modules are found. */
async function findNearestProjectFiles(start = process.cwd(), options) {
  return native.findNearestProjectFiles(start, ...readStops(options));
}

/** The blocking form of findNearestProjectFiles. */
function findNearestProjectFilesSync(start = process.cwd(), options) {
  return native.findNearestProjectFilesSync(start, ...readStops(options));
}

module.exports = { findProjectRoot, findProjectRootSync, findNearestProjectFiles, findNearestProjectFilesSync };
