// Encode loop and match selection: streams a member through the window, decides at every
// position between a literal and a match, and hands the tokens to the block encoder.
#pragma once
#include <cstdint>

#include "codec/codec_io.h"
#include "codec/block_encoder.h"
#include "codec/compressor_state.h"
#include "codec/match_finder.h"
#include "codec/search_records.h"

namespace ox2 {

// Compresses one member of `size` bytes from c's input stream (its source set) to `sink`
// (nullptr: counted only). Returns packed_count, or -1 when a write of compressed data failed.
[[nodiscard]] int64_t encode_member(CompressorState& c, uint32_t size, ByteSink* sink);

// Sets c's match_length (below 3: a literal) and match_offset for position p, using and
// updating the pending one- and two-ahead decisions.
void select_match(CompressorState& c, unsigned p);

// Estimated bits of a literal seen f times among t literals of the block.
int estimate_literal_bits(unsigned f, unsigned t);
// Gains of a match of length 3 or 4 at q with offset d over literals, from c's window and
// block statistics; negative: the literals look cheaper.
int match3_gain(CompressorState& c, unsigned q, unsigned d);
int match4_gain(CompressorState& c, unsigned q, unsigned d);

// The parser's decision for the current position and its pending decisions.
struct ParseState {
  int length;       // match_length
  unsigned offset;  // match_offset
  PendingMatch one;
  PendingMatch two;
};

// The match selection at p (below window_size) on block statistics of the caller's, as a
// parse worked out ahead of the member's own runs it: the search at p is taken from
// `searches`, and so are the look-ahead's unless marked unknown, when they are made on m
// (standing at p) and kept there. The test of index `turned` (counted from 0; -1: none) among
// those that weigh a match against its literals comes out the other way. Returns the tests
// made.
struct Weighings {
  int count;      // 0 to 2
  int margin[2];  // for each, the least change of its gains that turns it (1 or more)
  uint8_t tests;  // which were made and how they came out, as a RecordedToken's bits
  uint16_t one_offset;  // for the look two ahead's, the one-ahead match's offset
};
Weighings select_from(const MatchFinder& m, const TokenBuffer& t, ParseState& s, unsigned p,
                PositionSearches& searches, bool look_ahead, bool look_two_ahead,
                int turned = -1);

}  // namespace ox2
