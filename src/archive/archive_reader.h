// The walk over an archive's members, written once for every command: each local header in
// turn, where its data lies, whether the run's file arguments select it, and the step past its
// data to the next header.
#pragma once
#include <cstdint>

#include "archive/header_codec.h"

namespace ox2 {

class ArchiveReader {
 public:
  // `fd` stands at the first local header (as seek_global_header leaves it).
  explicit ArchiveReader(int fd);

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

  // Moves the file to the next header, past the member's data.
  void pass_data();

 private:
  int fd_;
  LocalHeader header_{};
  int64_t header_at_ = 0, data_at_ = 0;
  bool started_ = false;   // a header was read: next() passes over its data first
  bool passed_ = false;    // pass_data() already moved past it
  int selection_ = -1;     // -1 not yet decided, else 0 or 1
};

}  // namespace ox2
