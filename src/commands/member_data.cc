#include "commands/member_data.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "codec/codec_io.h"
#include "codec/crc32.h"
#include "codec/stream.h"
#include "files/file_io.h"
#include "files/names.h"
#include "base/console.h"
#include "base/printers.h"
#include "base/settings.h"

namespace ox2 {

namespace {

class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  size_t read(uint8_t* buffer, size_t count) override { return file_read(fd_, buffer, count); }

 private:
  int fd_;
};


// The member's line on the console: compression progress, each decoded piece while bytes are
// still owed, and refused tables.
class ConsoleEvents final : public CodecEvents {
 public:
  void compress_progress(uint32_t member_size, uint32_t bytes_coded) override {
    show_percent(member_size, bytes_coded);
  }
  void piece_flushed(uint32_t member_size, int64_t owed) override {
    if (owed > 0) show_percent(member_size, static_cast<int64_t>(member_size) - owed);
  }
  void tables_refused() override { out_text("File corrupt! "); }
};

}  // namespace

size_t PreadSource::read(uint8_t* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd_, buffer + done, count - done, offset_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
    offset_ += n;
  }
  return done;
}

size_t FileSink::write(const uint8_t* data, size_t count) {
  const size_t n = file_write(fd_, data, count);
  if (behind_ != nullptr) behind_->wrote(fd_, n);
  return n;
}

size_t RecordedSink::write(const uint8_t* data, size_t count) {
  crc_ = crc_update(crc_, data, count);
  record_data(data, count, crc_ ^ 0xFFFFFFFF);
  return count;
}

MemberCodecs::MemberCodecs() { decoder_.reset(); }

uint32_t MemberCodecs::copy_data(int in, int out, uint64_t count, bool with_crc, uint32_t crc,
                                 bool once_per_member) {
  while (count > 0) {
    size_t chunk = count >= io_half ? io_half : static_cast<size_t>(count);
    size_t n = file_read(in, input_buffer_, chunk);
    if (n == 0) {
      io_read_failed();
      break;
    }
    if (out > 0 && file_write(out, input_buffer_, n) < n) {
      io_write_failed();
      if (once_per_member) out = -1;
    }
    if (with_crc) crc = crc_update(crc, input_buffer_, n);
    count -= n;
  }
  return crc;
}

void MemberCodecs::alloc_compressor_memory() {
  obtain_member_compressor_memory(compressor_, sizes_);
}

void obtain_member_compressor_memory(Compressor& c, CompressorSizes& sizes) {
  // What the run allocates after this (names, lists, the console's lines) is held aside while
  // the compressor asks for its memory, so that a tight limit meets the compressor's retries
  // here, before the run begins, and not a small request later in the middle of the run.
  void* headroom = nullptr;
  for (size_t size = run_headroom; headroom == nullptr && size >= 4096; size /= 2)
    headroom = std::malloc(size);
  const MemoryRequest failed = obtain_compressor_memory(c, sizes);
  std::free(headroom);
  switch (failed) {
    case MemoryRequest::none:
      return;
    case MemoryRequest::queue:
      fatal("Too small memory: queue");
    case MemoryRequest::qsize:
      fatal("Too small memory: qsize");
    case MemoryRequest::haf_buffer:
      fatal("Too small haf_buffer\n");
  }
}

uint32_t MemberCodecs::compress_member(int in, int out, uint32_t size, int16_t level,
                                       uint32_t* bytes_read_out, uint32_t* packed_out,
                                       const char* /*name*/) {
  if (!has_compressor_memory(compressor_)) alloc_compressor_memory();
  FileSource source(in);
  FileSink sink(out, &archive_behind_);
  TaskRunner* runner = size >= parallel_member_size ? block_runner_ : nullptr;
  return compress_member_with(compressor_, source, out >= 0 ? &sink : nullptr, size, level,
                              bytes_read_out, packed_out, runner, crc_on_input_);
}

uint32_t compress_member_with(Compressor& c, ByteSource& source, ByteSink* sink, uint32_t size,
                              int16_t level, uint32_t* bytes_read_out, uint32_t* packed_out,
                              TaskRunner* runner, bool crc_on_input) {
  ConsoleEvents events;
  const CompressResult r =
      compress_in_parallel(c, runner, source, sink, size, level, crc_on_input, &events);
  if (r.status == CodecStatus::write_failed) io_write_failed();
  if (bytes_read_out != nullptr) *bytes_read_out = r.bytes_read;
  // A count beyond 32 bits is reported as the largest 32-bit one: it still tells the caller
  // that compression did not pay, where a wrapped count would pass for a small stream.
  if (packed_out != nullptr)
    *packed_out = static_cast<uint32_t>(std::min<uint64_t>(r.packed_count, UINT32_MAX));
  return r.crc;
}

uint32_t extract_compressed_with(Decoder& d, ByteSource& source, ByteSink* sink, uint32_t size,
                                 const char* name) {
  show_name(name != nullptr ? name : "");
  out_text("  ");
  ConsoleEvents events;
  const DecodeResult r = decode(d, source, sink, size, &events);
  if (r.status == CodecStatus::write_failed) io_write_failed();
  return r.crc;
}

uint32_t MemberCodecs::extract_compressed(int in, int out, uint32_t size, const char* name) {
  crc_on_input_ = false;  // the CRC is taken over the decoded bytes
  FileSource source(in);
  FileSink sink(out);
  return extract_compressed_with(decoder_, source, out > 0 ? &sink : nullptr, size, name);
}

uint32_t extract_stored_with(ByteSource& source, ByteSink* sink, uint32_t size, const char* name) {
  show_name(name != nullptr ? name : "");
  out_text("  ");
  return store_member_with(source, sink, size, true);
}

uint32_t store_member_with(ByteSource& source, ByteSink* sink, uint32_t size,
                           bool once_per_member) {
  uint8_t buffer[io_half];
  uint32_t crc = crc_start_value;
  for (uint64_t count = size; count > 0;) {
    size_t chunk = count >= io_half ? io_half : static_cast<size_t>(count);
    size_t n = source.read(buffer, chunk);
    if (n == 0) {
      io_read_failed();
      break;
    }
    if (sink != nullptr && sink->write(buffer, n) < n) {
      io_write_failed();
      if (once_per_member) sink = nullptr;
    }
    crc = crc_update(crc, buffer, n);
    count -= n;
  }
  return crc ^ 0xFFFFFFFF;
}

void MemberCodecs::copy_member(int in, int out, uint64_t size) {
  (void)copy_data(in, out, size, false, crc_start_value);
}

uint32_t MemberCodecs::copy_member_crc(int in, int out, uint32_t size) {
  return copy_data(in, out, size, true, crc_start_value) ^ 0xFFFFFFFF;
}

uint32_t MemberCodecs::store_member(int in, int out, uint32_t size, uint32_t* unpacked,
                                    uint32_t* packed) {
  const uint32_t crc = copy_member_crc(in, out, size);
  if (unpacked != nullptr) *unpacked = size;
  if (packed != nullptr) *packed = size;
  return crc;
}

uint32_t MemberCodecs::extract_stored(int in, int out, uint32_t size, const char* name) {
  show_name(name != nullptr ? name : "");
  out_text("  ");
  // A member's output that fails is reported once: its error is then the member's verdict.
  return copy_data(in, out, size, true, crc_start_value, true) ^ 0xFFFFFFFF;
}

}  // namespace ox2
