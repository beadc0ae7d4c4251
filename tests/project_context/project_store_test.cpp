// The project store: owner scoping, insert-or-touch, revival of a deleted folder, the stored time
// rule and the record's JSON form.

#include "project_context/project_fixture.hpp"
#include "project_context/project_service.hpp"
#include "project_context/project_store.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
namespace pc = project_context;
using nlohmann::json;

using Owner = std::optional<std::string>;

class ProjectStoreTest : public ProjectTest {
protected:
    // No value means that the owner has no active project with this id. A failed read also returns
    // no value but fails the test first.
    std::optional<pc::ChatProject> by_id(Owner owner, std::string id)
    {
        auto found = run(runtime, pc::get_project_by_id(*engine, std::move(owner), std::move(id)));
        // The error is read just when the check fails, because gtest evaluates a streamed message
        // only then.
        EXPECT_TRUE(found) << format_app_error(found.error());
        return found ? *found : std::nullopt;
    }
    pc::ChatProject insert(Owner owner, std::string name, std::string root)
    {
        auto inserted = run(runtime, pc::insert_project(*engine, std::move(owner), std::move(name), std::move(root)));
        EXPECT_TRUE(inserted) << format_app_error(inserted.error());
        return inserted ? *inserted : pc::ChatProject{};
    }
};

