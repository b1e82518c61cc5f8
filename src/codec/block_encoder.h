// Block encoder: buffers a block's tokens in haf_buffer, counts their symbols, and writes the
// block with its own codes: header, code-length code, literal/length lengths, position code,
// tokens and the end-of-block code.
#pragma once
#include <cstdint>

namespace ox2 {

extern uint8_t* haf_buffer;   // S bytes, obtained once per run by alloc_compressor_memory
extern uint16_t haf_size;     // S: 16384, or less by a multiple of 1024 (at least 2048)
extern uint16_t block_limit;  // block_fill at which a block closes; set per member by the driver
extern uint16_t block_fill;   // bytes of haf_buffer used by the current block

// Statistics of the block being built, read by the match selection's cost estimates.
extern uint16_t literal_freq[];  // literal/length frequencies (room for the 1021 tree nodes)
extern uint16_t literal_total;   // literal tokens in the block

constexpr uint16_t first_block_limit = 1976;  // a large member's first block

// Loads position table B and the length table, empties haf_buffer, clears the statistics and
// resets the bit output: the start of every member.
void start_member_blocks();
// One token: c below 256 is a literal byte; c from 257 up is a match of length c - 254
// (3 to 255) whose offset (distance minus one) is d.
void put_token(unsigned c, unsigned d);
// Closes the member's last block and pads the stream to a whole byte.
void end_member_blocks();

// Group of a match offset under the position table loaded now (B at a member's start; for
// method_level 2 and above the table the last block chose).
unsigned position_group(unsigned d);
// Group of a match length's k = length - 3 (0 to 252).
unsigned length_group(unsigned k);

}  // namespace ox2
