// The compressor: an object a caller owns (one per thread), its memory obtained with the
// retry rules, and one member compressed from a source to a sink.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/codec_io.h"

namespace ox2 {

// The sizes of a compressor's memory. The first compressor of a run finds them with the retry
// rules; every other compressor of the run is built with the same sizes, so that all of them
// write the same streams.
struct CompressorSizes {
  uint16_t window_size;  // entries of queue: 32730, halved after a failure (at least 2045)
  uint16_t hash_size;    // entries of hash_head and qsize: 16384, halved (at least 512)
  uint16_t haf_size;     // bytes of haf_buffer: 16384, lowered by 1024 (at least 2048)
  bool operator==(const CompressorSizes&) const = default;
};
// The largest sizes, which the retry rules start from: the whole window, every bucket.
constexpr CompressorSizes start_compressor_sizes = {32730, 16384, 16384};

// The request that failed for good, when memory could not be found.
enum class MemoryRequest : uint8_t { none, queue, qsize, haf_buffer };

// One compressor: an object a caller owns (one per thread), holding the match finder, the block
// encoder, the packed output and the input stream of the member it compresses. Its state is
// the codec's own (codec/compressor_state.h); callers make it, give it memory and compress
// with the functions below. Built, it holds no memory; it gets its memory from
// obtain_compressor_memory or set_compressor_sizes and keeps it until destroyed. About
// 650 KiB: keep it in static storage or on the heap.
class Compressor {
 public:
  Compressor() noexcept;
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  ~Compressor();

  // The sizes of the memory it was last given (obtained or set); all 0 before it had any.
  [[nodiscard]] CompressorSizes sizes() const noexcept;

  // The size and alignment of the state, checked where the state is defined.
  static constexpr size_t state_bytes = 665664;
  static constexpr size_t state_align = 64;

 private:
  friend struct CompressorAccess;
  // The state in place, so that reaching it costs no load: its address is the object's.
  alignas(state_align) unsigned char storage_[state_bytes];
};

// The retry rules on c's memory: queue, hash_head and qsize are released and asked for again
// from `sizes` (queue halving window_size while it stays above 1024, the other two halving
// hash_size while it stays at 512 or more); haf_buffer, only if c has none yet, from 16384
// bytes lowered by 1024 while above 1024. `sizes` receives the sizes obtained, which c uses
// from then on. On a failure for good, returns the request that failed.
[[nodiscard]] MemoryRequest obtain_compressor_memory(Compressor& c, CompressorSizes& sizes);

// Memory of exactly these sizes for c: window_size 1025 to 32730, hash_size a power of two
// from 512 to 16384, haf_size 2048 to 16384. False (and c unchanged) for sizes outside these
// ranges or when the memory cannot be had.
[[nodiscard]] bool set_compressor_sizes(Compressor& c, const CompressorSizes& sizes);

// Frees c's memory; c can get memory again afterwards.
void release_compressor_memory(Compressor& c);

// Whether c holds the memory it compresses with (its chains and its block buffer).
[[nodiscard]] bool has_compressor_memory(const Compressor& c);

// A compressor on the heap with memory of exactly `sizes`; nullptr when either cannot be had.
[[nodiscard]] std::unique_ptr<Compressor> make_compressor(const CompressorSizes& sizes);

// The search effort of a level: L * 1024 for -+ counts (16-bit), 32 / L for -qL; never 0.
[[nodiscard]] uint16_t search_limit_for(int16_t method_level);

struct CompressResult {
  CodecStatus status;     // ok, or write_failed when the sink refused bytes
  uint32_t crc;           // CRC-32 of the bytes read (0 without crc_on_input)
  uint32_t bytes_read;    // bytes fetched from the source (0 without crc_on_input)
  uint64_t packed_count;  // compressed bytes taken by the sink (or counted)
};

// Compresses one member of `size` bytes (as the caller believes; the source may end sooner)
// from `source` to `sink` (nullptr: the bytes are counted only) at `method_level`. With
// crc_on_input, every block fetched goes into the CRC and bytes_read, and from the first
// token on the fetch is reported to `events`. The source is read 16384 bytes at a time and
// may be left past the member's end. c must have its memory.
[[nodiscard]] CompressResult compress(Compressor& c, ByteSource& source, ByteSink* sink,
                                      uint32_t size, int16_t method_level, bool crc_on_input,
                                      CodecEvents* events);

}  // namespace ox2
