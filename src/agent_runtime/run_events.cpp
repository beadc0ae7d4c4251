/*
 * Turns one raw runtime event into at most one JSON object for the front-end. project_run_event
 * picks a builder by the event's type, and a type it doesn't know gives nothing. The builders read
 * the event through lookups that tolerate missing or mistyped members, and fill gaps with null or
 * a default, so the front-end finds the same keys for a given kind of event. They keep no state
 * between events. The coroutine at the end adds the one thing an event lacks, the runtime session
 * id, and looks it up just for the session events.
 */
#include "agent_runtime/run_events.hpp"

#include "agent_runtime/run_classify.hpp"
#include "agent_runtime/run_json.hpp"
#include "agent_runtime/run_plans.hpp"
#include "agent_runtime/run_state.hpp"
#include "agent_runtime/run_tools.hpp"
#include "core/async.hpp"

namespace tarvex::agent_runtime {
namespace {

using nlohmann::json;

// A missing member becomes an explicit null, so the projected object has the key either way. A
// member that is present is copied with whatever type it has, unchecked.
json copied(json const& event, std::string_view key)
{
    auto const* found = json_at(event, {key});
    return found ? *found : json(nullptr);
}

json phase_object(std::string_view kind, std::string_view type, std::string_view phase)
{
    return json{{"kind", kind}, {"sourceType", type}, {"phase", phase}};
}

std::optional<json> message_event(std::string_view type, json const& event)
{
    auto const* message = json_at(event, {"message"});
    if (!message)
        return std::nullopt;
    // Messages of another role are dropped here: one with the role "tool", for example, projects
    // to nothing.
    auto role = string_at(*message, {"role"});
    if (!role || (*role != "user" && *role != "system" && *role != "assistant"))
        return std::nullopt;
    bool const start = type == "message_start";
    auto object = phase_object("message", type, start ? "start" : "end");
    object["role"] = *role;
    object["text"] = extract_content_text(*message);
    object["stopReason"] = copied(*message, "stopReason");
    object["deltaType"] = start ? "start" : "done";
    return object;
}

std::optional<json> message_update_event(json const& event)
{
    auto const* update = json_at(event, {"assistantMessageEvent"});
    if (!update)
        return std::nullopt;
    auto update_type = string_at(*update, {"type"});
    if (!update_type)
        return std::nullopt;
    // "thinking_delta" gives an object of kind "thinking", "text_delta" one of kind "message". An
    // update type outside both groups, such as "toolcall_delta", is dropped below.
    bool const thinking = update_type->starts_with("thinking_");
    bool const text = *update_type == "start" || *update_type == "done" || *update_type == "error" ||
                      *update_type == "text_start" || *update_type == "text_delta" || *update_type == "text_end";
    if (!thinking && !text)
        return std::nullopt;

    // "content" is looked at just when the "delta" key is absent. A delta that is present but not
    // a string, null included, gives empty text and doesn't fall back to the content.
    auto const* streamed = json_at(*update, {"delta"});
    if (!streamed)
        streamed = json_at(*update, {"content"});
    std::string streamed_text = streamed && streamed->is_string() ? streamed->get<std::string>() : std::string();

    auto object = phase_object(thinking ? "thinking" : "message", "message_update", message_update_phase(*update_type));
    object["text"] = std::move(streamed_text);
    object["deltaType"] = *update_type;
    // Role and stop reason belong to the message kind alone; a "thinking" object goes out without
    // these two keys.
    if (!thinking) {
        object["role"] = "assistant";
        object["stopReason"] = nullptr;
    }
    return object;
}

json compaction_event(std::string_view type, json const& event)
{
    auto object = phase_object("compaction", type, type == "compaction_start" ? "start" : "end");
    auto reason = string_at(event, {"reason"});
    object["reason"] = reason ? *reason : std::string("manual");
    auto const* summary = json_at(event, {"result", "summary"});
    object["summary"] = summary ? *summary : json(nullptr);
    // Counts as aborted just for the JSON value true; a missing member, null or the string "true"
    // reads as false. willRetry below follows the same rule.
    auto const* aborted = json_at(event, {"aborted"});
    object["aborted"] = aborted && aborted->is_boolean() && aborted->get<bool>();
    auto const* will_retry = json_at(event, {"willRetry"});
    object["willRetry"] = will_retry && will_retry->is_boolean() && will_retry->get<bool>();
    object["errorMessage"] = copied(event, "errorMessage");
    return object;
}

json retry_event(std::string_view type, json const& event)
{
    // Whatever doesn't end in "_start" or "_scheduled" is taken as the end of a retry:
    // "summarization_retry_scheduled" is a start, "auto_retry_end" an end.
    bool const starts = type.ends_with("_start") || type.ends_with("_scheduled");
    auto object = phase_object("retry", type, starts ? "start" : "end");
    auto const* attempt = json_at(event, {"attempt"});
    // The unsigned test comes first so that a very large count isn't read as a negative signed
    // number. An attempt of 3 is kept; -1, 2.5, a string or a missing member becomes 1.
    bool const counted = attempt && (attempt->is_number_unsigned() ||
                                     (attempt->is_number_integer() && attempt->get<std::int64_t>() >= 0));
    object["attempt"] = counted ? *attempt : json(1);
    object["maxAttempts"] = copied(event, "maxAttempts");
    object["delayMs"] = copied(event, "delayMs");
    // The presence of the key decides, not its value: an errorMessage of null still wins over
    // finalError.
    auto const* error = json_at(event, {"errorMessage"});
    object["errorMessage"] = error ? *error : copied(event, "finalError");
    object["success"] = copied(event, "success");
    return object;
}

std::optional<json> tool_event(std::string_view type, json const& event)
{
    // The order matters: a tool event that carries a plan becomes a plan object. An event of a
    // plan tool without a plan to extract is then suppressed, so it doesn't show up as an ordinary
    // tool call.
    if (auto plan = extract_plan_from_tool_result(type, event))
        return plan;
    if (is_plan_tool_event(event))
        return std::nullopt;
    // The suffix gives the phase: "tool_execution_start" is "start", "tool_execution_end" is
    // "end", and "tool_execution_update" falls through to "update".
    std::string_view phase = type.ends_with("_start") ? "start" : type.ends_with("_end") ? "end" : "update";
    auto object = phase_object("tool", type, phase);
    auto id = string_at(event, {"toolCallId"});
    auto name = string_at(event, {"toolName"});
    object["toolCallId"] = id ? *id : std::string();
    object["toolName"] = name ? *name : std::string("tool");
    object["title"] = nullptr;
    auto detail = summarize_tool_event(event);
    object["detail"] = detail ? json(*detail) : json(nullptr);
    object["isError"] = copied(event, "isError");
    auto code = classify_tool_error(event);
    object["errorCode"] = code ? json(*code) : json(nullptr);
    return object;
}

} // namespace

// The type is passed on its own and decides the builder; a "type" member inside the event isn't
// consulted here. A new event type stays invisible to the front-end until a branch is added.
std::optional<json> project_run_event(std::string_view type, json const& event,
                                      std::optional<std::string> const& runtime_session_id)
{
    if (type == "turn_start" || type == "turn_end") {
        auto object = phase_object("turn", type, type == "turn_start" ? "start" : "end");
        object["turnIndex"] = copied(event, "turnIndex");
        return object;
    }
    if (type == "agent_start" || type == "agent_end") {
        if (!runtime_session_id)
            return std::nullopt;
        auto object = phase_object("session", type, type == "agent_start" ? "start" : "end");
        object["runtimeSessionId"] = *runtime_session_id;
        object["sessionName"] = nullptr;
        return object;
    }
    if (type == "message_start" || type == "message_end")
        return message_event(type, event);
    if (type == "message_update")
        return message_update_event(event);
    // A queue object has no phase, unlike those from phase_object. A missing list becomes an empty
    // array, so a reader can iterate over both lists; a present value is copied as it is.
    if (type == "queue_update") {
        auto steering = json_at(event, {"steering"});
        auto follow_up = json_at(event, {"followUp"});
        return json{{"kind", "queue"},
                    {"sourceType", "queue_update"},
                    {"steering", steering ? *steering : json::array()},
                    {"followUp", follow_up ? *follow_up : json::array()}};
    }
    if (type == "entry_appended")
        return plan_from_custom_entry(event);
    if (type == "compaction_start" || type == "compaction_end")
        return compaction_event(type, event);
    if (type == "tool_execution_start" || type == "tool_execution_update" || type == "tool_execution_end")
        return tool_event(type, event);
    // Matched by prefix, so further steps of the two retry families reach retry_event without a
    // branch of their own.
    if (type.starts_with("auto_retry_") || type.starts_with("summarization_retry_"))
        return retry_event(type, event);
    return std::nullopt;
}

// The event is taken by reference and read after the lookup may have suspended, so the caller must
// keep it alive until this coroutine has finished. The id and the type are held by value.
asio::awaitable<std::optional<json>> apply_tool_execution_update(RunTable& runs, std::string run_id, std::string type,
                                                                 json const& event)
{
    std::optional<std::string> runtime_session_id;
    if (type == "agent_start" || type == "agent_end") {
        auto run = co_await runs.find(std::move(run_id));
        if (run)
            runtime_session_id = run->summary.runtime_session_id;
    }
    co_return project_run_event(type, event, runtime_session_id);
}

} // namespace tarvex::agent_runtime
