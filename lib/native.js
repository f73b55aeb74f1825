'use strict';
// Loads the fastest build of the native module that this processor and OS can run, and exports
// the native exports (functions and numbers) as they are. A local build (build/) wins over the prebuilt
// binaries that the package carries (lib/binaries.js). Within either, the portable variant is
// always loaded first: its CPU report decides whether a wider variant may be used.

const fs = require('node:fs');
const path = require('node:path');
const binaries = require('./binaries');

// The function naming each variant's file in the build this process loads from, or null.
function chooseBuild() {
  if (fs.existsSync(binaries.localBinary('quillfen'))) return binaries.localBinary;
  if (binaries.prebuiltPlatform() && fs.existsSync(binaries.prebuiltBinary('quillfen'))) {
    return binaries.prebuiltBinary;
  }
  return null;
}

function load(file) {
  try {
    return require(file);
  } catch (error) {
    throw new Error(`quillfen: cannot load ${file}: ${error.message}\n${binaries.SOURCE_BUILD_ADVICE}`, {
      cause: error,
    });
  }
}

function notBuiltError() {
  const platform = `${process.platform}-${process.arch}`;
  return new Error(
    `quillfen: the native module is not built for ${platform} (no ${binaries.localBinary('quillfen')}, ` +
      `and no prebuilt binary for ${platform}); ${binaries.REBUILD_ADVICE}`,
  );
}

function loadNative() {
  // A specific build (for instance the sanitizer build) can be chosen for development.
  if (process.env.QUILLFEN_NATIVE) return load(path.resolve(process.env.QUILLFEN_NATIVE));
  const variantFile = chooseBuild();
  if (variantFile === null) throw notBuiltError();
  const base = load(variantFile('quillfen'));
  const cpu = base.getCpuFeatures();
  const candidates = [
    [cpu.avx512, 'quillfen_avx512'],
    [cpu.avx2, 'quillfen_avx2'],
  ];
  for (const [supported, name] of candidates) {
    if (supported && fs.existsSync(variantFile(name))) return load(variantFile(name));
  }
  return base;
}

module.exports = loadNative();
