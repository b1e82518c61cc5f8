// Any bytes as one member's packed data: the first four bytes choose the member's size (at most
// 1 MiB), the rest is the stream, decoded without writing. When the first byte's top bit is
// set, the same bytes are decoded once more as a second member, with the codes and window the
// first one left.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "codec/decoder.h"
#include "codec/stream.h"
#include "base/console.h"

namespace {

int packed = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoder names the member and prints progress: keep standard output quiet.
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);
  packed = memfd_create("fuzz_decoder", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t chosen = static_cast<uint32_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3];
  const uint32_t member = chosen % (1u << 20) + 1;
  ox2::reset_console_state();
  ox2::reset_stream_state();
  ox2::reset_decoder_state();
  if (ftruncate(packed, 0) != 0) return 0;
  if (pwrite(packed, data + 4, size - 4, 0) != static_cast<ssize_t>(size - 4)) return 0;
  for (int pass = 0; pass < ((data[0] & 0x80) ? 2 : 1); ++pass) {
    lseek(packed, 0, SEEK_SET);
    (void)ox2::extract_compressed(packed, -1, pass == 0 ? member : member / 2 + 1, "fuzz");
  }
  return 0;
}
