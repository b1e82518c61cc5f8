// Helpers for the compressor's tests: one member compressed by a compressor object the
// fixture owns and decoded back by a decoder object, the tokens of the block left in
// haf_buffer, and inputs of known shape.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "codec/compressor.h"
#include "support/memory_file.h"

namespace ox2::test {

struct Compressed {
  std::string packed;       // the bytes the sink took
  uint32_t crc = 0;         // the result's CRC
  uint32_t bytes_read = 0;  // and its counts
  uint32_t packed_size = 0;
  std::string console;      // its reports as the console shows them (support/codec_events.h)
};

// The fixture's compressor: on the heap, with memory of the start-of-run sizes until a test
// gives it others (set_compressor_sizes); reset_fixture_compressor returns to those.
Compressor& fixture_compressor();
void reset_fixture_compressor();

// compress() of `input` by the fixture's compressor as the add command runs it (crc_on_input
// set, the member's size given as input.size() unless `size` says otherwise) at method_level
// `level`, from memory to memory.
Compressed compress_bytes(const std::string& input, int16_t level, int64_t size = -1);

// decode() of a packed stream of `size` bytes by the fixture's decoder (which keeps its
// history and codes from call to call); the reports are dropped. `crc` receives its result.
std::string decompress_bytes(const std::string& packed, uint32_t size, uint32_t* crc = nullptr);

// One token of the block that haf_buffer holds after a member: length 1 for a literal.
struct Token {
  int length;
  unsigned offset;  // a match's distance minus one
  uint8_t literal;
  bool operator==(const Token&) const = default;
};
void PrintTo(const Token& t, std::ostream* os);
inline Token literal(uint8_t byte) { return {1, 0, byte}; }
inline Token match(int length, unsigned offset) { return {length, offset, 0}; }

// Reads a compressor's haf_buffer (the fixture's by default) as the block encoder lays it out:
// flag groups from the bottom, offsets from the top, up to the end-of-block mark. After a
// member it holds the member's last block. It looks inside the compressor's state, so it is
// for the codec's own tests; others see a compressor through its interface only.
std::vector<Token> last_block_tokens(const Compressor& c);
std::vector<Token> last_block_tokens();

// `count` bytes in which no three-byte string occurs twice and no byte is 0, so that the
// compressor finds no match at all (a prefix of a de Bruijn sequence over 40 letters).
std::string unique_trigrams(size_t count);
// Pseudo-random bytes, text-like words, and a short phrase repeated with small changes.
std::string random_bytes(size_t count, uint32_t seed);
std::string text_like(size_t count, uint32_t seed);
std::string repetitive(size_t count, uint32_t seed);

}  // namespace ox2::test
