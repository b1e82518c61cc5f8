// The entry point: option letters, response files, the archive name, dispatch, exit status.
#include "frontend/cli.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "commands/add.h"
#include "commands/command_run.h"
#include "commands/extract.h"
#include "commands/list.h"
#include "commands/rewrite.h"
#include "files/file_args.h"
#include "files/file_io.h"
#include "files/names.h"
#include "files/wildcard.h"
#include "base/console.h"
#include "base/printers.h"

namespace ox2 {

std::vector<std::string> response_files;

namespace {

constexpr const char* default_extension = ".ox2";

// A warning about the command line, on standard error: "\aOrvex: warning: " then `text`.
void console_warning(const std::string& text) { err_text(("\aOrvex: warning: " + text).c_str()); }

bool duplicate_warned = false;  // the duplicate-command warning shows once per run
// A name typed or read from a response file was left out (too long, or cut at the end of
// what a response file gives): when no name is left, the run has nothing to act on, and must
// not take that for "no names given", which means every member or file.
bool names_left_out = false;
// The usage text answers an ask for help (-h, or no arguments at all) with status 0; shown
// because no command was given or a letter was not understood, it ends with status 1.
bool help_asked = false;


bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The leading-blanks, one-sign, digits form of -q; no digits gives 0. Values beyond the
// range of an int stop at its ends instead of wrapping.
int signed_number(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(value);
}

// True when the part of `name` after its last "/" holds a "." (a backslash is no separator).
bool has_extension(const std::string& name) {
  size_t slash = name.rfind('/');
  return name.find('.', slash == std::string::npos ? 0 : slash + 1) != std::string::npos;
}

bool has_wildcard_chars(const std::string& name) {
  return has_wildcards(name.c_str());
}

// Commands that work on the archive; the others show the usage text and never name a file.
bool names_an_archive(BaseCommand value) {
  switch (value) {
    case cmd_append:
    case cmd_update:
    case cmd_fresh:
    case cmd_delete:
    case cmd_listing:
    case cmd_locate:
    case cmd_print:
    case cmd_test:
    case cmd_extract:
      return true;
    default:
      return false;
  }
}

void set_archive_name(const std::string& name) {
  memcpy(settings.archive_name, name.c_str(), name.size() + 1);  // callers checked name_fits()
}

void print_summary() {
  if (error_count == 0) return;
  out_text("Archive has ");
  put_number(error_count, 3, ' ');
  out_text(" errors\n");
}

// Runs the command once for every archive that a wildcard archive name matches. Returns false
// when nothing matches (the name is then used as it stands).
bool dispatch_each_match(const std::string& typed, CommandRun& run) {
  if (settings.modifying || settings.move_files) fatal("cannot use wildargs in modify commands");
  // Archives are matched and opened under their names as listed: the pattern and the names
  // compare in small letters with "/" separators, and nothing is renamed. Folding replaces
  // byte for byte, so the folded and the typed name split at the same place.
  std::string clean = typed;
  fold_name(clean);
  size_t slash = clean.rfind('/');
  std::string pattern = slash == std::string::npos ? clean : clean.substr(slash + 1);
  if (pattern == "*") pattern += default_extension;  // every archive with the default extension
  FileName dir{".", "."};
  if (slash == 0) {
    dir = FileName{"/", "/"};
  } else if (slash != std::string::npos) {
    dir = FileName{typed.substr(0, slash), clean.substr(0, slash)};
  }
  NameList matches = scan_directory_as_listed(dir, pattern);
  if (matches.empty()) return false;
  for (const FileName& match : matches) {
    std::string name = has_extension(match.clean) ? match.disk : match.disk + default_extension;
    if (!name_fits(name)) continue;
    set_archive_name(name);
    dispatch_command(settings.command, run);
  }
  // The matches are let go without the trace of free_name_list: this walk gives no such line.
  matches.clear();
  return true;
}

// Whether an argument reads as an option group: "-" and then letters that set something, up to
// the end or up to a letter that takes the rest. Reserved and no-effect letters do not count,
// so a name like "-notes.txt" is not taken for one.
bool looks_like_option(const char* arg) {
  if (arg[0] != '-' || arg[1] == '\0') return false;
  for (const char* p = arg + 1; *p != '\0'; ++p) {
    if (std::strchr("qwO@", *p) != nullptr) return true;
    if (std::strchr("adfhlopuxtmrPCvy+", *p) == nullptr) return false;
  }
  return true;
}

// An option after the archive name is a name like any other; the user hears so once per
// argument.
void warn_option_after_archive(const char* arg) {
  console_warning(std::string(arg) +
                  " is taken as a name -- options come before the archive name\n");
}

}  // namespace

int exit_status_for(int count) { return count < 0 || count > 255 ? 255 : count; }

int run(int argc, char** argv) {
  install_interrupt_handler();  // no break-checking setting to save on this host
  // Whatever runs out of memory ends the run through the fatal path (message, clean-up,
  // status 1); nothing ever ends in an exception nobody catches.
  std::set_new_handler(out_of_memory);
  // Without TZ the host's zone file is the local time. Naming it once lets the time
  // conversions read it once, instead of looking at it again for every stamp converted.
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 1);

  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) parse_option_group(argv[i] + 1);
  if (settings.command == cmd_none && settings.test_after) settings.command = cmd_test;

  help_asked = argc <= 1 || settings.command == cmd_help;

  std::string typed_archive = i < argc ? argv[i++] : "";
  for (; i < argc; ++i) {
    if (looks_like_option(argv[i])) warn_option_after_archive(argv[i]);
    if (name_fits(argv[i]))
      settings.file_args.emplace_back(argv[i]);
    else
      names_left_out = true;
  }

  for (const std::string& name : response_files) read_response_file(name);
  if (settings.file_args.empty() && names_left_out) {
    print_summary();
    return exit_status_for(error_count);
  }

  settings.names_typed = !settings.file_args.empty();
  if (!settings.file_args.empty() || settings.command == cmd_delete)
    sort_file_args();
  else
    settings.file_args.assign(1, "*");
  ++settings.file_args_generation;

  // An archive name that does not fit is refused before anything is made from it.
  const std::string extended = with_default_extension(typed_archive);
  if (names_an_archive(settings.command) && !name_fits(extended)) {
    print_summary();
    return exit_status_for(error_count);
  }

  settings.modifying = is_modifying_command();
  // One for the whole run: every archive of a wildcard name goes through the same decoder and
  // the same overwrite answer.
  const std::unique_ptr<CommandRun> commands = std::make_unique<CommandRun>();
  if (settings.modifying) commands->temp.make_names(typed_archive.c_str(), settings.work_dir);

  if (has_wildcard_chars(typed_archive) && dispatch_each_match(typed_archive, *commands))
    return exit_status_for(error_count);  // no summary line after several archives

  if (extended.size() <= max_name_length) set_archive_name(extended);
  dispatch_command(settings.command, *commands);
  print_summary();
  return exit_status_for(error_count);
}

