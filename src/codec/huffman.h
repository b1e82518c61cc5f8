// Huffman code construction: symbol frequencies to code lengths and canonical codes.
#pragma once
#include <cstdint>

namespace ox2 {

constexpr int max_huffman_symbols = 511;
constexpr int max_huffman_nodes = 2 * max_huffman_symbols - 1;

// Working storage of one construction, kept by its owner (a compressor's block encoder) so
// that nothing is shared between two owners.
struct HuffmanScratch {
  uint16_t heap[max_huffman_symbols + 1];  // 1-based min-heap of node numbers by frequency
  uint16_t tree_left[max_huffman_nodes];
  uint16_t tree_right[max_huffman_nodes];
  uint16_t leaf_order[max_huffman_symbols];  // leaves as they leave the heap, least frequent first
};

// Builds the code of symbols 0 to n-1 (n from 2 to 511) from freq, which must have room for
// 2n-1 entries: the sums of the internal nodes are written from freq[n] upward. Fills len
// (0: no code) and code (left-aligned in 16 bits, 0 without a code). Lengths stay within
// max_length (16, or 15 for the literal/length code).
// Returns the root (>= n) when two or more frequencies are nonzero; otherwise the one symbol
// that has one (0 when none has), whose length stays 0: such a code costs no bits.
uint16_t build_huffman_code(HuffmanScratch& scratch, int n, uint16_t* freq, uint8_t* len,
                            uint16_t* code, int max_length = 16);

}  // namespace ox2
