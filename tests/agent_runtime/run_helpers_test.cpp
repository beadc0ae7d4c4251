// The pure helpers of the run projection: error classification, usage and summary records,
// tool details, liveness tracking, plan records and the projected events.

#include <limits>
#include <regex>

#include <gtest/gtest.h>

#include "agent_runtime/run_classify.hpp"
#include "agent_runtime/run_control.hpp"
#include "agent_runtime/run_events.hpp"
#include "agent_runtime/run_plans.hpp"
#include "agent_runtime/run_records.hpp"
#include "agent_runtime/run_tools.hpp"
#include "core/json.hpp"

namespace tarvex::agent_runtime {
namespace {

using nlohmann::json;
constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();

// Pins both the matching and the order of the rules. Matching looks for substrings without regard
// to ASCII case: "14035" counts as authentication because it contains "403". Text that fits two
// rules takes the earlier one, so "401 and then a timeout" is authentication, not timeout. Half a
// phrase is not enough: "context is broken" and "resource not found" both end in the
// provider_error fallback, as does empty text.
TEST(ProviderErrorClassification, FirstMatchingRuleWins)
{
    struct Case {
        std::string text;
        std::string_view category;
    };
    std::vector<Case> const cases = {
        {"HTTP 401 from upstream", "authentication"},
        {"status 403", "authentication"},
        {"Invalid API Key supplied", "authentication"},
        {"429 Too Many Requests", "rate_limited"},
        {"TOO MANY REQUESTS", "rate_limited"},
        {"401 and then a timeout", "authentication"},
        {"Context window exceeded", "context_length"},
        {"context is broken", "provider_error"},
        {"Timed Out waiting for model", "timeout"},
        {"The model was not found", "model_unavailable"},
        {"resource not found", "provider_error"},
        {"connect ECONNREFUSED 127.0.0.1:9", "network"},
        {"request id 14035 failed", "authentication"},
        {"", "provider_error"},
        {"ÄPI KEY", "provider_error"},
    };
    for (auto const& one : cases)
        EXPECT_EQ(classify_provider_error(one.text), one.category) << one.text;
}

// A code is given only when isError is the boolean true; the string "true" and the number 1 count
// as no error, even with text that would otherwise match.
TEST(ToolErrorClassification, ReadsOnlyTheFirstTextPartOfAnError)
{
    // Null content leaves out "result" altogether, which covers an error event with nothing to
    // read; it still gets execution_failed.
    auto tool = [](json is_error, json content) {
        json event = {{"type", "tool_execution_end"}, {"isError", is_error}};
        if (!content.is_null())
            event["result"] = {{"content", content}};
        return event;
    };
    auto text = [](std::string value) { return json{{"type", "text"}, {"text", value}}; };
    struct Case {
        json event;
        std::optional<std::string_view> code;
    };
    // Parts are passed over until one has type "text" and a string in "text". That part alone
    // decides: "disk full" followed by "cancelled" stays execution_failed, while a part whose text
    // is the number 5 is skipped and the "invalid input" after it is used. An image part is
    // ignored even if it carries matching text.
    std::vector<Case> const cases = {
        {tool(true, nullptr), "execution_failed"},
        {tool(false, json::array({text("Validation failed")})), std::nullopt},
        {tool("true", json::array({text("Validation failed")})), std::nullopt},
        {tool(1, json::array({text("Validation failed")})), std::nullopt},
        {tool(true, json::array({text("Invalid Argument: path")})), "invalid_arguments"},
        {tool(true, json::array({text("the user Canceled the operation")})), "cancelled"},
        {tool(true, json::array({text("disk full"), text("cancelled")})), "execution_failed"},
        {tool(true, json::array({json{{"type", "text"}, {"text", 5}}, text("invalid input")})), "invalid_arguments"},
        {tool(true, json::array({json{{"type", "image"}, {"text", "cancelled"}}})), "execution_failed"},
    };
    for (auto const& one : cases)
        EXPECT_EQ(classify_tool_error(one.event), one.code) << one.event.dump();
}

// A message without a "usage" key gives no record, but a null "usage" still counts as one model
// call with zero tokens.
TEST(RunUsage, ReadsOneModelCall)
{
    struct Case {
        json message;
        std::optional<AgentRunUsage> usage;
    };
    // The expected values are input, output, total, cache read, cache write and call count. A
    // valid totalTokens is kept even when it disagrees with the parts, as with 3 against 5 + 5.
    // Otherwise the total is the sum of the parts, cache tokens included: 12.0, -1 and "3" each
    // read as 0, so only cacheWrite 2 is left and the total is 2. A total of -4 counts as absent,
    // and u64_max + 1 stays at u64_max instead of wrapping to 0.
    std::vector<Case> const cases = {
        {json{{"role", "assistant"}}, std::nullopt},
        {json{{"usage", {{"input", 100}, {"output", 20}}}}, AgentRunUsage{100, 20, 120, 0, 0, 1}},
        {json{{"usage", {{"input", 5}, {"output", 5}, {"totalTokens", 3}}}}, AgentRunUsage{5, 5, 3, 0, 0, 1}},
        {json{{"usage", nullptr}}, AgentRunUsage{0, 0, 0, 0, 0, 1}},
        {json{{"usage", {{"input", 12.0}, {"output", -1}, {"cacheRead", "3"}, {"cacheWrite", 2}}}},
         AgentRunUsage{0, 0, 2, 0, 2, 1}},
        {json{{"usage", {{"input", u64_max}, {"output", 1}}}}, AgentRunUsage{u64_max, 1, u64_max, 0, 0, 1}},
        {json{{"usage", {{"input", 1}, {"totalTokens", -4}}}}, AgentRunUsage{1, 0, 1, 0, 0, 1}},
    };
    for (auto const& one : cases)
        EXPECT_EQ(parse_pi_usage(one.message), one.usage) << one.message.dump();
}

// The first field would wrap to 3 with plain unsigned addition, since it adds 5 to u64_max - 1; it
// must stop at u64_max. The other fields, the call count among them, add normally.
TEST(RunUsage, SumsSaturate)
{
    AgentRunUsage total{u64_max - 1, 1, 2, 3, 4, 1};
    add_run_usage(total, AgentRunUsage{5, 1, 2, 3, 4, 1});
    EXPECT_EQ(total, (AgentRunUsage{u64_max, 2, 4, 6, 8, 2}));
}

// No category and "cancelled" both give no fault, so a cancelled run is not reported as an error.
// The match is case-sensitive: "Network" misses the "network" rule and falls back to TVX-LLM-2202,
// the code that "authentication" also gets.
TEST(RunFault, FollowsTheErrorCategoryExactly)
{
    struct Case {
        std::optional<std::string> category;
        std::optional<std::string_view> code;
    };
    std::vector<Case> const cases = {
        {std::nullopt, std::nullopt},          {"cancelled", std::nullopt},
        {"network", "TVX-NET-2001"},           {"Network", "TVX-LLM-2202"},
        {"timeout", "TVX-NET-2002"},           {"rate_limited", "TVX-LLM-2201"},
        {"runtime_protocol", "TVX-AGENT-3102"}, {"unexpected_exit", "TVX-AGENT-3103"},
        {"forced_termination", "TVX-AGENT-3103"}, {"authentication", "TVX-LLM-2202"},
    };
    // Accepts a random (version 4) UUID in lower case: the third group starts with 4 and the
    // fourth with 8, 9, a or b. The id differs on each run, so only its shape can be checked.
    std::regex const uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (auto const& one : cases) {
        auto fault = fault_for_error_category(one.category);
        // An assertion rather than an expectation, because the lines below read one.code whenever
        // a fault exists.
        ASSERT_EQ(fault.has_value(), one.code.has_value()) << one.category.value_or("none");
        if (fault) {
            EXPECT_EQ(desktop_error_code_text(fault->code), *one.code);
            EXPECT_TRUE(std::regex_match(fault->incident_id, uuid));
            EXPECT_FALSE(fault->retry_after_seconds);
        }
    }
}

// Covers the two forms of a summary: serialize_run_summary keeps the declared key order, while
// run_summary_value gives a plain JSON value whose keys are sorted. Code that compares dumped text
// depends on which form it was given.
TEST(RunSummary, WritesEveryKeyInDeclaredOrderOrSortedAsAValue)
{
    AgentRunSummary summary{.execution_id = "e", .session_id = "s", .runtime_session_id = "r",
                            .snapshot_id = "snapshot:0123456789ab", .status = "running",
                            .started_at = "2026-01-01T00:00:00+00:00"};
    auto direct = serialize_run_summary(summary);
    std::vector<std::string> keys;
    for (auto const& item : direct.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"executionId", "sessionId", "runtimeSessionId", "snapshotId", "status",
                                              "startedAt", "settledAt", "durationMs", "stopReason", "messageCount",
                                              "toolCallCount", "compactionCount", "retryCount", "usage", "fault"}));
    // Unset optional fields are written as null instead of being left out, so a reader can count
    // on finding the key.
    for (auto key : {"settledAt", "durationMs", "stopReason", "usage", "fault"})
        EXPECT_TRUE(direct.at(key).is_null()) << key;

