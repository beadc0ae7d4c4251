#include <gtest/gtest.h>

#include "app/startup/row_readers.hpp"
#include "app/startup/startup_dialogs.hpp"
#include "storage/sqlite.hpp"

namespace tarvex::app {
namespace {

using storage::Null;
using storage::Row;
using storage::Value;

Row make_row(std::vector<std::string> names, std::vector<Value> values)
{
    return Row(std::make_shared<std::vector<std::string> const>(std::move(names)), std::move(values));
}

TEST(StartupDialogTest, ReferenceNumberIsTheFirstTwelveHexDigitsInCapitals)
{
    EXPECT_EQ(incident_reference_number("0f3c2a9e-7b41-4c8d-9e21-5a6b7c8d9e0f"), "0F3C2A9E7B41");
    EXPECT_EQ(incident_reference_number("ab-cd"), "ABCD");
}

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
    EXPECT_EQ(messages[1].role, "");
    EXPECT_EQ(messages[1].content, "");
    EXPECT_FALSE(messages[1].client_created_at);
    EXPECT_EQ(messages[1].feedback, "down");
}

TEST(RowReadersTest, PendingReviewHasNoReviewerFields)
{
    std::vector<std::string> columns{"id", "status", "reviewed_by", "review_notes", "created_at", "reviewed_at", "output_data"};
    std::vector<Row> rows{make_row(columns, {std::string("r1"), std::string("pending"), Null{}, Null{},
                                             std::string("t"), Null{}, std::string("{}")})};
    auto records = read_script_review_records(rows);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].reviewed_by);
    EXPECT_FALSE(records[0].review_notes);
    EXPECT_FALSE(records[0].reviewed_at);
    EXPECT_EQ(records[0].output_data, "{}");
}

TEST(RowReadersTest, TombstonesFailAsAWholeOnAnUnreadableColumn)
{
    std::vector<std::string> columns{"id", "content_hash", "revision", "deleted_at"};
    std::vector<Row> good{make_row(columns, {std::string("t1"), std::string("h"), std::int64_t{3}, std::string("d")})};
    auto read = read_memory_tombstones(good);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->at(0).revision, 3);

    auto bad = good;
    bad.push_back(make_row(columns, {std::string("t2"), std::string("h"), std::string("three"), std::string("d")}));
    EXPECT_FALSE(read_memory_tombstones(bad));
}

} // namespace
} // namespace tarvex::app
