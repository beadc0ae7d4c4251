// The approvals registry with a stand-in for the waiting run: one decision per pending approval
// travels, a replay finds nothing, and a waiter that is gone is told apart from a missing one.

#include <atomic>
#include <thread>

#include "goal/approvals.hpp"
#include "goal/goal_fixture.hpp"

namespace tarvex::testing {
namespace {

namespace g = goal;

// What the UI-action executor does: insert its sender, wait for one decision, remove its entry.
struct FakeWaiter {
    FakeWaiter(Runtime& runtime, g::ApprovalsRegistry& registry, std::string key) : runtime(runtime), registry(registry), key(key)
    {
        auto channel = make_oneshot<g::ApprovalDecision>(AppError::internal("closed"));
        receiver.emplace(std::move(channel.second));
        run(runtime, registry.insert(key, std::move(channel.first)));
    }
    Result<g::ApprovalDecision> wait()
    {
        auto decision = run(runtime, receiver->receive());
        run(runtime, registry.remove(key));
        return decision;
    }
    Runtime& runtime;
    g::ApprovalsRegistry& registry;
    std::string key;
    std::optional<OneShotReceiver<g::ApprovalDecision>> receiver;
};

class ApprovalsTest : public ::testing::Test {
protected:
    TextResult<void> answer(std::string key, g::ApprovalDecision decision)
    {
        return run(runtime, g::answer_tool_approval(registry, std::move(key), std::move(decision)));
    }
    Runtime runtime{4, 1};
    g::ApprovalsRegistry registry{runtime};
};

TEST_F(ApprovalsTest, OneDecisionIsDeliveredAndASecondAnswerFindsNothing)
{
    FakeWaiter waiter(runtime, registry, "ui-action:a:1");
    ASSERT_TRUE(answer("ui-action:a:1", {false, std::string()}));
    auto second = answer("ui-action:a:1", {true, std::nullopt});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "未找到 session ui-action:a:1 的待审批通道");
    auto decision = waiter.wait();
    ASSERT_TRUE(decision);
    EXPECT_FALSE(decision->approved);
    EXPECT_EQ(decision->reason, std::string()); // an empty reason stays a reason
}

TEST_F(ApprovalsTest, KeysAreComparedAsTheyStandAndAGoneWaiterIsTheClosedText)
{
    {
        FakeWaiter waiter(runtime, registry, "k");
        for (auto const* other : {"K", " k", "k "}) {
            auto missing = answer(other, {true, std::nullopt});
            ASSERT_FALSE(missing);
            EXPECT_EQ(missing.error(), "未找到 session " + std::string(other) + " 的待审批通道");
        }
        waiter.receiver.reset(); // the run ended without removing its entry
        auto closed = answer("k", {true, std::nullopt});
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error(), "审批通道已关闭——流式可能已结束");
    }
    // The waiter's own removal then finds nothing.
    EXPECT_FALSE(run(runtime, registry.remove("k")));
}

TEST_F(ApprovalsTest, RacingAnswersDeliverExactlyOneDecision)
{
    FakeWaiter waiter(runtime, registry, "race");
    std::atomic<int> delivered{0};
    std::atomic<int> not_found{0};
    std::vector<std::future<TextResult<void>>> answers;
    for (int i = 0; i < 100; ++i)
        answers.push_back(boost::asio::co_spawn(runtime.io(), g::answer_tool_approval(registry, "race", {i % 2 == 0, std::nullopt}),
                                                boost::asio::use_future));
    for (auto& pending : answers) {
        auto outcome = pending.get();
        if (outcome)
            ++delivered;
        else if (outcome.error() == "未找到 session race 的待审批通道")
            ++not_found;
    }
    EXPECT_EQ(delivered.load(), 1);
    EXPECT_EQ(not_found.load(), 99);
    EXPECT_TRUE(waiter.wait());
}

} // namespace
} // namespace tarvex::testing