    summary.usage = AgentRunUsage{10, 5, 15, 0, 0, 1};
    summary.fault = ClientFaultV1{.code = DesktopErrorCode::Llm2202, .incident_id = "i"};
    auto value = run_summary_value(summary);
    // Comparing dumped text instead of values also pins the key order: cacheReadTokens comes first
    // here only because the nested object is sorted too.
    EXPECT_EQ(value.at("usage").dump(), R"({"cacheReadTokens":0,"cacheWriteTokens":0,"inputTokens":10,)"
                                        R"("modelCallCount":1,"outputTokens":5,"totalTokens":15})");
    EXPECT_EQ(value.at("fault").dump(), R"({"code":"TVX-LLM-2202","incidentId":"i","schemaVersion":1})");
}

// The phase follows from the number of active runs: 0 gives "ready" and 2 gives "running". The
// check that runtimeId comes first shows that declared order is kept, since sorting would put
// activeRunCount before it. The time has to end in "+00:00", so a "Z" suffix would fail.
TEST(RuntimeState, DefaultsFollowTheActiveRuns)
{
    auto idle = default_runtime_state(0);
    EXPECT_EQ(idle.phase, "ready");
    auto busy = serialize_runtime_state(default_runtime_state(2));
    EXPECT_EQ(busy.at("phase"), "running");
    EXPECT_EQ(busy.at("activeRunCount"), 2);
    EXPECT_TRUE(busy.at("lastErrorCode").is_null());
    EXPECT_EQ(busy.at("capabilities").size(), 10U);
    EXPECT_EQ(busy.begin().key(), "runtimeId");
    EXPECT_TRUE(busy.at("updatedAt").get<std::string>().ends_with("+00:00"));
}

