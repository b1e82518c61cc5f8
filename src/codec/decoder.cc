#include "codec/decoder.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "codec/bits.h"
#include "codec/crc32.h"
#include "codec/stream.h"
#include "codec/stream_format.h"

namespace ox2 {

using detail::DecoderState;

namespace {

// Decode table entries: bits 0-4 the bits to drop, bits 8-11 the extra-bit count, bits 12-15
// the kind, bits 16-31 the value (a literal byte, a match length base, a distance base).
constexpr uint32_t kind_literal = 0x8000;
constexpr uint32_t kind_end = 0x4000;
constexpr uint32_t kind_walk = 0x2000;  // a code longer than the lookup: found the slow way

constexpr uint32_t make_entry(uint32_t value, uint32_t kind, uint32_t extra, uint32_t drop) {
  return value << 16 | kind | extra << 8 | drop;
}

// The output: a match may run past the piece's end and copies may write a few bytes beyond
// the match; the spare bytes take both.
constexpr size_t piece_bytes = history_size;
constexpr size_t copy_overrun = 16;
static_assert(output_spare >= (max_match + 1) + copy_overrun);

inline uint8_t* piece_of(DecoderState& d) { return d.output + piece_bytes; }

// ---------------------------------------------------------------------------------------------
// Bit input: the next bit at bit 63 of `buf`, `count` of its bits valid. The bytes come from
// the input stream's buffer in bulk while eight are at hand, otherwise one at a time through
// read_byte; after the end of the input every further byte is 0xFF.

struct Bits {
  uint64_t buf;
  int count;
  const uint8_t* next;
  int32_t left;
  bool ended;
  InputStream* in;
};

[[gnu::noinline]] void refill_slow(Bits& b) {
  while (b.count < 56) {
    int c;
    if (b.left > 0) {
      c = *b.next++;
      --b.left;
    } else if (b.ended) {
      c = 0xFF;
    } else {
      b.in->input_next = b.next;
      b.in->input_left = b.left;
      c = read_byte(*b.in);
      b.next = b.in->input_next;
      b.left = b.in->input_left;
      if (c < 0) {
        b.ended = true;
        c = 0xFF;
      }
    }
    b.buf |= static_cast<uint64_t>(c) << (56 - b.count);
    b.count += 8;
  }
}

// Afterwards at least 56 bits are valid.
inline void refill(Bits& b) {
  if (b.left >= 8) [[likely]] {
    b.buf |= load_be64(b.next) >> b.count;
    int taken = (63 - b.count) >> 3;
    b.next += taken;
    b.left -= taken;
    b.count |= 56;
  } else {
    refill_slow(b);
  }
}

inline uint32_t peek_bits(const Bits& b, uint32_t n) {  // n from 0 to 32
  return static_cast<uint32_t>((b.buf >> (63 - n)) >> 1);
}

inline void drop_bits(Bits& b, uint32_t n) {  // n <= count
  b.buf <<= n;
  b.count -= static_cast<int>(n);
}

uint32_t get_bits(Bits& b, uint32_t n) {  // n from 0 to 32
  if (b.count < static_cast<int>(n)) refill(b);
  uint32_t v = peek_bits(b, n);
  drop_bits(b, n);
  return v;
}

void align_input(Bits& b) { drop_bits(b, static_cast<uint32_t>(b.count) & 7); }

// ---------------------------------------------------------------------------------------------
// Building and reading the transmitted codes.

bool corrupt(DecoderState& d) {
  if (d.events != nullptr) d.events->tables_refused();
  return false;
}

// Whether the `n` bytes (a multiple of 8 or not) are all zero, eight at a time.
bool all_zero(const uint8_t* bytes, size_t n) {
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) any |= load_u64(bytes + i);
  for (; i < n; ++i) any |= bytes[i];
  return any == 0;
}

// Canonical code of `nchar` lengths, `count` of each length (0 to `longest`, counted as they
// were read): a direct table on the first `table_bits` bits, and for the longer codes a tree
// whose nodes are numbered from nchar on (an entry below nchar is a symbol). Refuses lengths
// above 16 and sets that do not fill the code space exactly.
[[nodiscard]] bool make_decode_table(DecoderState& d, int nchar, const uint8_t* lengths,
                                     const uint16_t* count, int longest, int table_bits,
                                     uint16_t* table) {
  if (longest > max_code_length) return corrupt(d);
  uint32_t start[max_code_length + 2];
  start[1] = 0;
  for (int len = 1; len <= max_code_length; ++len)
    start[len + 1] = start[len] + (count[len] << (max_code_length - len));
  if (start[max_code_length + 1] != (uint32_t{1} << max_code_length)) return corrupt(d);

  const int shift = max_code_length - table_bits;
  uint32_t weight[max_code_length + 1];
  for (int len = 1; len <= table_bits; ++len) {
    start[len] >>= shift;
    weight[len] = uint32_t{1} << (table_bits - len);
  }
  for (int len = table_bits + 1; len <= max_code_length; ++len)
    weight[len] = uint32_t{1} << (max_code_length - len);

  const uint32_t table_size = uint32_t{1} << table_bits;
  uint32_t i = start[table_bits + 1] >> shift;
  if (i != 0) std::memset(table + i, 0, (table_size - i) * sizeof *table);

  uint16_t* const tree_left = d.tree_left;
  uint16_t* const tree_right = d.tree_right;
  uint32_t avail = static_cast<uint32_t>(nchar);
  const uint32_t mask = uint32_t{1} << (15 - table_bits);
  for (int ch = 0; ch < nchar; ++ch) {
    const int len = lengths[ch];
    if (len == 0) continue;
    const uint32_t next = start[len] + weight[len];
    if (len <= table_bits) {
      for (uint32_t k = start[len]; k < next; ++k) table[k] = static_cast<uint16_t>(ch);
    } else {
      uint32_t k = start[len];
      uint16_t* slot = &table[k >> shift];
      for (int n = len - table_bits; n > 0; --n) {
        if (*slot == 0) {
          // A complete code never needs more nodes than the arrays hold; refuse rather than
          // write past them should that ever be wrong.
          if (avail >= tree_nodes) [[unlikely]] return corrupt(d);
          tree_left[avail] = 0;
          tree_right[avail] = 0;
          *slot = static_cast<uint16_t>(avail++);
        }
        slot = (k & mask) ? &tree_right[*slot] : &tree_left[*slot];
        k = (k << 1) & 0xFFFF;
      }
      *slot = static_cast<uint16_t>(ch);
    }
    start[len] = next;
  }
  return true;
}

// One symbol of a code from the next 16 bits `look`: the direct table, then the tree on the bits
// after the first table_bits. `nchar` is the alphabet the caller decodes, which for the position
// code may differ from the one the small table was built for.
inline uint32_t walk_code(const DecoderState& d, const uint16_t* table, int table_bits,
                          uint32_t nchar, uint32_t look) {
  uint32_t e = table[look >> (16 - table_bits)];
  uint32_t mask = uint32_t{1} << (15 - table_bits);
  while (e >= nchar) {
    if (e >= tree_nodes) [[unlikely]] return 0;
    e = (look & mask) ? d.tree_right[e] : d.tree_left[e];
    mask >>= 1;
  }
  return e;
}

// What each literal/length symbol means, but for the bits it drops.
constexpr std::array<uint32_t, literal_symbols> literal_meanings = [] {
  std::array<uint32_t, literal_symbols> m{};
  for (uint32_t c = 0; c < literal_symbols; ++c) {
    if (c < 256) {
      m[c] = make_entry(c, kind_literal, 0, 0);
    } else if (c == end_of_block) {
      m[c] = make_entry(0, kind_end, 0, 0);
    } else {
      const uint32_t g = c - first_length_symbol;
      m[c] = g >= length_groups ? make_entry(min_match + length_base[length_groups], 0, 0, 0)
                                : make_entry(min_match + length_base[g], 0, length_extra_bits[g], 0);
    }
  }
  return m;
}();
constexpr uint32_t walk_entry = make_entry(0, kind_walk, 0, 0);

inline uint32_t literal_entry(const DecoderState& d, uint32_t c) {
  return literal_meanings[c] | d.literal_lengths[c];
}

inline uint32_t position_entry(const DecoderState& d, uint32_t p) {
  const uint32_t drop = d.small_lengths[p];
  if (static_cast<int>(p) >= d.position_groups)
    return make_entry(d.position_base[d.position_groups] + 1, 0, 0, drop);
  return make_entry(d.position_base[p] + 1, 0, d.position_extra[p], drop);
}

#if defined(__x86_64__)
// Runs of 16 entries or more, in stores of 32 bytes.
[[gnu::target("avx2")]] void fill_avx2(uint32_t* from, size_t n, uint32_t entry) {
  const __m256i v = _mm256_set1_epi32(static_cast<int>(entry));
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(from + i), v);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(from + i + 8), v);
  }
  for (; i < n; ++i) from[i] = entry;
}

