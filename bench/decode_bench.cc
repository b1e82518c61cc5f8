// Decoding speed on the benchmark files: each file is compressed once as one member, then
// decoded again and again without writing, as the test command does (from a file handle, with
// the progress display) and as a worker would (a decoder object on packed data in memory).
// Reports bytes of output per second and, for the decoder objects, the time per packed input
// byte; beside them the same for crafted streams that load new codes for every literal (bytes
// of input per second there). Also the CRC-32 on its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <utility>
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
#include "support/bit_writer.h"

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
  const auto codecs = std::make_unique<ox2::MemberCodecs>();
  codecs->alloc_compressor_memory();
  int in = memory_file(data);
  int packed_fd = memfd_create("packed", 0);
  uint32_t got = 0, packed = 0;
  (void)codecs->compress_member(in, packed_fd, static_cast<uint32_t>(data.size()), 0, &got, &packed,
                                "bench");
  close(in);
  uint32_t crc = 0;
  for (auto _ : state) {
    lseek(packed_fd, 0, SEEK_SET);
    crc = codecs->extract_compressed(packed_fd, -1, static_cast<uint32_t>(data.size()), "bench");
    benchmark::DoNotOptimize(crc);
  }
  close(packed_fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
  state.counters["ratio"] = data.empty() ? 0.0 : static_cast<double>(packed) / data.size();
}

