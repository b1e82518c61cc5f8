#include "archive/archive_reader.h"

#include "files/file_args.h"
#include "files/file_io.h"

namespace ox2 {

ArchiveReader::ArchiveReader(int fd) : fd_(fd), data_at_(file_tell(fd)) {}

bool ArchiveReader::next() {
  if (started_ && !passed_) pass_data();
  header_at_ = started_ ? data_end() : data_at_;
  started_ = true;
  passed_ = false;
  selection_ = -1;
  if (read_local_header(fd_, header_) != 1) {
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

void ArchiveReader::pass_data() {
  file_seek(fd_, data_end(), 0);
  passed_ = true;
}

}  // namespace ox2
