// The walk over an archive's members, written once for every command: each local header in
// turn, where its data lies, whether the run's file arguments select it, and the step past its
// data to the next header.
#pragma once
#include <cstdint>
#include <memory>
#include <span>

#include "archive/header_codec.h"

namespace ox2 {

class ArchiveReader {
 public:
  // `fd` stands at the first local header (as seek_global_header leaves it).
  explicit ArchiveReader(int fd);
  // Reads the headers from `position` on with pread, 64 KiB at a time, so that a header costs
  // no system call of its own and the file's position, which others may use meanwhile, never
  // moves: the data of a member is the caller's to read where data_offset() says.
  struct ReadAhead;
  ArchiveReader(int fd, int64_t position);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // Reads the next member's header, first passing over whatever of the previous member's data
  // was not read. False at the end of the members or after read_local_header reported an error.
  // After true the file stands at the member's data.
  [[nodiscard]] bool next();

  [[nodiscard]] LocalHeader& header() { return header_; }
  [[nodiscard]] int64_t header_offset() const { return header_at_; }
  [[nodiscard]] int64_t data_offset() const { return data_at_; }
  [[nodiscard]] int64_t data_end() const { return data_at_ + header_.packed_size; }
  // Whether the file arguments select the member; the first call cleans its name in place.
  [[nodiscard]] bool selected();

  // Reading ahead: up to `count` bytes of the member's data from its start, fewer where the
  // archive ends sooner; taken from what was read ahead, read on when that ends first.
  [[nodiscard]] std::span<const uint8_t> data_ahead(size_t count);

  // The next call of next() reads this member's header again, from its start (where the file
  // is moved back to).
  void again();

  // Moves the file to the next header, past the member's data (reading ahead: nothing to do).
  void pass_data();

 private:
  int fd_;
  LocalHeader header_{};
  int64_t header_at_ = 0, data_at_ = 0;
  bool started_ = false;   // a header was read: next() passes over its data first
  bool passed_ = false;    // pass_data() already moved past it
  int selection_ = -1;     // -1 not yet decided, else 0 or 1
  std::unique_ptr<ReadAhead> ahead_;
};

}  // namespace ox2