// The time per packed input byte (printed as seconds with a prefix: 74.0n is 74 ns).
void per_input_byte(benchmark::State& state, size_t packed_bytes) {
  state.counters["per_input_byte"] = benchmark::Counter(
      static_cast<double>(packed_bytes) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same member decoded by a decoder object from memory, as a worker thread would.
void decode_file_in_memory(benchmark::State& state, const std::string& path) {
  const std::string data = read_file(path);
  QuietStdout quiet;
  const auto codecs = std::make_unique<ox2::MemberCodecs>();
  codecs->alloc_compressor_memory();
  int in = memory_file(data);
  int packed_fd = memfd_create("packed", 0);
  uint32_t got = 0, packed_size = 0;
  (void)codecs->compress_member(in, packed_fd, static_cast<uint32_t>(data.size()), 0, &got,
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
  per_input_byte(state, packed.size());
}

// ---- Streams that rebuild their tables for every literal. The first three have in every
// block flags 0x19, a code-length code, all 511 literal/length lengths (sent as lengths and
// repeats), a position code with all 29 lengths, one literal and the end of block; the other
// two are the shortest blocks that load new codes.

// Lengths for `n` symbols: `preferred` (in order) take the shortest codes, the rest follow in
// symbol order; `shape` lists the lengths from the shortest and must fill the code space.
std::vector<uint8_t> lengths_for(size_t n, const std::vector<int>& preferred,
                                 const std::vector<int>& shape) {
  std::vector<int> order = preferred;
  for (int s = 0; s < static_cast<int>(n); ++s)
    if (std::find(order.begin(), order.end(), s) == order.end()) order.push_back(s);
  std::vector<uint8_t> lengths(n);
  for (size_t i = 0; i < n; ++i)
    lengths[static_cast<size_t>(order[i])] = static_cast<uint8_t>(shape[i]);
  return lengths;
}

std::vector<int> shape_of(std::initializer_list<std::pair<int, int>> runs) {  // {length, count}
  std::vector<int> shape;
  for (auto [length, count] : runs) shape.insert(shape.end(), static_cast<size_t>(count), length);
  return shape;
}

// The literal/length lengths through code-length code `cl`: each length once, then repeats
// (symbol 0, 4 to 7 more) while it goes on.
void put_lengths(ox2::test::BitWriter& w, const std::vector<uint8_t>& cl,
                 const std::vector<uint8_t>& lit) {
  w.put(static_cast<uint32_t>(lit.size()), 9);  // count: all 511
  for (size_t i = 0; i < lit.size();) {
    w.put_code(cl, 3 + lit[i]);
    size_t same = 0;
    while (i + 1 + same < lit.size() && lit[i + 1 + same] == lit[i]) ++same;
    ++i;
    while (same >= 4) {
      const size_t r = same < 7 ? same : 7;
      w.put_code(cl, 0);
      w.put(static_cast<uint32_t>(r - 4), 2);
      i += r;
      same -= r;
    }
    for (; same > 0; --same, ++i) w.put_code(cl, 3 + lit[i]);
  }
}

struct RebuildShape {
  std::vector<uint8_t> code_length_code;
  std::vector<uint8_t> literal_lengths;
  std::vector<uint8_t> position_lengths;
  int literal;  // the block's one literal
};

const std::vector<int> full_code_length_code = shape_of(
    {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 1}, {11, 1},
     {12, 1}, {13, 1}, {15, 2}, {16, 4}});

// Short codes: one literal length of 8 and 510 of 9, all within the direct lookups.
RebuildShape short_codes() {
  return {lengths_for(19, {0, 3 + 9, 3 + 8}, full_code_length_code),
          lengths_for(511, {}, shape_of({{8, 1}, {9, 510}})),
          lengths_for(29, {}, shape_of({{4, 3}, {5, 26}})), 'a'};
}

// Long codes: six literal lengths of 1 to 6, 7 of 14 and 498 of 15, so that nearly every code
// is longer than the direct lookups; position codes up to 16 bits.
RebuildShape long_codes() {
  return {lengths_for(19, {0, 3 + 15, 3 + 14}, full_code_length_code),
          lengths_for(511, {},
                      shape_of({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {14, 7}, {15, 498}})),
          lengths_for(29, {},
                      shape_of({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1},
                                {9, 1}, {10, 1}, {11, 1}, {15, 14}, {16, 4}})),
          'a'};
}

// Few bits for all 511 lengths: a code-length code of three symbols (repeat, 8 and 9).
RebuildShape fewest_bits() {
  std::vector<uint8_t> cl(19);
  cl[0] = 1;
  cl[3 + 8] = 2;
  cl[3 + 9] = 2;
  return {cl, lengths_for(511, {}, shape_of({{8, 1}, {9, 510}})),
          lengths_for(29, {}, shape_of({{4, 3}, {5, 26}})), 'a'};
}

std::vector<uint8_t> bytes_of(ox2::test::BitWriter& w) {
  const std::string bytes = w.finish();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::vector<uint8_t> table_rebuild_stream(const RebuildShape& s, int blocks) {
  ox2::test::BitWriter w;
  for (int b = 0; b < blocks; ++b) {
    w.put(0x19, 8);                                           // block flags: both codes, table A
    ox2::test::put_small_code(w, s.code_length_code, true);   // code-length code
    put_lengths(w, s.code_length_code, s.literal_lengths);    // 511 literal/length lengths
    ox2::test::put_small_code(w, s.position_lengths, false);  // position code: 29 lengths
    w.put_code(s.literal_lengths, s.literal);                 // the literal
    w.put_code(s.literal_lengths, 256);                       // end of block
    w.align();
  }
  return bytes_of(w);
}

// Blocks of one-symbol codes whose literal/length symbol is the end of block: six bytes and no
// output each, the position code's symbol changing from block to block; a last block yields
// the member's one byte.
std::vector<uint8_t> one_symbol_blocks(int blocks) {
  ox2::test::BitWriter w;
  for (int b = 0; b <= blocks; ++b) {
    w.put(0x19, 8);                          // block flags
    w.put(0, 5);                             // code-length code: count 0...
    w.put(4, 5);                             //   ... one symbol
    w.put(0, 9);                             // literal/length code: count 0...
    w.put(b < blocks ? 256 : 'a', 9);        //   ... the end of block, or at last a literal
    w.put(0, 5);                             // position code: count 0...
    w.put(static_cast<uint32_t>(b % 2), 5);  //   ... one symbol
    w.align();
  }
  return bytes_of(w);
}

// Blocks whose literal/length code is two codes of one bit, for the end of block and for a
// byte that changes from block to block: nine bytes each, the end of block first; a last block
// yields the member's one byte.
std::vector<uint8_t> two_symbol_blocks(int blocks) {
  std::vector<uint8_t> cl(19);
  cl[2] = 1;  // zero runs of 19 to 274
  cl[4] = 1;  // length 1
  ox2::test::BitWriter w;
  for (int b = 0; b <= blocks; ++b) {
    const int x = 'a' + b % 26;
    std::vector<uint8_t> lit(511);
    lit[static_cast<size_t>(x)] = 1;
    lit[256] = 1;
    w.put(0x19, 8);                                 // block flags
    ox2::test::put_small_code(w, cl, true);         // code-length code
    w.put(257, 9);                                  // literal/length count: symbols 0 to 256
    w.put_code(cl, 2);                              // zero run...
    w.put(static_cast<uint32_t>(x - 19), 8);        //   ... up to x
    w.put_code(cl, 4);                              // x: length 1
    w.put_code(cl, 2);                              // zero run...
    w.put(static_cast<uint32_t>(255 - x - 19), 8);  //   ... up to 255
    w.put_code(cl, 4);                              // 256: length 1
    w.put(0, 5);                                    // position code: count 0...
    w.put(0, 5);                                    //   ... one symbol
    w.put_code(lit, b < blocks ? 256 : x);          // the end of block, or at last a literal
    w.align();
  }
  return bytes_of(w);
}

void decode_crafted(benchmark::State& state, const std::vector<uint8_t>& packed, uint32_t size,
                    int blocks) {
  auto decoder = std::make_unique<ox2::Decoder>();
  for (auto _ : state) {
    const ox2::DecodeResult r = ox2::decode(*decoder, packed, nullptr, size, nullptr);
    if (r.status != ox2::CodecStatus::ok) state.SkipWithError("the crafted stream was refused");
    benchmark::DoNotOptimize(r.crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(packed.size()));
  per_input_byte(state, packed.size());
  state.counters["bytes_per_block"] = static_cast<double>(packed.size()) / blocks;
}

constexpr int crafted_blocks = 2000;

void decode_table_rebuilds(benchmark::State& state, RebuildShape (*shape)()) {
  decode_crafted(state, table_rebuild_stream(shape(), crafted_blocks), crafted_blocks,
                 crafted_blocks);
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
  using Shape = RebuildShape (*)();
  const std::pair<const char*, Shape> shapes[] = {
      {"short_codes", short_codes}, {"long_codes", long_codes}, {"fewest_bits", fewest_bits}};
  for (auto [name, shape] : shapes)
    benchmark::RegisterBenchmark((std::string("decode_table_rebuilds/") + name).c_str(),
                                 decode_table_rebuilds, shape);
  benchmark::RegisterBenchmark("decode_table_rebuilds/one_symbol_codes", [](benchmark::State& s) {
    decode_crafted(s, one_symbol_blocks(crafted_blocks), 1, crafted_blocks);
  });
  benchmark::RegisterBenchmark("decode_table_rebuilds/two_symbol_codes", [](benchmark::State& s) {
    decode_crafted(s, two_symbol_blocks(crafted_blocks), 1, crafted_blocks);
  });
  benchmark::RegisterBenchmark("crc32/1MiB", crc_speed);
  return true;
}();

}  // namespace
