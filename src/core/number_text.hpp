#pragma once
// Unsigned decimal numbers written as text, as settings, environment variables and version
// texts write them.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace tarvex {

// One optional "+" then one or more ASCII digits, nothing else (no blanks), at most `limit`.
[[nodiscard]] std::optional<std::uint64_t> parse_plus_decimal(std::string_view text,
                                                              std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

} // namespace tarvex
