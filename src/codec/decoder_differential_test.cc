// The decoder against the slow reference reading: valid, mutated and random streams must give
// the same bytes, the same CRC and the same console text, member after member.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "codec/codec_io.h"
#include "codec/decoder.h"
#include "support/archive_builder.h"
#include "support/bit_writer.h"
#include "support/codec_events.h"
#include "support/corpus.h"
#include "support/reference_codec.h"

namespace ox2 {
namespace {

struct Outcome {
  std::string bytes;
  uint32_t crc = 0;
  std::string console;
};

// The product's decoder on one member: the stream is the rest of the packed data, read from a
// source or taken from memory.
Outcome product_decode(Decoder& d, const std::string& stream, uint32_t size, bool in_memory) {
  const std::span<const uint8_t> packed(reinterpret_cast<const uint8_t*>(stream.data()),
                                        stream.size());
  std::vector<uint8_t> out;
  MemorySink sink(out);
  test::ConsoleText console;
  DecodeResult r;
  if (in_memory) {
    r = decode(d, packed, &sink, size, &console);
  } else {
    MemorySource source(packed);
    r = decode(d, source, &sink, size, &console);
  }
  EXPECT_EQ(r.status == CodecStatus::tables_refused, console.refusals != 0);
  return {std::string(out.begin(), out.end()), r.crc, console.text};
}

Outcome reference_decode(test::ReferenceDecoder& reference, const std::string& stream,
                         uint32_t size) {
  Outcome o;
  o.bytes = reference.decode(stream, size, &o.console);
  o.crc = test::crc32_of(o.bytes);
  return o;
}

class DecoderDifferentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reference = test::ReferenceDecoder();
    from_source = std::make_unique<Decoder>();
    from_memory = std::make_unique<Decoder>();
  }
  // Decodes one member with the reference and with two product decoders, one reading from a
  // source and one from memory; the decoders keep their state for the next.
  void both(const std::string& stream, uint32_t size) {
    Outcome theirs = reference_decode(reference, stream, size);
    for (bool in_memory : {false, true}) {
      SCOPED_TRACE(in_memory ? "from memory" : "from a source");
      Outcome mine = product_decode(in_memory ? *from_memory : *from_source, stream, size, in_memory);
      ASSERT_EQ(mine.bytes.size(), theirs.bytes.size());
      ASSERT_TRUE(mine.bytes == theirs.bytes);
      EXPECT_EQ(mine.crc, theirs.crc);
      EXPECT_EQ(mine.console, theirs.console);
    }
  }
  test::ReferenceDecoder reference;
  std::unique_ptr<Decoder> from_source;
  std::unique_ptr<Decoder> from_memory;
};

// Valid streams from the reference compressor and from the test encoder.
std::vector<std::pair<std::string, std::string>> valid_streams(std::vector<std::string>* inputs) {
  const std::string alice = test::corpus_file("alice29.txt");
  const std::string jpeg = test::corpus_file("fireworks.jpeg");
  const std::string urls = test::corpus_file("urls.10K");
  std::vector<std::pair<std::string, std::string>> streams;
  auto add = [&](const std::string& name, const std::string& data, const std::string& stream) {
    streams.emplace_back(name, stream);
    inputs->push_back(data);
  };
  for (int level : {0, 2}) {
    test::ReferenceCompressorOptions options;
    options.method_level = static_cast<int16_t>(level);
    add("reference compressor alice " + std::to_string(level), alice.substr(0, 70000),
        test::reference_compress(alice.substr(0, 70000), options));
  }
  add("reference compressor jpeg", jpeg.substr(0, 40000),
      test::reference_compress(jpeg.substr(0, 40000), {}));
  test::TestEncoderOptions b;
  b.table = test::TestEncoderOptions::alternate;
  b.block_tokens = 700;
  add("test encoder urls, alternating tables", urls.substr(0, 120000),
      test::test_encode(urls.substr(0, 120000), b));
  test::TestEncoderOptions reuse;
  reuse.reuse_codes = true;
  reuse.block_tokens = 2000;
  add("test encoder alice, codes reused", alice, test::test_encode(alice, reuse));
  return streams;
}

