/*
 * Checks that reading tombstone rows is all or nothing: a single well-formed row gives back its
 * revision, while adding a second row whose revision is text instead of an integer makes the whole
 * read fail, not just that row.
 */
#include <gtest/gtest.h>

#include "memory/memory_tombstone.hpp"
#include "storage/sqlite.hpp"
#include "support/rows.hpp"

namespace tarvex::memory {
namespace {

using storage::Row;
using testing::make_row;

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
} // namespace tarvex::memory
