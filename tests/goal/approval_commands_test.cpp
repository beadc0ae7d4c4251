// The three approval answers as the command table runs them, with a stand-in for the waiting
// run: what each delivers, and that a reason of null and an empty reason differ.

#include "dispatch/dispatcher.hpp"
#include "goal/approvals.hpp"
#include "goal/commands/goal_commands.hpp"
#include "goal/goal_fixture.hpp"
#include "platform/shell/app_handle.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
namespace g = goal;

// Runs approval commands by name through the real command table, while the test itself plays the
// waiting run. Each call registers the sending end of a one-shot channel in the registry, lets the
// handler answer, and then reads the decision from the receiving end.
class ApprovalCommandsTest : public ::testing::Test {
protected:
    ApprovalCommandsTest()
    {
        shell::AppServices services;
        services.runtime = &runtime;
        app = std::make_shared<shell::AppHandle>(std::move(services));
        // The handler gets only the app, so the registry must be in its state before a command
        // runs. Waiter and handler then share one registry.
        EXPECT_TRUE(app->state().manage(registry));
    }

    // Registers a waiter under the key, runs the command, and gives what the waiter received.
    std::optional<g::ApprovalDecision> deliver(std::string_view name, json args)
    {
        auto channel = make_oneshot<g::ApprovalDecision>(AppError::internal("closed"));
        run(runtime, registry->insert("key", std::move(channel.first)));
        args["sessionId"] = "key";
        shell::CallArgs call_args = std::move(args);
        dispatch::CommandContext context(name, call_args, app);
        auto const& table = goal::commands::goal_commands();
        // The name must be in the table and its entry must hold a TaskHandler, as both are used
        // directly in the call below.
        auto entry = std::find_if(table.begin(), table.end(), [&](auto const& e) { return e.name == name; });
        auto outcome = run(runtime, std::get<dispatch::TaskHandler>(entry->handler)(context));
        EXPECT_TRUE(outcome) << name;
        // Leaves before the receive, which would otherwise wait for a decision that a failed
        // command may never have sent.
        if (!outcome)
            return std::nullopt;
        EXPECT_EQ(*outcome, nullptr);
        auto decision = run(runtime, channel.second.receive());
        // Frees the key, because the next case in the same test registers its waiter under it
        // again.
        run(runtime, registry->remove("key"));
        return decision ? std::optional(*decision) : std::nullopt;
    }

    // Declared first because the registry's initializer uses it; members are also destroyed in
    // reverse order, so the runtime outlives both others.
    Runtime runtime{2, 1};
    std::shared_ptr<g::ApprovalsRegistry> registry = std::make_shared<g::ApprovalsRegistry>(runtime);
    std::shared_ptr<shell::AppHandle> app;
};

TEST_F(ApprovalCommandsTest, WhatEachAnswerDelivers)
{
    // tool_approve drops the reason it is given. For tool_reject an absent and a null reason both
    // deliver none, but an empty text is delivered as empty text. chat_approve_tool takes the
    // verdict from its arguments and passes " why " on untrimmed.
    struct Case {
        char const* command;
        json args;
        bool approved;
        std::optional<std::string> reason;
    };
    Case const cases[] = {
        {"tool_approve", {{"reason", "ignored"}}, true, std::nullopt},
        {"tool_reject", json::object(), false, std::nullopt},
        {"tool_reject", {{"reason", nullptr}}, false, std::nullopt},
        {"tool_reject", {{"reason", ""}}, false, std::string()},
        {"chat_approve_tool", {{"approved", false}, {"reason", ""}}, false, std::string()},
        {"chat_approve_tool", {{"approved", true}, {"reason", " why "}}, true, std::string(" why ")},
    };
    for (auto const& c : cases) {
        auto decision = deliver(c.command, c.args);
        ASSERT_TRUE(decision) << c.command << " " << c.args;
        EXPECT_EQ(decision->approved, c.approved) << c.command << " " << c.args;
        EXPECT_EQ(decision->reason, c.reason) << c.command << " " << c.args;
    }
}

} // namespace
} // namespace tarvex::testing
