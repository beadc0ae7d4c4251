/*
 * Turns token usage, run summaries and the runtime state into JSON, and reads usage back out of
 * runtime messages. Usage starts in parse_pi_usage, which makes one record per message;
 * add_run_usage folds such records into a running sum, and the serializers write that sum alone or
 * inside a summary. The ordered serializers are the one place where key names are set, and the
 * value-tree forms convert their result. The functions share no state and take no locks.
 */
#include "agent_runtime/run_records.hpp"

#include <limits>

#include "core/json_value.hpp"
#include "bug_report/diagnostics_log.hpp"
#include "chat/history.hpp"

namespace tarvex::agent_runtime {
namespace {

// The builtin returns true when the exact sum does not fit, and sum then holds the wrapped value,
// so the maximum is returned instead: 2^64 - 1 plus 5 stays 2^64 - 1, not 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return std::numeric_limits<std::uint64_t>::max();
    return sum;
}

// Reads a count leniently: a usage that is no object, a missing key, a string or a fraction such
// as 12.5 gives 0, so one bad field does not lose the others.
std::uint64_t count_of(nlohmann::json const& usage, std::string_view key)
{
    if (!usage.is_object())
        return 0;
    auto found = usage.find(key);
    if (found == usage.end() || !found->is_number_integer())
        return 0;
    // Unsigned comes first because is_number_integer is true for it too: a count above 2^63 - 1
    // read as int64 would turn negative and be dropped to 0.
    if (found->is_number_unsigned())
        return found->get<std::uint64_t>();
    auto value = found->get<std::int64_t>();
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// Tells a real 0 from an unusable value, which count_of alone cannot: both come back from it as 0.
bool non_negative_integer(nlohmann::json const& usage, std::string_view key)
{
    if (!usage.is_object())
        return false;
    auto found = usage.find(key);
    return found != usage.end() &&
           (found->is_number_unsigned() || (found->is_number_integer() && found->get<std::int64_t>() >= 0));
}

} // namespace

void add_run_usage(AgentRunUsage& into, AgentRunUsage const& more)
{
    into.input_tokens = saturating_add(into.input_tokens, more.input_tokens);
    into.output_tokens = saturating_add(into.output_tokens, more.output_tokens);
    into.total_tokens = saturating_add(into.total_tokens, more.total_tokens);
    into.cache_read_tokens = saturating_add(into.cache_read_tokens, more.cache_read_tokens);
    into.cache_write_tokens = saturating_add(into.cache_write_tokens, more.cache_write_tokens);
    // Parsed records carry 1 here, so folding three of them into an empty sum gives 3.
    into.model_call_count = saturating_add(into.model_call_count, more.model_call_count);
}

nlohmann::ordered_json serialize_run_usage(AgentRunUsage const& usage)
{
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the output.
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["inputTokens"] = usage.input_tokens;
    value["outputTokens"] = usage.output_tokens;
    value["totalTokens"] = usage.total_tokens;
    value["cacheReadTokens"] = usage.cache_read_tokens;
    value["cacheWriteTokens"] = usage.cache_write_tokens;
    value["modelCallCount"] = usage.model_call_count;
    return value;
}

nlohmann::ordered_json serialize_run_summary(AgentRunSummary const& summary)
{
    using ordered = nlohmann::ordered_json;
    ordered value = ordered::object();
    value["executionId"] = summary.execution_id;
    value["sessionId"] = summary.session_id;
    value["runtimeSessionId"] = summary.runtime_session_id;
    value["snapshotId"] = summary.snapshot_id;
    value["status"] = summary.status;
    value["startedAt"] = summary.started_at;
    value["settledAt"] = text_or_null<ordered>(summary.settled_at);
    // Both branches are wrapped in ordered because the conditional needs one common type. An
    // absent duration stays null, distinct from a measured 0.
    value["durationMs"] = summary.duration_ms ? ordered(*summary.duration_ms) : ordered(nullptr);
    value["stopReason"] = text_or_null<ordered>(summary.stop_reason);
    value["messageCount"] = summary.message_count;
    value["toolCallCount"] = summary.tool_call_count;
    value["compactionCount"] = summary.compaction_count;
    value["retryCount"] = summary.retry_count;
    value["usage"] = summary.usage ? serialize_run_usage(*summary.usage) : ordered(nullptr);
    value["fault"] = summary.fault ? serialize_client_fault(*summary.fault) : ordered(nullptr);
    return value;
}

nlohmann::json run_summary_value(AgentRunSummary const& summary)
{
    // A key added to the ordered serializer shows up here as well, with no second list to keep in
    // step.
    return nlohmann::json(serialize_run_summary(summary));
}

nlohmann::json run_usage_value(AgentRunUsage const& usage)
{
    return nlohmann::json(serialize_run_usage(usage));
}

std::optional<AgentRunUsage> parse_pi_usage(nlohmann::json const& message)
{
    if (!message.is_object())
        return std::nullopt;
    auto found = message.find("usage");
    if (found == message.end())
        return std::nullopt;
    auto const& usage = *found;
    AgentRunUsage parsed;
    parsed.input_tokens = count_of(usage, "input");
    parsed.output_tokens = count_of(usage, "output");
    parsed.cache_read_tokens = count_of(usage, "cacheRead");
    parsed.cache_write_tokens = count_of(usage, "cacheWrite");
    // A reported total wins even when it is 0 or differs from the parts. Without a usable one,
    // input 100, output 20, cacheRead 50 and cacheWrite 0 give 170.
    if (non_negative_integer(usage, "totalTokens")) {
        parsed.total_tokens = count_of(usage, "totalTokens");
    } else {
        parsed.total_tokens = saturating_add(
            saturating_add(saturating_add(parsed.input_tokens, parsed.output_tokens), parsed.cache_read_tokens),
            parsed.cache_write_tokens);
    }
    // Set even when "usage" is null or no object: the call still counts, with zero tokens.
    parsed.model_call_count = 1;
    return parsed;
}

std::optional<ClientFaultV1> fault_for_error_category(std::optional<std::string> const& category)
{
    if (!category)
        return std::nullopt;
    auto code = chat::fault_code_for_error_category(*category);
    // A category without a code gives no fault here, whereas decide_settlement falls back to a
    // general code for a failed run.
    if (!code)
        return std::nullopt;
    return new_client_fault(*code);
}

nlohmann::ordered_json serialize_runtime_state(AgentRuntimeState const& state)
{
    using ordered = nlohmann::ordered_json;
    ordered value = ordered::object();
    value["runtimeId"] = state.runtime_id;
    value["engine"] = state.engine;
    value["version"] = state.version;
    value["phase"] = state.phase;
    value["capabilities"] = state.capabilities;
    value["activeRunCount"] = state.active_run_count;
    value["lastErrorCode"] = text_or_null<ordered>(state.last_error_code);
    value["updatedAt"] = state.updated_at;
    return value;
}

AgentRuntimeState default_runtime_state(std::uint32_t active_run_count)
{
    // Designated initializers must follow the order in which the struct declares its fields.
    return AgentRuntimeState{
        .runtime_id = std::string(runtime_name),
        .engine = std::string(runtime_name),
        .version = std::string(runtime_version),
        .phase = active_run_count > 0 ? "running" : "ready",
        .capabilities = {"messages", "thinking", "tools", "compaction", "retry", "extensions", "packages",
                         "session_tree", "steering", "follow_up"},
        .active_run_count = active_run_count,
        .last_error_code = std::nullopt,
        .updated_at = run_timestamp_now(),
    };
}

// Each call reads the clock anew, so a caller that needs one moment in several records keeps the
// string, as settle_run does for the row, the summary and the event.
std::string run_timestamp_now()
{
    return bug_report::diagnostics_timestamp_now();
}

} // namespace tarvex::agent_runtime
