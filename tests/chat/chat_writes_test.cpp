// The chat tables' fixed-shape writes, run as jobs on the write actor of a real database.

#include <gtest/gtest.h>

#include "chat/chat_writes.hpp"
#include "storage/storage_fixture.hpp"

namespace tarvex::testing {
namespace {

using json = nlohmann::json;

class ChatWritesTest : public EngineTest {};

TEST_F(ChatWritesTest, ConstraintViolationsAreRefusedWithTheDatabaseError)
{
    auto writer = engine->writer();
    auto orphan = run(runtime, writer.submit(chat::InsertChatMessage{.id = "m1", .session_id = "no-such-session",
                                                                      .role = "user", .content = "hi",
                                                                      .message_kind = "text"}));
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().kind(), AppErrorKind::Storage);
    EXPECT_EQ(app_error_sqlite_code(orphan.error()), 787); // SQLITE_CONSTRAINT_FOREIGNKEY
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM chat_messages"), 0);
}

TEST_F(ChatWritesTest, ChatMessageMovesItsSessionOn)
{
    auto writer = engine->writer();
    ASSERT_TRUE(run(runtime, writer.submit(chat::InsertChatSession{.id = "s1", .adapter_kind = "builtin"})));
    ASSERT_TRUE(exec("UPDATE chat_sessions SET status = 'prepared' WHERE id = 's1'"));
    for (auto id : {"m1", "m2"})
        ASSERT_TRUE(run(runtime, writer.submit(chat::InsertChatMessage{.id = id, .session_id = "s1", .role = "user",
                                                                       .content = "hi", .message_kind = "text",
                                                                       .metadata = json{{"x", 1}}})));
    EXPECT_EQ(texts("SELECT status || '/' || message_count || '/' || llm_model || '/' || thinking_type "
                    "FROM chat_sessions WHERE id = 's1'"),
              std::vector<std::string>{"active/2/deepseek-v4-flash/disabled"});
    EXPECT_EQ(texts("SELECT metadata FROM chat_messages WHERE id = 'm1'"), std::vector<std::string>{R"({"x":1})"});

    ASSERT_TRUE(exec("UPDATE chat_sessions SET updated_at = '2000-01-01 00:00:00' WHERE id = 's1'"));
    ASSERT_TRUE(run(runtime, writer.submit(chat::TouchChatSession{.id = "s1"})));
    EXPECT_EQ(count_rows("SELECT updated_at > '2000-01-01 00:00:00' FROM chat_sessions WHERE id = 's1'"), 1);
}

} // namespace
} // namespace tarvex::testing
