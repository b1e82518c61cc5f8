// Helpers for the compressor's tests: one member compressed from a memory file and decoded
// back with the product decoder, the tokens of the block left in haf_buffer, and inputs of
// known shape.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/memory_file.h"

namespace ox2::test {

struct Compressed {
  std::string packed;       // the bytes written to the output handle
  uint32_t crc = 0;         // compress_member's result
  uint32_t bytes_read = 0;  // its out-parameters
  uint32_t packed_size = 0;
  std::string console;      // what it printed on standard output
};

// compress_member of `input` as the add command runs it (crc_on_input set, the member's size
// given as input.size() unless `size` says otherwise) at method_level `level`.
Compressed compress_bytes(const std::string& input, int16_t level, int64_t size = -1);

// extract_compressed of a packed stream of `size` bytes; the decoder's console text is
// dropped. `crc` receives its result.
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

// Reads haf_buffer as the block encoder lays it out: flag groups from the bottom, offsets from
// the top, up to the end-of-block mark. After a member it holds the member's last block.
std::vector<Token> last_block_tokens();

// `count` bytes in which no three-byte string occurs twice and no byte is 0, so that the
// compressor finds no match at all (a prefix of a de Bruijn sequence over 40 letters).
std::string unique_trigrams(size_t count);
// Pseudo-random bytes, text-like words, and a short phrase repeated with small changes.
std::string random_bytes(size_t count, uint32_t seed);
std::string text_like(size_t count, uint32_t seed);
std::string repetitive(size_t count, uint32_t seed);

}  // namespace ox2::test
