#pragma once
// The closed vocabularies of the verification records. Three are held as enumerations and parsed
// exactly (no trimming, no case folding); the others travel as stored text, guarded only by the
// tables' checks. Each text is written as stored.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.hpp"

namespace tarvex::true_sources {

enum class TrueSourceMode : std::uint8_t { None, Sourced, HighAssurance };
enum class TrueSourceKind : std::uint8_t { Web, PublicPdf, LocalDocument };
enum class VerificationVerdict : std::uint8_t {
    Supported,
    PartiallySupported,
    Conflicting,
    Unsupported,
    SourceChanged,
    Unable,
};

// validation "未知真实来源模式" for anything but "none", "sourced", "high_assurance".
[[nodiscard]] Result<TrueSourceMode> parse_true_source_mode(std::string_view text);
// validation "未知真实来源类型" for anything but "web", "public_pdf", "local_document".
[[nodiscard]] Result<TrueSourceKind> parse_true_source_kind(std::string_view text);
// validation "未知核验状态" for anything outside the six verdicts.
[[nodiscard]] Result<VerificationVerdict> parse_verification_verdict(std::string_view text);

[[nodiscard]] std::string_view true_source_mode_text(TrueSourceMode mode);
[[nodiscard]] std::string_view true_source_kind_text(TrueSourceKind kind);
[[nodiscard]] std::string_view verification_verdict_text(VerificationVerdict verdict);

// validation label + " 非法" unless the value is one of the allowed texts exactly.
[[nodiscard]] Result<void> require_allowed_value(std::string_view value, std::span<std::string_view const> allowed,
                                                 std::string_view label);

// The feedback reasons, in their documented order.
inline constexpr std::string_view feedback_reasons[] = {"citation_error", "source_outdated", "source_not_supporting",
                                                        "source_changed", "other"};

} // namespace tarvex::true_sources