bool has_avx2() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
}
#endif

// Sets the entries from `from` to `to`: a whole lookup when a code has one symbol, the run of a
// short code otherwise.
inline void fill(uint32_t* from, uint32_t* to, uint32_t entry) {
  const size_t n = static_cast<size_t>(to - from);
#if defined(__x86_64__)
  if (n >= 16 && has_avx2()) {
    fill_avx2(from, n, entry);
    return;
  }
#endif
  for (; from < to; ++from) *from = entry;
}

// A copy of a set of lengths, through the library's copy (a fixed size would be inlined as a
// string instruction, slow to start for a few hundred bytes).
[[gnu::noinline]] void copy_lengths(uint8_t* to, const uint8_t* from, size_t n) {
  std::memcpy(to, from, n);
}

// The canonical order of a complete code's lengths (0 to 16, `n` of them, `count` of each
// length): the symbols by length and then by value, with the first code and first index of
// each length.
void sort_canonical(const uint8_t* lengths, int n, const uint16_t* count, uint16_t* sorted,
                    uint16_t* first, uint16_t* start) {
  uint16_t at[max_code_length + 1];
  uint32_t code = 0;
  uint16_t index = 0;
  for (int len = 1; len <= max_code_length; ++len) {
    code = (code + (len > 1 ? count[len - 1] : 0u)) << 1;
    first[len] = static_cast<uint16_t>(code);
    start[len] = at[len] = index;
    index = static_cast<uint16_t>(index + count[len]);
  }
  int s = 0;
  for (; s + 8 <= n; s += 8) {
    if (load_u64(lengths + s) == 0) continue;
    for (int k = s; k < s + 8; ++k)
      if (lengths[k] != 0) sorted[at[lengths[k]]++] = static_cast<uint16_t>(k);
  }
  for (; s < n; ++s)
    if (lengths[s] != 0) sorted[at[lengths[s]]++] = static_cast<uint16_t>(s);
}

