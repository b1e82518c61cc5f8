// Decoding speed on the benchmark files: each file is compressed once as one member, then
// decoded again and again without writing, as the test command does (from a file handle, with
// the progress display) and as a worker would (a decoder object on packed data in memory).
// Reports bytes of output per second. Also the CRC-32 on its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "codec/codec_io.h"
#include "codec/crc32.h"
#include "codec/decoder.h"
#include "commands/member_data.h"

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int memory_file(const std::string& bytes) {
  int fd = memfd_create("bench", 0);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// The decoder names the member and shows progress on standard output: keep it off the report.
struct QuietStdout {
  int saved = dup(1);
  QuietStdout() {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietStdout() {
    dup2(saved, 1);
    close(saved);
  }
};

void decode_file(benchmark::State& state, const std::string& path) {
  const std::string data = read_file(path);
  QuietStdout quiet;
  ox2::alloc_compressor_memory();
  int in = memory_file(data);
  int packed_fd = memfd_create("packed", 0);
  uint32_t got = 0, packed = 0;
  (void)ox2::compress_member(in, packed_fd, static_cast<uint32_t>(data.size()), 0, &got, &packed,
                             "bench");
  close(in);
  uint32_t crc = 0;
  for (auto _ : state) {
    lseek(packed_fd, 0, SEEK_SET);
    crc = ox2::extract_compressed(packed_fd, -1, static_cast<uint32_t>(data.size()), "bench");
    benchmark::DoNotOptimize(crc);
  }
  close(packed_fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
  state.counters["ratio"] = data.empty() ? 0.0 : static_cast<double>(packed) / data.size();
}

// The same member decoded by a decoder object from memory, as a worker thread would.
void decode_file_in_memory(benchmark::State& state, const std::string& path) {
  const std::string data = read_file(path);
  QuietStdout quiet;
  ox2::alloc_compressor_memory();
  int in = memory_file(data);
  int packed_fd = memfd_create("packed", 0);
  uint32_t got = 0, packed_size = 0;
  (void)ox2::compress_member(in, packed_fd, static_cast<uint32_t>(data.size()), 0, &got,
                             &packed_size, "bench");
  close(in);
  std::vector<uint8_t> packed(packed_size);
  if (pread(packed_fd, packed.data(), packed.size(), 0) != static_cast<ssize_t>(packed.size()))
    state.SkipWithError("packed data not read back");
  close(packed_fd);
  auto decoder = std::make_unique<ox2::Decoder>();
  for (auto _ : state) {
    const ox2::DecodeResult r =
        ox2::decode(*decoder, packed, nullptr, static_cast<uint32_t>(data.size()), nullptr);
    benchmark::DoNotOptimize(r.crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}

void crc_speed(benchmark::State& state) {
  std::vector<uint8_t> data(1 << 20);
  uint32_t x = 1;
  for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
  for (auto _ : state) {
    uint32_t crc = ox2::crc_update(ox2::crc_start_value, data.data(), data.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}

const bool registered = [] {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(OX2_CORPUS_DIR))
    if (entry.is_regular_file() && entry.path().filename() != "README.md")
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files)
    benchmark::RegisterBenchmark(("decode/" + f.filename().string()).c_str(), decode_file,
                                 f.string());
  for (const auto& f : files)
    benchmark::RegisterBenchmark(("decode_memory/" + f.filename().string()).c_str(),
                                 decode_file_in_memory, f.string());
  benchmark::RegisterBenchmark("crc32/1MiB", crc_speed);
  return true;
}();

}  // namespace
