// What the interrupt handler and fatal() clean up: the temporary files of a rewrite.
//
// This is the one process-wide record of a rewrite's state. A signal handler is given no
// argument to find a command object by, so whatever it must act on has to stand where it can
// reach it: the rewrite machinery keeps this record telling the truth (changing it together
// with the files on disk while interrupts wait), and the handler only reads it. Everything
// else of a rewrite belongs to the objects of the command. The names are plain arrays and the
// flags sig_atomic_t, so that the handler may read them; nothing here takes a lock or
// allocates.
#pragma once
#include <sys/stat.h>

#include <csignal>
#include <cstddef>

namespace ox2 {

extern char new_temp_name[512];                // the new archive while it is built
extern char old_temp_name[512];                // the old archive while the new one takes its place
extern volatile sig_atomic_t new_temp_in_use;  // fatal() removes new_temp_name
// Where fatal() removes the new archive from: the folder the rewrite holds open for it (or
// AT_FDCWD) and the name there, and only while that name still holds the file made. With no
// entry set, new_temp_name is removed by its name.
extern int new_temp_folder;
extern char new_temp_entry[512];
extern struct stat new_temp_identity;
extern volatile sig_atomic_t old_archive_aside;  // fatal() puts old_temp_name back as archive_name

// Removes a partial new archive and puts a set-aside old archive back, tracing each step with
// -v. Async-signal-safe.
void clean_up_temporary_files();

// write(2) until done; failures are ignored. Async-signal-safe.
void write_all(int fd, const void* data, size_t count);

// The record back to its start (tests).
void reset_interrupt_cleanup();

}  // namespace ox2
