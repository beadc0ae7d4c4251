// The chat tables' fixed-shape writes, run as jobs on the write actor of a real database.

#include <gtest/gtest.h>

#include "chat/chat_writes.hpp"
#include "chat/session_store.hpp"
#include "core/fault.hpp"
#include "storage/storage_fixture.hpp"
#include "support/capture_log.hpp"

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

TEST_F(ChatWritesTest, AFullDatabaseRefusalKeepsItsCodeInEveryFaultRecord)
{
    auto writer = engine->writer();
    ASSERT_TRUE(run(runtime, writer.submit(chat::InsertChatSession{.id = "s1", .adapter_kind = "builtin"})));
    // The database may not grow: a message that needs new pages fails as on a full disk.
    ASSERT_TRUE(exec("VACUUM"));
    ASSERT_TRUE(exec("PRAGMA max_page_count = " + std::to_string(count(engine, "PRAGMA page_count"))));
    auto full = run(runtime, writer.submit(chat::InsertChatMessage{.id = "m1", .session_id = "s1", .role = "user",
                                                                    .content = std::string(256 * 1024, 'x'),
                                                                    .message_kind = "text"}));
    ASSERT_FALSE(full);
    ASSERT_EQ(app_error_sqlite_code(full.error()), 13) << format_app_error_debug(full.error()); // SQLITE_FULL

    struct Case {
        char const* name;
        ClientFaultV1 (*convert)(AppError, std::string_view);
        char const* code;
    };
    Case const cases[] = {
        {"into_command_error", &into_command_error, "TVX-STORAGE-4103"},
        {"command_error_as_other", &command_error_as_other, "TVX-STORAGE-4103"},
        {"runtime conversion",
         [](AppError e, std::string_view op) { return convert_runtime_app_error(std::move(e), op, DesktopErrorCode::Core9001); },
         "TVX-STORAGE-4103"},
        {"account conversion",
         [](AppError e, std::string_view op) { return convert_account_app_error(std::move(e), op, DesktopErrorCode::Core9001); },
         "TVX-STORAGE-4103"},
        {"chat write fault", &chat::storage_write_command_error, "TVX-STORAGE-4103"},
        {"chat read fault", &chat::storage_read_command_error, "TVX-STORAGE-4102"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLog log;
        auto fault = c.convert(full.error(), "chat.send");
        EXPECT_EQ(desktop_error_code_text(fault.code), c.code);
        auto records = log.with_target(std::string(desktop_fault_target));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].fields.at("sqlite_code"), "13");
        EXPECT_EQ(records[0].fields.at("incident_id"), fault.incident_id);
    }
    // An error the database did not give has no code to carry.
    CaptureLog log;
    (void)into_command_error(AppError::storage("read pool is closed"), "chat.send");
    ASSERT_EQ(log.with_target(std::string(desktop_fault_target)).size(), 1u);
    EXPECT_EQ(log.with_target(std::string(desktop_fault_target))[0].fields.at("sqlite_code"), "-1");
    ASSERT_TRUE(exec("PRAGMA max_page_count = 1073741823"));
}

} // namespace
} // namespace tarvex::testing
