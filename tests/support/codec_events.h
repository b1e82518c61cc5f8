// Reports of a compressor or decoder turned into the text the one-thread path shows on the
// console (percentages with five backspaces, "File corrupt! "), for the codec's tests.
#pragma once
#include <cstdint>
#include <string>

#include "codec/codec_io.h"

namespace ox2::test {

class ConsoleText final : public CodecEvents {
 public:
  std::string text;
  int refusals = 0;  // tables_refused reports
  int pieces = 0;    // piece_flushed reports

  void compress_progress(uint32_t member_size, uint32_t bytes_coded) override;
  void piece_flushed(uint32_t member_size, int64_t owed) override;
  void tables_refused() override;
};

}  // namespace ox2::test
