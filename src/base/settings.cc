/*
 * Holds the run's settings; a reset restores the defaults but advances file_args_generation.
 */
#include "base/settings.h"

namespace ox2 {

RunSettings settings;

void reset_settings() {
  const uint64_t generation = settings.file_args_generation;
  settings = RunSettings{};
  settings.file_args_generation = generation + 1;
}

}  // namespace ox2
