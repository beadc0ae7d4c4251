#pragma once

#include <string_view>

namespace tarvex {

inline constexpr std::string_view app_name = "Tarvex";
inline constexpr std::string_view app_version = "0.5.1-rc.23";
inline constexpr std::string_view app_identifier = "com.tarvex7.desktop";

} // namespace tarvex