// Feeds one state through a series of events, so each block depends on what the earlier ones left
// behind; moving a block changes the expected values.
TEST(RunActivity, TracksToolsAndTurns)
{
    auto state = new_active_run_state("t0");
    // A tool start with a missing or empty toolCallId is not tracked, as no later end event could
    // be matched to it. It still moves last_event_at, so such a run does not look idle.
    track_run_activity(state, "tool_execution_start", json{{"toolName", "read"}}, "t1");
    track_run_activity(state, "tool_execution_start", json{{"toolCallId", ""}, {"toolName", "read"}}, "t1");
    EXPECT_TRUE(state.active_tool_calls.empty());
    EXPECT_EQ(state.last_event_at, "t1");

    // Two starts with the same id leave one entry, holding the name and time of the second: "edit"
    // at "t3".
    track_run_activity(state, "tool_execution_start", json{{"toolCallId", "a"}, {"toolName", ""}}, "t2");
    track_run_activity(state, "tool_execution_start", json{{"toolCallId", "a"}, {"toolName", "edit"}}, "t3");
    ASSERT_EQ(state.active_tool_calls.size(), 1U);
    EXPECT_EQ(state.active_tool_calls.at("a"), (ActiveToolCall{"edit", "t3"}));
    // Ending an unknown id is harmless: "b" was never started, so "a" stays active until its own
    // end event arrives.
    track_run_activity(state, "tool_execution_end", json{{"toolCallId", "b"}}, "t4");
    EXPECT_EQ(state.active_tool_calls.size(), 1U);
    track_run_activity(state, "tool_execution_end", json{{"toolCallId", "a"}}, "t5");
    EXPECT_TRUE(state.active_tool_calls.empty());

    // The flag is still true after the tool events above. turn_end clears it, agent_start sets it
    // again, and agent_settled clears it for good in this sequence.
    EXPECT_TRUE(state.waiting_model);
    track_run_activity(state, "turn_end", json::object(), "t6");
    EXPECT_FALSE(state.waiting_model);
    track_run_activity(state, "agent_start", json::object(), "t7");
    EXPECT_TRUE(state.waiting_model);
    track_run_activity(state, "agent_settled", json::object(), "t8");
    EXPECT_FALSE(state.waiting_model);
    EXPECT_EQ(state.last_event_at, "t8");
}

