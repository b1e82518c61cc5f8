// Encode loop and match selection: streams a member through the window, decides at every
// position between a literal and a match, and hands the tokens to the block encoder.
#pragma once
#include <cstdint>

namespace ox2 {

// Compresses one member of `size` bytes from the input stream (in_handle) to the bit output
// (whose handle start_packed_output was given). Returns packed_count, or -1 when a write of
// compressed data failed.
[[nodiscard]] int64_t encode_member(uint32_t size);

// Sets match_length (below 3: a literal) and match_offset for position p, using and updating
// the pending one- and two-ahead decisions.
void select_match(unsigned p);

// Estimated bits of a literal seen f times among t literals of the block.
int estimate_literal_bits(unsigned f, unsigned t);
// Gains of a match of length 3 or 4 at q with offset d over literals; negative: the literals
// look cheaper.
int match3_gain(unsigned q, unsigned d);
int match4_gain(unsigned q, unsigned d);

}  // namespace ox2