// A lookup of `bits` bits built straight from a canonical code: every code of up to `bits`
// bits fills the run of entries that start with it, in canonical order; the entries after
// them start longer codes and walk.
template <typename Entry>
void build_lookup(uint32_t* table, int bits, const uint16_t* sorted, const uint16_t* count,
                  const uint16_t* start, Entry entry) {
  uint32_t* at = table;
  for (int len = 1; len <= bits; ++len) {
    const uint32_t span = uint32_t{1} << (bits - len);
    for (uint32_t k = start[len], end = start[len] + count[len]; k < end; ++k) {
      fill(at, at + span, entry(sorted[k]));
      at += span;
    }
  }
  fill(at, table + (size_t{1} << bits), walk_entry);
}

// Fills a lookup of `lookup_bits` bits from a small code's direct table and tree: the bits
// beyond the direct table walk the tree as far as they reach; a code that needs more bits than
// the lookup has, or drops more than 16, gets a walk entry. `entry` gives each symbol's meaning.
template <typename Entry>
void build_from_tree(const DecoderState& d, const uint16_t* table, int table_bits, uint32_t nchar,
                     const uint8_t* lengths, uint32_t* lookup, int lookup_bits, Entry entry) {
  uint32_t meaning[position_symbols];
  for (uint32_t c = 0; c < nchar; ++c)
    meaning[c] = lengths[c] <= max_code_length ? entry(c) : walk_entry;
  const int more = lookup_bits - table_bits;
  const uint32_t span = 1u << more;
  for (uint32_t j = 0; j < (1u << table_bits); ++j) {
    const uint32_t t = table[j];
    uint32_t* const slots = lookup + (j << more);
    if (t < nchar) [[likely]] {
      fill(slots, slots + span, meaning[t]);
      continue;
    }
    for (uint32_t k = 0; k < span; ++k) {
      uint32_t e = t;
      for (int bit = more - 1; bit >= 0 && e >= nchar && e < tree_nodes; --bit)
        e = ((k >> bit) & 1) ? d.tree_right[e] : d.tree_left[e];
      slots[k] = e < nchar ? meaning[e] : walk_entry;
    }
  }
}

