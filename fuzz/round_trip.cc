// Round trip through the compressor and the decoder: the first byte chooses the level, the
// rest is one member, which must come back unchanged with the same CRC.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/compressor.h"
#include "codec/decoder.h"
#include "codec/stream.h"
#include "base/settings.h"

namespace {

int memory_file(const uint8_t* data, size_t size) {
  int fd = memfd_create("fuzz", 0);
  if (fd < 0) abort();
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::vector<uint8_t> contents(int fd) {
  std::vector<uint8_t> bytes(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
  lseek(fd, 0, SEEK_SET);
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    // The progress display and the decoder's name column go to standard output.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    ox2::alloc_compressor_memory();
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  static const int16_t levels[] = {0, 1, 2, -1, -3};
  ox2::method_level = levels[data[0] % 5];
  const uint8_t* member = data + 1;
  const uint32_t length = static_cast<uint32_t>(size - 1);

  int in = memory_file(member, length);
  int packed = memory_file(nullptr, 0);
  ox2::crc_on_input = true;
  uint32_t read_count = 0;
  uint32_t packed_size = 0;
  uint32_t crc = ox2::compress_member(in, packed, length, &read_count, &packed_size, "m");
  if (read_count != length || static_cast<size_t>(lseek(packed, 0, SEEK_END)) != packed_size) abort();

  lseek(packed, 0, SEEK_SET);
  int out = memory_file(nullptr, 0);
  ox2::crc_on_input = false;
  uint32_t decoded_crc = ox2::extract_compressed(packed, out, length, "m");
  std::vector<uint8_t> back = contents(out);
  if (decoded_crc != crc || back.size() != length ||
      (length != 0 && std::memcmp(back.data(), member, length) != 0))
    abort();
  close(in);
  close(packed);
  close(out);
  return 0;
}