void parse_option_group(char* text) {
  for (char* p = text; *p != '\0'; ++p) {
    char* rest = p + 1;
    switch (*p) {
      case 'a': set_base_command(cmd_append); break;
      case 'd': set_base_command(cmd_delete); break;
      case 'f': set_base_command(cmd_fresh); break;
      case 'h': set_base_command(cmd_help); break;
      case 'l': set_base_command(cmd_listing); break;
      case 'o': set_base_command(cmd_locate); break;
      case 'p': set_base_command(cmd_print); break;
      case 'u': set_base_command(cmd_update); break;
      case 'x': set_base_command(cmd_extract); break;
      case 'j': set_base_command(cmd_reserved_j); break;
      case 'n': set_base_command(cmd_reserved_n); break;
      case '=': set_base_command(cmd_reserved_eq); break;
      case '^': set_base_command(cmd_reserved_caret); break;
      case 'k':
        set_base_command(cmd_reserved_k);
        return;  // the rest is an operand that nothing uses
      case 't': settings.test_after = true; break;
      case 'm': settings.move_files = true; break;
      case 'r': settings.recurse = true; break;
      case 'P': settings.full_path = true; break;
      case 'C': ++settings.global_comment; break;
      case 'v': ++settings.verbose; break;
      case 'y': ++settings.assume_yes; break;
      case '+': ++settings.method_level; break;
      case 'q':
        settings.method_choice = signed_number(rest);
        return;
      case 'w':
        if (!name_fits(rest)) return;
        settings.work_dir = rest;
        settings.work_dir_set = true;
        return;
      case 'O': {
        if (!name_fits(rest)) return;
        // The typed name reaches the file system; the cleaned copy only shows its warning line.
        FileName dir = file_name(rest);
        if (!is_directory(dir)) {
          out_text("Warning: output directory not exist -- ");
          out_text(rest);
          out_text("\n");
        }
        settings.output_dir = rest;
        settings.output_dir_set = true;
        return;
      }
      case '@':
        if (response_files.size() < max_response_files) response_files.emplace_back(rest);
        return;
      case 'b':
      case 'e':
      case 'g':
        return;  // the rest is taken and has no effect
      default:
        break;  // "c", "s" and unknown letters have no effect
    }
  }
}

void set_base_command(BaseCommand value) {
  if (settings.command == cmd_none) {
    settings.command = value;
    return;
  }
  if (duplicate_warned) return;
  duplicate_warned = true;
  console_warning("more than one base command -- tail ignored\n");
}

