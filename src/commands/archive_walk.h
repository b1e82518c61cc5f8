// The archive as the parallel walk of -x, -t and -p reads its headers.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "archive/header_codec.h"

namespace ox2 {

// The archive as the walk reads its headers: 64 KiB at a time with pread, from a position of
// its own, so that a header costs no system call of its own and the descriptor's position,
// which nobody else uses meanwhile, never moves.
class ArchiveWalk final : public HeaderInput {
 public:
  ArchiveWalk(int fd, int64_t position) : fd_(fd), position_(position) {}
  int64_t tell() const { return position_; }
  void seek(int64_t position) { position_ = position; }
  size_t read(void* buffer, size_t count) override {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
      if (position_ < start_ || position_ >= start_ + static_cast<int64_t>(held_)) {
        if (!fill()) break;
      }
      const size_t at = static_cast<size_t>(position_ - start_);
      const size_t n = std::min(count - done, held_ - at);
      std::memcpy(out + done, bytes_ + at, n);
      done += n;
      position_ += static_cast<int64_t>(n);
    }
    return done;
  }

 private:
  bool fill() {
    start_ = position_;
    held_ = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, bytes_, sizeof bytes_, start_);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) held_ = static_cast<size_t>(n);
      return n > 0;
    }
  }

  int fd_;
  int64_t position_;
  int64_t start_ = 0;
  size_t held_ = 0;
  uint8_t bytes_[64 * 1024];
};

}  // namespace ox2
