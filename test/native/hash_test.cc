/*
 * Compares the project's seeded streaming, stored digests and hex text with the reference
 * functions and with printf. Streamed input goes through streamDigest in pieces, and the result
 * must equal the one-shot digest of the same bytes whatever the piece size. Seeds reach the
 * streaming side as two 32-bit halves and the reference side as one 64-bit number, so a half that
 * is lost or misplaced shows up as a different digest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "hash/stream_seed.h"
#include "hash/xxh3.h"
#include "test_support.h"
#include "xxhash_reference.h"

namespace quillfen {
namespace {

using Digest = std::array<uint8_t, 16>;

// Our streaming path: reset with the seed halves, feed in pieces of `piece` bytes, digest.
Digest streamDigest(const std::vector<uint8_t>& data, uint32_t low, uint32_t high, size_t piece) {
  void* block = nullptr;
  // XXH3 states need 64-byte alignment, which plain malloc does not promise.
  if (posix_memalign(&block, 64, sizeof(XXH3_state_t)) != 0)
    std::abort();
  XXH3_state_t* state = static_cast<XXH3_state_t*>(block);
  // The block is uninitialised, and a seeded XXH3 reset may compare the new seed with the one
  // already in the state.
  XXH3_INITSTATE(state);
  resetStreamWithSeed(state, low, high);
  // The last piece may be short: 17 bytes in pieces of 7 go in as 7, 7 and 3. Empty data makes no
  // update at all.
  for (size_t at = 0; at < data.size(); at += piece) {
    const size_t size = std::min(piece, data.size() - at);
    XXH3_128bits_update(state, data.data() + at, size);
  }
  Digest digest;
  storeDigest128(digest.data(), XXH3_128bits_digest(state));
  std::free(state);
  return digest;
}

Digest librarySeeded(const std::vector<uint8_t>& data, uint64_t seed) {
  Digest digest;
  reference::seededDigest128(data.data(), data.size(), seed, digest.data());
  return digest;
}

// XXH3 changes its method by input length, so the values sit on both sides of its limits at 3, 8,
// 16, 128 and 240 bytes, and of the 1024-byte block.
constexpr size_t kLengths[] = {0,   1,   3,   4,   8,    9,    16,    17,
                               128, 129, 240, 241, 1024, 1025, 65536, 200003};
// The largest piece exceeds the longest input, so that case is a single update.
constexpr size_t kPieces[] = {1, 7, 64, 1000, 1 << 20};

struct SeedHalves {
  uint32_t low;
  uint32_t high;
};
constexpr SeedHalves kSeeds[] = {
    {1, 0},
    {5, 0},
    {0xFFFFFFFFu, 0},
    {0, 1},
    {0x9ABCDEF0u, 0x12345678u},
    {0xFFFFFFFFu, 0xFFFFFFFFu},
};

TEST(StreamSeedTest, HalvesCombineLowFirst) {
  EXPECT_EQ(streamSeed(5, 0), 5u);
  EXPECT_EQ(streamSeed(0, 1), 0x100000000u);
  EXPECT_EQ(streamSeed(0x9ABCDEF0u, 0x12345678u), 0x123456789ABCDEF0u);
}

TEST(StreamSeedTest, SeededStreamMatchesLibraryOneShot) {
  for (const SeedHalves seed : kSeeds) {
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. Built here
    // without streamSeed, to keep the expectation independent.
    const uint64_t full = (static_cast<uint64_t>(seed.high) << 32) | seed.low;
    for (const size_t length : kLengths) {
      const std::vector<uint8_t> data = seededBytes(length, static_cast<uint32_t>(length) + 1);
      const Digest expected = librarySeeded(data, full);
      for (const size_t piece : kPieces) {
        EXPECT_EQ(streamDigest(data, seed.low, seed.high, piece), expected)
            << "seed " << full << " length " << length << " piece " << piece;
      }
    }
  }
}

TEST(StreamSeedTest, SeedZeroIsTheUnseededDigest) {
  for (const size_t length : kLengths) {
    const std::vector<uint8_t> data = seededBytes(length, 7);
    Digest unseeded;
    reference::digest128(data.data(), data.size(), unseeded.data());
    EXPECT_EQ(streamDigest(data, 0, 0, 1000), unseeded) << "length " << length;
  }
}

TEST(StreamSeedTest, HighHalfAloneChangesTheDigest) {
  const std::vector<uint8_t> data = seededBytes(300, 3);
  EXPECT_NE(streamDigest(data, 0, 1, 64), streamDigest(data, 1, 0, 64));
  // Fails if the high half is dropped (seed 0) or swapped with the low one (seed 1).
  EXPECT_EQ(streamDigest(data, 0, 1, 64), librarySeeded(data, uint64_t{1} << 32));
}

// Digest128 as stored, against the library's own canonical form of the same one-shot digest.
TEST(DigestFormTest, StoredDigestIsTheLibrarysCanonicalForm) {
  for (size_t length : kLengths) {
    const std::vector<uint8_t> data = seededBytes(length, static_cast<uint32_t>(length) + 3);
    Digest ours;
    Digest library;
    digestBytes(data.data(), data.size(), ours.data());
    reference::digest128(data.data(), data.size(), library.data());
    EXPECT_EQ(ours, library) << "length " << length;
  }
}

// The hex form against printf's, for values that put every digit in every position.
TEST(DigestFormTest, HexIsTheHighThenTheLowHalfInLowercase) {
  const XXH128_hash_t hashes[] = {
      {0, 0},
      {~uint64_t{0}, ~uint64_t{0}},
      {0x0123456789abcdefu, 0xfedcba9876543210u},  // low64, high64
      {0xfedcba9876543210u, 0x0123456789abcdefu},
      {0x1032547698badcfeu, 0xefcdab8967452301u},
      {0x00000000000000ffu, 0xff00000000000000u},
  };
  for (const XXH128_hash_t& hash : hashes) {
    char expected[kDigestHexChars + 1];
    std::snprintf(expected, sizeof expected, "%016llx%016llx",
                  static_cast<unsigned long long>(hash.high64),
                  static_cast<unsigned long long>(hash.low64));
    // Zero-filled, so the text is terminated even if formatDigestHex writes digits only.
    char ours[kDigestHexChars + 1] = {};
    formatDigestHex(hash, ours);
    EXPECT_STREQ(ours, expected);
  }
  for (size_t length : kLengths) {
    const std::vector<uint8_t> data = seededBytes(length, static_cast<uint32_t>(length) + 5);
    Digest digest;
    digestBytes(data.data(), data.size(), digest.data());
    char expected[kDigestHexChars + 1];
    // Each call writes two digits and a NUL that the next call overwrites; for the sixteenth byte
    // the NUL lands at index 32.
    for (size_t i = 0; i < digest.size(); ++i)
      std::snprintf(expected + 2 * i, 3, "%02x", digest[i]);
    char ours[kDigestHexChars + 1] = {};
    formatDigestHex(XXH3_128bits(data.data(), data.size()), ours);
    EXPECT_STREQ(ours, expected) << "length " << length;
  }
}

}  // namespace
}  // namespace quillfen
