#pragma once
// What the projection needs to decide about tool executions and message updates: the run's
// liveness record, the phase of a streamed update, a message's plain text and the one-line
// detail shown for a tool call. All pure but track_run_activity, which changes its record.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvex::agent_runtime {

struct ActiveToolCall {
    std::string tool_name;
    std::string started_at;

    bool operator==(ActiveToolCall const&) const = default;
};

// What the liveness report reads: the time of the run's last event, the tool executions that
// started and have not ended, and whether the run waits for the model.
struct RunLivenessState {
    std::string last_event_at;
    std::map<std::string, ActiveToolCall> active_tool_calls;
    bool waiting_model = true;
};

// A fresh state for a run (or a reopened one) that starts now: no tool open, waiting for the model.
[[nodiscard]] RunLivenessState new_active_run_state(std::string last_event_at);

// Stamps the event's time, follows turn starts and ends and opens or closes tool executions.
void track_run_activity(RunLivenessState& state, std::string_view type, nlohmann::json const& event,
                        std::string const& emitted_at);

// "start" for "start" and "*_start", "end" for "*_end", "done" and "error", else "update".
[[nodiscard]] std::string_view message_update_phase(std::string_view type);

// The message's "content" when it is a string; the "text" of its text parts joined when it is
// an array; otherwise empty.
[[nodiscard]] std::string extract_content_text(nlohmann::json const& message);

// A string with its white space runs collapsed to one space and trimmed, cut to 180 characters;
// none for anything else or nothing left.
[[nodiscard]] std::optional<std::string> summarize_text_value(nlohmann::json const& value);

// The detail line of a tool execution event, by tool name; none for tools without one.
[[nodiscard]] std::optional<std::string> summarize_tool_event(nlohmann::json const& event);

// The planning tools ("todo", "plan_mode_start", "plan_mode_complete").
[[nodiscard]] bool is_plan_tool_event(nlohmann::json const& event);

} // namespace tarvex::agent_runtime
