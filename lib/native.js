'use strict';
// Loads the fastest build of the native module that this processor and OS can run, and exports
// its 46 functions and numbers as they are. The portable build is always loaded first: its CPU
// report decides whether a wider variant may be used.

const fs = require('node:fs');
const path = require('node:path');

const PACKAGE_DIR = path.join(__dirname, '..');
const BUILD_DIR = path.join(PACKAGE_DIR, 'build');
const BUILD_COMMAND = 'npm run build';

function variantPath(name) {
  return path.join(BUILD_DIR, `${name}.node`);
}

function loadNative() {
  // A specific build (for instance the sanitizer build) can be chosen for development.
  if (process.env.QUILLFEN_NATIVE) return require(path.resolve(process.env.QUILLFEN_NATIVE));
  const portable = variantPath('quillfen');
  if (!fs.existsSync(portable)) {
    throw new Error(
      `quillfen: the native module is not built (no ${portable}); run \`${BUILD_COMMAND}\` in ${PACKAGE_DIR}`,
    );
  }
  const base = require(portable);
  const cpu = base.getCpuFeatures();
  const candidates = [
    [cpu.avx512, 'quillfen_avx512'],
    [cpu.avx2, 'quillfen_avx2'],
  ];
  for (const [supported, name] of candidates) {
    if (supported && fs.existsSync(variantPath(name))) return require(variantPath(name));
  }
  return base;
}

module.exports = loadNative();
