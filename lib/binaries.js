'use strict';
// Where the builds of the native module lie in the package. A local build (build/, made in a
// clone or by a source build at install time) comes before the prebuilt binaries that the
// published package carries, which follow the layout and file names of the npm ecosystem's
// prebuild loaders: prebuilds/<platform>-<arch>/<name>.<tags>.node, the tags saying that the
// file uses Node-API (any Node.js version) and glibc.

const path = require('node:path');

const PACKAGE_DIR = path.join(__dirname, '..');
const PREBUILT_PLATFORM = 'linux-x64';
const PREBUILT_TAGS = 'napi.glibc';

// The module's variants, portable first: it is loaded in any case, and its CPU report decides
// whether a wider one may be used.
const VARIANTS = ['quillfen', 'quillfen_avx2', 'quillfen_avx512'];

function localBinary(variant, packageDir = PACKAGE_DIR) {
  return path.join(packageDir, 'build', `${variant}.node`);
}

function prebuiltDir(packageDir = PACKAGE_DIR) {
  return path.join(packageDir, 'prebuilds', PREBUILT_PLATFORM);
}

function prebuiltBinary(variant, packageDir = PACKAGE_DIR) {
  return path.join(prebuiltDir(packageDir), `${variant}.${PREBUILT_TAGS}.node`);
}

// Whether this process could run the prebuilt binaries at all (their libc is checked by loading).
function prebuiltPlatform() {
  return `${process.platform}-${process.arch}` === PREBUILT_PLATFORM;
}

const REBUILD_ADVICE = 'run `npm rebuild quillfen` to build it (in a clone of quillfen: `npm run build`)';
const SOURCE_BUILD_ADVICE =
  'To build it from source for this system, run `QUILLFEN_BUILD_FROM_SOURCE=1 npm rebuild quillfen` ' +
  '(in a clone of quillfen: `npm run build`).';

module.exports = {
  PACKAGE_DIR,
  VARIANTS,
  localBinary,
  prebuiltDir,
  prebuiltBinary,
  prebuiltPlatform,
  REBUILD_ADVICE,
  SOURCE_BUILD_ADVICE,
};
