'use strict';
// mapInFlight(items, limit, fn): fn(item, index) for every item, at most `limit` at once, started
// in item order; resolves to the results in item order. The module's pool would take any number
// of calls at once; the limit bounds the memory of the calls waiting for it.

async function mapInFlight(items, limit, fn) {
  const results = new Array(items.length);
  let next = 0;
  const lane = async () => {
    while (next < items.length) {
      const index = next++;
      results[index] = await fn(items[index], index);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, lane));
  return results;
}

module.exports = { mapInFlight };
