// The artifact operations step by step on a real database: list and get, creation's checks in
// order, bound data, patches, and the operation each failure is reported under.

#include <gtest/gtest.h>

#include <thread>

#include "core/fault.hpp"
#include "genui_fixture.hpp"
#include "support/capture_log.hpp"

namespace tarvex::testing {
namespace {

// Drives the artifact operations (create, list, get, put data, patch, delete) against a real
// database, mostly through helpers inherited from the fixture. Every test starts with two sessions
// that belong to nobody, s1 and s2, and one that belongs to u1, so a call without an owner and a
// call as a user can be told apart. Failures are compared as a pair of message and operation name,
// because the operation tells which step refused the request. Many tests then look at the rows
// with plain SQL, to show what a successful call stored or that a refused one left nothing behind.
class UiArtifactCommandsTest : public GenuiStoreTest {
protected:
    void SetUp() override
    {
        GenuiStoreTest::SetUp();
        add_session("s1");
        add_session("s2");
        add_session("mine", "u1");
    }
};

TEST_F(UiArtifactCommandsTest, ListOrdersBySequenceThenUpdateTimeAndShowsEveryStatus)
{
    auto zero = created({{"status", "draft"}});
    auto three = created({{"status", "archived"}});
    auto equal = created({{"status", "failed"}});
    // Sequence 3 is shared by two artifacts, so only updated_at can order them: the one from
    // 2026-01-02 must come before the one from 2026-01-01.
    ASSERT_TRUE(exec("UPDATE ui_artifacts SET sequence = 3, updated_at = '2026-01-01 00:00:00' WHERE id = ?", {three.id}));
    ASSERT_TRUE(exec("UPDATE ui_artifacts SET sequence = 3, updated_at = '2026-01-02 00:00:00' WHERE id = ?", {equal.id}));
    // The artifact left at sequence 0 gets the latest time of the three and is still expected
    // last. Were the time compared first, it would lead the list.
    ASSERT_TRUE(exec("UPDATE ui_artifacts SET updated_at = '2027-01-01 00:00:00' WHERE id = ?", {zero.id}));
    // Draft, archived and failed artifacts all appear, so the listing does not filter by status.
    EXPECT_EQ(list_ids("s1"), (std::vector<std::string>{equal.id, three.id, zero.id}));
}

TEST_F(UiArtifactCommandsTest, OtherOwnersUnknownAndBlankPaddedIdsFindNothing)
{
    auto mine = created({{"sessionId", "mine"}}, "u1");
    EXPECT_EQ(list_ids("mine"), std::vector<std::string>{}) << "nobody signed in";
    EXPECT_EQ(list_ids("mine", "u2"), std::vector<std::string>{});
    // Session ids are matched exactly as given; the leading blank is not trimmed away, so nothing
    // matches.
    EXPECT_EQ(list_ids(" mine", "u1"), std::vector<std::string>{});
    EXPECT_EQ(list_ids("unknown", "u1"), std::vector<std::string>{});
    EXPECT_EQ(list_ids("mine", "u1"), std::vector<std::string>{mine.id});
    // The pairs are, in order: nobody signed in, another user, the right user with a blank after
    // the id, and an id that does not exist.
    for (auto [id, owner] : {std::pair<std::string, Owner>{mine.id, std::nullopt}, {mine.id, "u2"},
                             {mine.id + " ", "u1"}, {"x", "u1"}}) {
        auto loaded = get(id, owner);
        // The outer result succeeds and the optional inside it is empty. A caller therefore gets
        // the same answer for somebody else's artifact as for one that does not exist.
        ASSERT_TRUE(loaded);
        EXPECT_FALSE(*loaded) << id;
    }
    auto loaded = get(mine.id, "u1");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, mine);
}

TEST_F(UiArtifactCommandsTest, ADamagedRowIsSkippedWithAWarningWhileTheOthersList)
{
    auto damaged = created();
    auto sound = created();
    // The hash comparison is case-sensitive. The default document's hash contains letters, so
    // upper() gives text that no longer matches while the document itself stays intact.
    ASSERT_TRUE(exec("UPDATE ui_artifacts SET document_hash = upper(document_hash) WHERE id = ?", {damaged.id}));
    // The capture has to exist before the listing runs, because the warning is written during that
    // call.
    CaptureLog log;
    EXPECT_EQ(list_ids("s1"), std::vector<std::string>{sound.id});
    auto warnings = log.with_target("tarvex::generative_ui");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(warnings[0].message, "UI artifact row skipped");
    EXPECT_EQ(warnings[0].fields.at("artifactId"), damaged.id);
    EXPECT_EQ(warnings[0].fields.at("error"), "UI artifact hash mismatch");
    using F = std::pair<std::string, std::string>;
    // One damaged row must not hide the rest of a session, so the listing skips it, but asking for
    // that very artifact reports the mismatch as an error.
    EXPECT_EQ(failure_of(get(damaged.id)), F("UI artifact hash mismatch", "ui_artifact.get"));
}

TEST_F(UiArtifactCommandsTest, CreationChecksTheSessionThenItsMessageThenItsRun)
{
    // m1 belongs to s1 and m2 to s2. An artifact in s1 may therefore name m1, while m2 exists but
    // lies in the wrong session.
    ASSERT_TRUE(exec("INSERT INTO chat_messages (id, session_id, role, content) VALUES ('m1', 's1', 'user', 'hi'), "
                     "('m2', 's2', 'assistant', 'x')"));
    ASSERT_TRUE(exec("INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, "
                     "working_directory, provider_id, resource_snapshot_hash) VALUES "
                     "('a1', 's1', 'r1', '/p1', '/w', 'p', 'h'), ('a2', 's2', 'r2', '/p2', '/w', 'p', 'h')"));
    // A run reaches its chat session through its agent session: run1 leads over a1 to s1, run2
    // over a2 to s2.
    ASSERT_TRUE(exec("INSERT INTO agent_runs (id, agent_session_id, provider_id, model_id, resource_snapshot_hash) "
                     "VALUES ('run1', 'a1', 'p', 'm', 'h'), ('run2', 'a2', 'p', 'm', 'h')"));
    using F = std::pair<std::string, std::string>;
    // Several cases are wrong in more than one place, so the reported failure shows which check
    // ran first. With m2 and run2 both foreign to s1, the message is named; once the message is
    // m1, the run is named. An unknown session hides the foreign message in the same way. The
    // workflow id matches no row inserted here and creation still succeeds. The last case has a
    // table pointing at a binding the document does not declare.
    struct Case {
        json fields;
        Owner owner;
        F failure;
    } const cases[] = {
        {{{"sessionId", "nope"}, {"messageId", "m2"}}, std::nullopt, {"chat session not found", "ui_artifact.create.owner"}},
        {{{"sessionId", "mine"}}, std::nullopt, {"chat session not found", "ui_artifact.create.owner"}},
        {{{"sessionId", " s1"}}, std::nullopt, {"chat session not found", "ui_artifact.create.owner"}},
        {{{"messageId", "m2"}, {"executionId", "run2"}}, std::nullopt,
         {"chat message is not part of the UI artifact session", "ui_artifact.create.references"}},
        {{{"messageId", "m1"}, {"executionId", "run2"}}, std::nullopt,
         {"execution is not part of the UI artifact session", "ui_artifact.create.references"}},
        {{{"messageId", "m1"}, {"executionId", "run1"}, {"workflowId", "never-looked-up"}}, std::nullopt,
         {"(succeeded)", ""}},
        {{{"document", {{"root", {{"id", "t"}, {"type", "table"}, {"props", {{"bindingId", "zz"}, {"columns", json::array({{{"key", "a"}, {"label", "A"}}})}}}}}}}},
         std::nullopt, {"unknown binding id: zz", "ui_artifact.create.validate"}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(failure_of(create(c.fields, c.owner)), c.failure) << c.fields.dump();
    // Exactly one of the cases succeeds, so a second row would mean that a refused request had
    // written something.
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM ui_artifacts"), 1);
}

TEST_F(UiArtifactCommandsTest, TwoEqualRequestsMakeTwoArtifactsStoredAsTheirCanonicalText)
{
    // The blanks around the summary and the empty title are deliberate: creation accepts both, and
    // the summary comes back untrimmed.
    auto first = created({{"summary", " s "}, {"title", ""}});
    auto second = created({{"summary", " s "}, {"title", ""}});
    // Equal content is not merged; every request gets an id of its own.
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(first.sequence, 0u);
    EXPECT_EQ(first.summary, " s ");
    EXPECT_EQ(first.created_at, first.updated_at);
    // The fixed value ties the hash to the exact canonical text. A change in member order or
    // spacing of that text would show here, and would also make rows stored earlier fail the hash
    // check when they are read.
    EXPECT_EQ(first.document_hash, "61062dd65a5d7b75f14503d4e1a4367bc0cc0ecc29bcf89331f4f9e2a36295af");
    // DISTINCT folds the two rows together, so a single result proves that both hold the same
    // text. Here root stands before bindings, unlike binding data, whose keys are stored in sorted
    // order.
    EXPECT_EQ(texts("SELECT DISTINCT document_json FROM ui_artifacts"),
              std::vector<std::string>{
                  R"({"root":{"id":"root","type":"summary","props":{"title":"a","body":"b"},"children":[]},"bindings":[]})"});
}

TEST_F(UiArtifactCommandsTest, RequestRecordsRefuseExtraKeysAndWrongShapes)
{
    json const create = {{"sessionId", "s1"}, {"title", "T"}, {"status", "ready"}, {"document", summary_document()}};
    // Lays the extra members over a valid request. A key that is already there is replaced and a
    // new one is added, so each case differs from a good request in one member only.
    auto with = [&](json extra) {
        json value = create;
        value.update(extra);
        return value;
    };
    // The array case has seven values where the positional form read further down has eight: the
    // document is missing at the end, and the refusal must mention the 7. Status names are
    // case-sensitive, so "Ready" is refused although "ready" is valid.
    struct Case {
        json value;
        char const* names; // a word the refusal must hold
    } const cases[] = {
        {with({{"id", "x"}}), "`id`"},
        {with({{"status", "Ready"}}), "Ready"},
        {json::array({"s1", nullptr, nullptr, nullptr, "T", nullptr, "ready"}), "7"},
        {with({{"title", 5}}), "integer"},
    };
    for (auto const& c : cases) {
        auto read = genui::read_create_ui_artifact_request(c.value);
        ASSERT_FALSE(read) << c.value.dump();
        EXPECT_NE(read.error().find(c.names), std::string::npos) << read.error();
    }
    // In the array form each field has a fixed place, and null fills the optional ones. The status
    // is written here as an object with one key and a null value, which reads the same as the
    // plain word.
    auto positional = genui::read_create_ui_artifact_request(
        json::array({"s1", nullptr, nullptr, nullptr, "T", nullptr, {{"archived", nullptr}}, summary_document()}));
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->status, genui::UiArtifactStatus::Archived);

    // A missing value is refused, while a null value further down is accepted, so the reader must
    // tell an absent member from one that is null.
    EXPECT_FALSE(genui::read_put_ui_artifact_data_request({{"artifactId", "a"}, {"bindingId", "b"}}));
    EXPECT_FALSE(genui::read_put_ui_artifact_data_request({{"artifactId", "a"}, {"bindingId", "b"}, {"value", 1}, {"x", 1}}));
    auto null_value = genui::read_put_ui_artifact_data_request(json::array({"a", "b", nullptr}));
    ASSERT_TRUE(null_value) << null_value.error();
    EXPECT_TRUE(null_value->value.is_null());
}

TEST_F(UiArtifactCommandsTest, DataIsStoredAsSortedTextUpToOneMebibyte)
{
    auto artifact = created({{"document", table_document()}});
    auto stored = put(artifact.id, {{"b", 1}, {"a", 2}});
    ASSERT_TRUE(stored) << stored.error().error.message();
    // The stored id is the binding's dataRef, d1, and not the binding id b1 that the request
    // names.
    EXPECT_EQ(stored->id, "d1");
    EXPECT_EQ(stored->data.dump(), R"({"a":2,"b":1})");
    EXPECT_EQ(stored->data_hash, "d3626ac30a87e6f7a6428233b3c68299976865fa5508e4267c5415c76af7a772");
    auto reordered = put(artifact.id, {{"a", 2}, {"b", 1}});
    ASSERT_TRUE(reordered);
    // The hash is taken over the sorted text, so the order in which the caller wrote the keys
    // makes no difference.
    EXPECT_EQ(reordered->data_hash, stored->data_hash);
    auto read = get_data(artifact.id);
    ASSERT_TRUE(read && *read);
    // The second put replaced the first: the time read back is that of the later call, and the
    // table holds one row only.
    EXPECT_EQ((*read)->updated_at, reordered->updated_at);
    EXPECT_EQ(texts("SELECT data_json FROM ui_artifact_data"), std::vector<std::string>{R"({"a":2,"b":1})"});

    // Null is a value like any other. It overwrites the stored data with the text null and does
    // not delete the row.
    ASSERT_TRUE(put(artifact.id, nullptr));
    EXPECT_EQ(texts("SELECT data_json FROM ui_artifact_data"), std::vector<std::string>{"null"});

    // A JSON string adds its two quotes to the text.
    auto exactly = std::string(generative_ui::max_ui_binding_data_bytes - 2, 'x');
    // The limit itself is allowed: 1,048,574 letters and two quotes make 1,048,576 bytes. One more
    // letter gives 1,048,577 and is refused below.
    EXPECT_TRUE(put(artifact.id, exactly));
    using F = std::pair<std::string, std::string>;
    F const too_big{"UI binding data exceeds 1 MiB", "ui_artifact.data.validate"};
    EXPECT_EQ(failure_of(put(artifact.id, exactly + "x")), too_big);
    EXPECT_EQ(failure_of(put("missing", exactly + "x")), too_big) << "the size comes before the lookup";
    // With a small value the call gets past the size check and fails on the lookup instead. An
    // artifact that is missing and one the caller does not own give the same message and
    // operation, as the u1 case shows.
    EXPECT_EQ(failure_of(put("missing", 1)), F("UI artifact not found", "ui_artifact.data.owner"));
    EXPECT_EQ(failure_of(put(artifact.id, 1, "b2")), F("UI binding not found", "ui_artifact.data.validate"));
    EXPECT_EQ(failure_of(put(artifact.id, 1, "b1", "u1")), F("UI artifact not found", "ui_artifact.data.owner"));
    // The three targets that put refuses with an error are no error when read: each gives a
    // successful result with nothing in it.
    for (auto [artifact_id, binding, owner] :
         {std::tuple<std::string, std::string, Owner>{"missing", "b1", std::nullopt},
          {artifact.id, "b2", std::nullopt},
          {artifact.id, "b1", "u1"}}) {
        auto none = get_data(artifact_id, binding, owner);
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none) << artifact_id << " " << binding;
    }
}

TEST_F(UiArtifactCommandsTest, TwoArtifactsWithOneDataRefBothStoreTheirData)
{
    // Both documents use the dataRef "sales", so the data id repeats across artifacts and a row
    // can only be identified together with its artifact.
    auto first = created({{"document", table_document("sales")}});
    auto second = created({{"document", table_document("sales")}});
    ASSERT_TRUE(put(first.id, 1));
    auto stored = put(second.id, 2);
    ASSERT_TRUE(stored) << stored.error().error.message();
    EXPECT_EQ(stored->id, "sales");
    auto read = get_data(first.id);
    ASSERT_TRUE(read && *read);
    // Reading the first artifact after the second put shows that the rows are separate; a shared
    // row would hold 2 by now.
    EXPECT_EQ((*read)->data, 1);
}

TEST_F(UiArtifactCommandsTest, PatchFailuresNameTheirStepAndWriteNothing)
{
    auto artifact = created({{"document", table_document()}});
    auto replace_root = json::array({{{"op", "replace_node"}, {"node_id", "t"}, {"node", summary_document()["root"]}}});
    using F = std::pair<std::string, std::string>;
    // patch_of fills in the current hash and the next sequence. Each variant then spoils one of
    // these, so its failure can be traced to that field.
    auto stale = patch_of(artifact, replace_root);
    stale.base_hash = std::string(64, '0');
    // The artifact is at sequence 0, so only 1 is acceptable. A patch with 2 skips a version and
    // one with 0 repeats the current one; both get the same refusal.
    auto skipping = patch_of(artifact, replace_root);
    skipping.sequence = 2;
    auto same = patch_of(artifact, replace_root);
    same.sequence = 0;
    // Binding b1 does exist in the table document, so the last case is not about a missing target.
    // The document left after the removal is checked as a whole, and its table still refers to b1.
    struct Case {
        genui::UiArtifactPatchV1 patch;
        Owner owner;
        F failure;
    } const cases[] = {
        {patch_of(artifact, replace_root), "u1", {"UI artifact not found", "ui_artifact.patch.read"}},
        {stale, std::nullopt, {"stale UI patch base hash", "ui_artifact.patch.validate"}},
        {skipping, std::nullopt, {"UI patch sequence must advance by one", "ui_artifact.patch.validate"}},
        {same, std::nullopt, {"UI patch sequence must advance by one", "ui_artifact.patch.validate"}},
        {patch_of(artifact, json::array()), std::nullopt,
         {"UI patch must contain 1 to 100 operations", "ui_artifact.patch.validate"}},
        {patch_of(artifact, json::array({{{"op", "remove_node"}, {"node_id", "t"}}})), std::nullopt,
         {"cannot remove root node", "ui_artifact.patch.validate"}},
        {patch_of(artifact, json::array({{{"op", "remove_node"}, {"node_id", "zz"}}})), std::nullopt,
         {"node not found: zz", "ui_artifact.patch.validate"}},
        {patch_of(artifact, json::array({{{"op", "remove_binding"}, {"binding_id", "b1"}}})), std::nullopt,
         {"unknown binding id: b1", "ui_artifact.patch.validate"}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(failure_of(apply(c.patch, c.owner)), c.failure);
    auto stored = get(artifact.id);
    ASSERT_TRUE(stored && *stored);
    // The comparison takes the whole artifact and not just its document, so a refused patch may
    // not touch the other compared fields either.
    EXPECT_EQ(**stored, artifact);
}

TEST_F(UiArtifactCommandsTest, APatchKeepsEverythingButTheDocumentAndLeavesRemovedBindingsData)
{
    // Archived and a filled summary are chosen so that a patch falling back to defaults would
    // show. They also prove that an archived artifact can still be patched.
    auto artifact = created({{"document", table_document()}, {"status", "archived"}, {"summary", "s"}});
    ASSERT_TRUE(put(artifact.id, 1));
    // The patch reuses binding id b1 with a new dataRef. That replaces the existing binding, while
    // the data put earlier was stored under d1.
    auto moved = apply(patch_of(artifact, json::array({{{"op", "set_binding"},
                                                        {"binding", {{"id", "b1"}, {"sensitivity", "public"},
                                                                     {"dataRef", "d2"}}}}})));
    ASSERT_TRUE(moved) << moved.error().error.message();
    EXPECT_EQ(moved->sequence, 1u);
    EXPECT_EQ(moved->status, genui::UiArtifactStatus::Archived);
    EXPECT_EQ(moved->summary, "s");
    EXPECT_EQ(moved->created_at, artifact.created_at);
    // A read goes through the current document: b1 now leads to d2, for which nothing has been
    // stored yet, so the old value is not returned.
    auto before_put = get_data(artifact.id);
    ASSERT_TRUE(before_put);
    EXPECT_FALSE(*before_put) << "the row still stands under the old dataRef";
    auto stored = put(artifact.id, 2);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->id, "d2");

    // This patch must start from the moved artifact, because the first one's hash and sequence are
    // out of date after the previous patch.
    auto replaced = apply(patch_of(*moved, json::array({{{"op", "replace_document"}, {"document", summary_document()}}})));
    ASSERT_TRUE(replaced) << replaced.error().error.message();
    EXPECT_EQ(replaced->sequence, 2u);
    // One row, not two: the put under d2 took over the row that b1 had under d1. Replacing the
    // document then removed the binding but left its data in place.
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM ui_artifact_data"), 1);
}

TEST_F(UiArtifactCommandsTest, OfTwoPatchesOnOneVersionExactlyOneLands)
{
    auto artifact = created();
    auto left = patch_of(artifact, json::array({{{"op", "replace_node"}, {"node_id", "root"},
                                                 {"node", summary_document("left")["root"]}}}));
    auto right = patch_of(artifact, json::array({{{"op", "replace_node"}, {"node_id", "root"},
                                                  {"node", summary_document("right")["root"]}}}));
    // Both coroutines are started before either result is awaited, so their reads and writes may
    // overlap. Both patches carry the same base hash and sequence 1.
    auto first = asio::co_spawn(runtime.io(), generative_ui::apply_artifact_patch(*engine, engine->writer(), left, std::nullopt),
                                asio::use_future);
    auto second = asio::co_spawn(runtime.io(), generative_ui::apply_artifact_patch(*engine, engine->writer(), right, std::nullopt),
                                 asio::use_future);
    auto a = first.get();
    auto b = second.get();
    EXPECT_NE(a.has_value(), b.has_value());
    auto const& lost = a ? b : a;
    ASSERT_FALSE(lost);
    // Timing decides where the loser stops. If it reads after the winner has written, validation
    // finds the base outdated; if both read the old version, the write itself refuses the second.
    EXPECT_TRUE(lost.error().operation == "ui_artifact.patch.write" || lost.error().operation == "ui_artifact.patch.validate")
        << lost.error().operation;
    EXPECT_EQ(count_rows("SELECT sequence FROM ui_artifacts"), 1);
}

TEST_F(UiArtifactCommandsTest, AStoppedWriteActorAnswersTheWriteCommandsWithItsCode)
{
    auto artifact = created({{"document", table_document()}});
    // Only the write handle is unusable. Create, patch and put data still read through the working
    // engine, so they pass their earlier checks and fail at the write step.
    storage::WriteActorHandle closed;
    // ASSERT_FALSE returns from the lambda alone, so one failed check does not keep the following
    // commands from being tried.
    auto check = [](auto const& outcome, std::string_view operation) {
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().operation, operation);
        auto fault = into_command_error(outcome.error().error, outcome.error().operation);
        EXPECT_EQ(desktop_error_code_text(fault.code), "TVX-STORAGE-4103");
    };
    check(run(runtime, generative_ui::create_artifact(*engine, closed, request(json::object()), std::nullopt)), "ui_artifact.create.write");
    check(run(runtime, generative_ui::apply_artifact_patch(
                           *engine, closed,
                           patch_of(artifact, json::array({{{"op", "replace_document"}, {"document", table_document("d9")}}})),
                           std::nullopt)),
          "ui_artifact.patch.write");
    genui::PutUiArtifactDataRequestV1 data{artifact.id, "b1", 1};
    check(run(runtime, generative_ui::put_artifact_data(*engine, closed, data, std::nullopt)), "ui_artifact.data.write");
    // Delete takes no engine, just the write handle, and reports under a plain operation name
    // without a step.
    check(run(runtime, generative_ui::delete_artifact(closed, artifact.id, std::nullopt)), "ui_artifact.delete");
}

} // namespace
} // namespace tarvex::testing
