// Member data as the commands move it on the one thread, one member at a time: the stored
// method and plain copies through a 16 KiB buffer, and the compressed method through one
// process-wide compressor and one process-wide decoder, each showing on the console what the
// member's line needs (the name column, percentages, "File corrupt! ", read and write errors).
// Every entry point takes an input handle, an output handle and a byte count and returns the
// CRC-32 of the member's data.
#pragma once
#include <cstddef>
#include <cstdint>

#include "codec/compressor.h"
#include "codec/decoder.h"
#include "codec/parallel_compressor.h"

namespace ox2 {

// Set by the add command before it compresses and cleared for its test pass (and by every
// decode); read by compress_member: when clear, no CRC is taken, no byte counted as read and
// no progress shown. One bit.
extern bool crc_on_input;
// Set by alloc_compressor_memory (start-of-run sizes until then); the sizes every compressor
// of the run is built with.
extern CompressorSizes compressor_sizes;

// Reserves the compressor's memory with the retry rules; ends the run through fatal() with
// "Too small memory: queue", "Too small memory: qsize" or "Too small haf_buffer\n" when it
// cannot be found. Called again, it asks again for the chains from the sizes it found.
void alloc_compressor_memory();

// Held aside on the heap while alloc_compressor_memory asks for the compressor's memory, so
// that what the run allocates after it (names, lists, console lines) is still there.
inline constexpr size_t run_headroom = 64 * 1024;
// Threads that encode the blocks of a member compress_member compresses, once it has
// parallel_member_size bytes or more (nullptr, the start: none). The stream and the console
// are the same either way; the caller keeps the runner alive while it is lent.
void lend_block_runner(TaskRunner* runner);
// Below this a member's blocks are encoded on its own thread: the hand-off would not pay.
constexpr uint32_t parallel_member_size = 1u << 20;
// Compresses `size` bytes from `in` to `out` (< 0: count only) at `level`. Stores the
// bytes actually read and the packed bytes (a count beyond 32 bits as the largest 32-bit one);
// returns the CRC-32 of the bytes read. A failed write is reported with io_write_failed.
uint32_t compress_member(int in, int out, uint32_t size, int16_t level, uint32_t* bytes_read_out,
                         uint32_t* packed_out, const char* name);
// Decodes `size` bytes from the archive handle `in` (at the member's first packed byte) to
// `out` (> 0 a file, 1 standard output, -1 nothing) after the name column and two blanks;
// returns the CRC-32 of the decoded bytes. `in` is left at or past the end of the packed data.
[[nodiscard]] uint32_t extract_compressed(int in, int out, uint32_t size, const char* name);

// The same two for any source and sink (sink nullptr: the data is only checked), each with the
// decoder or copy buffer of its caller's thread: what a worker runs for a member, its console
// output recorded for the member's turn. `name` is the name column's text.
[[nodiscard]] uint32_t extract_compressed_with(Decoder& d, ByteSource& source, ByteSink* sink,
                                               uint32_t size, const char* name);
// The extraction of a stored member: a failed write of its output is reported once.
[[nodiscard]] uint32_t extract_stored_with(ByteSource& source, ByteSink* sink, uint32_t size,
                                           const char* name);
// compress_member for any source and sink, with a compressor of the caller's thread (and its
// blocks encoded through `runner`, when one is given).
uint32_t compress_member_with(Compressor& c, ByteSource& source, ByteSink* sink, uint32_t size,
                              int16_t level, uint32_t* bytes_read_out, uint32_t* packed_out,
                              TaskRunner* runner = nullptr);
// The copy of store_member from any source to any sink, in pieces of 16384 bytes: a read that
// ends early is reported with io_read_failed and ends it, a short write with io_write_failed
// (for each piece; with once_per_member for the first only, the rest then only read and checked).
uint32_t store_member_with(ByteSource& source, ByteSink* sink, uint32_t size,
                           bool once_per_member = false);
// Bytes of a file read where they stand, from an offset on, without moving the descriptor's
// position: several threads may read one archive at once, and a file read ahead on a worker is
// still at its start for the one-thread code.
class PreadSource final : public ByteSource {
 public:
  PreadSource(int fd, int64_t offset) : fd_(fd), offset_(offset) {}
  size_t read(uint8_t* buffer, size_t count) override;

 private:
  int fd_;
  int64_t offset_;
};
// A file descriptor as a sink (1 is standard output, which forgives short compressed writes).
class FileSink final : public ByteSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  size_t write(const uint8_t* data, size_t count) override;
  bool forgives_short_writes() const override { return fd_ == 1; }

 private:
  int fd_;
};
// Data worked out ahead of its turn: recorded among the console pieces of the recording
// thread (record_data), each piece with the running CRC of the data so far. Never fails.
class RecordedSink final : public ByteSink {
 public:
  size_t write(const uint8_t* data, size_t count) override;

 private:
  uint32_t crc_ = 0xFFFFFFFF;
};

// The stored method and plain copies; a read that ends early is reported with io_read_failed
// and ends the copy, a short write with io_write_failed per piece.
void copy_member(int in, int out, uint64_t size);
[[nodiscard]] uint32_t copy_member_crc(int in, int out, uint32_t size);
uint32_t store_member(int in, int out, uint32_t size, uint32_t* unpacked, uint32_t* packed);
[[nodiscard]] uint32_t extract_stored(int in, int out, uint32_t size, const char* name);

// Tests: the process-wide objects, and their start-of-run state.
Compressor& member_compressor();
Decoder& member_decoder();
void reset_member_data_state();  // decoder at its start, crc_on_input clear
void reset_compressor_state();   // memory released, start-of-run sizes

}  // namespace ox2
