/*
 * Builds two rows in memory, one ordinary and one with nulls and a wrongly typed column, and
 * checks that the chat sync row reader turns both into messages instead of failing.
 */
#include <gtest/gtest.h>

#include "chat/chat_sync_records.hpp"
#include "storage/sqlite.hpp"
#include "support/rows.hpp"

namespace tarvex::chat {
namespace {

using storage::Null;
using storage::Row;
using testing::make_row;

TEST(RowReadersTest, ChatSyncMessagesAreReadLeniently)
{
    std::vector<std::string> columns{"id", "session_id", "role", "content", "created_at", "feedback"};
    std::vector<Row> rows{
        make_row(columns, {std::string("m1"), std::string("s1"), std::string("user"), std::string("hi"),
                           std::string("2026-01-01 00:00:00"), Null{}}),
        make_row(columns, {std::string("m2"), std::string("s1"), std::int64_t{7}, Null{}, Null{}, std::string("down")}),
    };
    auto messages = read_chat_sync_push_messages(rows);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].client_created_at, "2026-01-01 00:00:00");
    EXPECT_FALSE(messages[0].feedback);
    EXPECT_FALSE(messages[0].tool_calls);
    // The integer 7 in `role` and the null `content` both become empty strings, while the null
    // `created_at` leaves the optional time unset.
    EXPECT_EQ(messages[1].role, "");
    EXPECT_EQ(messages[1].content, "");
    EXPECT_FALSE(messages[1].client_created_at);
    EXPECT_EQ(messages[1].feedback, "down");
}

} // namespace
} // namespace tarvex::chat