// The phase comes from the end of the type name: a "_start" suffix or exactly "start" gives start,
// and "text_end", "done" and "error" give end. Everything else is an update, including the empty
// string and "starting", which only begins with the word.
TEST(RunActivity, MessageUpdatePhases)
{
    std::vector<std::pair<std::string, std::string_view>> const cases = {
        {"start", "start"},  {"text_start", "start"}, {"_start", "start"}, {"text_end", "end"}, {"done", "end"},
        {"error", "end"},    {"text_delta", "update"}, {"", "update"},     {"starting", "update"},
    };
    for (auto const& [type, phase] : cases)
        EXPECT_EQ(message_update_phase(type), phase) << type;
}

// String content is returned as it is. In an array, only parts of type "text" count, and they are
// joined with no separator, so "a" and "b" give "ab" and the image's "x" is dropped. Content of
// another type, or a message that is not an object, gives an empty string instead of an error.
TEST(RunActivity, ContentText)
{
    EXPECT_EQ(extract_content_text(json{{"content", "plain"}}), "plain");
    EXPECT_EQ(extract_content_text(json{{"content", json::array({json{{"type", "image"}, {"text", "x"}},
                                                                 json{{"type", "text"}, {"text", "a"}},
                                                                 json{{"type", "text"}, {"text", "b"}}})}}),
              "ab");
    EXPECT_EQ(extract_content_text(json{{"content", 5}}), "");
    EXPECT_EQ(extract_content_text(json::array()), "");
}

// Details are short display texts, and blank input gives none rather than an empty string. The
// length limit counts characters, not bytes: 200 three-byte characters are 600 bytes, and the
// result is 540 bytes, the size of 180 such characters.
TEST(ToolDetail, ByToolName)
{
    std::string chinese;
    for (int i = 0; i < 200; ++i)
        chinese += "中";
    EXPECT_EQ(summarize_text_value(" \n "), std::nullopt);
    auto cut = summarize_text_value(chinese);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size(), 540U);

    // Sets the name and type on the given fields, so each row below lists only what matters to its
    // case.
    auto event = [](std::string tool, std::string type, json rest) {
        rest["toolName"] = tool;
        rest["type"] = type;
        return rest;
    };
    std::vector<std::string> seven = {"a", "b", "c", "d", "e", "f", "g"};
    // The number 1 tests that entries other than strings are skipped without using up a place: the
    // detail still lists five names, a to e, and drops f and g.
    json activated = json::array({"a", 1, "b", "c", "d", "e", "f", "g"});
    struct Case {
        json event;
        std::optional<std::string> detail;
    };
    // File tools show only the last path component, with either slash accepted, and "/a/.." has
    // none to show. filePath is used when path is absent, but not when path is present with the
    // wrong type, as in the row with 5. For search_tools, activated tools come first, then an
    // unavailableReason, then the fixed "No executable capability found" text. Runs of spaces in
    // queries and reasons shrink to one. internet_search gives a detail at its start but not at
    // its end, and a tool with no rule, such as bash, gives none.
    std::vector<Case> const cases = {
        {event("read", "tool_execution_start", {{"args", {{"path", "C:\\work\\my file.txt"}}}}), "my file.txt"},
        {event("read", "tool_execution_start", {{"args", {{"path", 5}, {"filePath", "/a/b.txt"}}}}), std::nullopt},
        {event("write", "tool_execution_start", {{"args", {{"filePath", "/a/b.txt"}}}}), "b.txt"},
        {event("edit", "tool_execution_start", {{"args", {{"path", "/a/.."}}}}), std::nullopt},
        {event("search_tools", "tool_execution_end", {{"result", {{"details", {{"activatedTools", activated}}}}}}),
         "Activated a, b, c, d, e"},
        {event("search_tools", "tool_execution_end",
               {{"result", {{"details", {{"activatedTools", json::array()},
                                         {"capabilities", json::array({json{{"id", 1}}})}}}}}}),
         "No executable capability found"},
        {event("search_tools", "tool_execution_end",
               {{"result", {{"details", {{"capabilities", json::array({json{{"unavailableReason", " needs  login "}}})}}}}}}),
         "needs login"},
        {event("search_tools", "tool_execution_start", {{"args", {{"query", "find  files"}}}}), "find files"},
        {event("internet_search", "tool_execution_start", {{"args", {{"query", "  two  spaces "}}}}), "two spaces"},
        {event("internet_search", "tool_execution_end", {{"args", {{"query", "q"}}}}), std::nullopt},
        {event("bash", "tool_execution_start", {{"args", {{"path", "/x"}}}}), std::nullopt},
    };
    for (auto const& one : cases)
        EXPECT_EQ(summarize_tool_event(one.event), one.detail) << one.event.dump();
    EXPECT_TRUE(is_plan_tool_event(json{{"toolName", "todo"}}));
    EXPECT_FALSE(is_plan_tool_event(json{{"toolName", "Todo"}}));
}