void build_literal_table(DecoderState& d) {
  auto entry = [&d](uint32_t c) { return literal_entry(d, c); };
  if (d.literal_from_lengths)
    build_lookup(d.literal_table, literal_table_bits, d.literal_sorted, d.literal_count,
                 d.literal_start, entry);
  else
    fill(d.literal_table, d.literal_table + (1 << literal_table_bits), entry(d.literal_single));
  d.literal_table_built = true;
}

void build_position_table(DecoderState& d) {
  auto entry = [&d](uint32_t p) { return position_entry(d, p); };
  uint32_t* const table = d.position_table;
  if (d.position_key.kind == 1) {
    uint16_t sorted[position_symbols], count[max_code_length + 1] = {},
        first[max_code_length + 1], start[max_code_length + 1];
    for (int p = 0; p < position_symbols; ++p) ++count[d.small_lengths[p]];
    sort_canonical(d.small_lengths, position_symbols, count, sorted, first, start);
    build_lookup(table, position_table_bits, sorted, count, start, entry);
  } else if (d.position_key.kind == 2) {
    fill(table, table + (1 << position_table_bits), entry(d.position_key.single));
  } else {
    // The small tables hold another code, or lengths that were refused: decode as they stand.
    build_from_tree(d, d.small_table, small_table_bits, position_symbols, d.small_lengths, table,
                    position_table_bits, entry);
  }
  d.position_table_key = d.position_key;
  d.position_table_built = true;
}

// The slow halves of the lookups: find the symbol of a code longer than the lookup, drop its
// bits, and refill so that the caller has as many bits at hand as after a lookup entry. The
// entry returned drops nothing more.
[[gnu::noinline]] uint32_t literal_walk(const DecoderState& d, Bits& b) {
  const uint32_t look = peek_bits(b, 16);
  uint32_t c = 0;
  for (int len = literal_table_bits + 1; len <= max_code_length; ++len) {
    const uint32_t k = (look >> (16 - len)) - d.literal_first[len];
    if (k < d.literal_count[len]) {
      c = d.literal_sorted[d.literal_start[len] + k];
      break;
    }
  }
  const uint32_t e = literal_entry(d, c);
  drop_bits(b, e & 0x1F);
  refill(b);
  return e & ~uint32_t{0x1F};
}

[[gnu::noinline]] uint32_t position_walk(const DecoderState& d, Bits& b) {
  const uint32_t p =
      walk_code(d, d.small_table, small_table_bits, position_symbols, peek_bits(b, 16));
  const uint32_t e = position_entry(d, p);
  drop_bits(b, e & 0x1F);
  refill(b);
  return e & ~uint32_t{0x1F};
}

// The small code now in force is a position code read from lengths (kind 1), of one symbol
// (kind 2), or something else (kind 0, told apart from every earlier state by a count).
void small_code_changed(DecoderState& d, int nn, uint8_t kind, uint8_t single) {
  DecoderState::PositionKey& key = d.position_key;
  key.kind = nn == position_symbols ? kind : 0;
  key.single = single;
  std::memcpy(key.lengths, d.small_lengths, position_symbols);
  key.change = key.kind == 0 ? ++d.small_code_changes : 0;
}

