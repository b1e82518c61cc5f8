// Writing one member of -a and -u into the new archive: where its data comes from (read now, or
// worked out ahead by a worker) and the writer that puts header and data at the archive's end.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "archive/header_codec.h"
#include "base/console.h"
#include "commands/add.h"
#include "commands/walk.h"
#include "files/names.h"

namespace ox2 {

class MemberCodecs;
class Rewrite;

inline constexpr uint64_t max_member_size = 0xFFFFFFFFull;

// The compression level of every member: -qN (N >= 2) compresses at -N, else at the -+ count.
[[nodiscard]] int16_t member_level(const AddOptions& options);

// A member's data worked out before its turn: the records of its line and its bytes, and the
// counts they came to, so that its final header is known before anything of it is written.
struct WorkedOut {
  const ConsoleRecord* compressing;  // the attempt's line and data (only lengths when stored)
  const ConsoleRecord* storing;      // the stored copy's data and line, when it came to that
  uint32_t crc, got, written, stored_crc;
};

// How a member's data reaches the new archive at its current position: read, compressed and
// written at once; or worked out ahead by a worker and written now, with what its line showed
// meanwhile.
class MemberData {
 public:
  // What was worked out ahead, or nullptr when the data is read and compressed now.
  virtual const WorkedOut* worked_out() { return nullptr; }
  // The compression attempt at `level`; returns the CRC and the counts (compress_member's).
  virtual uint32_t compress(int new_archive, const LocalHeader& h, int16_t level, uint32_t* got,
                            uint32_t* written) = 0;
  // The stored copy of the file from its start (store_member's).
  virtual uint32_t store(int new_archive, const LocalHeader& h, uint32_t* got,
                         uint32_t* written) = 0;

 protected:
  ~MemberData() = default;
};

// The data read from the open file now.
class ReadNow final : public MemberData {
 public:
  ReadNow(MemberCodecs& codecs, int file);
  uint32_t compress(int new_archive, const LocalHeader& h, int16_t level, uint32_t* got,
                    uint32_t* written) override;
  uint32_t store(int new_archive, const LocalHeader& h, uint32_t* got, uint32_t* written) override;

 private:
  MemberCodecs& codecs_;
  int file_;
  int64_t start_;
};

// The file to read, opened without waiting on anything that is not a regular file (a FIFO
// put in its place since it was looked at, say). -1 after reporting.
[[nodiscard]] int open_input(const FileName& name, const SourcePlace& place);
// The report of a file that could not be opened, by the open's errno.
void report_unopened(const FileName& name, int error);

// Where a file that is taken comes from: opened now, or opened, and perhaps read and
// compressed, by a worker ahead of its turn.
class FileAtHand {
 public:
  // The open file, or -1 after reporting as open_input does.
  virtual int open(const FileName& name, const SourcePlace& place) = 0;
  // The file's status as it was opened.
  virtual void status(int file, struct stat& status) = 0;
  virtual MemberData& data(int file) = 0;

 protected:
  ~FileAtHand() = default;
};

// Writes members at the new archive's position and, for -m, records the files that went in
// whole and unchanged in the rewrite's added files.
class MemberWriter {
 public:
  MemberWriter(const AddOptions& options, Rewrite& rewrite)
      : options_(options), rewrite_(rewrite) {}
  // Read failures name the member through current_input_name: it is let go of with the writer.
  ~MemberWriter();
  MemberWriter(const MemberWriter&) = delete;
  MemberWriter& operator=(const MemberWriter&) = delete;

  // One member: a provisional header, the data compressed (or stored, when compressing does
  // not make it smaller), and the header again with the sizes. Data worked out ahead goes in
  // with its final header in one write.
  void write(int file, int new_archive, LocalHeader& h, const FileName& name,
             const struct stat& status, const SourcePlace& place, MemberData& data);

 private:
  // The end of a member's line once its data is in: false, the rewrite failed, after a failed
  // write; else the percentage, a short read's report, and the counts put in `h`. `whole`:
  // the file went in whole.
  bool end_line(LocalHeader& h, uint32_t got, uint32_t written, uint32_t crc, int32_t reads,
                int32_t writes, bool& whole);
  void write_worked_out(int file, int new_archive, LocalHeader& h, const FileName& name,
                        const struct stat& status, const SourcePlace& place,
                        const WorkedOut& ahead);
  void remember_added(const FileName& name, const struct stat& before, int file, uint32_t size,
                      const SourcePlace& place) const;

  const AddOptions& options_;
  Rewrite& rewrite_;
  std::string member_name_;  // named by read errors while a file is compressed
};

}  // namespace ox2
