// What a compressor or decoder needs from its caller: where its bytes come from, where they go,
// and whom it tells about its progress and about damaged tables. The codec reaches nothing
// outside itself but these; the caller decides what a file, a console or a memory buffer is.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace ox2 {

// Bytes in. read() fills up to `count` bytes and returns how many it filled: 0 at the end of
// the input, and 0 after a failed read too (the codec takes both as the end of its input).
class ByteSource {
 public:
  virtual size_t read(uint8_t* buffer, size_t count) = 0;

 protected:
  ~ByteSource() = default;
};

// Bytes out. write() takes up to `count` bytes and returns how many it took; fewer than
// offered is a failed write.
class ByteSink {
 public:
  virtual size_t write(const uint8_t* data, size_t count) = 0;
  // True when a full packed buffer that was taken only in part still counts as written (the
  // standard output, which may be a pipe that stopped reading); the last write of a member
  // must always be taken whole.
  virtual bool forgives_short_writes() const { return false; }

 protected:
  ~ByteSink() = default;
};

// What the codec reports while it works, synchronously, so that the caller's console shows it
// at the moment it happens. Every report may be ignored.
class CodecEvents {
 public:
  // Compressing with crc_on_input: the input stream fetched a block after the first token;
  // bytes_coded of member_size bytes are tokens so far.
  virtual void compress_progress(uint32_t member_size, uint32_t bytes_coded) {
    (void)member_size;
    (void)bytes_coded;
  }
  // Decoding: a piece of output went into the CRC and the sink. `owed` is the count of bytes
  // still due before the symbol that filled the piece, less one (so at most 0 for the last).
  virtual void piece_flushed(uint32_t member_size, int64_t owed) {
    (void)member_size;
    (void)owed;
  }
  // Decoding: a block header's code lengths were refused; decoding ends once the bytes
  // produced so far are flushed.
  virtual void tables_refused() {}

 protected:
  ~CodecEvents() = default;
};

// How a member's data moved. A refused table ends a member early; its bytes are still
// flushed, so only the CRC tells. A failed write ends it at once.
enum class CodecStatus : uint8_t { ok, tables_refused, write_failed };

// A source over bytes in memory, which must outlive it.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : rest_(bytes) {}
  size_t read(uint8_t* buffer, size_t count) override {
    const size_t n = count < rest_.size() ? count : rest_.size();
    if (n != 0) std::memcpy(buffer, rest_.data(), n);
    rest_ = rest_.subspan(n);
    return n;
  }

 private:
  std::span<const uint8_t> rest_;
};

// A sink that appends to a byte vector.
class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  size_t write(const uint8_t* data, size_t count) override {
    bytes_.insert(bytes_.end(), data, data + count);
    return count;
  }

 private:
  std::vector<uint8_t>& bytes_;
};

}  // namespace ox2
