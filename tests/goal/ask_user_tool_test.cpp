// The clarification tool: its schema, and its handler answering the arguments it was called with.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "goal/ask_user_tool.hpp"

namespace tarvex::goal {
namespace {

using nlohmann::json;

// Checks the tool definition's schema by a few fixed entries, then calls its handler directly,
// without a chat run around it.
TEST(AskUserTool, SchemaAndHandler)
{
    Runtime runtime{1, 1};
    auto ask = ask_user_tool_definition();
    EXPECT_EQ(ask.name, "ask_user");
    EXPECT_EQ(ask.input_schema["required"], json::array({"title", "fields"}));
    EXPECT_EQ(ask.input_schema["properties"]["fields"]["items"]["properties"]["options"]["maxItems"], 3);
    EXPECT_EQ(ask.input_schema["properties"]["payload"], json::object());
    // Both required keys are present. The extra key stands beside them to show that the handler
    // hands back more than title and fields.
    json arguments{{"title", "t"}, {"fields", json::array()}, {"extra", {1, 2}}};
    tools::ToolCallContext context{"chat", "call", nullptr, true, tools::ChatPermissionMode::Custom};
    // The handler returns a coroutine. use_future turns its completion into a future, so get()
    // blocks this thread until the answer is there.
    auto answered = boost::asio::co_spawn(runtime.io(), (*ask.handler)(arguments, context), boost::asio::use_future).get();
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, arguments);
}

} // namespace
} // namespace tarvex::goal
