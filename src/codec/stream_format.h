// Constants and tables of the method-1 compressed stream, shared by the decoder and the
// compressor.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace ox2 {

constexpr int history_size = 32768;  // the circular history of a match source
constexpr int history_mask = history_size - 1;

constexpr int literal_symbols = 511;     // literal/length alphabet: 0-255, 256, 257-277 used
constexpr int end_of_block = 256;
constexpr int first_length_symbol = 257;
constexpr int code_length_symbols = 19;  // the code that sends the literal/length lengths
constexpr int position_symbols = 29;     // alphabet of the position code
constexpr int max_code_length = 16;
constexpr int min_match = 3;             // match length = min_match + length_base[g] + extra
constexpr int max_match = 257;

// Block header flags.
constexpr uint8_t block_has_tables = 0x01;
constexpr uint8_t block_has_literal_code = 0x08;
constexpr uint8_t block_has_position_code = 0x10;
constexpr uint8_t block_position_table_b = 0x40;

constexpr int length_groups = 21;
constexpr int position_groups_a = 25;
constexpr int position_groups_b = 22;

constexpr std::array<uint8_t, length_groups> length_extra_bits = {
    0, 0, 0, 0, 0, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 5, 5, 7, 0, 0};
constexpr std::array<uint8_t, position_groups_a> position_extra_bits_a = {
    1, 1, 2, 3, 4, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<uint8_t, position_groups_b> position_extra_bits_b = {
    4, 4, 6, 6, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 12, 12, 12, 12};

// base[0] = 0 and base[g+1] = base[g] + 2^extra[g]. The table has one entry more than there
// are groups: the last is the end base, one past the last group's values.
template <size_t N>
constexpr std::array<uint32_t, N + 1> make_bases(const std::array<uint8_t, N>& extra) {
  std::array<uint32_t, N + 1> base{};
  for (size_t g = 0; g < N; ++g) base[g + 1] = base[g] + (uint32_t{1} << extra[g]);
  return base;
}

constexpr std::array<uint32_t, length_groups + 1> length_base = make_bases(length_extra_bits);
constexpr std::array<uint32_t, position_groups_a + 1> position_base_a =
    make_bases(position_extra_bits_a);
constexpr std::array<uint32_t, position_groups_b + 1> position_base_b =
    make_bases(position_extra_bits_b);

static_assert(length_base[length_groups - 1] + min_match == max_match);
static_assert(length_base[length_groups] == 255);
static_assert(position_base_a[position_groups_a] == 32768);
static_assert(position_base_b[position_groups_b] == 32800);

}  // namespace ox2