// A valid record that the plan tests change one key at a time. The extra spaces in goal and
// planMarkdown are deliberate, as they show what normalising does to each.
json plan_record()
{
    return json{{"version", 1},           {"planId", "p 1"},
                {"goal", " ship  it "},   {"source", "model"},
                {"phase", "executing"},   {"planMarkdown", "  # Plan\n\n- a  "},
                {"steps", json::array({json{{"id", "s1"}, {"title", "one"}, {"status", "pending"}}})}};
}

// The goal has its inner spaces collapsed as well, but the markdown is only trimmed at its ends,
// because its blank lines carry meaning. The version is checked and then dropped, while kind and
// sourceType are added; sourceType is the first argument, passed through.
TEST(PlanRecords, NormalisesAValidRecord)
{
    auto plan = parse_plan_record("entry_appended", plan_record());
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->dump(), R"({"goal":"ship it","kind":"plan","phase":"executing","planId":"p 1",)"
                            R"("planMarkdown":"# Plan\n\n- a","source":"model","sourceType":"entry_appended",)"
                            R"("steps":[{"id":"s1","status":"pending","title":"one"}]})");
}

TEST(PlanRecords, RefusesWhatBreaksARule)
{
    // Starts from a fresh valid record on each call, so a refusal can come only from the key that
    // was replaced.
    auto with = [](std::string key, json value) {
        auto record = plan_record();
        record[key] = std::move(value);
        return record;
    };
    // Ids run from "s0" upwards and are distinct, so only the number of steps can make such a list
    // fail.
    auto steps = [](int count) {
        json list = json::array();
        for (int i = 0; i < count; ++i)
            list.push_back(json{{"id", "s" + std::to_string(i)}, {"title", "t"}, {"status", "completed"}});
        return list;
    };
    // Both limits are inclusive: 100 steps and 50000 characters of markdown pass, while 101 and
    // 50001 are refused below.
    EXPECT_TRUE(parse_plan_record("x", with("steps", steps(100))));
    EXPECT_TRUE(parse_plan_record("x", with("planMarkdown", std::string(50000, 'm'))));
    EXPECT_TRUE(parse_plan_record("x", with("planMarkdown", nullptr)));
    // A missing planMarkdown is accepted like a null one, and the result still carries the key,
    // set to null.
    auto no_markdown = plan_record();
    no_markdown.erase("planMarkdown");
    EXPECT_EQ(parse_plan_record("x", no_markdown)->at("planMarkdown"), nullptr);

    // Step ids are compared after their spaces are collapsed, so "a b" and "a   b" are duplicates.
    // The goal's length is checked before collapsing: "a", 499 spaces and "b" make 501 characters
    // and are refused, though they would shrink to "a b". Version must be the integer 1, so 1.0
    // and "1" both fail. Phase, source and step status accept only listed words in exact case;
    // "done" is no step status and "in_progress" is no phase.
    std::vector<json> const refused = {
        with("steps", steps(101)),
        with("steps", json::array({json{{"id", "a b"}, {"title", "t"}, {"status", "pending"}},
                                   json{{"id", "a   b"}, {"title", "t"}, {"status", "pending"}}})),
        with("steps", json::array({json{{"id", "a"}, {"title", "t"}, {"status", "done"}}})),
        with("planMarkdown", std::string(50001, 'm')),
        with("planMarkdown", 5),
        with("goal", "a" + std::string(499, ' ') + "b"),
        with("phase", "Executing"),
        with("phase", "in_progress"),
        with("version", 1.0),
        with("version", "1"),
        with("version", 2),
        with("source", "agent"),
        with("planId", "   "),
        with("steps", nullptr),
    };
    for (auto const& record : refused)
        EXPECT_FALSE(parse_plan_record("x", record)) << record.dump();
}

