#pragma once
// The bounds a test or a benchmark reads its helper children under: far above what any of them
// prints, so a bound never shapes a figure, and still a bound, as everywhere in the program.

#include "platform/child_process.hpp"

namespace tarvex::testing {

inline constexpr platform::CaptureBounds ample_capture{64 << 20, 16 << 20};

} // namespace tarvex::testing
