#!/usr/bin/env node
'use strict';
// The Debian 11 (bullseye, glibc 2.31) root that the packed-install test installs the package
// into: a minbase debootstrap, so no compiler, no CMake and no headers. It is made once per
// machine, outside the clone, and reused by every later run.
//
//   node scripts/bullseye_root.js    prints the root's path, making it first when it is missing
//                                    (and installing debootstrap with apt-get)
//
// The test that uses the root installs debootstrap only when its run was asked to install system
// packages (`npm test -- --install-system-deps` sets QUILLFEN_INSTALL_SYSTEM_DEPS=1).
//
// QUILLFEN_BULLSEYE_ROOT names another place for it; QUILLFEN_DEBIAN_MIRROR another mirror.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = process.env.QUILLFEN_BULLSEYE_ROOT || '/var/cache/quillfen-bullseye';
// Debian moves releases whose support has ended to its archive, so that is the second choice.
const MIRRORS = process.env.QUILLFEN_DEBIAN_MIRROR
  ? [process.env.QUILLFEN_DEBIAN_MIRROR]
  : ['http://deb.debian.org/debian', 'http://archive.debian.org/debian'];
// debootstrap takes about a minute with a good mirror; a stalled download must not hold the run.
const DEBOOTSTRAP_TIMEOUT_MS = 20 * 60 * 1000;
const APT_TIMEOUT_MS = 10 * 60 * 1000;

function lastLines(text, count = 8) {
  return String(text ?? '').trim().split('\n').slice(-count).join('\n');
}

function runQuietly(command, args, timeout) {
  const result = spawnSync(command, args, {
    encoding: 'utf8',
    timeout,
    env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' },
  });
  if (result.error) return `${command}: ${result.error.message}`;
  if (result.status !== 0) {
    return `${command} ${args[0]} exited with ${result.status}:\n${lastLines(result.stderr || result.stdout)}`;
  }
  return null;
}

function hasCommand(name) {
  return spawnSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' }).status === 0;
}

// Debian's debootstrap package, installed with apt-get when it is missing and `install` allows.
function ensureDebootstrap(install) {
  if (hasCommand('debootstrap')) return null;
  if (!install) return 'debootstrap is not installed (apt-get install debootstrap, or npm test -- --install-system-deps)';
  if (!hasCommand('apt-get')) return 'debootstrap is not installed and there is no apt-get to install it';
  const failure =
    runQuietly('apt-get', ['update'], APT_TIMEOUT_MS) ??
    runQuietly('apt-get', ['install', '-y', '--no-install-recommends', 'debootstrap'], APT_TIMEOUT_MS);
  return failure && `cannot install debootstrap: ${failure}`;
}

// Made under a temporary name and renamed into place when complete, so that an interrupted run
// leaves no half-made root behind for the next one to trust. Two runs that race both make one;
// the first rename wins and the other's copy is dropped.
function makeRoot() {
  const partial = `${ROOT}.partial-${process.pid}`;
  const failures = [];
  for (const mirror of MIRRORS) {
    fs.rmSync(partial, { recursive: true, force: true });
    const failure = runQuietly('debootstrap', ['--variant=minbase', 'bullseye', partial, mirror], DEBOOTSTRAP_TIMEOUT_MS);
    if (failure === null) break;
    failures.push(`debootstrap of bullseye from ${mirror} failed: ${failure}`);
  }
  if (failures.length === MIRRORS.length) {
    fs.rmSync(partial, { recursive: true, force: true });
    return failures.join('\n');
  }
  // The downloaded packages are of no further use.
  fs.rmSync(path.join(partial, 'var', 'cache', 'apt', 'archives'), { recursive: true, force: true });
  try {
    fs.renameSync(partial, ROOT);
  } catch (error) {
    fs.rmSync(partial, { recursive: true, force: true });
    if (!isRoot(ROOT)) return `cannot move the new root to ${ROOT}: ${error.message}`;
  }
  return null;
}

function isRoot(dir) {
  return fs.existsSync(path.join(dir, 'etc', 'debian_version')) && fs.existsSync(path.join(dir, 'bin', 'sh'));
}

// { root } when the root is there (made now if needed), or { skip } with the reason it cannot be.
function bullseyeRoot({ installDebootstrap = process.env.QUILLFEN_INSTALL_SYSTEM_DEPS === '1' } = {}) {
  if (process.platform !== 'linux') return { skip: 'a Debian root can only be made on Linux' };
  if (process.getuid() !== 0) return { skip: 'making and entering a chroot needs root' };
  if (isRoot(ROOT)) return { root: ROOT };
  const failure = ensureDebootstrap(installDebootstrap) ?? makeRoot();
  return failure ? { skip: failure } : { root: ROOT };
}

module.exports = { bullseyeRoot };

if (require.main === module) {
  const { root, skip } = bullseyeRoot({ installDebootstrap: true });
  if (skip) {
    console.error(`quillfen: no bullseye root: ${skip}`);
    process.exit(1);
  }
  console.log(root);
}
