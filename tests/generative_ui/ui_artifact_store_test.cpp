// The artifact store on a real database: the owner rule, the row reader's re-checks, the guarded
// writes and what each refusal says, the cascade and the audit row.

#include <gtest/gtest.h>

#include "chat/session_store.hpp"
#include "genui_fixture.hpp"
#include "storage/sqlite.hpp"
#include "support/capture_log.hpp"

namespace tarvex::testing {
namespace {

using generative_ui::UiArtifactWrite;

// Decides whose artifacts a request may see. A missing id, an empty one and one made of blanks all
// mean nobody, and U+3000, the ideographic space, counts as a blank too, so the test for blanks
// goes beyond ASCII. An id with other characters is kept unchanged: " u " stays a different owner
// from "u".
TEST(UiOwnerRule, BlankUserIdsCountAsNobodyAndOthersAreKeptAsStored)
{
    struct Case {
        std::optional<std::string> user_id;
        std::optional<std::string> owner;
    } const cases[] = {
        {std::nullopt, std::nullopt}, {"", std::nullopt},  {"  ", std::nullopt},
        {"\u3000", std::nullopt},     {" u ", " u "},      {"u1", "u1"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(chat::current_owner_user_id(c.user_id), c.owner) << c.user_id.value_or("(none)");
}

// Gives each test one session, s1, that belongs to nobody. The default artifact is created there,
// and most tests copy, damage or query its row.
class UiArtifactStoreTest : public GenuiStoreTest {
protected:
    void SetUp() override
    {
        GenuiStoreTest::SetUp();
        add_session("s1");
    }
};

TEST_F(UiArtifactStoreTest, RowReaderRefusesDamagedRowsWithTheirKindAndText)
{
    struct Case {
        char const* name;
        // None of the updates has a WHERE clause, so the table must hold just the row under test.
        // The second case always alters the hash: a last character of 0 becomes 1 and any other
        // becomes 0, so a hash ending in "af" would end in "a0".
        char const* update; // applied to the one stored row
        AppErrorKind kind;
        // A null pointer means that a refusal is expected but its wording is not compared, only
        // its kind and operation.
        char const* text; // empty: the read succeeds
    } const cases[] = {
        {"upper-case hash", "UPDATE ui_artifacts SET document_hash = upper(document_hash)", AppErrorKind::Validation,
         "UI artifact hash mismatch"},
        {"one character changed", "UPDATE ui_artifacts SET document_hash = substr(document_hash, 1, 63) || "
                                  "CASE substr(document_hash, 64) WHEN '0' THEN '1' ELSE '0' END",
         AppErrorKind::Validation, "UI artifact hash mismatch"},
        {"stored text with blanks", "UPDATE ui_artifacts SET document_json = ' ' || replace(document_json, ',', ' , ') "
                                    "|| char(10)",
         AppErrorKind::Validation, ""},
        {"a second JSON value", "UPDATE ui_artifacts SET document_json = document_json || ' {}'",
         AppErrorKind::Serialization, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the row damaged by the previous case, which the next update would otherwise
        // change as well.
        ASSERT_TRUE(exec("DELETE FROM ui_artifacts"));
        auto artifact = created();
        ASSERT_TRUE(exec(c.update));
        auto loaded = get(artifact.id);
        // The null check has to come first, because a std::string must not be built from a null
        // pointer. The case that gets here adds blanks around commas and at both ends. It still
        // reads, since the hash is checked against the document's canonical form and not against
        // the stored characters.
        if (c.text && std::string(c.text).empty()) {
            ASSERT_TRUE(loaded) << loaded.error().error.message();
            ASSERT_TRUE(*loaded);
            EXPECT_EQ((*loaded)->document_hash, artifact.document_hash);
            continue;
        }
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().error.kind(), c.kind);
        EXPECT_EQ(loaded.error().operation, "ui_artifact.get");
        if (c.text) {
            EXPECT_EQ(loaded.error().error.message(), c.text);
        }
    }
}

// Values the table's own checks keep out, read straight from a query.
TEST_F(UiArtifactStoreTest, RowReaderRefusesValuesOutsideTheTablesChecks)
{
    auto artifact = created();
    using Read = generative_ui::UiArtifactV1;
    // Both arguments are SQL expressions placed in the select list, not values. A quoted literal
    // or NULL stands in for the column, while the column's own name reads the stored value. The
    // row in the table is never changed, so its checks do not get in the way.
    auto read_with = [&](std::string status, std::string title) {
        return run(runtime, engine->read<Read>([=](storage::Connection& connection) -> Result<Read> {
            // The aliases matter: a substituted expression has to appear under the column name it
            // replaces, or the reader could not find it by name.
            auto row = TRY(connection.query_row(
                "SELECT id, owner_user_id, session_id, message_id, execution_id, workflow_id, schema_version, " + title +
                " AS title, summary, " + status +
                " AS status, sequence, document_hash, document_json, created_at, updated_at FROM ui_artifacts"));
            return generative_ui::read_ui_artifact_row(*row);
        }));
    };
    auto bad_status = read_with("'Ready'", "title");
    ASSERT_FALSE(bad_status);
    EXPECT_EQ(bad_status.error().kind(), AppErrorKind::Validation);
    EXPECT_EQ(bad_status.error().message(), "invalid UI artifact status");
    // A NULL where text is required counts as a storage failure, whereas a readable but unknown
    // status word above is a validation failure.
    auto null_title = read_with("status", "NULL");
    ASSERT_FALSE(null_title);
    EXPECT_EQ(null_title.error().kind(), AppErrorKind::Storage);
    // The control case: with both real column names the same query gives back the created
    // artifact, so the refusals above come from the substituted values.
    auto sound = read_with("status", "title");
    ASSERT_TRUE(sound);
    EXPECT_EQ(*sound, artifact);
}

TEST_F(UiArtifactStoreTest, GuardedWritesChangeOneRowOrSayWhyNot)
{
    auto artifact = created();
    // Copies the created artifact's row and changes only id, sequence and owner. Document and hash
    // stay valid, so a refusal must come from the guard being tested.
    auto row_at = [&](std::int64_t sequence, Owner owner, std::string id) {
        auto row = generative_ui::ui_artifact_row(artifact);
        row.id = std::move(id);
        row.sequence = sequence;
        row.owner_user_id = std::move(owner);
        return row;
    };
    // Turns success into the pair of Other and "ok", so that every outcome can be compared in one
    // line.
    auto write = [&](contracts::UpsertUiArtifact row, UiArtifactWrite mode) {
        auto stored = run(runtime, generative_ui::store_ui_artifact(engine->writer(), std::move(row), mode));
        if (stored)
            return std::pair<AppErrorKind, std::string>{AppErrorKind::Other, "ok"};
        return std::pair{stored.error().kind(), stored.error().message()};
    };
    using P = std::pair<AppErrorKind, std::string>;
    P const ok{AppErrorKind::Other, "ok"};
    auto const insert = UiArtifactWrite::InsertOrUpdate;
    EXPECT_EQ(write(row_at(5, std::nullopt, "n"), insert), ok) << "a new id at any sequence";
    // The row is at 5 now, so only 6 may follow. Writing 5 again and jumping to 7 are both
    // conflicts.
    EXPECT_EQ(write(row_at(5, std::nullopt, "n"), insert), P(AppErrorKind::Validation, "UI artifact sequence conflict"));
    EXPECT_EQ(write(row_at(7, std::nullopt, "n"), insert), P(AppErrorKind::Validation, "UI artifact sequence conflict"));
    // The sequence is the right one here, which leaves the owner as the only reason to refuse.
    EXPECT_EQ(write(row_at(6, "u2", "n"), insert), P(AppErrorKind::Validation, "UI artifact owner mismatch"));
    EXPECT_EQ(write(row_at(6, std::nullopt, "n"), UiArtifactWrite::UpdateOnly), ok);
    EXPECT_EQ(count_rows("SELECT sequence FROM ui_artifacts WHERE id = 'n'"), 6);

    auto unknown_session = row_at(0, std::nullopt, "x");
    unknown_session.session_id = "nope";
    // Just the kind is compared, since this refusal comes from the database and not from the
    // store's own guard.
    EXPECT_EQ(write(unknown_session, insert).first, AppErrorKind::Storage) << "the session's foreign key";

    ASSERT_TRUE(exec("DELETE FROM ui_artifacts WHERE id = 'n'"));
    // This is where the two modes part. InsertOrUpdate accepts a new id at any sequence, but
    // UpdateOnly must not bring a deleted artifact back, so it reports the missing row and the
    // count below stays 0.
    EXPECT_EQ(write(row_at(7, std::nullopt, "n"), UiArtifactWrite::UpdateOnly),
              P(AppErrorKind::Validation, "UI artifact not found"));
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM ui_artifacts WHERE id = 'n'"), 0);
}

TEST_F(UiArtifactStoreTest, ASessionsListHoldsExactlyTheOwnersArtifactsNewestSequenceFirst)
{
    auto artifact = created();
    // Nobody's, one whose owner is named like the index's stand-in for nobody, and a user's.
    struct Stored {
        std::string id;
        Owner owner;
        std::int64_t sequence;
    };
    for (auto const& row : {Stored{"none-1", std::nullopt, 1}, Stored{"none-2", std::nullopt, 2},
                            Stored{"local", "__local__", 3}, Stored{"user", "u1", 4}}) {
        auto stored = generative_ui::ui_artifact_row(artifact);
        stored.id = row.id;
        stored.owner_user_id = row.owner;
        stored.sequence = row.sequence;
        ASSERT_TRUE(run(runtime, generative_ui::store_ui_artifact(engine->writer(), std::move(stored),
                                                                  UiArtifactWrite::InsertOrUpdate)));
    }
    // The artifact that served as a template also belongs to nobody. Left in place, it would show
    // up as a third entry in that list.
    ASSERT_TRUE(exec("DELETE FROM ui_artifacts WHERE id = '" + artifact.id + "'"));
    struct Case {
        Owner owner;
        std::vector<std::string> ids;
    };
    // Nobody's list runs from sequence 2 down to 1. The user u2 owns nothing and gets an empty
    // list, not an error.
    for (auto const& c : {Case{std::nullopt, {"none-2", "none-1"}}, Case{"__local__", {"local"}}, Case{"u1", {"user"}},
                          Case{"u2", {}}}) {
        auto listed = run(runtime, generative_ui::list_ui_artifacts(*engine, artifact.session_id, c.owner));
        ASSERT_TRUE(listed) << c.owner.value_or("(none)");
        std::vector<std::string> ids;
        for (auto const& found : *listed)
            ids.push_back(found.id);
        EXPECT_EQ(ids, c.ids) << c.owner.value_or("(none)");
    }
}

TEST_F(UiArtifactStoreTest, DeleteTakesTheDataAlongAndOnlyForTheOwner)
{
    auto artifact = created({{"document", table_document()}});
    ASSERT_TRUE(put(artifact.id, 1));
    auto remove = [&](Owner owner) {
        return run(runtime, generative_ui::delete_artifact(engine->writer(), artifact.id, std::move(owner)));
    };
    // Deleting as the wrong owner answers false and leaves the row, which is why the next call can
    // still answer true. The third call finds nothing left and answers false again.
    EXPECT_EQ(remove("u1"), false);
    EXPECT_EQ(remove(std::nullopt), true);
    EXPECT_EQ(remove(std::nullopt), false);
    // The test deletes only the artifact, so the stored data must have gone along with it.
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM ui_artifact_data"), 0);
}

TEST_F(UiArtifactStoreTest, AuditRowHoldsTheDetailAsCompactSortedText)
{
    // The braces around 1 and 2 make a JSON array, because these elements are not key and value
    // pairs. The keys are given as b, a to show that the stored text is sorted.
    auto written = run(runtime, generative_ui::write_ui_audit(engine->writer(), "ui.action.requested",
                                                              json{{"b", 1}, {"a", {1, 2}}}));
    ASSERT_TRUE(written);
    EXPECT_EQ(texts("SELECT action || ' ' || detail FROM audit_log"),
              std::vector<std::string>{R"(ui.action.requested {"a":[1,2],"b":1})"});
    // In LIKE an underscore matches exactly one character. The pattern thus asks for groups of 8,
    // 4, 4, 4 and 12 characters with a 4 opening the third, the layout of a version 4 UUID.
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM audit_log WHERE id LIKE '________-____-4___-____-____________'"), 1);
}

} // namespace
} // namespace tarvex::testing
