#!/usr/bin/env bash
# Installs from Debian's packages what a use of this repository needs, when it is missing.
#
#   bash scripts/setup.sh [WHAT...]
#
#   (always)   building ox2: a C++ compiler, CMake and Ninja
#   tests      and GoogleTest and strace, for the tests
#   fuzz       and clang with its libFuzzer and sanitizer runtimes, for the fuzz targets
#   bench      and Google Benchmark (build/ox2_bench), with the tools bench/run and bench/scale
#              measure ox2 beside (gzip, pigz, libdeflate, zip, unzip, zstd, xz, tar) and its
#              helpers (GNU time, Python, gnuplot)
#   package    and what cpack needs for the Debian package (dpkg-shlibdeps, file)
#
# Root installs with apt-get, anyone else through sudo. When neither can install (no sudo, or
# sudo wants a password and there is no terminal to ask on), it names the missing packages and
# exits with status 1. Unknown words exit with status 2.
set -euo pipefail

me="scripts/setup.sh"
tests=0 fuzz=0 bench=0 package=0
for word in "$@"; do
  case "$word" in
    tests) tests=1 ;;
    fuzz) fuzz=1 ;;
    bench) bench=1 ;;
    package) package=1 ;;
    *)
      echo "$me: unknown '$word'; use any of: tests fuzz bench package" >&2
      exit 2
      ;;
  esac
done

installed() { [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]; }

# Links a do-nothing fuzz target the way the fuzz build does: proof that clang has its libFuzzer
# and sanitizer runtimes, whatever its version and the machine's architecture.
fuzzer_links() {
  local dir ok=1
  dir=$(mktemp -d)
  printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
    'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' > "$dir/t.cc"
  clang++ -fsanitize=fuzzer,address,undefined "$dir/t.cc" -o "$dir/t" >"$dir/log" 2>&1 || ok=0
  [ "$ok" = 1 ] || fuzz_log=$(tail -n 5 "$dir/log")
  rm -rf "$dir"
  [ "$ok" = 1 ]
}

# The Debian packages still missing, into `need`.
missing() {
  need=()
  command -v c++ >/dev/null || need+=(g++)
  command -v cmake >/dev/null || need+=(cmake)
  command -v ninja >/dev/null || need+=(ninja-build)
  if [ "$tests" = 1 ]; then
    installed libgtest-dev || need+=(libgtest-dev)
    command -v strace >/dev/null || need+=(strace)  # the durability test reads the system calls
  fi
  if [ "$fuzz" = 1 ]; then
    if ! command -v clang++ >/dev/null; then
      need+=(clang libclang-rt-dev)  # Debian's default clang and the runtimes of that version
    elif ! fuzzer_links; then
      need+=("libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev:$(dpkg --print-architecture)")
    fi
  fi
  if [ "$bench" = 1 ]; then
    installed libbenchmark-dev || need+=(libbenchmark-dev)
    local tool
    for tool in gzip pigz libdeflate-gzip zip unzip zstd xz tar python3 gnuplot; do
      command -v "$tool" >/dev/null && continue
      case "$tool" in
        libdeflate-gzip) need+=(libdeflate-tools) ;;
        xz) need+=(xz-utils) ;;
        gnuplot) need+=(gnuplot-nox) ;;
        *) need+=("$tool") ;;
      esac
    done
    [ -x /usr/bin/time ] || need+=(time)
  fi
  if [ "$package" = 1 ]; then
    command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
    command -v file >/dev/null || need+=(file)
  fi
  return 0
}

fuzz_log=""
missing
[ ${#need[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  apt=(env DEBIAN_FRONTEND=noninteractive apt-get)
elif command -v sudo >/dev/null && { sudo -n true 2>/dev/null || sh -c ': </dev/tty' 2>/dev/null; }; then
  apt=(sudo env DEBIAN_FRONTEND=noninteractive apt-get)
else
  {
    echo "$me: these Debian packages are missing: ${need[*]}"
    echo "$me: $(id -un) cannot install them: not root, and sudo is missing or wants a password with no terminal to ask on."
    echo "$me: as root, run: apt-get install ${need[*]}"
    echo "$me: then run this script again."
  } >&2
  exit 1
fi

echo "$me: installing ${need[*]}"
"${apt[@]}" update -qq
"${apt[@]}" install -y -qq "${need[@]}" >/dev/null

# A newly installed clang may still lack the runtimes of its own version.
missing
if [ ${#need[@]} -gt 0 ]; then
  echo "$me: installing ${need[*]}"
  "${apt[@]}" install -y -qq "${need[@]}" >/dev/null
  missing
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "$me: still missing after installing: ${need[*]}" >&2
  [ -z "$fuzz_log" ] || printf '%s: clang++ could not link a fuzz target:\n%s\n' "$me" "$fuzz_log" >&2
  exit 1
fi
