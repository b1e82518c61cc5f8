#include "support/compress_fixture.h"

#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "codec/codec_io.h"
#include "codec/compressor.h"
#include "codec/compressor_state.h"
#include "codec/decoder.h"
#include "support/codec_events.h"

namespace ox2::test {

namespace {

std::unique_ptr<Compressor> compressor;
std::unique_ptr<Decoder> decoder;

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

Compressor& fixture_compressor() {
  if (compressor == nullptr) {
    compressor = make_compressor(start_compressor_sizes);
    if (compressor == nullptr) abort();
  }
  return *compressor;
}

void reset_fixture_compressor() {
  // Sizes that a test changed stay in force until this call.
  if (!set_compressor_sizes(fixture_compressor(), start_compressor_sizes)) abort();
}

Compressed compress_bytes(const std::string& input, int16_t level, int64_t size) {
  MemorySource source(bytes_of(input));
  std::vector<uint8_t> packed;
  MemorySink sink(packed);
  ConsoleText console;
  // A negative size stands for the input's own length; another value lets a test announce a length
  // that differs from the data.
  const uint32_t member = static_cast<uint32_t>(size < 0 ? static_cast<int64_t>(input.size()) : size);
  const CompressResult r =
      compress(fixture_compressor(), source, &sink, member, level, true, &console);
  Compressed result;
  result.packed.assign(packed.begin(), packed.end());
  result.crc = r.crc;
  result.bytes_read = r.bytes_read;
  result.packed_size = static_cast<uint32_t>(r.packed_count);
  result.console = console.text;
  return result;
}

std::string decompress_bytes(const std::string& packed, uint32_t size, uint32_t* crc) {
  if (decoder == nullptr) decoder = std::make_unique<Decoder>();
  std::vector<uint8_t> out;
  MemorySink sink(out);
  const DecodeResult r = decode(*decoder, bytes_of(packed), &sink, size, nullptr);
  if (crc != nullptr) *crc = r.crc;
  return std::string(out.begin(), out.end());
}

void PrintTo(const Token& t, std::ostream* os) {
  if (t.length == 1)
    *os << "literal(" << int{t.literal} << ")";
  else
    *os << "match(" << t.length << ", " << t.offset << ")";
}

std::vector<Token> last_block_tokens() { return last_block_tokens(fixture_compressor()); }

std::vector<Token> last_block_tokens(const Compressor& c) {
  std::vector<Token> tokens;
  const BlockEncoder& blocks = state_of(c).blocks;
  const uint8_t* h = blocks.haf_buffer;
  const uint32_t haf_size = blocks.haf_size;
  uint32_t slot = haf_size - 4u;
  uint32_t i = 0;
  while (i + 1 < haf_size) {
    uint8_t flags = h[i++];
    for (uint8_t bit = 0x80; bit != 0 && i < haf_size; bit >>= 1) {
      uint8_t t = h[i++];
      if ((flags & bit) == 0) {
        tokens.push_back(literal(t));
      } else if (t == 0) {
        return tokens;
      } else {
        unsigned d = h[slot] | (h[slot + 1] << 8);
        slot -= 2;
        tokens.push_back(match(t + 2, d));
      }
    }
  }
  return tokens;
}

std::string unique_trigrams(size_t count) {
  // de Bruijn sequence B(40, 3) by the FKM algorithm: every string of three letters once.
  constexpr int k = 40;
  constexpr int n = 3;
  std::string out;
  // a[0] stays 0 and seeds the first letter through a[t - p].
  int a[n + 1] = {};
  auto letter = [](int v) { return static_cast<char>('0' + v); };
  auto generate = [&](auto&& self, int t, int p) -> void {
    // Stops the recursion once enough letters are out, so small counts stay cheap.
    if (out.size() >= count) return;
    if (t > n) {
      // Only words whose period p divides 3 add letters, and only their first p: 000 adds one 0,
      // 001 adds all three. Joined in this order they hold each triple once.
      if (n % p == 0)
        for (int j = 1; j <= p; ++j) out.push_back(letter(a[j]));
    } else {
      a[t] = a[t - p];
      self(self, t + 1, p);
      for (int j = a[t - p] + 1; j < k; ++j) {
        a[t] = j;
        self(self, t + 1, t);
      }
    }
  };
  generate(generate, 1, 1);
  if (out.size() < count) abort();  // 64000 bytes at most
  out.resize(count);
  return out;
}

namespace {

uint32_t next_random(uint32_t& state) {
  // The state must not be 0, or it stays 0 for good.
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

}  // namespace

std::string random_bytes(size_t count, uint32_t seed) {
  uint32_t state = seed * 2654435761u + 1;
  std::string out(count, '\0');
  for (auto& c : out) c = static_cast<char>(next_random(state) >> 24);
  return out;
}

std::string text_like(size_t count, uint32_t seed) {
  static const char* const words[] = {"the ",   "of ",     "and ",  "compression ", "archive ",
                                      "member ", "window ", "match ", "block ",       "code ",
                                      "a ",     "is ",     "in ",   "to ",          "with ",
                                      "Huffman ", "length ", "offset ", "table ",     ".\n"};
  uint32_t state = seed * 2654435761u + 7;
  std::string out;
  while (out.size() < count) out += words[next_random(state) % 20];
  // The last word may be cut in the middle.
  out.resize(count);
  return out;
}

std::string repetitive(size_t count, uint32_t seed) {
  uint32_t state = seed * 2654435761u + 3;
  std::string phrase = "<tr><td class=\"name\">entry</td><td>0000</td></tr>\n";
  std::string out;
  while (out.size() < count) {
    std::string piece = phrase;
    piece[40 + next_random(state) % 4] = static_cast<char>('0' + next_random(state) % 10);
    out += piece;
  }
  out.resize(count);
  return out;
}

}  // namespace ox2::test
