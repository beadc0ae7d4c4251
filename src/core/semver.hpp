#pragma once
// Semantic versions (Semantic Versioning 2.0.0): strict parsing and precedence.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tarvex {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release; // dot-separated identifiers, empty for a release
    std::vector<std::string> build;       // build metadata, ignored by comparisons

    [[nodiscard]] static Result<SemVer> parse(std::string_view text);
    [[nodiscard]] std::string to_string() const;

    // Precedence: build metadata does not take part, so 1.0.0+a == 1.0.0+b.
    friend std::strong_ordering operator<=>(SemVer const& left, SemVer const& right);
    friend bool operator==(SemVer const& left, SemVer const& right)
    {
        return (left <=> right) == std::strong_ordering::equal;
    }
};

} // namespace tarvex
