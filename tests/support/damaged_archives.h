// Damaged archives for the tests that feed ox2 hostile bytes: valid archives of several shapes
// made by ox2 itself, and random damage of the kinds a disk, a transfer or an attacker gives.
#pragma once
#include <random>
#include <string>
#include <vector>

namespace ox2::test {

// Offsets of the local headers, found as the reader finds them, reading nothing beyond the
// bytes there are.
std::vector<size_t> header_offsets(const std::string& archive);

// One random damage (flipped bits, a cut tail, a changed header field with its sum made right
// or not, swapped or repeated stretches, bytes inserted or removed), every declared size then
// kept below 32 MiB.
std::string mutate(const std::string& original, std::mt19937_64& rng);

// The valid archives the damage starts from (made once, on first use).
const std::vector<std::string>& damage_sources();

}  // namespace ox2::test