TEST(PlanRecords, FromToolsAndEntries)
{
    // Starting plan mode creates a plan before the model has written one: the tool call id serves
    // as planId, the phase is "planning" and the steps are an empty array.
    json const start = {{"type", "tool_execution_start"}, {"toolName", "plan_mode_start"}, {"toolCallId", "call-1"},
                        {"args", {{"goal", "do it"}}}};
    auto planning = extract_plan_from_tool_result("tool_execution_start", start);
    ASSERT_TRUE(planning);
    EXPECT_EQ(planning->at("phase"), "planning");
    EXPECT_EQ(planning->at("planId"), "call-1");
    EXPECT_EQ(planning->at("steps"), json::array());

    // Without a goal there is nothing to show, so a blank one gives no plan. The end event of the
    // same tool gives none either when it carries no plan details.
    auto no_goal = start;
    no_goal["args"]["goal"] = "  ";
    EXPECT_FALSE(extract_plan_from_tool_result("tool_execution_start", no_goal));
    EXPECT_FALSE(extract_plan_from_tool_result("tool_execution_end", json{{"toolName", "plan_mode_start"}}));

    json const todo_end = {{"toolName", "todo"}, {"result", {{"details", {{"tarvexPlan", plan_record()}}}}}};
    EXPECT_EQ(extract_plan_from_tool_result("tool_execution_end", todo_end)->at("sourceType"), "tool_execution_end");
    auto read_end = todo_end;
    read_end["toolName"] = "read";
    EXPECT_FALSE(extract_plan_from_tool_result("tool_execution_end", read_end));

    // An appended entry counts as a plan only when customType matches exactly, case included; the
    // data itself is still valid in the second check.
    json entry = {{"type", "entry_appended"}, {"entry", {{"customType", "tarvex-plan-event"}, {"data", plan_record()}}}};
    EXPECT_TRUE(plan_from_custom_entry(entry));
    entry["entry"]["customType"] = "Tarvex-Plan-Event";
    EXPECT_FALSE(plan_from_custom_entry(entry));
}

