#include "codec/compressor.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/bit_output.h"
#include "codec/block_encoder.h"
#include "codec/compressor_state.h"
#include "codec/crc32.h"
#include "codec/encode_loop.h"
#include "codec/match_finder.h"
#include "codec/stream.h"

namespace ox2 {

namespace {

constexpr uint16_t default_search_limit = 128;
constexpr uint32_t large_member = 24000;  // from this size on the first block is small

// Plain malloc: a failed request must leave nothing behind (a failing new, even the nothrow
// form, allocates its exception on the way), so that the next, smaller request finds all the
// memory the failed one could not use.
template <class T>
T* obtain(size_t count) {
  return static_cast<T*>(std::malloc(count * sizeof(T)));
}

void release_chains(CompressorState& c) {
  std::free(c.match.queue);
  std::free(c.match.hash_head);
  std::free(c.match.qsize);
  c.match.queue = nullptr;
  c.match.hash_head = nullptr;
  c.match.qsize = nullptr;
}

void release_haf_buffer(CompressorState& c) {
  std::free(c.blocks.haf_buffer);
  c.blocks.haf_buffer = nullptr;
}

void use_sizes(CompressorState& c, const CompressorSizes& sizes) {
  c.match.window_size = sizes.window_size;
  c.match.hash_size = sizes.hash_size;
  c.blocks.haf_size = sizes.haf_size;
  clear_match_tables(c.match);  // hash_head and qsize are reserved, never read
}

}  // namespace

Compressor::Compressor() noexcept { ::new (static_cast<void*>(storage_)) CompressorState{}; }

Compressor::~Compressor() {
  release_compressor_memory(*this);
  state_of(*this).~CompressorState();
}

CompressorSizes Compressor::sizes() const noexcept { return sizes_of(state_of(*this)); }

void release_compressor_memory(Compressor& compressor) {
  CompressorState& c = state_of(compressor);
  release_chains(c);
  release_haf_buffer(c);
}

bool has_compressor_memory(const Compressor& compressor) {
  const CompressorState& c = state_of(compressor);
  return c.match.queue != nullptr && c.blocks.haf_buffer != nullptr;
}

MemoryRequest obtain_compressor_memory(Compressor& compressor, CompressorSizes& sizes) {
  CompressorState& c = state_of(compressor);
  release_chains(c);
  for (;;) {
    c.match.queue = obtain<uint16_t>(sizes.window_size);
    if (c.match.queue != nullptr) break;
    sizes.window_size = static_cast<uint16_t>(sizes.window_size / 2);
    if (sizes.window_size <= 1024) return MemoryRequest::queue;
  }
  for (;;) {
    c.match.hash_head = obtain<uint16_t>(sizes.hash_size);
    c.match.qsize = obtain<int16_t>(sizes.hash_size);
    if (c.match.hash_head != nullptr && c.match.qsize != nullptr) break;
    std::free(c.match.hash_head);
    std::free(c.match.qsize);
    c.match.hash_head = nullptr;
    c.match.qsize = nullptr;
    sizes.hash_size = static_cast<uint16_t>(sizes.hash_size / 2);
    if (sizes.hash_size < 512) return MemoryRequest::qsize;
  }
  if (c.blocks.haf_buffer == nullptr) {
    sizes.haf_size = start_compressor_sizes.haf_size;
    for (;;) {
      c.blocks.haf_buffer = obtain<uint8_t>(sizes.haf_size);
      if (c.blocks.haf_buffer != nullptr) break;
      sizes.haf_size = static_cast<uint16_t>(sizes.haf_size - 1024);
      if (sizes.haf_size <= 1024) return MemoryRequest::haf_buffer;
    }
  } else {
    sizes.haf_size = c.blocks.haf_size;
  }
  use_sizes(c, sizes);
  return MemoryRequest::none;
}

bool set_compressor_sizes(Compressor& compressor, const CompressorSizes& sizes) {
  const uint16_t ws = sizes.window_size;
  const uint16_t hs = sizes.hash_size;
  const uint16_t s = sizes.haf_size;
  if (ws <= 1024 || ws > max_window_size) return false;
  if (hs < 512 || hs > max_hash_size || (hs & (hs - 1)) != 0) return false;
  if (s < 2048 || s > start_compressor_sizes.haf_size) return false;
  auto* new_queue = obtain<uint16_t>(ws);
  auto* new_head = obtain<uint16_t>(hs);
  auto* new_qsize = obtain<int16_t>(hs);
  auto* new_haf = obtain<uint8_t>(s);
  if (new_queue == nullptr || new_head == nullptr || new_qsize == nullptr || new_haf == nullptr) {
    std::free(new_queue);
    std::free(new_head);
    std::free(new_qsize);
    std::free(new_haf);
    return false;
  }
  CompressorState& c = state_of(compressor);
  release_chains(c);
  release_haf_buffer(c);
  c.match.queue = new_queue;
  c.match.hash_head = new_head;
  c.match.qsize = new_qsize;
  c.blocks.haf_buffer = new_haf;
  use_sizes(c, sizes);
  return true;
}

std::unique_ptr<Compressor> make_compressor(const CompressorSizes& sizes) {
  std::unique_ptr<Compressor> c(new (std::nothrow) Compressor());
  if (c == nullptr || !set_compressor_sizes(*c, sizes)) return nullptr;
  return c;
}

// Level 0 gives 128, 3 gives 3072 and -4 gives 8; from -33 down the division yields 0, which is
// raised to 1.
uint16_t search_limit_for(int16_t level) {
  uint16_t limit = default_search_limit;
  if (level > 0)
    limit = static_cast<uint16_t>(level << 10);
  else if (level < 0)
    limit = static_cast<uint16_t>(32 / -static_cast<int32_t>(level));
  return limit == 0 ? 1 : limit;
}

CompressResult compress(Compressor& compressor, ByteSource& source, ByteSink* sink, uint32_t size,
                        int16_t method_level, bool crc_on_input, CodecEvents* events) {
  CompressorState& c = state_of(compressor);
  assert(c.match.queue != nullptr && c.blocks.haf_buffer != nullptr);
  InputStream& in = c.input;
  in.source = &source;
  in.events = events;
  in.crc_on_input = crc_on_input;
  in.crc_value = crc_start_value;
  in.bytes_read = 0;
  in.member_size = size;
  c.bits.packed_count = 0;
  c.method_level = method_level;
  // The window starts cleared. A member's searches read its own positions and fewer than 512
  // bytes past them (a compare of up to 258 bytes from two positions ahead, a look two ahead
  // 256 bytes on): a member that ends that far before the window's end reads nothing more, and
  // the rest of the window may keep what it holds.
  const size_t reach = static_cast<size_t>(size) + 512;
  std::memset(c.match.tables.window, 0, reach < c.match.window_size ? reach : window_bytes);
  c.match.search_limit = search_limit_for(method_level);
  reset_match_finder(c.match);
  c.one_ahead = {0, 0};
  c.two_ahead = {0, 0};
  c.blocks.method_level = method_level;
  c.blocks.out = &c.bits;
  c.blocks.block_limit =
      size < large_member ? static_cast<uint16_t>(c.blocks.haf_size - 72) : first_block_limit;
  const bool written = encode_member(c, size, sink) >= 0;
  in.source = nullptr;
  in.events = nullptr;
  c.bits.sink = nullptr;
  return {written ? CodecStatus::ok : CodecStatus::write_failed, in.crc_value ^ 0xFFFFFFFF,
          in.bytes_read, c.bits.packed_count};
}

}  // namespace ox2
