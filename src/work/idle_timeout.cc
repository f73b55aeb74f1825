/*
 * Turns timeout text into a bounded millisecond count.
 */
#include "work/idle_timeout.h"

#include <cstdlib>

namespace quillfen {

long parseIdleTimeoutMs(const char* text) {
  if (text == nullptr || *text == '\0')
    return kDefaultIdleTimeoutMs;
  const long value = std::strtol(text, nullptr, 10);
  // Text without digits parses as 0 and overflow saturates, so both give the default.
  return value >= 1 && value <= kMaxIdleTimeoutMs ? value : kDefaultIdleTimeoutMs;
}

}  // namespace quillfen
