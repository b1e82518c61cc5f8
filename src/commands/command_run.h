// What one run of the program hands to each command it runs: the codec objects of its main
// thread, the lock on the archive's folder, the temporary files of its rewrites and what the
// extractions carry from one archive to the next of a wildcard archive name. Made once by the
// command line; about 700 KiB, so keep it on the heap.
#pragma once
#include "commands/archive_lock.h"
#include "commands/extract.h"
#include "commands/member_data.h"
#include "commands/temp_archive.h"

namespace ox2 {

struct CommandRun {
  MemberCodecs codecs;
  ArchiveLock lock;
  TempArchive temp;
  ExtractSession session;  // the overwrite answer holds for every archive of the run
};

}  // namespace ox2