void read_response_file(const std::string& name) {
  std::string clean = name;
  normalize_name(clean);  // only for its warning line: the file is opened as typed
  // A response file is a regular file, or standard input: a folder, a FIFO or a device is
  // reported like a missing one, and never waited on.
  int fd = open_regular_or_input(name.c_str());
  flush_output();  // it may be standard input: what was shown before stays before
  // One read; one byte more than counts tells whether anything was left out.
  char bytes[response_file_bytes + 1];
  ssize_t n = -1;
  if (fd >= 0) {
    do {
      n = ::read(fd, bytes, sizeof bytes);
    } while (n < 0 && errno == EINTR);
  }
  if (fd < 0) {
    out_text("Responce file ");
    out_text(name.c_str());
    out_text(" not found\n");
    return;
  }
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) > response_file_bytes) {
    // A word that runs on past the limit is cut: it is never used, since it may well name
    // another file. The names left out count as an error, so the status tells of them.
    const bool cut = !is_blank(bytes[response_file_bytes]) && bytes[response_file_bytes] != '\0';
    n = static_cast<ssize_t>(response_file_bytes);
    if (cut) {
      while (n > 0 && !is_blank(bytes[n - 1]) && bytes[n - 1] != '\0') --n;
    }
    names_left_out = true;
    console_warning("response file " + name + " longer than 1024 bytes -- rest ignored\n");
    count_error();
  }

  const char* end = bytes + n;
  for (const char* p = bytes; p < end;) {
    // A zero byte cannot be part of a file name: it separates words like a blank.
    if (is_blank(*p) || *p == '\0') {
      ++p;
      continue;
    }
    const char* start = p;
    while (p < end && !is_blank(*p) && *p != '\0') ++p;
    std::string word(start, p);
    if (name_fits(word))
      settings.file_args.push_back(std::move(word));
    else
      names_left_out = true;
  }
  file_close(fd);
}

bool is_modifying_command() {
  switch (settings.command) {
    case cmd_append:
    case cmd_delete:
    case cmd_fresh:
    case cmd_reserved_n:
    case cmd_update:
    case cmd_reserved_caret:
      return true;
    default:
      return false;
  }
}

std::string with_default_extension(const std::string& name) {
  return has_extension(name) ? name : name + default_extension;
}

bool add_default_extension(char dest[512], const char* name) {
  std::string extended = with_default_extension(name);
  if (extended.size() > max_name_length) {
    dest[0] = '\0';
    return false;
  }
  memcpy(dest, extended.c_str(), extended.size() + 1);
  return true;
}

namespace {

ExtractOptions extract_options() {
  ExtractOptions options;
  options.output_dir_set = settings.output_dir_set;
  options.output_dir = settings.output_dir;
  options.assume_yes = settings.assume_yes != 0;
  options.move_files = settings.move_files;
  return options;
}

}  // namespace

void dispatch_command(BaseCommand value, CommandRun& run) {
  const bool new_comment = settings.global_comment != 0;
  switch (value) {
    case cmd_update:
    case cmd_append: {
      AddOptions options;
      options.only_newer = value == cmd_update;
      options.move_files = settings.move_files;
      options.test_after = settings.test_after;
      options.method_choice = settings.method_choice;
      options.method_level = settings.method_level;
      options.new_comment = new_comment;
      run_add(run, options);
      return;
    }
    case cmd_fresh:
      run_fresh(run);
      return;
    case cmd_delete:
      run_delete(run, new_comment);
      return;
    case cmd_locate:
    case cmd_listing:
      list_members(value == cmd_locate);
      return;
    case cmd_print:
    case cmd_test:
      (void)extract_command(run.codecs, run.session, extract_options());
      return;
    case cmd_extract: {
      if (!settings.move_files) {
        (void)extract_command(run.codecs, run.session, extract_options());
        return;
      }
      // No other process may change the archive between the extraction and the delete pass,
      // which finds the extracted members by their offsets.
      run.lock.lock();
      const ExtractResults written = extract_command(run.codecs, run.session, extract_options());
      if (error_count == 0) {
        out_text("Now deleting...\n");
        run.temp.make_names(settings.archive_name, settings.work_dir);
        // Only the members that were actually written leave the archive.
        run_delete(run, new_comment, &written.written_offsets);
      }
      run.lock.unlock();
      return;
    }
    default:
      show_usage();
  }
}

void show_usage() {
  static const char* const lines[] = {
      "Orvex 2.00 ",
      "Oct 07 1992",
      "\nUse: ox2 {-command...}* archive [files ...]\n\n",
      "Commands:\n",
      " -a: append               -d: delete\n",
      " -f: fresh                -h: help\n",
      " -l: listing              -o: locate file(s)\n",
      " -p: to stdout            -t: test\n",
      " -u: update               -x: extract\n",
      "Modifiers:\n",
      " -m: move (if OK)         -r: recurse\n",
      " -t: test after command   -wDIR: workdir DIR\n",
      " -v: verbose              -+: high method\n",
      " -C: global comment       -P: full path\n",
      " -ODIR: output directory  -y: without prompt\n",
      " -@name: responce file\n",
  };
  for (const char* line : lines) out_text(line);
  std::exit(help_asked ? 0 : 1);
}

void reset_cli_state() {
  response_files.clear();
  duplicate_warned = false;
  names_left_out = false;
  help_asked = false;
}

}  // namespace ox2
