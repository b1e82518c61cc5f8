#include "support/bit_writer.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <queue>

namespace ox2::test {

namespace {

// A group covers 2^n consecutive values, where n is its entry, and starts where the one before
// ends. The 21 groups cover length - 3 from 0 to 254, so lengths 3 to 257.
constexpr std::array<uint8_t, 21> length_extra = {0, 0, 0, 0, 0, 1, 1, 2, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 5, 5, 7, 0, 0};
// Table A covers distance - 1 from 0 to 32767 and table B from 0 to 32799, so a distance up to
// 32768 finds a group in either.
constexpr std::array<uint8_t, 25> extra_a = {1, 1, 2, 3, 4, 4, 4, 5, 5, 6, 6, 7, 7,
                                             8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<uint8_t, 22> extra_b = {4, 4, 6, 6, 6, 6, 7, 7, 8, 8, 9,
                                             9, 10, 10, 11, 11, 12, 12, 12, 12, 12, 12};

// Group of a value among bases built from extra-bit counts: {group, base}.
template <size_t N>
std::pair<int, uint32_t> group_of(const std::array<uint8_t, N>& extra, uint32_t value) {
  // With extra_a the bases run 0, 2, 4, 8, 16, so value 10 gives {3, 8} and leaves 2 for the three
  // extra bits.
  uint32_t base = 0;
  for (size_t g = 0; g < N; ++g) {
    uint32_t next = base + (uint32_t{1} << extra[g]);
    if (value < next) return {static_cast<int>(g), base};
    base = next;
  }
  assert(false);
  return {-1, 0};
}

struct Token {
  uint16_t length;  // 1: literal
  uint16_t value;   // literal byte or distance - 1
};

}  // namespace

void BitWriter::put(uint32_t value, int nbits) {
  for (int i = nbits - 1; i >= 0; --i) {
    partial = (partial << 1) | ((value >> i) & 1);
    if (++used == 8) {
      bytes.push_back(static_cast<char>(partial));
      partial = 0;
      used = 0;
    }
  }
}

void BitWriter::align() {
  if (used != 0) put(0, 8 - used);
}

void BitWriter::put_small_length(int length) {
  if (length < 7) {
    put(static_cast<uint32_t>(length), 3);
    return;
  }
  // Length 9 becomes 111, 11 and 0: six bits, three fewer than the length.
  put(7, 3);
  for (int i = 7; i < length; ++i) put(1, 1);
  put(0, 1);
}

void BitWriter::put_code(const std::vector<uint8_t>& lengths, int symbol) {
  assert(lengths[symbol] != 0);
  put(canonical_codes(lengths)[symbol], lengths[symbol]);
}

std::string BitWriter::finish() {
  align();
  return bytes;
}

std::vector<uint16_t> canonical_codes(const std::vector<uint8_t>& lengths) {
  std::array<uint32_t, 18> count{};
  for (uint8_t l : lengths) ++count[l];
  // Symbols without a code were counted under 0 and would push up the first code of length 1.
  count[0] = 0;
  std::array<uint32_t, 18> next{};
  uint32_t code = 0;
  for (int l = 1; l <= 16; ++l) {
    // Lengths 1, 2, 2 give first codes 0 for length 1 and 2 for length 2, so the codes are 0, 10
    // and 11.
    code = (code + count[l - 1]) << 1;
    next[l] = code;
  }
  std::vector<uint16_t> codes(lengths.size());
  for (size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) codes[s] = static_cast<uint16_t>(next[lengths[s]]++);
  return codes;
}

std::vector<uint8_t> code_lengths_for(std::vector<uint32_t> freq, int max_length) {
  size_t used = 0;
  for (uint32_t f : freq) used += f != 0;
  // A lone symbol would be the root itself, at depth 0, and length 0 means no code. Unused symbols
  // therefore get a count of 1 until there are two.
  for (size_t i = 0; used < 2 && i < freq.size(); ++i)
    if (freq[i] == 0) {
      freq[i] = 1;
      ++used;
    }
  for (;;) {
    // Plain Huffman: merge the two lightest until one tree is left.
    struct Node {
      uint64_t weight;
      int index;
      bool operator>(const Node& o) const {
        return weight != o.weight ? weight > o.weight : index > o.index;
      }
    };
    // Leaves use their symbol number and merged nodes the numbers after them; n leaves need n - 1
    // merges, so twice the size is enough. The root keeps -1, which ends the climb below.
    std::vector<int> parent(freq.size() * 2, -1);
    std::priority_queue<Node, std::vector<Node>, std::greater<Node>> heap;
    for (size_t s = 0; s < freq.size(); ++s)
      if (freq[s] != 0) heap.push({freq[s], static_cast<int>(s)});
    int next = static_cast<int>(freq.size());
    while (heap.size() > 1) {
      Node a = heap.top();
      heap.pop();
      Node b = heap.top();
      heap.pop();
      parent[a.index] = next;
      parent[b.index] = next;
      heap.push({a.weight + b.weight, next++});
    }
    std::vector<uint8_t> lengths(freq.size());
    int longest = 0;
    for (size_t s = 0; s < freq.size(); ++s) {
      if (freq[s] == 0) continue;
      int depth = 0;
      for (int n = static_cast<int>(s); parent[n] != -1; n = parent[n]) ++depth;
      lengths[s] = static_cast<uint8_t>(depth);
      longest = std::max(longest, depth);
    }
    if (longest <= max_length) return lengths;
    // Rounding up keeps a used symbol at 1 or more, so it keeps its code, while the counts draw
    // together and the tree gets flatter: 1000 and 1 become 500 and 1.
    for (uint32_t& f : freq)
      if (f != 0) f = (f + 1) / 2;
  }
}

void put_small_code(BitWriter& w, const std::vector<uint8_t>& lengths, bool zero_skip) {
  int n = 0;
  for (size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) n = static_cast<int>(s) + 1;
  w.put(static_cast<uint32_t>(n), 5);  // count
  for (int i = 0; i < n;) {
    w.put_small_length(lengths[i]);  // length of symbol i
    ++i;
    // The field goes out once, right after the fourth length, even when n is 4 and it holds 0.
    // With lengths 4 and 5 zero and 6 not, z is 2 and symbol 6 comes next.
    if (zero_skip && i == 4) {
      int z = 0;
      while (z < 3 && i + z < n && lengths[i + z] == 0) ++z;
      w.put(static_cast<uint32_t>(z), 2);  // zero lengths skipped
      i += z;
    }
  }
}

void put_literal_lengths(BitWriter& w, const std::vector<uint8_t>& literal_lengths) {
  assert(literal_lengths.size() == 511);
  int n = 0;
  for (int s = 0; s < 511; ++s)
    if (literal_lengths[s] != 0) n = s + 1;
  // The code-length symbols with their extra bits.
  struct Step {
    int symbol, extra_bits, extra;
  };
  std::vector<Step> steps;
  for (int i = 0; i < n;) {
    const uint8_t v = literal_lengths[i];
    int run = 1;
    while (i + run < n && literal_lengths[i + run] == v) ++run;
    if (v == 0 && run >= 3) {
      // A run of 300 zeros takes a step for 274 and, on the next round, one for 26 (extra 7).
      int r = std::min(run, 274);
      if (r >= 19) steps.push_back({2, 8, r - 19});
      else steps.push_back({1, 4, r - 3});
      i += r;
      continue;
    }
    // A length goes out once by itself before a repeat can refer to it. Ten lengths of 8 become
    // symbol 11, a repeat of 7, and symbol 11 twice.
    steps.push_back({v + 3, 0, 0});
    ++i;
    for (int rest = run - 1; rest > 0;) {
      if (v != 0 && rest >= 4) {
        int r = std::min(rest, 7);
        steps.push_back({0, 2, r - 4});
        rest -= r;
        i += r;
      } else {
        steps.push_back({v + 3, 0, 0});
        --rest;
        ++i;
      }
    }
  }
  // Three run symbols, then lengths 0 to 15 as symbols 3 to 18; a length of 16 would not fit.
  std::vector<uint32_t> freq(19);
  for (const Step& s : steps) ++freq[s.symbol];
  const std::vector<uint8_t> cl = code_lengths_for(freq, 16);
  put_small_code(w, cl, true);  // the code-length code
  w.put(static_cast<uint32_t>(n), 9);  // count of literal/length lengths
  for (const Step& s : steps) {
    w.put_code(cl, s.symbol);            // code-length symbol
    w.put(static_cast<uint32_t>(s.extra), s.extra_bits);  // its run count
  }
}

std::string test_encode(std::string_view data, const TestEncoderOptions& options) {
  // Greedy parse.
  std::vector<Token> tokens;
  const size_t size = data.size();
  std::vector<int> head(1 << 15, -1);
  std::vector<int> prev(size, -1);
  auto hash = [&](size_t i) {
    return ((static_cast<uint8_t>(data[i]) << 10) ^ (static_cast<uint8_t>(data[i + 1]) << 5) ^
            static_cast<uint8_t>(data[i + 2])) & 0x7FFF;
  };
  auto insert = [&](size_t i) {
    if (i + 2 >= size) return;
    int h = hash(i);
    prev[i] = head[h];
    head[h] = static_cast<int>(i);
  };
  const size_t history = std::min(options.history, size);
  for (size_t i = 0; i < history; ++i) insert(i);
  for (size_t i = history; i < size;) {
    size_t best = 0, best_distance = 0;
    if (!options.literals_only && i + 2 < size) {
      int chain = options.max_chain;
      for (int c = head[hash(i)]; c >= 0 && chain-- > 0; c = prev[c]) {
        size_t distance = i - static_cast<size_t>(c);
        if (distance > options.max_distance) break;
        size_t len = 0;
        while (len < 257 && i + len < size && data[c + len] == data[i + len]) ++len;
        if (len > best) {
          best = len;
          best_distance = distance;
        }
      }
    }
    if (best >= 3) {
      tokens.push_back({static_cast<uint16_t>(best), static_cast<uint16_t>(best_distance - 1)});
      for (size_t k = 0; k < best; ++k) insert(i + k);
      i += best;
    } else {
      tokens.push_back({1, static_cast<uint8_t>(data[i])});
      insert(i);
      ++i;
    }
  }

  BitWriter w;
  auto literal_symbol = [](const Token& t) -> std::pair<int, int> {  // symbol, group
    if (t.length == 1) return {t.value, -1};
    auto [g, base] = group_of(length_extra, t.length - 3u);
    (void)base;
    return {257 + g, g};
  };
  std::vector<uint8_t> lit_lengths, pos_lengths;
  size_t block = 0;
  for (size_t start = 0; start < tokens.size() || start == 0; start += options.block_tokens, ++block) {
    const size_t end = std::min(tokens.size(), start + options.block_tokens);
    const bool use_b = options.reuse_codes ? false
                       : options.table == TestEncoderOptions::table_b
                           ? true
                           : options.table == TestEncoderOptions::alternate && block % 2 == 1;
    auto position_group = [&](uint32_t value) {
      return use_b ? group_of(extra_b, value) : group_of(extra_a, value);
    };
    const bool send_codes = !options.reuse_codes || block == 0;
    if (send_codes) {
      const size_t from = options.reuse_codes ? 0 : start;
      const size_t to = options.reuse_codes ? tokens.size() : end;
      std::vector<uint32_t> lf(511), pf(29);
      for (size_t k = from; k < to; ++k) {
        ++lf[literal_symbol(tokens[k]).first];
        if (tokens[k].length > 1) ++pf[position_group(tokens[k].value).first];
      }
      ++lf[256];
      lit_lengths = code_lengths_for(lf, 15);
      pos_lengths = code_lengths_for(pf, 16);
      w.put(use_b ? 0x59 : 0x19, 8);      // block flags: tables follow, table A or B
      put_literal_lengths(w, lit_lengths);  // code-length code and literal/length lengths
      put_small_code(w, pos_lengths, false);  // position code
    } else {
      w.put(0x00, 8);  // block flags: codes of the previous block
    }
    for (size_t k = start; k < end; ++k) {
      const Token& t = tokens[k];
      auto [sym, g] = literal_symbol(t);
      w.put_code(lit_lengths, sym);
      if (t.length == 1) continue;
      auto [lg, lbase] = group_of(length_extra, t.length - 3u);
      w.put(t.length - 3u - lbase, length_extra[lg]);  // length extra bits
      auto [pg, pbase] = position_group(t.value);
      w.put_code(pos_lengths, pg);
      w.put(t.value - pbase, use_b ? extra_b[pg] : extra_a[pg]);  // position extra bits
    }
    w.put_code(lit_lengths, 256);  // end of block
    w.align();
    if (end >= tokens.size()) break;
  }
  return w.finish();
}

}  // namespace ox2::test
