// UTF-8 from the UTF-16 code units of a JavaScript string, as Buffer.from(string) makes it: a
// surrogate that is not half of a pair becomes U+FFFD. Plain C++, without Node-API.
#pragma once

#include <cstddef>

namespace quillfen {

// The most bytes that one code unit becomes: three for a unit outside a pair, four for a pair.
inline constexpr size_t kMaxBytesPerUnit = 3;

// Writes the UTF-8 form of `units` to `out`, which has room for kMaxBytesPerUnit bytes a unit;
// returns the number written.
size_t writeUtf8(const char16_t* units, size_t count, unsigned char* out);

}  // namespace quillfen
