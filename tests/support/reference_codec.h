// A slow, literal second reading of the compressed stream (method 1): a decoder and a
// compressor written for clarity, not speed, against which the product's codec is compared.
// Every width, loop order and tie rule is kept as the format and the compressor lay them down;
// nothing here is shared with the product's codec (not even the group tables or the printers).
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ox2::test {

// One decoder's whole state, kept across members as the product keeps it: the 32 KiB window
// (zero at first), the loaded code tables and the extra-bit tables.
class ReferenceDecoder {
 public:
  ReferenceDecoder();

  // Decodes one member of `size` bytes from `stream` (the bytes that follow the member's header
  // in the archive file, up to the end of the file; after them the bit reader sees 0xFF bytes).
  // Returns the decoded bytes (exactly what would be written and added to the CRC, in order).
  // When `console` is given, appends what the decoder prints on standard output: "File corrupt! "
  // and the progress percentages with their backspaces after each 32 KiB flush (as show_percent
  // during -t/-x prints them: five characters and five "\b").
  std::string decode(std::string_view stream, uint32_t size, std::string* console = nullptr);

  // The state that outlives a member (public so that tests can look at it).
  std::array<uint8_t, 32768> window{};
  std::array<uint8_t, 29> small_lengths{};
  std::array<uint16_t, 256> small_table{};
  std::array<uint8_t, 511> literal_lengths{};
  std::array<uint16_t, 1024> literal_table{};
  std::array<uint16_t, 1023> tree_left{};
  std::array<uint16_t, 1023> tree_right{};
  // Extra-bit tables in force and their bases (one base beyond the last group).
  std::array<uint8_t, 21> length_extra{};
  std::array<uint32_t, 22> length_base{};
  std::array<uint8_t, 25> position_extra{};
  int position_groups = 25;
  std::array<uint32_t, 26> position_base{};
};

struct ReferenceCompressorOptions {
  int16_t method_level = 0;      // the -+ count, or -N for -qN
  uint16_t window_size = 32730;  // as obtained by alloc_compressor_memory (16365, 8182, ... after retries)
  uint16_t hash_size = 16384;
  uint16_t haf_size = 16384;     // S
};

// One token as the encode loop hands it to the block encoder.
struct ReferenceToken {
  uint16_t length = 1;   // 1 for a literal, 3 to 255 for a match
  uint16_t offset = 0;   // a match's distance minus one
  uint8_t literal = 0;   // a literal's byte
  bool operator==(const ReferenceToken&) const = default;
};

// What happened inside one reference_compress call, so that tests can show which paths an
// input reaches.
struct ReferenceCompressStats {
  int blocks = 0;
  int table_a_blocks = 0;        // blocks whose header chose position table A (0x19)
  int deep_tree_repairs = 0;     // codes whose tree had leaves deeper than 16
  int literal_code_repairs = 0;  // literal/length codes brought back within 15 bits
};

// The packed stream that the compressor writes for `input` as one member (its size
// is input.size()). When `console` is given, appends the progress percentages that the input
// reader prints while compressing (show_percent(member_size, bytes_coded) with five "\b" after
// each 16 KiB fill once bytes_coded is not 0). When `tokens` is given, appends every token in
// the order the encode loop produces it.
std::string reference_compress(std::string_view input, const ReferenceCompressorOptions& options,
                               std::string* console = nullptr,
                               std::vector<ReferenceToken>* tokens = nullptr,
                               ReferenceCompressStats* stats = nullptr);

// Bytes with the given counts, in an order (drawn with `seed`) in which no three-byte string
// occurs twice, so that the compressor finds no match at all and every byte is a literal.
// Empty when the drawing runs into a dead end.
std::string unique_trigram_bytes(const std::vector<std::pair<uint8_t, uint32_t>>& counts,
                                 uint32_t seed);
// 12985 literals whose counts (a Fibonacci chain below 30 equal counts) make a literal/length
// tree deeper than 16 in the first block: both repairs of the Huffman lengths run.
std::string deep_literal_tree_input();

// ---- Pieces of the reading, exposed for their own tests ----

// The five-character percentage text: part of total with one decimal ("00.0%", " 100%", "60.0%").
std::string reference_format_percent(int64_t total, int64_t part);

// Bits packed most significant first; a byte is stored the moment its last bit is written.
struct ReferenceBitOutput {
  std::string bytes;     // completed bytes
  uint8_t partial = 0;   // bits of the byte under construction, from bit 7 down
  int free_bits = 8;     // 1 to 8; 8 means the partial byte is empty

  void put_code(int n, uint16_t code);  // the top n bits of code
  void put_bits(int n, uint16_t value); // the low n bits of value
  void align();                         // zero bits up to the next byte boundary
};

// A Huffman code built from frequencies: lengths (0 = no code) and left-aligned codes.
struct ReferenceHuffmanCode {
  std::vector<uint8_t> lengths;
  std::vector<uint16_t> codes;
  uint16_t result = 0;  // the root (>= n) for a tree, else the one symbol
  std::array<uint16_t, 17> depth_count{};  // leaves per length after every repair
  bool deep_tree_repaired = false;          // leaves deeper than 16 were brought up
  bool length_15_repaired = false;          // lengths of 16 were brought down to 15
};
// n = freq.size() symbols (2 to 511); max_length 16, or 15 for the literal/length code.
ReferenceHuffmanCode reference_build_huffman_code(const std::vector<uint16_t>& freq,
                                                  int max_length = 16);

// One symbol of the code-length alphabet with its extra bits, as the literal/length code
// lengths are sent (0: repeat 4-7, 1: 3-18 zeros, 2: 19-274 zeros, 3+L: length L).
struct ReferenceLengthSymbol {
  int symbol = 0;
  int extra_bits = 0;
  int extra_value = 0;
  bool operator==(const ReferenceLengthSymbol&) const = default;
};
// The symbols that send the literal/length lengths 0..m (m: the last nonzero entry).
std::vector<ReferenceLengthSymbol> reference_length_symbols(const std::vector<uint8_t>& lengths);

}  // namespace ox2::test
