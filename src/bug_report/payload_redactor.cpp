#include "bug_report/payload_redactor.hpp"

#include "core/log.hpp"

namespace tarvex::bug_report {

namespace {

void restore_texts(nlohmann::json& value, PlaceholderMap const& placeholders)
{
    if (value.is_string()) {
        auto text = value.get<std::string>();
        for (auto const& [placeholder, original] : placeholders)
            for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + original.size()))
                text.replace(at, placeholder.size(), original);
        value = std::move(text);
    } else if (value.is_structured()) {
        for (auto& element : value)
            restore_texts(element, placeholders);
    }
}

} // namespace

Result<RedactedPayload> DefaultRedactor::redact_payload(nlohmann::json const& value, RedactionPolicy const& policy) const
{
    log::info("tarvex::bug_report::redactor", "payload redacted",
              {{"policy", policy.name}, {"rules", std::uint64_t{policy.rules.size()}}});
    if (!policy.rules.empty())
        return std::unexpected(AppError::internal("payload redaction rules are not supported: " + policy.name));
    return RedactedPayload{value, {}};
}

nlohmann::json DefaultRedactor::restore_payload(nlohmann::json value, PlaceholderMap const& placeholders) const
{
    if (!placeholders.empty())
        restore_texts(value, placeholders);
    return value;
}

std::vector<std::pair<std::string, std::string>> DefaultRedactor::placeholder_entries(PlaceholderMap const& placeholders) const
{
    return {placeholders.begin(), placeholders.end()};
}

} // namespace tarvex::bug_report
