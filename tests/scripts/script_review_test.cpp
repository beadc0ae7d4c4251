#include <gtest/gtest.h>

#include "scripts/script_review.hpp"
#include "storage/sqlite.hpp"
#include "support/rows.hpp"

namespace tarvex::scripts {
namespace {

using storage::Null;
using storage::Row;
using testing::make_row;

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

} // namespace
} // namespace tarvex::scripts
