#include "commands/add_merge.h"

#include <sys/stat.h>

#include "archive/stamps.h"
#include "commands/rewrite.h"
#include "files/file_args.h"
#include "files/file_io.h"
#include "base/console.h"

namespace ox2 {

namespace {

constexpr size_t max_member_name = 255;  // name_length is one byte

}  // namespace

Merge::Merge(const AddOptions& options, Rewrite& rewrite, int old_archive, int new_archive)
    : options_(options),
      rewrite_(rewrite),
      old_(old_archive),
      new_(new_archive),
      writer_(options, rewrite) {
  if (::fstat(new_archive, &new_archive_status_) != 0) new_archive_status_ = {};
  if (old_ > 0) old_members_.emplace(old_);
}

bool Merge::next_old() {
  const int16_t errors = error_count;
  if (old_members_->next()) return true;
  if (error_count != errors) rewrite_.set_failed();
  return false;
}

void Merge::keep_old() {
  file_seek(old_, old_members_->header_offset(), 0);
  rewrite_.keep_member(old_, new_, old_members_->header());
}

bool Merge::admit(const FileName& name, const struct stat& listed,
                  const std::string& stored) const {
  if (listed.st_dev == new_archive_status_.st_dev && listed.st_ino == new_archive_status_.st_ino)
    return false;
  if (stored.size() > max_member_name) {
    report_name_too_long(name.disk);
    return false;
  }
  return true;
}

void Merge::take(const FileName& name, const struct stat& listed, const std::string& stored,
                 const SourcePlace& place, FileAtHand& at_hand) {
  auto claim = claimed_names_.find(stored);
  if (claim != claimed_names_.end()) {
    // The same file named twice goes in once; another file of the same member name not at all.
    if (claim->second.device != listed.st_dev || claim->second.inode != listed.st_ino)
      note_error(
          (name.disk + " -- same member name as " + claim->second.disk + ", not added").c_str());
    return;
  }
  if (static_cast<uint64_t>(listed.st_size) > max_member_size) {
    report_too_large(name.disk);
    return;
  }
  // The header is made before the file is opened, as the trace lines tell.
  LocalHeader h;
  new_local_header(stored.c_str(), listed, h);
  int file = at_hand.open(name, place);
  if (file < 0) return;
  // The header describes the file as it was opened.
  struct stat status = listed;
  at_hand.status(file, status);
  if (static_cast<uint64_t>(status.st_size) > max_member_size) {
    report_too_large(name.disk);
    file_close(file);
    return;
  }
  h.size = static_cast<uint32_t>(status.st_size);
  h.mode = static_cast<uint16_t>(status.st_mode);
  if (status.st_mtime != listed.st_mtime)
    h.stamp = generic_stamp_quietly(static_cast<int64_t>(status.st_mtime));
  warn_if_time_clamped(name.disk, static_cast<int64_t>(status.st_mtime));
  claimed_names_.emplace(stored, Claim{name.disk, listed.st_dev, listed.st_ino});

  bool same_name = false;
  while (old_ > 0 && !rewrite_.failed()) {
    if (!next_old()) {
      old_members_.reset();
      file_close(old_);
      old_ = -1;
      break;
    }
    int order = compare_names(old_members_->header().name, stored);
    if (order < 0) {
      keep_old();
      continue;
    }
    if (order == 0) {
      same_name = true;
    } else {
      old_members_->again();  // waits for a later name
    }
    break;
  }
  if (!rewrite_.failed()) {
    if (old_ >= 0 && same_name && options_.only_newer && old_members_->header().stamp >= h.stamp) {
      keep_old();
    } else {
      writer_.write(file, new_, h, name, status, place, at_hand.data(file));
    }
  }
  file_close(file);
}

void Merge::finish() {
  if (old_ <= 0) return;
  while (!rewrite_.failed()) {
    if (!next_old()) break;
    keep_old();
  }
  old_members_.reset();
  file_close(old_);
  old_ = -1;
}

}  // namespace ox2
