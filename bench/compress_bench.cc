// Compression speed over the benchmark corpus, at the default level and with -+ (one plus),
// as the add command runs it: from a file handle, with the CRC and the progress display
// (sent to /dev/null), the packed bytes counted and not written.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/settings.h"
#include "base/workers.h"
#include "codec/compressor.h"
#include "codec/parallel_compressor.h"
#include "commands/member_data.h"
#include "commands/pool_runner.h"

namespace {

struct CorpusFile {
  std::string name;
  int handle;  // a memfd holding the file's bytes
  uint32_t size;
};

std::vector<CorpusFile> load_corpus() {
  std::vector<CorpusFile> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(OX2_CORPUS_DIR, ec)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
    int in = open(entry.path().c_str(), O_RDONLY);
    if (in < 0) continue;
    int fd = memfd_create("corpus", 0);
    char piece[65536];
    uint32_t size = 0;
    for (ssize_t n; (n = read(in, piece, sizeof piece)) > 0; size += static_cast<uint32_t>(n))
      if (write(fd, piece, static_cast<size_t>(n)) != n) break;
    close(in);
    files.push_back({entry.path().filename().string(), fd, size});
  }
  std::sort(files.begin(), files.end(),
            [](const CorpusFile& a, const CorpusFile& b) { return a.name < b.name; });
  return files;
}

void compress_file(benchmark::State& state, const CorpusFile& file, int16_t level) {
  const auto codecs = std::make_unique<ox2::MemberCodecs>();
  codecs->alloc_compressor_memory();
  codecs->set_crc_on_input(true);
  int saved_stdout = dup(1);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  uint32_t read_count = 0;
  uint32_t packed = 0;
  for (auto _ : state) {
    lseek(file.handle, 0, SEEK_SET);
    uint32_t crc =
        codecs->compress_member(file.handle, -1, file.size, level, &read_count, &packed, "");
    benchmark::DoNotOptimize(crc);
  }
  dup2(saved_stdout, 1);
  close(saved_stdout);
  close(null);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file.size);
  state.counters["size"] = file.size;
  state.counters["packed"] = packed;
  state.counters["ratio%"] = file.size ? 100.0 * packed / file.size : 0;
}

// One member of the corpus files repeated to `size` bytes, from memory to a counting sink, with
// its blocks encoded by `workers` pool threads (0: the one-thread compressor): where the
// hand-off of blocks starts to pay.
void compress_member_of_size(benchmark::State& state, const std::vector<CorpusFile>& corpus,
                             uint32_t size, int workers) {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> piece(1 << 16);
  while (bytes.size() < size) {
    for (const auto& file : corpus) {
      lseek(file.handle, 0, SEEK_SET);
      for (ssize_t n; bytes.size() < size && (n = read(file.handle, piece.data(), piece.size())) > 0;)
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + n);
    }
  }
  bytes.resize(size);
  std::unique_ptr<ox2::Compressor> c = ox2::make_compressor(ox2::start_compressor_sizes);
  ox2::WorkerPool pool(workers);
  const auto codecs = std::make_unique<ox2::MemberCodecs>();
  ox2::PoolRunner runner(pool, *codecs);
  uint64_t packed = 0;
  for (auto _ : state) {
    ox2::MemorySource source(bytes);
    const ox2::CompressResult r = ox2::compress_in_parallel(
        *c, workers > 0 ? &runner : nullptr, source, nullptr, size, 0, true, nullptr);
    packed = r.packed_count;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  state.counters["packed"] = static_cast<double>(packed);
}

// One benchmark per corpus file and level, registered before main (benchmark_main) runs.
const bool registered = [] {
  static std::vector<CorpusFile> corpus = load_corpus();
  for (const auto& file : corpus) {
    benchmark::RegisterBenchmark(("compress/default/" + file.name).c_str(),
                                 [&file](benchmark::State& s) { compress_file(s, file, 0); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("compress/plus/" + file.name).c_str(),
                                 [&file](benchmark::State& s) { compress_file(s, file, 1); })
        ->Unit(benchmark::kMillisecond);
  }
  for (uint32_t size : {1u << 16, 1u << 18, 1u << 20, 1u << 22}) {
    for (int workers : {0, 3, 15}) {
      benchmark::RegisterBenchmark(
          ("member/" + std::to_string(size) + "/workers:" + std::to_string(workers)).c_str(),
          [size, workers](benchmark::State& s) {
            compress_member_of_size(s, corpus, size, workers);
          })
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
