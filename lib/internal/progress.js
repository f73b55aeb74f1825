'use strict';
// Progress lines on stderr for the commands' long runs, drawn only when stderr is a terminal.
// createProgress counts done items: drawn only once the run has lasted `delayMs`, redrawn at most
// every `intervalMs`, and erased by clear() (before other output is printed) and done().

const fs = require('node:fs');

const ERASE_LINE = '\r\x1b[K';

// process.stderr when it is a terminal, else null. Its first use loads Node's stream modules,
// which costs a short command several milliseconds; a terminal is a character device, and a look
// at the descriptor rules out the pipes and files that stderr mostly is.
function terminalStderr() {
  let isCharacterDevice = false;
  try {
    isCharacterDevice = fs.fstatSync(2).isCharacterDevice();
  } catch {
    // No stderr: nothing to draw on.
  }
  return isCharacterDevice && process.stderr.isTTY ? process.stderr : null;
}

function createProgress(label, total, { stream = terminalStderr(), delayMs = 1000, intervalMs = 100 } = {}) {
  if (!stream?.isTTY) return { tick() {}, clear() {}, done() {} };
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

// A line telling which step of a long run is under way (`set(text)`), drawn once the run has
// lasted `delayMs`, also while the event loop only waits for native work.
function createPhaseLine(label, { stream = terminalStderr(), delayMs = 1000 } = {}) {
  if (!stream?.isTTY) return { set() {}, done() {} };
  let text = '';
  let shown = false;
  const draw = () => {
    shown = true;
    stream.write(`${ERASE_LINE}${label}: ${text}`);
  };
  const timer = setTimeout(draw, delayMs);
  timer.unref();
  return {
    set(next) {
      text = next;
      if (shown) draw();
    },
    done() {
      clearTimeout(timer);
      if (shown) stream.write(ERASE_LINE);
      shown = false;
    },
  };
}

module.exports = { createProgress, createPhaseLine };
