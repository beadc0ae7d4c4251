// The pending approvals: delivery to a waiter, and every way an answer can find no listener.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/channel.hpp"
#include "generative_ui/approvals.hpp"
#include "storage/storage_fixture.hpp"

namespace tarvex::testing {
namespace {

namespace gu = tarvex::generative_ui;

class ApprovalsTest : public ::testing::Test {
protected:
    std::expected<void, std::string> answer(std::string key, bool approved, std::optional<std::string> reason = {})
    {
        return run(runtime, approvals.answer_tool_approval(std::move(key), approved, std::move(reason)));
    }
    std::pair<ChannelSender<gu::ApprovalDecision>, ChannelReceiver<gu::ApprovalDecision>> channel()
    {
        return make_channel<gu::ApprovalDecision>(runtime.io().get_executor(), 1);
    }

    Runtime runtime{2, 1};
    gu::ApprovalsRegistry approvals{runtime};
};

TEST_F(ApprovalsTest, UnknownKeyAndClosedChannelFail)
{
    EXPECT_EQ(answer("nope", true).error(), "未找到 session nope 的待审批通道");
    EXPECT_FALSE(run(runtime, approvals.contains("nope")));

    auto [sender, receiver] = channel();
    run(runtime, approvals.insert("k", std::move(sender)));
    EXPECT_EQ(answer(" k", true).error(), "未找到 session  k 的待审批通道");
    { auto gone = std::move(receiver); }
    EXPECT_EQ(answer("k", true).error(), "审批通道已关闭——流式可能已结束");
    EXPECT_TRUE(run(runtime, approvals.contains("k"))); // answers never remove entries
}

TEST_F(ApprovalsTest, SecondAnswerWaitsForRoomAndReasonsPassAsGiven)
{
    auto [sender, receiver] = channel();
    run(runtime, approvals.insert("k", std::move(sender)));
    ASSERT_TRUE(answer("k", false, std::string()));
    auto second = asio::co_spawn(runtime.io(), approvals.answer_tool_approval("k", true, std::nullopt), asio::use_future);
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

    auto first = run(runtime, receiver.receive());
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->approved);
    EXPECT_EQ(first->reason, std::optional<std::string>(""));
    EXPECT_TRUE(second.get());
    auto next = run(runtime, receiver.receive());
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->approved);
    EXPECT_FALSE(next->reason);

    // A waiting answer learns that the waiter went away.
    ASSERT_TRUE(answer("k", true));
    auto blocked = asio::co_spawn(runtime.io(), approvals.answer_tool_approval("k", true, std::nullopt), asio::use_future);
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    { auto gone = std::move(receiver); }
    EXPECT_EQ(blocked.get().error(), "审批通道已关闭——流式可能已结束");

    run(runtime, approvals.remove("k"));
    EXPECT_EQ(answer("k", true).error(), "未找到 session k 的待审批通道");
}

} // namespace
} // namespace tarvex::testing
