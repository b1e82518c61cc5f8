#include "codec/huffman.h"

#include <cassert>

namespace ox2 {

namespace {

uint16_t heap[max_huffman_symbols + 1];  // 1-based min-heap of node numbers by frequency
uint16_t tree_left[max_huffman_nodes];
uint16_t tree_right[max_huffman_nodes];
uint16_t leaf_order[max_huffman_symbols];  // leaves as they leave the heap, least frequent first

// Moves heap[i] down to its place. On equal frequencies the left child is taken, and a node
// stops above a child of equal frequency.
void sift_down(const uint16_t* freq, int i, int h) {
  uint16_t k = heap[i];
  while (2 * i <= h) {
    int j = 2 * i;
    if (j < h && freq[heap[j + 1]] < freq[heap[j]]) ++j;
    if (freq[k] <= freq[heap[j]]) break;
    heap[i] = heap[j];
    i = j;
  }
  heap[i] = k;
}

// Leaves counted at depth 16 though they stand deeper leave the Kraft total above 2^16.
// Each step takes one leaf from depth 16 and splits the deepest leaf above 16 into two one
// level deeper: the total falls by one unit of depth 16 and the number of leaves stays.
void repair_depth_16(uint32_t* count) {
  uint64_t total = 0;
  for (int d = 1; d <= 16; ++d) total += uint64_t{count[d]} << (16 - d);
  while (total > 65536) {
    count[16] -= 1;
    int d = 15;
    while (count[d] == 0) --d;
    count[d] -= 1;
    count[d + 1] += 2;
    total -= 1;
  }
}

// The same squeeze to at most 15 bits, for the literal/length code whose lengths travel as
// 0 to 15: the leaves of depth 16 move up to 15, then the total is brought back to 2^15.
void repair_depth_15(uint32_t* count) {
  count[15] += count[16];
  count[16] = 0;
  uint64_t total = 0;
  for (int d = 1; d <= 15; ++d) total += uint64_t{count[d]} << (15 - d);
  while (total > 32768) {
    count[15] -= 1;
    int d = 14;
    while (count[d] == 0) --d;
    count[d] -= 1;
    count[d + 1] += 2;
    total -= 1;
  }
}

}  // namespace

uint16_t build_huffman_code(int n, uint16_t* freq, uint8_t* len, uint16_t* code,
                            int max_length) {
  assert(n >= 2 && n <= max_huffman_symbols);
  for (int s = 0; s < n; ++s) {
    len[s] = 0;
    code[s] = 0;
  }
  int h = 0;
  for (int s = 0; s < n; ++s)
    if (freq[s] != 0) heap[++h] = static_cast<uint16_t>(s);
  if (h < 2) return h == 1 ? heap[1] : 0;

  for (int i = h / 2; i >= 1; --i) sift_down(freq, i, h);

  int leaves = 0;
  int next = n;
  while (h > 1) {
    uint16_t i = heap[1];
    if (i < n) leaf_order[leaves++] = i;
    heap[1] = heap[h--];
    sift_down(freq, 1, h);
    uint16_t j = heap[1];
    if (j < n) leaf_order[leaves++] = j;
    tree_left[next] = i;
    tree_right[next] = j;
    freq[next] = static_cast<uint16_t>(freq[i] + freq[j]);
    heap[1] = static_cast<uint16_t>(next);
    sift_down(freq, 1, h);
    ++next;
  }
  uint16_t root = heap[1];

  // Depth of every leaf, deeper than 16 counted at 16. An explicit stack stands for the
  // recursion; the counts do not depend on the order of the walk.
  uint32_t count[17] = {};
  struct Visit {
    uint16_t node;
    uint16_t depth;
  };
  Visit stack[max_huffman_nodes];
  int top = 0;
  stack[top++] = {root, 0};
  while (top > 0) {
    Visit v = stack[--top];
    if (v.node < n) {
      count[v.depth < 16 ? v.depth : 16] += 1;
    } else {
      uint16_t d = static_cast<uint16_t>(v.depth + 1);
      stack[top++] = {tree_left[v.node], d};
      stack[top++] = {tree_right[v.node], d};
    }
  }
  repair_depth_16(count);
  if (max_length < 16 && count[16] != 0) repair_depth_15(count);

  // The least frequent leaves take the longest codes.
  int k = 0;
  for (int d = 16; d >= 1; --d)
    for (uint32_t c = 0; c < count[d]; ++c) len[leaf_order[k++]] = static_cast<uint8_t>(d);
  assert(k == leaves);

  uint16_t start[18];
  start[1] = 0;
  for (int d = 1; d <= 16; ++d)
    start[d + 1] = static_cast<uint16_t>(start[d] + (count[d] << (16 - d)));
  for (int s = 0; s < n; ++s) {
    int d = len[s];
    if (d > 0) {
      code[s] = start[d];
      start[d] = static_cast<uint16_t>(start[d] + (1u << (16 - d)));
    }
  }
  return root;
}

}  // namespace ox2