constexpr int max_small_length = 7 + 13;  // a run of ones is looked at for 13 bits at most

// A small code: a 5-bit count, then the lengths (3 bits, or for 7 and more a run of ones ended
// by a zero); `zero_skip` is the length after which a 2-bit count of zero lengths follows.
[[nodiscard]] bool read_small_lengths(DecoderState& d, Bits& b, int nn, int zero_skip) {
  uint8_t* const small_lengths = d.small_lengths;
  const int n = static_cast<int>(get_bits(b, 5));
  if (n == 0) {
    const uint32_t s = get_bits(b, 5);
    if (static_cast<int>(s) >= nn) return corrupt(d);
    std::memset(small_lengths, 0, static_cast<size_t>(nn));
    for (auto& e : d.small_table) e = static_cast<uint16_t>(s);
    small_code_changed(d, nn, 2, static_cast<uint8_t>(s));
    return true;
  }
  if (n > nn) return corrupt(d);
  uint16_t count[max_small_length + 1] = {};
  int longest = 0;
  int i = 0;
  while (i < n) {
    if (b.count < 20) refill(b);
    uint32_t v = peek_bits(b, 3);
    if (v == 7) {
      uint32_t mask = uint32_t{1} << 12;  // the fourth of the next 16 bits
      const uint32_t look = peek_bits(b, 16);
      while (mask != 0 && (look & mask) != 0) {
        ++v;
        mask >>= 1;
      }
    }
    drop_bits(b, v < 7 ? 3 : v - 3);
    small_lengths[i++] = static_cast<uint8_t>(v);
    ++count[v];
    longest = static_cast<int>(v) > longest ? static_cast<int>(v) : longest;
    if (i == zero_skip) {
      for (uint32_t z = get_bits(b, 2); z > 0; --z) small_lengths[i++] = 0;
    }
  }
  if (i < nn) std::memset(small_lengths + i, 0, static_cast<size_t>(nn - i));
  const bool made =
      make_decode_table(d, nn, small_lengths, count, longest, small_table_bits, d.small_table);
  small_code_changed(d, nn, made ? 1 : 0, 0);
  return made;
}

// The literal/length lengths. A complete set becomes the code in force; a refused one still
// replaces literal_lengths, as far as it was read.
[[nodiscard]] bool read_literal_lengths(DecoderState& d, Bits& b) {
  const int n = static_cast<int>(get_bits(b, 9));
  if (n == 0) {
    const uint32_t s = get_bits(b, 9);
    if (static_cast<int>(s) >= literal_symbols) return corrupt(d);
    if (d.literal_from_lengths || d.literal_single != s ||
        !all_zero(d.literal_lengths, literal_symbols)) {
      std::memset(d.literal_lengths, 0, literal_symbols);
      d.literal_from_lengths = false;
      d.literal_single = static_cast<uint16_t>(s);
      d.literal_table_built = false;
    }
    return true;
  }
  // Runs are written eight bytes at a time into the spare bytes past the end; later lengths
  // and the zero tail overwrite what they wrote beyond the run.
  uint8_t lengths[literal_symbols + 8];
  auto set_run = [&lengths](int from, int n, uint8_t value) {
    const uint64_t word = 0x0101010101010101ull * value;
    for (int k = 0; k < n; k += 8) store_u64(lengths + from + k, word);
  };
  uint16_t count[max_code_length + 1] = {};  // counted as they are read
  int i = 0;
  uint8_t last = 0;
  while (i < n) {
    if (b.count < 32) refill(b);
    const uint32_t t =
        walk_code(d, d.small_table, small_table_bits, code_length_symbols, peek_bits(b, 16));
    drop_bits(b, d.small_lengths[t]);
    if (t <= 2) {
      int run;
      uint8_t value = 0;
      if (t == 0) {
        run = static_cast<int>(get_bits(b, 2)) + 4;
        value = last;
      } else if (t == 1) {
        run = static_cast<int>(get_bits(b, 4)) + 3;
      } else {
        run = static_cast<int>(get_bits(b, 8)) + 19;
      }
      if (i + run > literal_symbols) {
        copy_lengths(d.literal_lengths, lengths, static_cast<size_t>(i));
        d.literal_lengths_in_force = false;
        d.literal_table_built = false;
        return corrupt(d);
      }
      set_run(i, run, value);
      count[value] = static_cast<uint16_t>(count[value] + run);
      i += run;
    } else {
      last = static_cast<uint8_t>(t - 3);
      lengths[i++] = last;
      ++count[last];
    }
  }
  set_run(i, literal_symbols - i, 0);
  // A complete code fills the code space exactly (all lengths are 15 or less here).
  count[0] = 0;
  uint32_t space = 0;
  for (int len = 1; len <= max_code_length; ++len)
    space += uint32_t{count[len]} << (max_code_length - len);
  const bool unchanged = std::memcmp(lengths, d.literal_lengths, literal_symbols) == 0;
  if (space != (uint32_t{1} << max_code_length)) {
    if (!unchanged) {
      copy_lengths(d.literal_lengths, lengths, literal_symbols);
      d.literal_lengths_in_force = false;
      d.literal_table_built = false;
    }
    return corrupt(d);
  }
  if (unchanged && d.literal_from_lengths && d.literal_lengths_in_force) return true;
  copy_lengths(d.literal_lengths, lengths, literal_symbols);
  d.literal_lengths_in_force = true;
  d.literal_from_lengths = true;
  std::memcpy(d.literal_count, count, sizeof count);
  sort_canonical(lengths, i, count, d.literal_sorted, d.literal_first, d.literal_start);
  d.literal_table_built = false;
  return true;
}

