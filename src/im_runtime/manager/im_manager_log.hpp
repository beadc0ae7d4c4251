#pragma once
// Where the IM connector manager's log events go.

#include <string_view>

namespace tarvex::im_runtime {

inline constexpr std::string_view manager_log_target = "tarvex::im_runtime::manager";

} // namespace tarvex::im_runtime
