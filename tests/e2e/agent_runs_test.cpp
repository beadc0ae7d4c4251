// The run commands end to end through tarvex-invoke, without a bound session: the runtime state,
// no active run, refused starts, cancels and answers, and the wait line of the test tool.

#include <gtest/gtest.h>

#include "e2e/process_runner.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

json run_request(json changes)
{
    json request = {{"sessionId", "s1"},
                    {"prompt", "hi"},
                    {"modelRoute", {{"accessMode", "byok"}, {"providerId", "openai"}, {"modelId", "m"}}},
                    {"clientUserMessageId", "u1"},
                    {"clientAssistantMessageId", "a1"}};
    request.update(changes);
    return request;
}

TEST(AgentRunsTest, CommandsWithoutABoundSession)
{
    TempDir dir;
    auto run = invoke(dir.path() / "data",
                      {
                          command("agent_runtime_state"),
                          command("agent_runtime_active_run", {{"sessionId", "s1"}}),
                          command("agent_runtime_cancel", {{"executionId", "nope"}}),
                          command("agent_runtime_run", {{"request", run_request({{"prompt", " \n "}})}}),
                          command("agent_runtime_run", {{"request", run_request(json::object())}}),
                          command("agent_runtime_run", {{"request", run_request({{"session_id", "s1"}})}}),
                          command("agent_extension_ui_respond", {{"response", {{"id", "q1"}, {"value", "y"}}}}),
                          command("agent_extension_ui_respond", {{"response", {{"id", "provider-auth:1"}}}}),
                          json{{"wait_event", "agent:liveness"}, {"timeout_ms", 200}},
                      });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), 9U) << run.err;
    auto const& a = run.answers;

    auto state = a[0].at("ok");
    EXPECT_EQ(state.at("phase"), "preparing");
    EXPECT_EQ(state.at("activeRunCount"), 0);
    EXPECT_TRUE(state.at("lastErrorCode").is_null());
    EXPECT_EQ(a[1], json({{"ok", nullptr}}));
    // Refusals answer with the client fault record, never the error's text.
    for (auto i : {2, 3, 4, 6, 7}) {
        ASSERT_TRUE(a[i].contains("err")) << i << " " << a[i].dump();
        EXPECT_EQ(a[i].at("err").at("schemaVersion"), 1) << i;
        EXPECT_TRUE(a[i].at("err").contains("incidentId")) << i;
    }
    EXPECT_EQ(a[5].at("err"), "invalid args `request` for command `agent_runtime_run`: unknown field `session_id`, "
                              "expected one of `sessionId`, `prompt`, `modelRoute`, `preferredPluginIds`, "
                              "`permissionMode`, `clientUserMessageId`, `clientAssistantMessageId`, `thinkingLevel`, "
                              "`fileReferences`");
    EXPECT_EQ(a[8], json({{"err", "wait_event timed out"}}));
}

} // namespace
} // namespace tarvex::testing
