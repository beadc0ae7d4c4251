/*
 * Turns the runtime's plan reports into one JSON shape, marked with "kind": "plan".
 * extract_plan_from_tool_result and plan_from_custom_entry find the report in an event and hand a
 * full record to parse_plan_record, which checks its texts with bounded_text and its steps with
 * parse_steps. The start of the plan tool carries only a goal, so that plan is built directly. No
 * state is kept between calls, and a refusal at any level drops the whole plan.
 */
#include "agent_runtime/run_plans.hpp"

#include <set>

#include "agent_runtime/run_json.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace tarvex::agent_runtime {
namespace {

using nlohmann::json;

// The text limits count code points, not bytes: a plan id of 200 three-byte characters passes with
// 600 bytes. max_steps counts array elements.
inline constexpr std::size_t max_plan_id_chars = 200;
inline constexpr std::size_t max_goal_chars = 500;
inline constexpr std::size_t max_markdown_chars = 50000;
inline constexpr std::size_t max_steps = 100;
inline constexpr std::size_t max_step_id_chars = 100;
inline constexpr std::size_t max_step_title_chars = 500;
inline constexpr std::string_view plan_entry_type = "tarvex-plan-event";

// A null pointer or a value that is no string gives false, so callers can pass what json_at found
// without testing it.
bool string_in(json const* value, std::initializer_list<std::string_view> allowed)
{
    if (!value || !value->is_string())
        return false;
    for (auto one : allowed) {
        if (value->get_ref<std::string const&>() == one)
            return true;
    }
    return false;
}

// A missing key yields a shared null, which bounded_text refuses like any other non-string.
// Otherwise the reference points into the record and must not outlive it.
json const& member_or_null(json const& record, std::string_view key)
{
    static json const null_value;
    auto const* found = json_at(record, {key});
    return found ? *found : null_value;
}

// The array is required but may be empty; 100 steps pass and 101 refuse the plan.
std::optional<json> parse_steps(json const* steps)
{
    if (!steps || !steps->is_array() || steps->size() > max_steps)
        return std::nullopt;
    json parsed = json::array();
    std::set<std::string> seen;
    for (auto const& step : *steps) {
        auto id = bounded_text(member_or_null(step, "id"), max_step_id_chars, InnerWhitespace::Collapse);
        auto title = bounded_text(member_or_null(step, "title"), max_step_title_chars, InnerWhitespace::Collapse);
        auto const* status = json_at(step, {"status"});
        // string_in also rejects a missing status, which makes the dereference of status below
        // valid.
        if (!id || !title || !string_in(status, {"pending", "in_progress", "completed"}))
            return std::nullopt;
        // Ids are compared after clean-up, so "a  b" and " a b" both become "a b" and count as
        // duplicates.
        if (!seen.insert(*id).second)
            return std::nullopt;
        parsed.push_back(json{{"id", *id}, {"title", *title}, {"status", *status}});
    }
    return parsed;
}

} // namespace

std::optional<std::string> bounded_text(json const& value, std::size_t max_chars, InnerWhitespace inner)
{
    if (!value.is_string())
        return std::nullopt;
    auto trimmed = trim_unicode_whitespace(value.get_ref<std::string const&>());
    // With a limit of 5, "a", four spaces and "b" are 6 code points and refused, although
    // collapsing would leave 3.
    if (trimmed.empty() || utf8_char_count(trimmed) > max_chars)
        return std::nullopt;
    if (inner == InnerWhitespace::Collapse)
        return collapse_unicode_whitespace(trimmed);
    return std::string(trimmed);
}

std::optional<json> parse_plan_record(std::string_view source_type, json const& record)
{
    auto const* version = json_at(record, {"version"});
    // Only a JSON integer counts: 1.0 and "1" are both refused.
    if (!version || !version->is_number_integer() || version->get<std::int64_t>() != 1)
        return std::nullopt;
    auto plan_id = bounded_text(member_or_null(record, "planId"), max_plan_id_chars, InnerWhitespace::Collapse);
    auto goal = bounded_text(member_or_null(record, "goal"), max_goal_chars, InnerWhitespace::Collapse);
    auto const* source = json_at(record, {"source"});
    auto const* phase = json_at(record, {"phase"});
    if (!plan_id || !goal || !string_in(source, {"user", "model"}) ||
        !string_in(phase, {"ready", "planning", "executing", "completed", "failed", "cancelled"}))
        return std::nullopt;

    // A missing or null planMarkdown becomes null, but one that is present and blank refuses the
    // plan. Inner white space is kept because line breaks and indentation carry meaning in
    // Markdown.
    json markdown = nullptr;
    if (auto const* given = json_at(record, {"planMarkdown"}); given && !given->is_null()) {
        auto text = bounded_text(*given, max_markdown_chars, InnerWhitespace::Keep);
        if (!text)
            return std::nullopt;
        markdown = *text;
    }
    auto steps = parse_steps(json_at(record, {"steps"}));
    if (!steps)
        return std::nullopt;

    // sourceType is the caller's word for the event that brought the record, while source comes
    // from the record itself.
    return json{
        {"kind", "plan"},       {"sourceType", source_type}, {"phase", *phase},        {"planId", *plan_id},
        {"goal", *goal},        {"planMarkdown", markdown},  {"steps", std::move(*steps)}, {"source", *source},
    };
}

std::optional<json> extract_plan_from_tool_result(std::string_view type, json const& event)
{
    auto tool = string_at(event, {"toolName"});
    if (!tool)
        return std::nullopt;
    // The tool call's id serves as the plan id here. A record at the tool's end brings its own
    // planId.
    if (*tool == "plan_mode_start" && type == "tool_execution_start") {
        auto plan_id = bounded_text(member_or_null(event, "toolCallId"), max_plan_id_chars, InnerWhitespace::Collapse);
        auto const* goal_value = json_at(event, {"args", "goal"});
        auto goal = goal_value ? bounded_text(*goal_value, max_goal_chars, InnerWhitespace::Collapse) : std::nullopt;
        if (!plan_id || !goal)
            return std::nullopt;
        return json{
            {"kind", "plan"}, {"sourceType", "tool_execution_start"}, {"phase", "planning"}, {"planId", *plan_id},
            {"goal", *goal},  {"planMarkdown", nullptr},               {"steps", json::array()}, {"source", "model"},
        };
    }
    // A listed tool that ends without a record gives no plan.
    if (type == "tool_execution_end" && (*tool == "todo" || *tool == "plan_mode_start" || *tool == "plan_mode_complete")) {
        if (auto const* record = json_at(event, {"result", "details", "tarvexPlan"}))
            return parse_plan_record("tool_execution_end", *record);
    }
    return std::nullopt;
}

// The event's own type is not tested, yet the plan is labelled "entry_appended", so callers must
// pass only such events. A missing customType compares unequal and gives none.
std::optional<json> plan_from_custom_entry(json const& event)
{
    auto const* data = json_at(event, {"entry", "data"});
    if (!data || string_at(event, {"entry", "customType"}) != std::optional<std::string>(plan_entry_type))
        return std::nullopt;
    return parse_plan_record("entry_appended", *data);
}

} // namespace tarvex::agent_runtime
