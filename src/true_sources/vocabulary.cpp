#include "true_sources/vocabulary.hpp"

#include <array>
#include <string>

namespace tarvex::true_sources {

namespace {

constexpr std::array<std::string_view, 3> mode_texts = {"none", "sourced", "high_assurance"};
constexpr std::array<std::string_view, 3> kind_texts = {"web", "public_pdf", "local_document"};
constexpr std::array<std::string_view, 6> verdict_texts = {"supported",   "partially_supported", "conflicting",
                                                           "unsupported", "source_changed",      "unable"};

static_assert(kind_texts.size() == static_cast<std::size_t>(TrueSourceKind::LocalDocument) + 1);
static_assert(verdict_texts.size() == static_cast<std::size_t>(VerificationVerdict::Unable) + 1);

// The position of the text in the table, exactly as written.
template <class Enum, std::size_t N>
Result<Enum> parse_exact(std::array<std::string_view, N> const& texts, std::string_view text, char const* unknown)
{
    for (std::size_t index = 0; index < N; ++index)
        if (texts[index] == text)
            return static_cast<Enum>(index);
    return std::unexpected(AppError::validation(unknown));
}

} // namespace

Result<TrueSourceMode> parse_true_source_mode(std::string_view text)
{
    return parse_exact<TrueSourceMode>(mode_texts, text, "未知真实来源模式");
}

Result<TrueSourceKind> parse_true_source_kind(std::string_view text)
{
    return parse_exact<TrueSourceKind>(kind_texts, text, "未知真实来源类型");
}

Result<VerificationVerdict> parse_verification_verdict(std::string_view text)
{
    return parse_exact<VerificationVerdict>(verdict_texts, text, "未知核验状态");
}

std::string_view true_source_mode_text(TrueSourceMode mode) { return mode_texts[static_cast<std::size_t>(mode)]; }
std::string_view true_source_kind_text(TrueSourceKind kind) { return kind_texts[static_cast<std::size_t>(kind)]; }
std::string_view verification_verdict_text(VerificationVerdict verdict)
{
    return verdict_texts[static_cast<std::size_t>(verdict)];
}

Result<void> require_allowed_value(std::string_view value, std::span<std::string_view const> allowed,
                                   std::string_view label)
{
    for (auto candidate : allowed)
        if (candidate == value)
            return {};
    return std::unexpected(AppError::validation(std::string(label) + " 非法"));
}

} // namespace tarvex::true_sources
