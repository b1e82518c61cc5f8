// Writes the crafted archives that bench/hostile/run times: members whose few packed bytes
// stand for many decoded ones, members that reach back before their own start, and many empty
// members of one name.
//   make_archives FOLDER
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/bit_writer.h"

namespace {

using namespace ox2::test;

// A block whose literal/length code holds 'x' and the longest match, and whose position code is
// the one symbol of the shortest distances: two literals, then the bytes past the stream's end
// read as ones, which are matches of two bytes back, until the member's size is made.
std::string endless_stream(bool reach_back) {
  BitWriter w;
  std::vector<uint8_t> lengths(511, 0);
  if (reach_back) {
    // A code of the one match symbol: the member's first symbol copies from before it.
    w.put(0x19, 8);
    w.put(0, 5);
    w.put(0, 5);
    w.put(0, 9);
    w.put(257 + 20, 9);
  } else {
    lengths['x'] = 1;
    lengths[257 + 20] = 1;
    w.put(0x19, 8);
    put_literal_lengths(w, lengths);
  }
  w.put(0, 5);  // the position code: one symbol, 0
  w.put(0, 5);
  if (!reach_back) {
    w.put_code(lengths, 'x');
    w.put_code(lengths, 'x');
  }
  return w.finish();
}

void write(const std::string& path, const Archive& archive) {
  std::ofstream(path, std::ios::binary) << build_archive(archive);
}

Archive endless_members(int count, uint32_t mib, bool reach_back) {
  Archive archive;
  for (int i = 0; i < count; ++i) {
    Member m;
    m.method = 1;
    m.name = "m" + std::to_string(1000 + i);
    m.data = endless_stream(reach_back);
    m.size = mib << 20;
    m.crc = 0;
    m.stamp = make_stamp(2000, 1, 1, 0, 0, 0);
    archive.members.push_back(m);
  }
  return archive;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_archives FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  write(folder + "/big15.ox2", endless_members(15, 128, false));
  write(folder + "/big1.ox2", endless_members(1, 128, false));
  write(folder + "/back15.ox2", endless_members(15, 128, true));
  write(folder + "/print300.ox2", endless_members(300, 4, false));
  Archive same;
  for (int i = 0; i < 100000; ++i) {
    Member m;
    m.name = "a";
    m.stamp = make_stamp(2000, 1, 1, 0, 0, 0);
    same.members.push_back(m);
  }
  write(folder + "/same100k.ox2", same);
  return 0;
}
