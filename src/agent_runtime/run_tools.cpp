/*
 * Reads runtime events, given as JSON, to keep a run's liveness state current and to derive short
 * detail texts for its tool calls. Only the tracking function changes anything, and only the state
 * passed to it; the others compute their answer from their arguments alone. Details built from
 * event values go through one summarizing step that collapses whitespace and limits the length. A
 * detail that cannot be built comes back as none, which callers must expect.
 */
#include "agent_runtime/run_tools.hpp"

#include "agent_runtime/run_json.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace tarvex::agent_runtime {
namespace {

inline constexpr std::size_t max_detail_chars = 180;
inline constexpr std::size_t max_activated_tools_named = 5;

std::optional<std::string> file_name_detail(nlohmann::json const& event)
{
    auto const* path = json_at(event, {"args", "path"});
    // Tried only when args.path is not found; a path that is found but is no string gives none
    // without a second try.
    if (!path)
        path = json_at(event, {"args", "filePath"});
    if (!path || !path->is_string())
        return std::nullopt;
    std::string_view text = path->get_ref<std::string const&>();
    // Both separators count on every platform: "src/app/main.cpp" gives "main.cpp", while "src/"
    // leaves an empty name and so gives none.
    auto cut = text.find_last_of("/\\");
    auto name = cut == std::string_view::npos ? text : text.substr(cut + 1);
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    return summarize_text_value(std::string(name));
}

std::optional<std::string> search_tools_end_detail(nlohmann::json const& event)
{
    if (auto const* activated = json_at(event, {"result", "details", "activatedTools"});
        activated && activated->is_array()) {
        std::string names;
        std::size_t named = 0;
        for (auto const& item : *activated) {
            if (!item.is_string())
                continue;
            // Checked after the type test, so entries that are not strings use up no place. Of
            // seven names the first five are listed and the sixth ends the loop.
            if (named == max_activated_tools_named)
                break;
            if (named > 0)
                names += ", ";
            names += item.get_ref<std::string const&>();
            ++named;
        }
        // An array without a single string falls through to the capabilities below.
        if (named > 0)
            return summarize_text_value("Activated " + names);
    }
    if (auto const* capabilities = json_at(event, {"result", "details", "capabilities"});
        capabilities && capabilities->is_array()) {
        for (auto const& item : *capabilities) {
            // The first capability that has a reason decides: those without one are passed over,
            // and a reason that yields no text leads to the fixed sentence.
            if (auto const* reason = json_at(item, {"unavailableReason"})) {
                if (auto text = summarize_text_value(*reason))
                    return text;
                break;
            }
        }
    }
    return std::string("No executable capability found");
}

std::optional<std::string> query_detail(nlohmann::json const& event)
{
    auto const* query = json_at(event, {"args", "query"});
    if (!query)
        return std::nullopt;
    return summarize_text_value(*query);
}

} // namespace

RunLivenessState new_active_run_state(std::string last_event_at)
{
    // Starts out waiting for the model, before any turn event has been tracked.
    return RunLivenessState{.last_event_at = std::move(last_event_at), .active_tool_calls = {}, .waiting_model = true};
}

void track_run_activity(RunLivenessState& state, std::string_view type, nlohmann::json const& event,
                        std::string const& emitted_at)
{
    // Set for every event, also for types not handled below and for a tool start that is dropped
    // for want of an id.
    state.last_event_at = emitted_at;
    if (type == "turn_start" || type == "agent_start") {
        state.waiting_model = true;
    } else if (type == "turn_end" || type == "agent_end" || type == "agent_settled") {
        state.waiting_model = false;
    } else if (type == "tool_execution_start") {
        auto id = string_at(event, {"toolCallId"});
        // The id is the key by which the end event removes the call, so a start without one is not
        // recorded. A second start with the same id replaces the name and the start time.
        if (!id || id->empty())
            return;
        auto name = string_at(event, {"toolName"});
        state.active_tool_calls[*id] = ActiveToolCall{
            .tool_name = name && !name->empty() ? *name : std::string("tool"),
            .started_at = emitted_at,
        };
    } else if (type == "tool_execution_end") {
        // An unknown id erases nothing. Only this event removes a call; the end of a turn leaves
        // the active calls in place.
        if (auto id = string_at(event, {"toolCallId"}))
            state.active_tool_calls.erase(*id);
    }
}

// "text_start" gives "start", "text_end" gives "end", and whatever matches neither test, such as
// "text_delta", gives "update".
std::string_view message_update_phase(std::string_view type)
{
    if (type == "start" || type.ends_with("_start"))
        return "start";
    if (type.ends_with("_end") || type == "error" || type == "done")
        return "end";
    return "update";
}

std::string extract_content_text(nlohmann::json const& message)
{
    auto const* content = json_at(message, {"content"});
    if (!content)
        return {};
    if (content->is_string())
        return content->get<std::string>();
    std::string text;
    if (content->is_array()) {
        // Text parts are joined with no separator and others are skipped: "Hel", an image and "lo"
        // give "Hello".
        for (auto const& part : *content) {
            auto const* part_text = json_at(part, {"text"});
            if (string_is(part, "type", "text") && part_text && part_text->is_string())
                text += part_text->get_ref<std::string const&>();
        }
    }
    return text;
}

std::optional<std::string> summarize_text_value(nlohmann::json const& value)
{
    if (!value.is_string())
        return std::nullopt;
    // Collapsed before the cut, so that runs of whitespace do not use up the limit, and text of
    // whitespace alone gives none.
    auto collapsed = collapse_unicode_whitespace(value.get_ref<std::string const&>());
    if (collapsed.empty())
        return std::nullopt;
    return std::string(utf8_prefix(collapsed, max_detail_chars));
}

std::optional<std::string> summarize_tool_event(nlohmann::json const& event)
{
    auto tool = string_at(event, {"toolName"});
    if (!tool)
        return std::nullopt;
    // Any other event type is treated like a start, so a search shows its query until its end
    // event.
    bool const at_end = string_is(event, "type", "tool_execution_end");
    if (*tool == "read" || *tool == "edit" || *tool == "write")
        return file_name_detail(event);
    if (*tool == "search_tools")
        return at_end ? search_tools_end_detail(event) : query_detail(event);
    if (*tool == "internet_search")
        return at_end ? std::nullopt : query_detail(event);
    return std::nullopt;
}

bool is_plan_tool_event(nlohmann::json const& event)
{
    auto tool = string_at(event, {"toolName"});
    return tool && (*tool == "todo" || *tool == "plan_mode_start" || *tool == "plan_mode_complete");
}

} // namespace tarvex::agent_runtime
