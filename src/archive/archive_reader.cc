#include "archive/archive_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files/file_args.h"
#include "files/file_io.h"

namespace ox2 {

// The archive's bytes from a position of the reader's own, through a buffer of 64 KiB.
struct ArchiveReader::ReadAhead final : HeaderInput {
  explicit ReadAhead(int fd) : fd(fd) {}
  size_t read(void* buffer, size_t count) override {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
      if (position < start || position >= start + static_cast<int64_t>(held)) {
        if (!fill()) break;
      }
      const size_t at = static_cast<size_t>(position - start);
      const size_t n = std::min(count - done, held - at);
      std::memcpy(out + done, bytes + at, n);
      done += n;
      position += static_cast<int64_t>(n);
    }
    return done;
  }
  bool fill() {
    start = position;
    held = 0;
    for (;;) {
      ssize_t n = ::pread(fd, bytes, sizeof bytes, start);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) held = static_cast<size_t>(n);
      return n > 0;
    }
  }

  int fd;
  int64_t position = 0;
  int64_t start = 0;
  size_t held = 0;
  uint8_t bytes[64 * 1024];
};

ArchiveReader::ArchiveReader(int fd) : fd_(fd), data_at_(file_tell(fd)) {}

ArchiveReader::ArchiveReader(int fd, int64_t position)
    : fd_(fd), data_at_(position), ahead_(std::make_unique<ReadAhead>(fd)) {}

ArchiveReader::~ArchiveReader() = default;

bool ArchiveReader::next() {
  if (started_ && !passed_) pass_data();
  header_at_ = started_ ? data_end() : data_at_;
  started_ = true;
  passed_ = false;
  selection_ = -1;
  if (ahead_ != nullptr) ahead_->position = header_at_;
  if ((ahead_ != nullptr ? read_local_header(*ahead_, header_) : read_local_header(fd_, header_)) !=
      1) {
    header_.packed_size = 0;
    data_at_ = header_at_;
    passed_ = true;
    return false;
  }
  // A header is its two size bytes and the `header_size` bytes they announce.
  data_at_ = header_at_ + 2 + header_.header_size;
  return true;
}

bool ArchiveReader::selected() {
  if (selection_ < 0) selection_ = member_selected(header_.name) ? 1 : 0;
  return selection_ == 1;
}

std::span<const uint8_t> ArchiveReader::data_ahead(size_t count) {
  ReadAhead& in = *ahead_;
  const auto held_from = [&](int64_t at) { return at >= in.start && at < in.start + static_cast<int64_t>(in.held); };
  if (!held_from(data_at_) || !held_from(data_at_ + static_cast<int64_t>(count) - 1)) {
    in.position = data_at_;
    (void)in.fill();
  }
  if (!held_from(data_at_)) return {};
  const size_t at = static_cast<size_t>(data_at_ - in.start);
  return {in.bytes + at, std::min(count, in.held - at)};
}

void ArchiveReader::again() {
  data_at_ = header_at_;
  started_ = false;
  passed_ = true;
  if (ahead_ == nullptr) file_seek(fd_, header_at_, 0);
}

void ArchiveReader::pass_data() {
  if (ahead_ == nullptr) file_seek(fd_, data_end(), 0);
  passed_ = true;
}

}  // namespace ox2
