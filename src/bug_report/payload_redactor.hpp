#pragma once
// The payload redactor: before a payload leaves the program for an outside service, the values
// at a policy's key paths (one key, or two joined by ".") are hashed, masked, removed,
// pseudonymised or perturbed; the mapping from each replacement back to its text lets the
// service's answer be restored. Stateless; logs under "tarvex::io::redaction".

#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace tarvex::bug_report {

struct HashStrategy {};
struct MaskStrategy {
    std::string mask_char = "*"; // one character
    std::size_t keep_prefix = 0;
    std::size_t keep_suffix = 0;
};
struct RemoveStrategy {};
struct PseudonymizeStrategy {
    std::string label;
};
struct NumericPerturbStrategy {
    double ratio = 0;
};
using RedactionStrategy =
    std::variant<HashStrategy, MaskStrategy, RemoveStrategy, PseudonymizeStrategy, NumericPerturbStrategy>;

// "hash", "mask", "remove", "pseudonymize" or "numeric_perturb".
[[nodiscard]] std::string_view strategy_name(RedactionStrategy const& strategy);

struct FieldRedactionRule {
    std::string path;
    RedactionStrategy strategy;
};

struct RedactionPolicy {
    std::string name;
    std::vector<FieldRedactionRule> fields;
};

// Replacement -> the text it replaced.
using RedactionMapping = std::unordered_map<std::string, std::string>;

struct RedactedPayload {
    nlohmann::json value;
    RedactionMapping mapping;
    std::unordered_map<std::string, std::uint32_t> strategy_counts;
    std::uint32_t fields_redacted = 0;
};

struct MappingRecord {
    std::string field_path;
    std::string original;
    std::string replacement;
    std::string strategy;
};

class PayloadRedactor {
public:
    virtual ~PayloadRedactor() = default;
    // Never fails; logs "数据脱敏完成" with the count.
    [[nodiscard]] virtual RedactedPayload redact_payload(nlohmann::json const& value,
                                                         RedactionPolicy const& policy) const = 0;
    // Every replacement inside the value's strings turned back into its text, longest first.
    // Member names, numbers and booleans are never touched.
    [[nodiscard]] virtual nlohmann::json restore_payload(nlohmann::json value, RedactionMapping const& mapping) const = 0;
    [[nodiscard]] virtual std::vector<MappingRecord> mapping_records(RedactedPayload const& payload) const = 0;
};

class DefaultRedactor final : public PayloadRedactor {
public:
    RedactedPayload redact_payload(nlohmann::json const& value, RedactionPolicy const& policy) const override;
    nlohmann::json restore_payload(nlohmann::json value, RedactionMapping const& mapping) const override;
    std::vector<MappingRecord> mapping_records(RedactedPayload const& payload) const override;
};

// SipHash-1-3 with a 64-bit result.
[[nodiscard]] std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data);
// The shortest text that reads back as the same double, in fixed notation ("42", "0.1").
[[nodiscard]] std::string shortest_fixed_text(double value);

} // namespace tarvex::bug_report
