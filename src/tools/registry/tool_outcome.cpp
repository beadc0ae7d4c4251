#include "tools/registry/tool_outcome.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.hpp"

namespace tarvex::tools {

namespace {

using json = nlohmann::json;

constexpr std::array<std::pair<std::string_view, ToolExecutionStatus>, 24> execution_texts{{
    {"ok", ToolExecutionStatus::Succeeded},
    {"done", ToolExecutionStatus::Succeeded},
    {"success", ToolExecutionStatus::Succeeded},
    {"successful", ToolExecutionStatus::Succeeded},
    {"succeeded", ToolExecutionStatus::Succeeded},
    {"complete", ToolExecutionStatus::Succeeded},
    {"completed", ToolExecutionStatus::Succeeded},
    {"partial", ToolExecutionStatus::Partial},
    {"partial_success", ToolExecutionStatus::Partial},
    {"partially_succeeded", ToolExecutionStatus::Partial},
    {"error", ToolExecutionStatus::Failed},
    {"failed", ToolExecutionStatus::Failed},
    {"failure", ToolExecutionStatus::Failed},
    {"blocked", ToolExecutionStatus::Blocked},
    {"needs_input", ToolExecutionStatus::Blocked},
    {"requires_input", ToolExecutionStatus::Blocked},
    {"waiting_for_approval", ToolExecutionStatus::Blocked},
    {"canceled", ToolExecutionStatus::Cancelled},
    {"cancelled", ToolExecutionStatus::Cancelled},
    {"timeout", ToolExecutionStatus::TimedOut},
    {"timed_out", ToolExecutionStatus::TimedOut},
    {"noop", ToolExecutionStatus::Skipped},
    {"no_op", ToolExecutionStatus::Skipped},
    {"skipped", ToolExecutionStatus::Skipped},
}};

constexpr std::array<std::pair<std::string_view, ToolCapabilityStatus>, 15> capability_texts{{
    {"ok", ToolCapabilityStatus::Available},
    {"available", ToolCapabilityStatus::Available},
    {"enabled", ToolCapabilityStatus::Available},
    {"degraded", ToolCapabilityStatus::Degraded},
    {"partial", ToolCapabilityStatus::Degraded},
    {"unavailable", ToolCapabilityStatus::Unavailable},
    {"missing", ToolCapabilityStatus::Unavailable},
    {"disabled", ToolCapabilityStatus::Unavailable},
    {"unauthorized", ToolCapabilityStatus::Unauthorized},
    {"forbidden", ToolCapabilityStatus::Unauthorized},
    {"permission_denied", ToolCapabilityStatus::Unauthorized},
    {"unsupported", ToolCapabilityStatus::Unsupported},
    {"not_supported", ToolCapabilityStatus::Unsupported},
    {"requires_approval", ToolCapabilityStatus::RequiresApproval},
    {"approval_required", ToolCapabilityStatus::RequiresApproval},
}};

// Trimmed of Unicode white space, ASCII letters lowered, each space and hyphen one "_".
std::string normalize_status_text(std::string_view text)
{
    auto normalized = ascii_lowercase(trim_unicode_whitespace(text));
    std::ranges::replace_if(normalized, [](char c) { return c == ' ' || c == '-'; }, '_');
    return normalized;
}

// The status text under the key: a string, or the string "status" of an object.
std::optional<std::string_view> status_text(json const& output, std::string_view key)
{
    if (!output.is_object())
        return std::nullopt;
    auto member = output.find(key);
    if (member == output.end())
        return std::nullopt;
    json const* value = &*member;
    if (value->is_object()) {
        auto status = value->find("status");
        if (status == value->end())
            return std::nullopt;
        value = &*status;
    }
    if (!value->is_string())
        return std::nullopt;
    return std::string_view(value->get_ref<std::string const&>());
}

template <class Status, std::size_t N>
Status match_status(json const& output, std::string_view key,
                    std::array<std::pair<std::string_view, Status>, N> const& table, Status fallback)
{
    auto text = status_text(output, key);
    if (!text)
        return fallback;
    auto normalized = normalize_status_text(*text);
    for (auto const& [accepted, status] : table)
        if (accepted == normalized)
            return status;
    return fallback;
}

} // namespace

std::string_view execution_status_text(ToolExecutionStatus status)
{
    switch (status) {
    case ToolExecutionStatus::Succeeded: return "succeeded";
    case ToolExecutionStatus::Partial: return "partial";
    case ToolExecutionStatus::Failed: return "failed";
    case ToolExecutionStatus::Blocked: return "blocked";
    case ToolExecutionStatus::Cancelled: return "cancelled";
    case ToolExecutionStatus::TimedOut: return "timed_out";
    case ToolExecutionStatus::Skipped: return "skipped";
    }
    return "succeeded";
}

std::string_view capability_status_text(ToolCapabilityStatus status)
{
    switch (status) {
    case ToolCapabilityStatus::Available: return "available";
    case ToolCapabilityStatus::Degraded: return "degraded";
    case ToolCapabilityStatus::Unavailable: return "unavailable";
    case ToolCapabilityStatus::Unauthorized: return "unauthorized";
    case ToolCapabilityStatus::Unsupported: return "unsupported";
    case ToolCapabilityStatus::RequiresApproval: return "requires_approval";
    }
    return "available";
}

std::vector<json> read_outcome_list(json const& output, std::string_view key)
{
    if (!output.is_object())
        return {};
    auto member = output.find(key);
    if (member == output.end() || member->is_null())
        return {};
    if (member->is_array())
        return member->get<std::vector<json>>();
    return {*member};
}

ToolExecutionOutcome normalize_tool_outcome(json const& output)
{
    return {
        match_status(output, "execution_status", execution_texts, ToolExecutionStatus::Succeeded),
        match_status(output, "capability_status", capability_texts, ToolCapabilityStatus::Available),
        read_outcome_list(output, "evidence"),
        read_outcome_list(output, "artifacts"),
        read_outcome_list(output, "limitations"),
    };
}

ToolExecutionOutcome handler_error_outcome(std::string const& error_text)
{
    ToolExecutionOutcome outcome;
    outcome.execution_status = ToolExecutionStatus::Failed;
    outcome.limitations.push_back(json{{"kind", "handler_error"}, {"message", error_text}});
    return outcome;
}

ToolExecutionResult succeeded_tool_result(std::string tool_name, std::string call_id, json output,
                                          std::uint64_t duration_ms)
{
    auto outcome = normalize_tool_outcome(output);
    return {std::move(tool_name), std::move(call_id), true, std::move(output), std::nullopt, duration_ms,
            std::move(outcome)};
}

ToolExecutionResult failed_tool_result(std::string tool_name, std::string call_id, std::string error_text,
                                       std::uint64_t duration_ms)
{
    auto outcome = handler_error_outcome(error_text);
    json output{{"error", error_text}};
    return {std::move(tool_name), std::move(call_id), false, std::move(output), std::move(error_text), duration_ms,
            std::move(outcome)};
}

} // namespace tarvex::tools
