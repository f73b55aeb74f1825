'use strict';
// A progress line on stderr for the commands' long runs: drawn only when stderr is a terminal,
// only once the run has lasted `delayMs`, redrawn at most every `intervalMs`, and erased by
// clear() (before other output is printed) and done().

const ERASE_LINE = '\r\x1b[K';

function createProgress(label, total, { stream = process.stderr, delayMs = 1000, intervalMs = 100 } = {}) {
  if (!stream.isTTY) return { tick() {}, clear() {}, done() {} };
  const started = Date.now();
  let count = 0;
  let drawnAt = 0;
  let shown = false;
  const clear = () => {
    if (shown) stream.write(ERASE_LINE);
    shown = false;
  };
  return {
    tick(done = 1) {
      count += done;
      const now = Date.now();
      if (now - started < delayMs || now - drawnAt < intervalMs) return;
      drawnAt = now;
      shown = true;
      stream.write(`${ERASE_LINE}${label}: ${count}/${total}`);
    },
    clear,
    done: clear,
  };
}

module.exports = { createProgress };
