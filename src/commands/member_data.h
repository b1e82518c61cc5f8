// Member data as the commands move it on the one thread, one member at a time: the stored
// method and plain copies through a 16 KiB buffer, and the compressed method through the run's
// compressor and decoder (MemberCodecs), each showing on the console what the
// member's line needs (the name column, percentages, "File corrupt! ", read and write errors).
// Every entry point takes an input handle, an output handle and a byte count and returns the
// CRC-32 of the member's data.
#pragma once
#include <cstddef>
#include <cstdint>

#include "codec/compressor.h"
#include "codec/decoder.h"
#include "codec/parallel_compressor.h"
#include "files/file_io.h"

namespace ox2 {

// Reserves `c`'s memory with the retry rules, from `sizes` (which receives what was found);
// ends the run through fatal() with "Too small memory: queue", "Too small memory: qsize" or
// "Too small haf_buffer\n" when it cannot be found.
void obtain_member_compressor_memory(Compressor& c, CompressorSizes& sizes);

// Held aside on the heap while the compressor's memory is asked for, so that what the run
// allocates after it (names, lists, console lines) is still there.
inline constexpr size_t run_headroom = 64 * 1024;
// Below this a member's blocks are encoded on its own thread: the hand-off would not pay.
constexpr uint32_t parallel_member_size = 1u << 20;

// The codec objects one run moves member data through on its main thread, one member at a
// time: the compressor, the decoder, the copy buffer. Made once per run by the command line
// and handed to every command of the run, so that the decoder's history and codes carry from
// member to member and from one archive of a wildcard archive name to the next. About 670 KiB:
// keep it on the heap.
class MemberCodecs {
 public:
  MemberCodecs();
  MemberCodecs(const MemberCodecs&) = delete;
  MemberCodecs& operator=(const MemberCodecs&) = delete;

  // Reserves the compressor's memory with the retry rules (obtain_member_compressor_memory).
  // Called again, it asks again for the chains from the sizes it found.
  void alloc_compressor_memory();
  // The sizes every compressor of the run is built with: start-of-run sizes until
  // alloc_compressor_memory has found its own.
  const CompressorSizes& compressor_sizes() const { return sizes_; }

  // Set by the add command before it compresses and cleared for its test pass (and by every
  // decode); when clear, compress_member takes no CRC, counts no byte as read and shows no
  // progress.
  bool crc_on_input() const { return crc_on_input_; }
  void set_crc_on_input(bool on) { crc_on_input_ = on; }

  // Threads that encode the blocks of a member compress_member compresses, once it has
  // parallel_member_size bytes or more (nullptr, the start: none). The stream and the console
  // are the same either way; the caller keeps the runner alive while it is lent.
  void lend_block_runner(TaskRunner* runner) { block_runner_ = runner; }

  // Compresses `size` bytes from `in` to `out` (< 0: count only) at `level`. Stores the
  // bytes actually read and the packed bytes (a count beyond 32 bits as the largest 32-bit
  // one); returns the CRC-32 of the bytes read. A failed write is reported with io_write_failed.
  uint32_t compress_member(int in, int out, uint32_t size, int16_t level, uint32_t* bytes_read_out,
                           uint32_t* packed_out, const char* name);
  // Decodes `size` bytes from the archive handle `in` (at the member's first packed byte) to
  // `out` (> 0 a file, 1 standard output, -1 nothing) after the name column and two blanks;
  // returns the CRC-32 of the decoded bytes. `in` is left at or past the end of the packed data.
  [[nodiscard]] uint32_t extract_compressed(int in, int out, uint32_t size, const char* name);
  // The stored method after the name column and two blanks; a failed write of the member's
  // output is reported once.
  [[nodiscard]] uint32_t extract_stored(int in, int out, uint32_t size, const char* name);

  // Plain copies; a read that ends early is reported with io_read_failed and ends the copy, a
  // short write with io_write_failed per piece.
  void copy_member(int in, int out, uint64_t size);
  [[nodiscard]] uint32_t copy_member_crc(int in, int out, uint32_t size);
  uint32_t store_member(int in, int out, uint32_t size, uint32_t* unpacked, uint32_t* packed);

  Compressor& compressor() { return compressor_; }
  Decoder& decoder() { return decoder_; }
  // The write-back of the new archive: told of what compress_member writes (a member may be
  // gigabytes long) and, by the rewrite, of each member's start.
  WriteBehind& archive_write_behind() { return archive_behind_; }

 private:
  // Copies `count` bytes through the copy buffer, folding them into `crc` when with_crc is
  // set. A short write is reported for each piece, or with once_per_member for the first only
  // (the rest is then only read and checked).
  uint32_t copy_data(int in, int out, uint64_t count, bool with_crc, uint32_t crc,
                     bool once_per_member = false);

  Compressor compressor_{};  // zero-initialised: holding no memory
  Decoder decoder_;          // reset by the constructor: at the start of a run
  CompressorSizes sizes_ = start_compressor_sizes;
  TaskRunner* block_runner_ = nullptr;
  WriteBehind archive_behind_;
  bool crc_on_input_ = false;
  uint8_t input_buffer_[io_half];  // every stored copy goes through it
};

// The same two for any source and sink (sink nullptr: the data is only checked), each with the
// decoder or copy buffer of its caller's thread: what a worker runs for a member, its console
// output recorded for the member's turn. `name` is the name column's text.
[[nodiscard]] uint32_t extract_compressed_with(Decoder& d, ByteSource& source, ByteSink* sink,
                                               uint32_t size, const char* name);
// The extraction of a stored member: a failed write of its output is reported once.
[[nodiscard]] uint32_t extract_stored_with(ByteSource& source, ByteSink* sink, uint32_t size,
                                           const char* name);
// compress_member for any source and sink, with a compressor of the caller's thread (and its
// blocks encoded through `runner`, when one is given). With crc_on_input, as adding a file
// compresses, the CRC and the count are taken of the bytes read.
uint32_t compress_member_with(Compressor& c, ByteSource& source, ByteSink* sink, uint32_t size,
                              int16_t level, uint32_t* bytes_read_out, uint32_t* packed_out,
                              TaskRunner* runner = nullptr, bool crc_on_input = true);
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
  // With `behind`, what the sink writes is told to it.
  explicit FileSink(int fd, WriteBehind* behind = nullptr) : fd_(fd), behind_(behind) {}
  size_t write(const uint8_t* data, size_t count) override;
  bool forgives_short_writes() const override { return fd_ == 1; }

 private:
  int fd_;
  WriteBehind* behind_;
};
// Data worked out ahead of its turn: recorded among the console pieces of the recording
// thread (record_data), each piece with the running CRC of the data so far. Never fails.
class RecordedSink final : public ByteSink {
 public:
  size_t write(const uint8_t* data, size_t count) override;

 private:
  uint32_t crc_ = 0xFFFFFFFF;
};

}  // namespace ox2
