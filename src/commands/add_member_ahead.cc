// Writing a member whose data a worker worked out ahead of its turn. Its final header is known
// before anything is written, so header and data go into the new archive in one write, with no
// provisional header to come back to. What the console shows, and what counts as a failure, is
// worked out afterwards by following the one-thread writer's order of writes (provisional
// header, compression attempt, stored copy over it, truncation) against the number of bytes the
// disk took: a write of that order that would have reached past them is the one that fails, as
// it would have failed there.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/console.h"
#include "base/printers.h"
#include "commands/add_member.h"
#include "commands/member_data.h"
#include "commands/rewrite.h"
#include "files/file_io.h"

namespace ox2 {

namespace {

// The member data a record holds (with or without its bytes).
uint64_t data_length(const ConsoleRecord& record) {
  uint64_t length = 0;
  for (const ConsoleRecord::Piece& piece : record.pieces)
    if (piece.stream == 3 || piece.stream == 4) length += piece.length;
  return length;
}

// The record's member data as pieces to write.
void add_data_pieces(const ConsoleRecord& record, std::vector<iovec>& pieces) {
  size_t at = 0;
  for (const ConsoleRecord::Piece& piece : record.pieces) {
    if (piece.stream == 4) continue;  // no bytes of its own
    if (piece.stream == 3 && piece.length > 0)
      pieces.push_back({const_cast<char*>(record.bytes.data() + at), piece.length});
    at += piece.length;
  }
}

void add_zeros(uint64_t count, std::vector<iovec>& pieces) {
  static const char zeros[16384] = {};
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, sizeof zeros));
    pieces.push_back({const_cast<char*>(zeros), n});
    count -= n;
  }
}

}  // namespace

void MemberWriter::write_worked_out(int file, int new_archive, LocalHeader& h,
                                    const FileName& name, const struct stat& status,
                                    const SourcePlace& place, const WorkedOut& ahead) {
  const int32_t reads = read_failures, writes = write_failures;
  // A negative choice, or -qN, compresses as the -+ level does; only -q0 makes no attempt.
  const bool attempt = options_.method_choice != 0;
  const uint64_t attempt_length = attempt ? data_length(*ahead.compressing) : 0;
  const bool paid = attempt && ahead.written < ahead.got;
  const uint64_t stored_length = paid ? 0 : data_length(*ahead.storing);

  // The member as it ends when every write goes in: the final header, then the data. A stored
  // copy is followed by zeros up to the attempt's length, so that the disk is asked for as much
  // room as the attempt took before the copy replaced it; the file is cut back after.
  LocalHeader final_header = h;
  if (paid) {
    final_header.size = ahead.got;
    final_header.packed_size = ahead.written;
    final_header.crc = ahead.crc;
  } else {
    final_header.method = 0;
    final_header.size = final_header.packed_size = static_cast<uint32_t>(stored_length);
    final_header.crc = ahead.stored_crc;
  }
  uint8_t header[local_header_room];
  const size_t header_length = encode_local_header(final_header, header);
  std::vector<iovec> pieces;
  pieces.push_back({header, header_length});
  add_data_pieces(paid ? *ahead.compressing : *ahead.storing, pieces);
  if (!paid && attempt_length > stored_length) add_zeros(attempt_length - stored_length, pieces);
  const uint64_t took = file_write_pieces(new_archive, pieces.data(), pieces.size());  // from the header's start on

  // The one-thread writer's order of writes, against what the disk took.
  trace("write header %s\n", h.name);
  if (took < header_length) {
    note_error("cannot write to temporary file");
    rewrite_.set_failed();
    return;
  }
  show_name(h.name);
  out_text("  ");
  uint64_t position = header_length;  // of the one-thread writer, from the header's start
  const auto fits = [&](uint64_t count) {
    if (position + count <= took) {
      position += count;
      return true;
    }
    position = std::max(position, took);  // a short write, then none
    return false;
  };
  uint32_t got = 0, written = 0, crc = 0;
  bool store = !attempt;
  const uint64_t data_start = position;
  uint64_t attempt_end = data_start, data_end = data_start;
  if (attempt) {
    uint64_t done = 0;
    bool failed = false;
    replay(*ahead.compressing, [&](const char*, size_t count, uint32_t) {
      if (!fits(count)) {
        failed = true;
        return false;
      }
      done += count;
      return true;
    });
    got = ahead.got;
    written = ahead.written;
    if (failed) {
      io_write_failed();
      written = static_cast<uint32_t>(std::min<uint64_t>(done, UINT32_MAX));
    }
    crc = ahead.crc;
    attempt_end = position;
    if (written >= got)
      store = true;
    else
      data_end = attempt_end;
  }
  if (store && write_failures == writes) {
    position = data_start;
    replay(*ahead.storing, [&](const char*, size_t count, uint32_t) {
      if (!fits(count)) io_write_failed();
      return true;
    });
    got = written = h.size;
    crc = ahead.stored_crc;
    data_end = position;
    if (attempt_end > data_end) {
      // The zeros after the copy go, as the rest of the attempt would have.
      const int64_t header_at = file_tell(new_archive) - static_cast<int64_t>(took);
      if (!file_truncate(new_archive, header_at + static_cast<int64_t>(data_end)))
        io_write_failed();
      file_seek(new_archive, header_at + static_cast<int64_t>(data_end), 0);
    }
    h.method = 0;
    if (data_end - data_start != written) got = written = static_cast<uint32_t>(data_end - data_start);
  }
  bool whole = false;
  if (!end_line(h, got, written, crc, reads, writes, whole)) return;
  // The header went in first; the one-thread writer's second write of it shows in the trace.
  trace("write header %s\n", h.name);
  uint8_t check[local_header_room];
  if (encode_local_header(h, check) != header_length ||
      std::memcmp(check, header, header_length) != 0) {
    // Never expected: the counts followed differ from those written, and the header is put right.
    const int64_t header_at = file_tell(new_archive) - static_cast<int64_t>(data_end);
    if (header_at < 0 || ::pwrite(new_archive, check, header_length, header_at) !=
                             static_cast<ssize_t>(header_length)) {
      note_error("cannot write to temporary file");
      rewrite_.set_failed();
    }
  }
  if (whole && !rewrite_.failed()) remember_added(name, status, file, h.size, place);
}

}  // namespace ox2
