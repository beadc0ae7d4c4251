#pragma once
// The office runtime as the program assembles it: the PDF plug-in mode of the process.

#include "dispatch/module.hpp"

namespace tarvex::office_runtime {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::office_runtime