TEST_F(DecoderDifferentialTest, ValidStreams) {
  std::vector<std::string> inputs;
  const auto streams = valid_streams(&inputs);
  for (size_t i = 0; i < streams.size(); ++i) {
    SCOPED_TRACE(streams[i].first);
    SetUp();
    both(streams[i].second, static_cast<uint32_t>(inputs[i].size()));
    // And once more shorter, and longer than the data (the stream runs out into 0xFF bytes).
    both(streams[i].second, static_cast<uint32_t>(inputs[i].size() / 3));
    both(streams[i].second, static_cast<uint32_t>(inputs[i].size() + 50000));
  }
}

TEST_F(DecoderDifferentialTest, MutatedStreams) {
  std::vector<std::string> inputs;
  const auto streams = valid_streams(&inputs);
  std::mt19937 random(2024);
  for (int round = 0; round < 300; ++round) {
    const size_t which = random() % streams.size();
    std::string stream = streams[which].second;
    const uint32_t size = static_cast<uint32_t>(inputs[which].size());
    SCOPED_TRACE(streams[which].first + ", round " + std::to_string(round));
    const int kind = static_cast<int>(random() % 5);
    const size_t near_start = std::min<size_t>(stream.size(), 600);
    for (int k = 0, n = 1 + static_cast<int>(random() % 4); k < n; ++k) {
      // Most damage goes into the headers, where the tables are.
      const size_t at = (random() % 2 ? random() % near_start : random() % stream.size());
      if (kind == 0) stream[at] = static_cast<char>(stream[at] ^ (1 << (random() % 8)));
      else if (kind == 1) stream[at] = static_cast<char>(random());
      else if (kind == 2) stream.resize(at);
      else if (kind == 3) stream.insert(at, 1, static_cast<char>(random()));
      else stream.erase(at, 1 + random() % 3);
      if (stream.empty()) break;
    }
    // A fresh run now and then; otherwise the codes and window of the last member stay.
    if (round % 7 == 0) SetUp();
    both(stream, size);
    if (HasFatalFailure()) return;
  }
}

TEST_F(DecoderDifferentialTest, RandomStreams) {
  std::mt19937 random(99);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    std::string stream(random() % 200, 0);
    for (auto& c : stream) c = static_cast<char>(random());
    // Headers that announce tables, with and without codes kept from before.
    if (!stream.empty() && round % 2 == 0) stream[0] = static_cast<char>(0x01 | (stream[0] & 0xFE));
    const uint32_t size = static_cast<uint32_t>(random() % 70000);
    both(stream, size);
    if (HasFatalFailure()) return;
  }
}

// A header with the literal code but no position code leaves the code-length code in the
// small tables, and positions are decoded with it (codes up to 16 bits, so through its tree).
TEST_F(DecoderDifferentialTest, PositionsThroughTheCodeLengthCode) {
  std::vector<uint8_t> cl(19);
  for (int t = 0; t < 17; ++t) cl[t] = static_cast<uint8_t>(t < 16 ? t + 1 : 16);
  std::vector<uint8_t> lit(511);
  for (int c = 'a'; c < 'a' + 7; ++c) lit[c] = 4;
  for (int c = 256; c <= 264; ++c) lit[c] = 4;
  std::mt19937 random(5);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    test::BitWriter w;
    w.put(round % 3 == 0 ? 0x49 : 0x09, 8);  // block flags: literal code only (table B or A)
    test::put_small_code(w, cl, true);      // code-length code, lengths 1 to 16
    w.put(265, 9);                          // literal/length count
    for (int i = 0; i < 265;) {
      if (lit[i] != 0) {
        w.put_code(cl, 3 + lit[i]);  // one length
        ++i;
        continue;
      }
      int run = 0;
      while (i + run < 265 && lit[i + run] == 0) ++run;
      if (run >= 19) {
        run = std::min(run, 274);
        w.put_code(cl, 2);                              // zero run
        w.put(static_cast<uint32_t>(run - 19), 8);
      } else if (run >= 3) {
        w.put_code(cl, 1);                              // zero run
        w.put(static_cast<uint32_t>(run - 3), 4);
      } else {
        run = 1;
        w.put_code(cl, 3);                              // length 0
      }
      i += run;
    }
    std::string stream = w.finish();
    for (int k = 0; k < 3000; ++k) stream.push_back(static_cast<char>(random()));
    if (round % 10 == 9) SetUp();
    both(stream, 1 + static_cast<uint32_t>(random() % 40000));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace ox2
