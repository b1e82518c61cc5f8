// Any bytes as one member's packed data: the first four bytes choose the member's size (at most
// 1 MiB), the rest is the stream, decoded without writing. When the first byte's top bit is
// set, the same bytes are decoded once more as a second member, with the codes and window the
// first one left. Bit 0x40 of the first byte chooses a decoder that reads from a source over
// the bytes instead of taking them from memory. Every member is decoded by the slow reference
// reading too, which must give the same bytes and the same reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec_io.h"
#include "codec/decoder.h"
#include "support/codec_events.h"
#include "support/reference_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t chosen = static_cast<uint32_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3];
  const uint32_t member = chosen % (1u << 20) + 1;
  static const auto decoder = std::make_unique<ox2::Decoder>();
  static const auto reference = std::make_unique<ox2::test::ReferenceDecoder>();
  decoder->reset();
  *reference = ox2::test::ReferenceDecoder();
  const std::span<const uint8_t> packed(data + 4, size - 4);
  const std::string_view stream(reinterpret_cast<const char*>(packed.data()), packed.size());
  for (int pass = 0; pass < ((data[0] & 0x80) ? 2 : 1); ++pass) {
    const uint32_t length = pass == 0 ? member : member / 2 + 1;
    std::vector<uint8_t> out;
    ox2::MemorySink sink(out);
    ox2::test::ConsoleText events;
    if (data[0] & 0x40) {
      ox2::MemorySource source(packed);
      (void)ox2::decode(*decoder, source, &sink, length, &events);
    } else {
      (void)ox2::decode(*decoder, packed, &sink, length, &events);
    }
    std::string console;
    const std::string expected = reference->decode(stream, length, &console);
    if (expected.size() != out.size() ||
        (!out.empty() && expected.compare(0, out.size(), reinterpret_cast<const char*>(out.data()),
                                          out.size()) != 0) ||
        console != events.text)
      abort();
  }
  return 0;
}
