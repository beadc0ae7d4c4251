#pragma once
// The payload redactor: hides the values at a policy's key paths behind placeholders before a
// payload leaves the program, and puts them back into what comes back. Stateless.
// Only the empty policy is served so far; a policy with rules is refused rather than passed
// through unredacted.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace tarvex::bug_report {

struct RedactionPolicy {
    std::string name;
    std::vector<std::string> rules; // dotted key paths
};

// Placeholder -> the text it stands for.
using PlaceholderMap = std::map<std::string, std::string>;

struct RedactedPayload {
    nlohmann::json value;
    PlaceholderMap placeholders;
};

class PayloadRedactor {
public:
    virtual ~PayloadRedactor() = default;
    // Logs one event naming the policy.
    [[nodiscard]] virtual Result<RedactedPayload> redact_payload(nlohmann::json const& value,
                                                                 RedactionPolicy const& policy) const = 0;
    // Every placeholder of the map in the value's texts replaced by what it stands for.
    [[nodiscard]] virtual nlohmann::json restore_payload(nlohmann::json value, PlaceholderMap const& placeholders) const = 0;
    [[nodiscard]] virtual std::vector<std::pair<std::string, std::string>>
    placeholder_entries(PlaceholderMap const& placeholders) const = 0;
};

class DefaultRedactor final : public PayloadRedactor {
public:
    Result<RedactedPayload> redact_payload(nlohmann::json const& value, RedactionPolicy const& policy) const override;
    nlohmann::json restore_payload(nlohmann::json value, PlaceholderMap const& placeholders) const override;
    std::vector<std::pair<std::string, std::string>> placeholder_entries(PlaceholderMap const& placeholders) const override;
};

} // namespace tarvex::bug_report
