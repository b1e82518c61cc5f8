#include "codec/compressor.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/bit_output.h"
#include "codec/block_encoder.h"
#include "codec/crc32.h"
#include "codec/encode_loop.h"
#include "codec/match_finder.h"
#include "codec/stream.h"
#include "base/console.h"
#include "base/settings.h"

namespace ox2 {

namespace {

constexpr uint16_t start_haf_size = 16384;
constexpr uint16_t default_search_limit = 128;
constexpr uint32_t large_member = 24000;  // from this size on the first block is small

bool haf_obtained = false;

// Plain malloc: a failed request must leave nothing behind (a failing new, even the nothrow
// form, allocates its exception on the way), so that the next, smaller request finds all the
// memory the failed one could not use.
template <class T>
T* obtain(size_t count) {
  return static_cast<T*>(std::malloc(count * sizeof(T)));
}

void release_chains() {
  std::free(queue);
  std::free(hash_head);
  std::free(qsize);
  queue = nullptr;
  hash_head = nullptr;
  qsize = nullptr;
}

void release_haf_buffer() {
  std::free(haf_buffer);
  haf_buffer = nullptr;
  haf_obtained = false;
}

// The search effort of method_level, in 16-bit arithmetic: L * 1024 for -+ counts, 32 / L
// for -qL; never 0.
uint16_t search_limit_for(int16_t level) {
  uint16_t limit = default_search_limit;
  if (level > 0)
    limit = static_cast<uint16_t>(level << 10);
  else if (level < 0)
    limit = static_cast<uint16_t>(32 / -static_cast<int32_t>(level));
  return limit == 0 ? 1 : limit;
}

void run_compressor(int in, int out, uint32_t size) {
  packed_handle = out;
  out_handle = out;
  in_handle = in;
  std::memset(window, 0, window_bytes);
  search_limit = search_limit_for(method_level);
  reset_match_finder();
  member_size = size;
  block_limit = size < large_member ? static_cast<uint16_t>(haf_size - 72) : first_block_limit;
  if (encode_member(size) < 0) io_write_failed();
}

}  // namespace

void alloc_compressor_memory() {
  release_chains();
  for (;;) {
    queue = obtain<uint16_t>(window_size);
    if (queue != nullptr) break;
    window_size = static_cast<uint16_t>(window_size / 2);
    if (window_size <= 1024) fatal("Too small memory: queue");
  }
  for (;;) {
    hash_head = obtain<uint16_t>(hash_size);
    qsize = obtain<int16_t>(hash_size);
    if (hash_head != nullptr && qsize != nullptr) break;
    std::free(hash_head);
    std::free(qsize);
    hash_head = nullptr;
    qsize = nullptr;
    hash_size = static_cast<uint16_t>(hash_size / 2);
    if (hash_size < 512) fatal("Too small memory: qsize");
  }
  if (!haf_obtained) {
    haf_size = start_haf_size;
    for (;;) {
      haf_buffer = obtain<uint8_t>(haf_size);
      if (haf_buffer != nullptr) break;
      haf_size = static_cast<uint16_t>(haf_size - 1024);
      if (haf_size <= 1024) fatal("Too small haf_buffer\n");
    }
    haf_obtained = true;
  }
  std::memset(qsize, 0, sizeof(int16_t) * hash_size);
  std::memset(hash_head, 0, sizeof(uint16_t) * hash_size);  // counts start anywhere; 0 is tidy
}

bool set_compressor_sizes(uint16_t ws, uint16_t hs, uint16_t s) {
  if (ws <= 1024 || ws > max_window_size) return false;
  if (hs < 512 || hs > max_hash_size || (hs & (hs - 1)) != 0) return false;
  if (s < 2048 || s > start_haf_size) return false;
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
  release_chains();
  release_haf_buffer();
  queue = new_queue;
  hash_head = new_head;
  qsize = new_qsize;
  haf_buffer = new_haf;
  haf_obtained = true;
  window_size = ws;
  hash_size = hs;
  haf_size = s;
  std::memset(qsize, 0, sizeof(int16_t) * hash_size);
  std::memset(hash_head, 0, sizeof(uint16_t) * hash_size);  // counts start anywhere; 0 is tidy
  return true;
}

uint32_t compress_member(int in, int out, uint32_t size, uint32_t* bytes_read_out,
                         uint32_t* packed_out, const char* /*name*/) {
  if (queue == nullptr || haf_buffer == nullptr) alloc_compressor_memory();
  packed_count = 0;
  crc_start();
  run_compressor(in, out, size);
  if (bytes_read_out != nullptr) *bytes_read_out = bytes_read;
  // A count beyond 32 bits is reported as the largest 32-bit one: it still tells the caller
  // that compression did not pay, where a wrapped count would pass for a small stream.
  if (packed_out != nullptr)
    *packed_out = static_cast<uint32_t>(std::min<uint64_t>(packed_count, UINT32_MAX));
  return crc_value ^ 0xFFFFFFFF;
}

void reset_compressor_state() {
  release_chains();
  release_haf_buffer();
  window_size = max_window_size;
  hash_size = max_hash_size;
  haf_size = start_haf_size;
  block_limit = static_cast<uint16_t>(start_haf_size - 72);
  block_fill = 0;
  search_limit = default_search_limit;
  insert_count = 0;
  match_length = 0;
  match_offset = 0;
  one_ahead = {0, 0};
  two_ahead = {0, 0};
  packed_handle = -1;
  packed_count = 0;
  packed_fill = 0;
  packed_write_failed = false;
  reset_bit_output();
}

}  // namespace ox2