TEST(ProjectedEvents, KindsAndFallbacks)
{
    std::optional<std::string> const runtime_session = "rs-1";
    // An empty projected value means that the event must give no projection at all, which differs
    // from one whose fields are null.
    struct Case {
        std::string type;
        json event;
        std::optional<std::string> runtime_session_id;
        std::optional<json> projected;
    };
    // Wraps a streaming event the way message_update carries it; the inner type, not the outer
    // one, decides kind and phase.
    auto update = [](json assistant_event) { return json{{"assistantMessageEvent", assistant_event}}; };
    std::vector<Case> const cases = {
        {"turn_end", json::object(), std::nullopt,
         json{{"kind", "turn"}, {"sourceType", "turn_end"}, {"phase", "end"}, {"turnIndex", nullptr}}},
        {"agent_end", json::object(), std::nullopt, std::nullopt},
        {"agent_start", json::object(), runtime_session,
         json{{"kind", "session"}, {"sourceType", "agent_start"}, {"phase", "start"}, {"runtimeSessionId", "rs-1"},
              {"sessionName", nullptr}}},
        {"message_end", json{{"message", {{"role", "tool"}}}}, std::nullopt, std::nullopt},
        {"message_end", json{{"message", {{"role", "assistant"}, {"content", "hi"}}}}, std::nullopt,
         json{{"kind", "message"}, {"sourceType", "message_end"}, {"phase", "end"}, {"role", "assistant"},
              {"text", "hi"}, {"stopReason", nullptr}, {"deltaType", "done"}}},
        {"message_start", json{{"message", {{"role", "user"}, {"stopReason", "x"}}}}, std::nullopt,
         json{{"kind", "message"}, {"sourceType", "message_start"}, {"phase", "start"}, {"role", "user"},
              {"text", ""}, {"stopReason", "x"}, {"deltaType", "start"}}},
        {"message_update", update({{"type", "thinking_delta"}, {"delta", "hm"}}), std::nullopt,
         json{{"kind", "thinking"}, {"sourceType", "message_update"}, {"phase", "update"}, {"text", "hm"},
              {"deltaType", "thinking_delta"}}},
        {"message_update", update({{"type", "text_end"}, {"content", "all"}}), std::nullopt,
         json{{"kind", "message"}, {"sourceType", "message_update"}, {"phase", "end"}, {"role", "assistant"},
              {"text", "all"}, {"stopReason", nullptr}, {"deltaType", "text_end"}}},
        {"message_update", update({{"type", "text_delta"}, {"delta", 5}, {"content", "c"}}), std::nullopt,
         json{{"kind", "message"}, {"sourceType", "message_update"}, {"phase", "update"}, {"role", "assistant"},
              {"text", ""}, {"stopReason", nullptr}, {"deltaType", "text_delta"}}},
        {"message_update", update({{"type", "toolcall_delta"}}), std::nullopt, std::nullopt},
        {"queue_update", json{{"steering", {"a"}}}, std::nullopt,
         json{{"kind", "queue"}, {"sourceType", "queue_update"}, {"steering", {"a"}}, {"followUp", json::array()}}},
        {"compaction_end", json{{"reason", 5}, {"aborted", "true"}}, std::nullopt,
         json{{"kind", "compaction"}, {"sourceType", "compaction_end"}, {"phase", "end"}, {"reason", "manual"},
              {"summary", nullptr}, {"aborted", false}, {"willRetry", false}, {"errorMessage", nullptr}}},
        {"auto_retry_start", json{{"attempt", 3}}, std::nullopt,
         json{{"kind", "retry"}, {"sourceType", "auto_retry_start"}, {"phase", "start"}, {"attempt", 3},
              {"maxAttempts", nullptr}, {"delayMs", nullptr}, {"errorMessage", nullptr}, {"success", nullptr}}},
        {"auto_retry_end", json{{"attempt", 2.5}, {"finalError", "boom"}, {"success", false}}, std::nullopt,
         json{{"kind", "retry"}, {"sourceType", "auto_retry_end"}, {"phase", "end"}, {"attempt", 1},
              {"maxAttempts", nullptr}, {"delayMs", nullptr}, {"errorMessage", "boom"}, {"success", false}}},
        {"summarization_retry_scheduled", json::object(), std::nullopt,
         json{{"kind", "retry"}, {"sourceType", "summarization_retry_scheduled"}, {"phase", "start"}, {"attempt", 1},
              {"maxAttempts", nullptr}, {"delayMs", nullptr}, {"errorMessage", nullptr}, {"success", nullptr}}},
        {"tool_execution_update", json::object(), std::nullopt,
         json{{"kind", "tool"}, {"sourceType", "tool_execution_update"}, {"phase", "update"}, {"toolCallId", ""},
              {"toolName", "tool"}, {"title", nullptr}, {"detail", nullptr}, {"isError", nullptr},
              {"errorCode", nullptr}}},
        {"tool_execution_start", json{{"toolName", "todo"}}, std::nullopt, std::nullopt},
        {"tool_execution_start", json{{"toolName", "plan_mode_start"}, {"toolCallId", "c"}}, std::nullopt,
         std::nullopt},
        {"thinking_level_changed", json::object(), std::nullopt, std::nullopt},
    };
    for (auto const& one : cases)
        EXPECT_EQ(project_run_event(one.type, one.event, one.runtime_session_id), one.projected)
            << one.type << " " << one.event.dump();
}