TEST_F(ProjectStoreTest, OwnerPredicateSeesOnlyTheCallersActiveRows)
{
    add_project_row("p-none", std::nullopt, "a", "/r/a");
    add_project_row("p-u1", "u1", "b", "/r/b");
    add_project_row("p-u1-deleted", "u1", "c", "/r/c", "deleted");
    struct Case {
        Owner owner;
        std::string id;
        bool found;
    };
    // In SQL a comparison with NULL is never true, so the signed-out case needs a predicate of its
    // own. An empty user id is not the same as none: the last case does not see the row without an
    // owner.
    std::vector<Case> const cases = {
        {std::nullopt, "p-none", true}, {"u1", "p-none", false},         // NULL matches only NULL
        {std::nullopt, "p-u1", false},  {"u1", "p-u1", true},            // a user matches only itself
        {"u2", "p-u1", false},          {"u1", "p-u1-deleted", false},   // another owner, a deleted row
        {"u1", "missing", false},       {"", "p-none", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(by_id(c.owner, c.id).has_value(), c.found) << c.owner.value_or("<none>") << " " << c.id;
}

TEST_F(ProjectStoreTest, InsertTouchesTheSameRootAndKeepsIdAndName)
{
    auto first = insert("u1", "first", "/r/x");
    // Stored times can be as coarse as a second, so the row is moved to 2020; otherwise a touch
    // within the same second would look like no change.
    exec("UPDATE chat_projects SET created_at = '2020-01-01 00:00:00', updated_at = '2020-01-01 00:00:00', "
         "last_opened_at = NULL WHERE id = ?",
         {first.id});
    // The row is found by owner and root, and the new name is dropped. The creation time stays,
    // while the update time and the last opening move to now.
    auto again = insert("u1", "second", "/r/x");
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.name, "first");
    EXPECT_EQ(pc::to_json(again).at("created_at"), "2020-01-01T00:00:00Z");
    EXPECT_NE(pc::to_json(again).at("updated_at"), "2020-01-01T00:00:00Z");
    EXPECT_TRUE(again.last_opened_at.has_value());

    // The same root signed out is a project of its own.
    auto unowned = insert(std::nullopt, "mine", "/r/x");
    EXPECT_NE(unowned.id, first.id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_projects"), 2);
}

TEST_F(ProjectStoreTest, ADeletedFolderComesBackUnderItsOldIdWithItsSessionsStillDetached)
{
    auto folder = outside / "proj";
    fs::create_directories(folder);
    auto added = insert("u1", "old name", folder.string());
    add_session("s1", "u1", "active", added.id);
    // Marks the row as deleted and takes the project off its sessions; the row itself stays, which
    // is what makes the revival possible.
    auto deleted = run(runtime, pc::delete_project(*engine, *permissions, "u1", added.id));
    ASSERT_TRUE(deleted);
    EXPECT_FALSE(by_id("u1", added.id));

    auto revived = insert("u1", "new name", folder.string());
    EXPECT_EQ(revived.id, added.id);
    // Unlike a touch of an active project, a revival takes the new name.
    EXPECT_EQ(revived.name, "new name");
    EXPECT_EQ(query_value("SELECT status FROM chat_projects WHERE id = ?", {added.id}), "active");
    // Session s1 lost its project in the delete, and coming back does not attach it again.
    EXPECT_EQ(query_value("SELECT project_id FROM chat_sessions WHERE id = 's1'"), nullptr);
    // One row in total: the old one was reused and no second one was added for the same folder.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_projects"), 1);
}

TEST_F(ProjectStoreTest, StoredTimesReadAsUtcOrAsTheTimeOfTheRead)
{
    using namespace std::chrono;
    auto at = [](int h, int m, int s) {
        return UtcTime(sys_days(year(2025) / March / 1)) + hours(h) + minutes(m) + seconds(s);
    };
    // A time without an offset is read as UTC, and a fraction is kept to the millisecond. With an
    // offset it is converted: 08:30 at +02:00 is 06:30 UTC.
    EXPECT_EQ(pc::parse_sqlite_datetime("2025-03-01 08:30:00"), at(8, 30, 0));
    EXPECT_EQ(pc::parse_sqlite_datetime("2025-03-01 08:30:00.250"), at(8, 30, 0) + milliseconds(250));
    EXPECT_EQ(pc::parse_sqlite_datetime("2025-03-01T08:30:00+02:00"), at(6, 30, 0));
    EXPECT_EQ(pc::parse_sqlite_datetime("2025-03-01T08:30:00Z"), at(8, 30, 0));
    // Missing seconds, a fraction without digits and month 13 all give the current time, so a
    // caller cannot tell an unreadable value from a fresh one. The exact value is unknown, so it
    // is bracketed between two clock readings.
    for (std::string_view garbage : {"", "yesterday", "2025-03-01 08:30", "2025-03-01 08:30:00.x", "2025-13-01 08:30:00"}) {
        auto before = time_point_cast<nanoseconds>(system_clock::now());
        auto read = pc::parse_sqlite_datetime(garbage);
        EXPECT_GE(read, before) << garbage;
        EXPECT_LE(read, time_point_cast<nanoseconds>(system_clock::now())) << garbage;
    }
}

TEST_F(ProjectStoreTest, RecordKeepsItsSixKeysAndANullLastOpened)
{
    add_project_row("p1", "user-1", "n", "/r/n");
    // No WHERE is needed, since p1 is the only row in this test's database.
    exec("UPDATE chat_projects SET created_at = '2025-03-01 08:30:00', updated_at = '2025-03-01 08:30:00.5', "
         "last_opened_at = NULL");
    auto project = by_id("user-1", "p1");
    ASSERT_TRUE(project);
    auto value = pc::to_json(*project);
    // Comparing the dumped text fixes the order of the keys too. Whole seconds carry no fraction,
    // while .5 is written as .500, and a missing last opening stays in the record as null.
    EXPECT_EQ(value.dump(), R"({"id":"p1","name":"n","root_path":"/r/n","created_at":"2025-03-01T08:30:00Z",)"
                            R"("updated_at":"2025-03-01T08:30:00.500Z","last_opened_at":null})");
}

TEST_F(ProjectStoreTest, RowMissingOnlyWhenNoRowOfAnyStatusHasTheId)
{
    add_project_row("p-deleted", "u1", "n", "/r/n", "deleted");
    // A deleted row still counts as present, although a lookup by id no longer finds it.
    EXPECT_FALSE(run(runtime, pc::project_row_missing(*engine, "p-deleted")));
    EXPECT_TRUE(run(runtime, pc::project_row_missing(*engine, "nope")));
    // Without an id there is nothing to look for, and that is not reported as missing.
    EXPECT_FALSE(run(runtime, pc::project_row_missing(*engine, std::nullopt)));
}

} // namespace
} // namespace tarvex::testing
