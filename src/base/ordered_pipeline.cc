#include "base/ordered_pipeline.h"

#include <algorithm>

namespace ox2 {

size_t pipeline_slot_limit(const PipelineBounds& bounds) {
  const size_t each = std::max<size_t>(1, bounds.descriptors_per_slot);
  return std::max<size_t>(1, bounds.descriptors / each);
}

}  // namespace ox2
