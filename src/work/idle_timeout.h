// Parsing of the pool's idle-timeout setting, kept free of Node-API so that native tests link it.
#pragma once

namespace quillfen {

inline constexpr long kDefaultIdleTimeoutMs = 15000;
inline constexpr long kMaxIdleTimeoutMs = 3600000;

// Milliseconds from a QUILLFEN_POOL_IDLE_TIMEOUT_MS text, parsed as strtol does in base 10 (leading
// blanks and a sign accepted, stopping at the first non-digit). Null, empty, or a value outside
// 1..3600000 gives the 15000 ms default.
long parseIdleTimeoutMs(const char* text);

}  // namespace quillfen
