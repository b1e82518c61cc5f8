// Captures what a call writes to standard output (file descriptor 1), for unit tests.
#pragma once
#include <functional>
#include <string>

namespace ox2::test {

// Runs `fn` with descriptor 1 sent to a temporary file and returns every byte written there.
std::string capture_stdout(const std::function<void()>& fn);
// The same for standard error (descriptor 2).
std::string capture_stderr(const std::function<void()>& fn);

}  // namespace ox2::test
