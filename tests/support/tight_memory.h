// Memory requests that fail for real, for the tests of the compressor's memory retries: a
// child process whose heap can give only a chosen number of bytes more.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

namespace ox2::test {

struct ChildResult {
  int status = 0;  // the exit status, or 128 plus the signal that ended the child
  std::string out, err;
};

// Runs `body` in a child process with standard output and error captured; the child exits 0
// when body returns.
ChildResult in_child(const std::function<void()>& body);

// In a child: uses up the heap under an address-space limit that forbids growing it, raises
// the limit by whole pages, and lets a filler block take what lies beyond `capacity`, so that
// `request` can obtain about `capacity` bytes and no more; the limit is lifted afterwards.
// Every block then comes from the top of the heap, where a block of n bytes takes n + 8
// rounded up to 16 and the heap keeps 32 bytes free; what was used up before leaves less than
// 64 bytes. The child exits 3 when the set-up fails.
void within_capacity(size_t capacity, const std::function<void()>& request);

}  // namespace ox2::test
