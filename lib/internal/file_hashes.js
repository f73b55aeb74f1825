'use strict';
// The `hashes` of a FileHashCache result: a Map from each listed path to its content hash in hex
// (null for a file that could not be read), made lazily over the cache image. Until something
// needs every entry, get(), has() and size read the image natively, one entry at a time, so that
// a caller who looks at a few hashes of a large tree pays for those alone. The first use of
// anything else (iteration, forEach, a change, util.inspect) fills the Map with every entry and
// takes the lazy methods off again, leaving an ordinary Map.

const util = require('node:util');

const MAP = Map.prototype;
// The Map methods that need every entry; each fills the Map first.
const FILLING = ['forEach', 'entries', 'keys', 'values', Symbol.iterator, 'set', 'delete', 'clear'];

/**
 * The hashes of `list` (a cache file list) from `image` (a CacheImage or PatchedImage of exactly
 * that list, in its order).
 */
function fileHashes(image, list) {
  const hashes = new Map();
  let filled = false;
  // Paths that are not UTF-8 read as U+FFFD in their strings, which no longer give their bytes
  // back: such a list is looked up in the filled Map.
  const exact = () => list.utf8;

  const fill = () => {
    if (filled) return hashes;
    filled = true;
    for (const name of [...FILLING, 'get', 'has', 'size', util.inspect.custom]) delete hashes[name];
    const hexes = image.hashesHex();
    list.files.forEach((file, index) => hashes.set(file, hexes[index]));
    return hashes;
  };
  const get = (file) => {
    const hash = image.hashOf(file);
    if (hash !== undefined || exact()) return hash;
    return MAP.get.call(fill(), file);
  };

  const lazy = {
    get: { value: get },
    has: { value: (file) => get(file) !== undefined },
    size: { get: () => (exact() ? list.count : fill().size) },
    [util.inspect.custom]: { value: (depth, options, inspect) => inspect(fill(), options) },
  };
  for (const name of FILLING) {
    lazy[name] = { value: (...values) => MAP[name].apply(fill(), values) };
  }
  for (const descriptor of Object.values(lazy)) descriptor.configurable = true;
  for (const symbol of Object.getOwnPropertySymbols(lazy)) lazy[symbol].configurable = true;
  return Object.defineProperties(hashes, lazy);
}

module.exports = { fileHashes };
