// Assembles compressed streams (method 1) field by field for the decoder's tests, and a small
// independent encoder (greedy matches, codes built from the block's own counts) that writes
// valid streams with choices the product's compressor never makes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ox2::test {

// Bits most significant first, bytes in order.
struct BitWriter {
  std::string bytes;
  uint32_t partial = 0;  // bits of the byte under construction
  int used = 0;          // how many of them (0 to 7)

  void put(uint32_t value, int nbits);  // the low nbits of value, first bit the highest
  void align();                         // zero bits up to the next byte boundary
  // A code length of a small code: 3 bits below 7, else three ones, L-7 ones and a zero.
  void put_small_length(int length);
  // The code of `symbol` in the canonical code of `lengths`.
  void put_code(const std::vector<uint8_t>& lengths, int symbol);
  std::string finish();  // aligned bytes
};

// Canonical codes (right-aligned) of a set of lengths, as the format assigns them.
std::vector<uint16_t> canonical_codes(const std::vector<uint8_t>& lengths);

// Lengths of a Huffman code for `freq`, none above `max_length` (the counts are halved until
// the code fits). Every symbol with a count gets a length; at least two symbols get one.
std::vector<uint8_t> code_lengths_for(std::vector<uint32_t> freq, int max_length);

// A small code: count (5 bits) = last symbol with a length + 1, then the lengths; with
// `zero_skip` (the code-length code) the 2-bit count of zeros follows the fourth length.
void put_small_code(BitWriter& w, const std::vector<uint8_t>& lengths, bool zero_skip);
// The literal/length lengths (511 entries) sent through a code-length code built for them:
// the code-length code, then the 9-bit count and the lengths with repeat and zero-run symbols.
void put_literal_lengths(BitWriter& w, const std::vector<uint8_t>& literal_lengths);

struct TestEncoderOptions {
  enum Table { table_a, table_b, alternate } table = table_a;
  size_t block_tokens = 5000;     // tokens per block
  bool reuse_codes = false;       // later blocks: header 0x00, codes built over all tokens
  bool literals_only = false;
  int max_chain = 32;             // candidates looked at per position
  uint32_t max_distance = 32768;  // at most 32768
  // The first `history` bytes of the data stand for what the decoder holds before the member:
  // they are not sent, and matches may copy from them (reaching back before the member).
  size_t history = 0;
};

// A valid stream for `data` (after its first `history` bytes): greedy longest matches (3 to 257
// bytes) over a hash chain.
std::string test_encode(std::string_view data, const TestEncoderOptions& options = {});

}  // namespace ox2::test
