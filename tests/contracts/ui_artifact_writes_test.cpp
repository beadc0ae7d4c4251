// The UI artifact writes, run as jobs on the write actor of a real database.

#include <gtest/gtest.h>

#include "contracts/ui_artifact_writes.hpp"
#include "storage/storage_fixture.hpp"

namespace tarvex::testing {
namespace {

class UiArtifactWritesTest : public EngineTest {};

// The steps build on one row: each call depends on the owner and sequence the earlier ones left,
// so they cannot be reordered.
TEST_F(UiArtifactWritesTest, UiArtifactUpdatesNeedTheOwnerAndTheNextSequence)
{
    auto writer = engine->writer();
    ASSERT_TRUE(exec("INSERT INTO chat_sessions (id, adapter_kind) VALUES ('s1', 'builtin')"));
    auto upsert = [&](std::optional<std::string> owner, std::int64_t sequence, std::string title) {
        return run(runtime, writer.submit(contracts::UpsertUiArtifact{
                                .id = "art", .owner_user_id = owner, .session_id = "s1", .title = title,
                                .status = "ready", .sequence = sequence, .document_hash = "h", .document_json = "{}"}));
    };
    // Sequence 2 creates the artifact, so a first write need not start at 1. After 3 is stored, 3
    // again changes nothing, and 4 fails for another owner or for none.
    EXPECT_EQ(upsert("u1", 2, "first"), 1u);
    EXPECT_EQ(upsert("u1", 3, "second"), 1u);
    EXPECT_EQ(upsert("u1", 3, "stale"), 0u);
    EXPECT_EQ(upsert("u2", 4, "stranger"), 0u);
    EXPECT_EQ(upsert(std::nullopt, 4, "no owner"), 0u);
    EXPECT_EQ(texts("SELECT title FROM ui_artifacts"), std::vector<std::string>{"second"});

    auto data = [&](std::optional<std::string> owner) {
        return run(runtime, writer.submit(contracts::UpsertUiArtifactData{
                                .id = "d1", .artifact_id = "art", .owner_user_id = owner, .binding_id = "b",
                                .data_json = "{}", .data_hash = "h"}));
    };
    EXPECT_EQ(data("u2"), 0u);
    EXPECT_EQ(data("u1"), 1u);
    auto remove = [&](std::optional<std::string> owner) {
        return run(runtime, writer.submit(contracts::DeleteUiArtifact{.id = "art", .owner_user_id = owner}));
    };
    // The refused delete comes first: once the artifact is gone, a result of 0 would say nothing
    // about the owner.
    EXPECT_EQ(remove(std::nullopt), 0u);
    EXPECT_EQ(remove("u1"), 1u);
    // The data row stored for u1 above has to go with its artifact; nothing deletes it separately.
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM ui_artifact_data"), 0);
}

} // namespace
} // namespace tarvex::testing
