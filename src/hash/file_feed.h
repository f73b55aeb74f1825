// The loop that feeds a regular file, from its second block to its end, into a streaming hash:
// block by block on the calling worker, or, for a large file, read and hashed by the calling
// worker and a second pool worker together, each reading chunks of its own and hashing them in
// their turn.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "fileutil/descriptor.h"
#include "hash/xxh3.h"

namespace quillfen {

struct WorkPool;

// Every read of a file digest asks for at most one block (bytes).
inline constexpr size_t kFileBlockBytes = 131072;

// A file that reports at least this size (bytes) is read and hashed by two workers, when the
// caller allows it. Measured one file at a time from the page cache (15 cores, AVX2 and
// portable): on a quiet machine the second worker saved 20-30% from 2 MiB on, under load (other
// processes on every core) it lost up to 2 MiB and about broke even at 4 MiB. A 16 MiB file took
// 35-45% less time on the quiet machine, 10-15% less under load.
inline constexpr uint64_t kOverlapMinBytes = 4u << 20;

// How a whole-file feed runs: `pool` is polled for teardown between blocks and lends the second
// worker; `overlap` allows the two-worker form for large files.
struct FeedOptions {
  WorkPool* pool;
  bool overlap;
};

// The failure a feed returns when teardown stopped it before the end of the file.
inline constexpr FileError kFeedStopped = {ECANCELED, "read"};

// Worker: feeds the rest of `file`, whose first block came back full and was fed, into `state`
// until the end of the file, reading through `block` (kFileBlockBytes). Bytes that came with a
// failed read are fed before the failure is returned; a short read ends the file, and
// file->bytesRead() then counts every byte fed. Returns the read failure, kFeedStopped when
// teardown began, or none.
FileError feedRest(RegularFile* file, XXH3_state_t* state, uint8_t* block,
                   const FeedOptions& options);

}  // namespace quillfen