[[nodiscard]] bool read_block_header(DecoderState& d, Bits& b, uint32_t flags) {
  d.position_extra = position_extra_bits_a.data();
  d.position_base = position_base_a.data();
  d.position_groups = position_groups_a;
  if (flags & block_has_tables) {
    if (flags & block_has_literal_code) {
      // The code-length code takes the small tables, which the position decode also reads.
      if (!read_small_lengths(d, b, code_length_symbols, 4) || !read_literal_lengths(d, b))
        return false;
    }
    if (flags & block_has_position_code) {
      if (!read_small_lengths(d, b, position_symbols, -1)) return false;
    }
    if (flags & block_position_table_b) {
      d.position_extra = position_extra_bits_b.data();
      d.position_base = position_base_b.data();
      d.position_groups = position_groups_b;
    }
  }
  if (!d.literal_table_built) build_literal_table(d);
  d.position_key.base = d.position_base;
  if (!d.position_table_built ||
      std::memcmp(&d.position_key, &d.position_table_key, sizeof d.position_key) != 0)
    build_position_table(d);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Output.

// Passes one piece on: CRC, write, and the report while bytes are owed (`owed` is the count
// of bytes still due before the symbol that filled the piece, less one).
[[nodiscard]] bool flush_piece(DecoderState& d, size_t count, int64_t owed) {
  const uint8_t* const piece = piece_of(d);
  d.crc_value = crc_update(d.crc_value, piece, count);
  if (d.sink != nullptr && d.sink->write(piece, count) < count) return false;
  if (d.events != nullptr) d.events->piece_flushed(d.member_size, owed);
  return true;
}

// Copies `length` bytes from `distance` back, byte after byte in effect: a source that overlaps
// the destination repeats the last `distance` bytes. Writes up to 16 bytes past the end.
inline void copy_match(uint8_t* out, uint32_t distance, uint32_t length) {
  const uint8_t* src = out - distance;
  uint8_t* const end = out + length;
  if (distance >= 16) {
    do {
      std::memcpy(out, src, 16);
      out += 16;
      src += 16;
    } while (out < end);
  } else if (distance >= 8) {
    do {
      store_u64(out, load_u64(src));
      out += 8;
      src += 8;
    } while (out < end);
  } else if (distance == 1) {
    const uint64_t v = 0x0101010101010101ull * *src;
    do {
      store_u64(out, v);
      out += 8;
    } while (out < end);
  } else {
    for (int i = 0; i < 8; ++i) out[i] = src[i];
    // The bytes repeat with the period `distance`, so also with its first multiple of 8 or more.
    const uint32_t period = distance * ((8 + distance - 1) / distance);
    for (out += 8; out < end; out += 8) store_u64(out, load_u64(out - period));
  }
}

void keep_window(DecoderState& d, size_t w) {
  // The circular history as it stands: the piece's bytes below w, older ones above.
  std::memcpy(d.window, piece_of(d), w);
  std::memcpy(d.window + w, d.output + w, history_size - w);
}

// The decoding loop, with the bit reader on the input stream's bytes; leaves the stream where
// the reader stopped.
[[nodiscard]] CodecStatus decode_member(DecoderState& d, int64_t size) {
  InputStream& in = d.input;
  Bits b{0, 0, in.input_next, in.input_left, false, &in};
  auto leave_input = [&] {
    in.input_next = b.next;
    in.input_left = b.left;
  };
  refill(b);
  if (!read_block_header(d, b, get_bits(b, 8))) {
    leave_input();
    return CodecStatus::tables_refused;
  }

  uint8_t* const output = d.output;
  uint8_t* const piece = piece_of(d);
  uint8_t* const piece_end = output + 2 * piece_bytes;
  // The window goes below the piece only once a match reaches before the member's start,
  // which no sound member does: most members are smaller than the window, and copying it in
  // and out whole would cost them more than their decoding.
  bool window_below = false;
  uint8_t* out = piece;
  int64_t piece_start = 0;  // bytes of the member produced before the piece
  int64_t final_owed = -1;
  CodecStatus status = CodecStatus::ok;
  for (;;) {
    const int64_t due = size - piece_start;
    uint8_t* const stop = piece + (due < static_cast<int64_t>(piece_bytes) ? due : piece_bytes);
    uint8_t* symbol_start = out;
    // The bit reader lives in locals here: stores of output bytes could otherwise alias it.
    uint64_t buf = b.buf;
    int count = b.count;
    const uint8_t* next = b.next;
    int32_t left = b.left;
    auto save = [&] { b = Bits{buf, count, next, left, b.ended, b.in}; };
    auto load = [&] {
      buf = b.buf;
      count = b.count;
      next = b.next;
      left = b.left;
    };
    auto drop = [&](uint32_t n) {
      buf <<= n;
      count -= static_cast<int>(n);
    };
    auto peek = [&](uint32_t n) { return static_cast<uint32_t>((buf >> (63 - n)) >> 1); };
    auto refill_here = [&] {
      if (left >= 8) [[likely]] {
        buf |= load_be64(next) >> count;
        const int taken = (63 - count) >> 3;
        next += taken;
        left -= taken;
        count |= 56;
      } else {
        save();
        refill_slow(b);
        load();
      }
    };
    // At the top of the loop at least 56 bits are at hand and `e` is the lookup of the next
    // symbol. A literal drops at most 16 bits, so the following lookup can be made before the
    // refill, which only adds bits below those it reads.
    refill_here();
    uint32_t e = d.literal_table[buf >> (64 - literal_table_bits)];
    while (out < stop) {
      symbol_start = out;
      if (e & kind_walk) [[unlikely]] {
        save();
        e = literal_walk(d, b);
        load();
      }
      drop(e & 0x1F);
      if (e & kind_literal) {
        *out++ = static_cast<uint8_t>(e >> 16);
        e = d.literal_table[buf >> (64 - literal_table_bits)];
        refill_here();
        continue;
      }
      if (e & kind_end) [[unlikely]] {
        save();
        align_input(b);
        const bool ok = read_block_header(d, b, get_bits(b, 8));
        load();
        if (!ok) {
          status = CodecStatus::tables_refused;
          final_owed = size - 1 - (piece_start + (out - piece));
          save();
          goto done;
        }
        refill_here();
        e = d.literal_table[buf >> (64 - literal_table_bits)];
        continue;
      }
      uint32_t extra = (e >> 8) & 0xF;
      const uint32_t length = (e >> 16) + peek(extra);
      drop(extra);
      uint32_t p = d.position_table[buf >> (64 - position_table_bits)];
      if (p & kind_walk) [[unlikely]] {
        save();
        p = position_walk(d, b);
        load();
      }
      drop(p & 0x1F);
      extra = (p >> 8) & 0xF;
      uint32_t distance = (p >> 16) + peek(extra);
      drop(extra);
      refill_here();
      e = d.literal_table[buf >> (64 - literal_table_bits)];
      // Sources are taken modulo the history size.
      if (distance > history_size) distance -= history_size;
      if (piece_start == 0 && distance > static_cast<uint32_t>(out - piece)) [[unlikely]] {
        d.reached_before_start = true;
        if (d.stop_before_start) {
          save();
          goto done;
        }
        if (!window_below) {
          std::memcpy(output, d.window, history_size);
          window_below = true;
        }
      }
      copy_match(out, distance, length);
      out += length;
    }
    save();
    if (out < piece_end) break;  // the member is complete
    const int64_t owed = size - 1 - (piece_start + (symbol_start - piece));
    if (!flush_piece(d, piece_bytes, owed)) {
      keep_window(d, piece_bytes);
      leave_input();
      return CodecStatus::write_failed;
    }
    std::memmove(output, piece, static_cast<size_t>(out - piece));
    out -= piece_bytes;
    piece_start += static_cast<int64_t>(piece_bytes);
    if (piece_start + (out - piece) >= size) break;
  }
done:
  const size_t w = static_cast<size_t>(out - piece);
  if (piece_start == 0)
    std::memcpy(d.window, piece, w);  // the window's older bytes are still in place
  else
    keep_window(d, w);
  leave_input();
  if (w != 0 && !flush_piece(d, w, final_owed)) return CodecStatus::write_failed;
  return status;
}

DecodeResult run_decoder(DecoderState& d, uint32_t size, ByteSink* sink, CodecEvents* events) {
  d.member_size = size;
  d.crc_value = crc_start_value;
  d.sink = sink;
  d.events = events;
  d.reached_before_start = false;
  CodecStatus status = CodecStatus::ok;
  if (size != 0) status = decode_member(d, size);
  d.last_status = status;
  d.sink = nullptr;
  d.events = nullptr;
  d.input.source = nullptr;
  return {status, d.crc_value ^ 0xFFFFFFFF};
}

}  // namespace

