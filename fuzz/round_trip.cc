// Round trip through a compressor and a decoder object: the first byte chooses the level, the
// rest is one member, which must come back unchanged with the same CRC.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "codec/codec_io.h"
#include "codec/compressor.h"
#include "codec/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto compressor = ox2::make_compressor(ox2::start_compressor_sizes);
  static const auto decoder = std::make_unique<ox2::Decoder>();
  if (compressor == nullptr) abort();
  if (size == 0) return 0;
  static const int16_t levels[] = {0, 1, 2, -1, -3};
  const int16_t level = levels[data[0] % 5];
  const std::span<const uint8_t> member(data + 1, size - 1);
  const uint32_t length = static_cast<uint32_t>(member.size());

  ox2::MemorySource source(member);
  std::vector<uint8_t> packed;
  ox2::MemorySink packed_sink(packed);
  const ox2::CompressResult c =
      ox2::compress(*compressor, source, &packed_sink, length, level, true, nullptr);
  if (c.status != ox2::CodecStatus::ok || c.bytes_read != length || packed.size() != c.packed_count)
    abort();

  std::vector<uint8_t> back;
  ox2::MemorySink back_sink(back);
  const ox2::DecodeResult d = ox2::decode(*decoder, packed, &back_sink, length, nullptr);
  if (d.status != ox2::CodecStatus::ok || d.crc != c.crc || back.size() != length ||
      (length != 0 && std::memcmp(back.data(), member.data(), length) != 0))
    abort();
  return 0;
}
