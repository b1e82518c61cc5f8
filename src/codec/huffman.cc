#include "codec/huffman.h"

#include <cassert>

namespace ox2 {

namespace {

// Moves heap[i] down to its place. On equal frequencies the left child is taken, and a node
// stops above a child of equal frequency.
void sift_down(uint16_t* heap, const uint16_t* freq, int i, int h) {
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

// Brings the depth counts within `limit` (16, or 15 for the literal/length code) keeping the
// number of leaves: leaves below the limit move up to it (leaves deeper than 16 were counted
// at 16 already), which overfills the code space; then each step takes one leaf from the
// deepest level and splits the deepest leaf above it into two one level deeper, lowering the
// Kraft total by one unit of the deepest level, until the code is complete again.
void repair_depths(uint32_t* count, int limit) {
  for (int d = limit + 1; d <= 16; ++d) {
    count[limit] += count[d];
    count[d] = 0;
  }
  uint64_t total = 0;
  for (int d = 1; d <= limit; ++d) total += uint64_t{count[d]} << (limit - d);
  while (total > (uint64_t{1} << limit)) {
    count[limit] -= 1;
    int d = limit - 1;
    while (count[d] == 0) --d;
    count[d] -= 1;
    count[d + 1] += 2;
    total -= 1;
  }
}

}  // namespace

uint16_t build_huffman_code(HuffmanScratch& scratch, int n, uint16_t* freq, uint8_t* len,
                            uint16_t* code, int max_length) {
  uint16_t* const heap = scratch.heap;
  uint16_t* const tree_left = scratch.tree_left;
  uint16_t* const tree_right = scratch.tree_right;
  uint16_t* const leaf_order = scratch.leaf_order;
  assert(n >= 2 && n <= max_huffman_symbols);
  for (int s = 0; s < n; ++s) {
    len[s] = 0;
    code[s] = 0;
  }
  int h = 0;
  for (int s = 0; s < n; ++s)
    if (freq[s] != 0) heap[++h] = static_cast<uint16_t>(s);
  if (h < 2) return h == 1 ? heap[1] : 0;

  for (int i = h / 2; i >= 1; --i) sift_down(heap, freq, i, h);

  int leaves = 0;
  int next = n;
  while (h > 1) {
    uint16_t i = heap[1];
    if (i < n) leaf_order[leaves++] = i;
    heap[1] = heap[h--];
    sift_down(heap, freq, 1, h);
    uint16_t j = heap[1];
    if (j < n) leaf_order[leaves++] = j;
    tree_left[next] = i;
    tree_right[next] = j;
    freq[next] = static_cast<uint16_t>(freq[i] + freq[j]);
    heap[1] = static_cast<uint16_t>(next);
    sift_down(heap, freq, 1, h);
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
  repair_depths(count, 16);
  if (max_length < 16 && count[16] != 0) repair_depths(count, 15);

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