// A request may come as an array instead of an object, so the declared order of the fields is part
// of the format: moving a field would silently change what each position means.
TEST(RunRequestReading, PositionalFormReadsFieldsInDeclaredOrder)
{
    json const route = json::array({"managed", "tarvex", nullptr, "m1"});
    // Position 7 is thinking_level, where null means unset. Position 8, the file references, is
    // left off and reads as an empty list.
    json const eight = json::array({"s1", "hi", route, json::array({"p1"}), "auto_review", "u1", "a1", nullptr});
    auto read = JsonRead<AgentRunRequest>::read(eight);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->session_id, "s1");
    EXPECT_EQ(read->prompt, "hi");
    EXPECT_EQ(read->model_route.model_id, "m1");
    EXPECT_EQ(read->preferred_plugin_ids, std::vector<std::string>{"p1"});
    EXPECT_EQ(read->permission_mode, config::ChatPermissionMode::AutoReview);
    EXPECT_EQ(read->client_user_message_id, "u1");
    EXPECT_EQ(read->client_assistant_message_id, "a1");
    EXPECT_FALSE(read->thinking_level);
    EXPECT_TRUE(read->file_references.empty());

    auto nine = eight;
    nine[7] = "high";
    // Each file reference is itself positional and needs three elements, the last being the MIME
    // type.
    nine.push_back(json::array({json::array({"a.txt", "/tmp/a.txt", "text/plain"})}));
    auto full = JsonRead<AgentRunRequest>::read(nine);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->thinking_level, "high");
    ASSERT_EQ(full->file_references.size(), 1U);
    EXPECT_EQ(full->file_references[0].mime_type, "text/plain");

    // Too short: the first required position missing; the defaults of positions 3 and 4 fill in.
    struct Case {
        json value;
        std::string text;
    };
    // Takes the first n elements of the valid nine-element request, so length is the only thing
    // wrong with it.
    auto first = [&](std::size_t n) {
        json cut = json::array();
        for (std::size_t i = 0; i < n; ++i)
            cut.push_back(nine[i]);
        return cut;
    };
    // The n in the message is the position at which reading stopped, which is not always the
    // length of the array.
    auto shorter = [](std::size_t n) {
        return "invalid length " + std::to_string(n) + ", expected struct AgentRunRequest with 9 elements";
    };
    auto ten = nine;
    ten.push_back(nullptr);
    auto wrong_prompt = eight;
    wrong_prompt[1] = 5;
    auto wrong_reference = nine;
    wrong_reference[8] = json::array({json::array({"a.txt", "/tmp/a.txt"})});
    // Three and five elements both report length 5, because positions 3 and 4 have defaults and
    // position 5 is the first one that must be present. Position 7 accepts null but may not be
    // left out, so seven elements fail with length 7. A tenth element is refused even when it is
    // null. Errors from inside a field come through unchanged, as with the reference that has only
    // two elements.
    std::vector<Case> const cases = {
        {first(0), shorter(0)},
        {first(2), shorter(2)},
        {first(3), shorter(5)},
        {first(5), shorter(5)},
        {first(6), shorter(6)},
        {first(7), shorter(7)},
        {ten, "invalid length 10, expected fewer elements in array"},
        {wrong_prompt, "invalid type: integer `5`, expected a string"},
        {wrong_reference, "invalid length 2, expected struct AgentFileReference with 3 elements"},
    };
    for (auto const& one : cases) {
        auto refused = JsonRead<AgentRunRequest>::read(one.value);
        // Stops the test when a bad request is accepted, because error() may only be read on a
        // failed result.
        ASSERT_FALSE(refused) << one.value.dump();
        EXPECT_EQ(refused.error(), one.text) << one.value.dump();
    }
}

} // namespace
} // namespace tarvex::agent_runtime