void Decoder::reset() { std::memset(static_cast<void*>(&state_), 0, sizeof state_); }

DecodeResult decode(Decoder& decoder, ByteSource& source, ByteSink* sink, uint32_t size,
                    CodecEvents* events) {
  DecoderState& d = decoder.state_;
  InputStream& in = d.input;
  in.source = &source;
  in.events = nullptr;
  // No limit: packed data of 2 GiB and more is read whole.
  in.input_limit = INT64_MAX;
  in.crc_on_input = false;
  reset_input(in);
  return run_decoder(d, size, sink, events);
}

DecodeResult decode(Decoder& decoder, std::span<const uint8_t> packed, ByteSink* sink,
                    uint32_t size, CodecEvents* events) {
  DecoderState& d = decoder.state_;
  // The bit reader takes the bytes in place; beyond the first GiB (more than its count
  // holds) they come through the input buffer.
  const size_t direct = packed.size() < (size_t{1} << 30) ? packed.size() : size_t{1} << 30;
  MemorySource rest(packed.subspan(direct));
  InputStream& in = d.input;
  in.source = &rest;
  in.events = nullptr;
  in.input_limit = INT64_MAX;
  in.crc_on_input = false;
  in.input_next = packed.data();
  in.input_left = static_cast<int32_t>(direct);
  return run_decoder(d, size, sink, events);
}

bool first_header_sends_tables(std::span<const uint8_t> packed) {
  constexpr uint8_t both_codes =
      block_has_tables | block_has_literal_code | block_has_position_code;
  const uint8_t flags = packed.empty() ? 0xFF : packed[0];
  return (flags & both_codes) == both_codes;
}

}  // namespace ox2
