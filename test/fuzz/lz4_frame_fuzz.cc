// Feeds arbitrary bytes to the LZ4 frame decoder with a 1 MiB output limit. A decode must never
// crash, touch memory out of bounds, hang or allocate beyond the limit and what liblz4 needs for
// its blocks (run with -malloc_limit_mb). Content that decodes must survive a round trip: framed
// again, with settings taken from the input's first byte, it decodes to the same bytes.
#include <cstdint>
#include <cstring>

#include "lz4/frame_codec.h"

namespace quillfen {
namespace {

constexpr size_t kLimit = size_t{1} << 20;

void require(bool condition) {
  if (!condition)
    __builtin_trap();
}

LZ4F_preferences_t preferencesFrom(uint8_t byte) {
  LZ4F_preferences_t preferences;
  std::memset(&preferences, 0, sizeof preferences);
  preferences.compressionLevel = (byte & 0x80) != 0 ? 9 : 0;
  LZ4F_frameInfo_t& frame = preferences.frameInfo;
  frame.blockSizeID = static_cast<LZ4F_blockSizeID_t>(LZ4F_max64KB + (byte & 3));
  frame.blockMode = (byte & 0x04) != 0 ? LZ4F_blockLinked : LZ4F_blockIndependent;
  frame.contentChecksumFlag =
      (byte & 0x08) != 0 ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
  frame.blockChecksumFlag = (byte & 0x10) != 0 ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
  return preferences;
}

void roundTrip(const FrameOutput& content, uint8_t settings) {
  LZ4F_preferences_t preferences = preferencesFrom(settings);
  if ((settings & 0x20) != 0)
    preferences.frameInfo.contentSize = content.length;
  FrameOutput frame;
  require(compressFrame(content.block.get(), content.length, preferences, &frame) == nullptr);
  FrameOutput again;
  require(decompressFrame(frame.block.get(), frame.length, kLimit, &again) == nullptr);
  require(again.length == content.length);
  require(content.length == 0 ||
          std::memcmp(again.block.get(), content.block.get(), content.length) == 0);
}

}  // namespace
}  // namespace quillfen

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillfen;
  FrameOutput content;
  if (decompressFrame(data, size, kLimit, &content) != nullptr)
    return 0;
  require(content.length <= kLimit);
  require((content.length == 0) == !content.block);
  roundTrip(content, size > 0 ? data[0] : 0);
  return 0;
}
