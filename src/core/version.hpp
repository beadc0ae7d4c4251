#pragma once

#include <string_view>

namespace tarvex {

inline constexpr std::string_view app_name = "Tarvex";
inline constexpr std::string_view app_version = "0.5.1-rc.23";
inline constexpr std::string_view app_identifier = "com.tarvex7.desktop";

// The operating system and processor architecture of this build, joined by "-", as platform-keyed
// names (update channels, component packs, reports) spell them.
inline constexpr std::string_view platform_text =
#if defined(__x86_64__)
    "linux-x86_64";
#elif defined(__aarch64__)
    "linux-aarch64";
#elif defined(__i386__)
    "linux-i686";
#elif defined(__arm__)
    "linux-armv7";
#else
    "linux-unknown";
#endif

} // namespace tarvex
