/*
 * Runs the artifact coroutines to their end on the fixture's runtime, so a test calls them like
 * ordinary blocking functions and gets the finished outcome. JSON given by a test goes through the
 * contract readers first: `request` feeds `create`, and `patch_of` builds what `apply` takes. The
 * helpers that write pass the engine's writer along, while those that read pass the engine alone.
 * Default requests name session "s1", which this class does not insert by itself, so a test adds
 * it with `add_session`.
 */
#pragma once
// A real database with chat sessions, and the artifact operations run to completion on it.

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "generative_ui/artifacts.hpp"
#include "storage/storage_fixture.hpp"

namespace tarvex::testing {

namespace genui = tarvex::contracts::generative_ui;
using generative_ui::Owner;
using nlohmann::json;

// A summary root, or a table bound to "b1" whose data row is `data_ref`.
inline json summary_document(std::string const& title = "a")
{
    return {{"root", {{"id", "root"}, {"type", "summary"}, {"props", {{"title", title}, {"body", "b"}}}}}};
}
// The table's bindingId and the binding's id must agree. Both are "b1", also the default binding
// of `put` and `get_data`, so change them together.
inline json table_document(std::string const& data_ref = "d1")
{
    return {{"root",
             {{"id", "t"},
              {"type", "table"},
              {"props", {{"bindingId", "b1"}, {"columns", json::array({{{"key", "a"}, {"label", "A"}}})}}}}},
            {"bindings", json::array({{{"id", "b1"}, {"sensitivity", "private"}, {"dataRef", data_ref}}})}};
}

class GenuiStoreTest : public EngineTest {
protected:
    // A missing owner is stored as SQL NULL. A failed ASSERT leaves just this helper, and the
    // calling test goes on.
    void add_session(std::string const& id, Owner owner = std::nullopt)
    {
        ASSERT_TRUE(exec("INSERT INTO chat_sessions (id, adapter_kind, owner_user_id) VALUES (?, 'builtin', ?)",
                         {id, owner ? json(*owner) : json(nullptr)}));
    }

    genui::CreateUiArtifactRequestV1 request(json fields)
    {
        json value = {{"sessionId", "s1"}, {"title", "T"}, {"status", "ready"}, {"document", summary_document()}};
        // Replaces whole top-level values without merging into them: passing {"document": X} drops
        // the default summary document entirely, while title, status and session stay.
        value.update(fields);
        auto read = genui::read_create_ui_artifact_request(value);
        EXPECT_TRUE(read) << (read ? "" : read.error());
        // After a failed read the test is already marked as failed, and the empty request lets it
        // continue without touching a missing value.
        return read.value_or(genui::CreateUiArtifactRequestV1{});
    }

    // Hands back the outcome unjudged, for tests that expect a refusal; `created` is the variant
    // that reports one as a test failure.
    generative_ui::UiOutcome<generative_ui::UiArtifactV1> create(json fields = json::object(), Owner owner = std::nullopt)
    {
        return run(runtime, generative_ui::create_artifact(*engine, engine->writer(), request(std::move(fields)),
                                                           std::move(owner)));
    }
    // An artifact that must be created; its record.
    generative_ui::UiArtifactV1 created(json fields = json::object(), Owner owner = std::nullopt)
    {
        auto made = create(std::move(fields), std::move(owner));
        EXPECT_TRUE(made) << (made ? "" : made.error().error.message());
        return made.value_or(generative_ui::UiArtifactV1{});
    }

    generative_ui::UiOutcome<std::optional<generative_ui::UiArtifactV1>> get(std::string id, Owner owner = std::nullopt)
    {
        return run(runtime, generative_ui::get_artifact(*engine, std::move(id), std::move(owner)));
    }
    std::vector<std::string> list_ids(std::string session, Owner owner = std::nullopt)
    {
        auto listed = run(runtime, generative_ui::list_artifacts_for_session(*engine, std::move(session), std::move(owner)));
        // A failed listing is reported here and then looks like an empty list to the caller.
        EXPECT_TRUE(listed);
        std::vector<std::string> ids;
        for (auto const& artifact : listed.value_or(std::vector<generative_ui::UiArtifactV1>{}))
            ids.push_back(artifact.id);
        return ids;
    }

    generative_ui::UiOutcome<generative_ui::UiArtifactDataRecord> put(std::string artifact, json value,
                                                                       std::string binding = "b1", Owner owner = std::nullopt)
    {
        // The contract takes artifact, binding, value in that order, unlike this helper's
        // parameters, where the value comes second so that the binding can have a default.
        genui::PutUiArtifactDataRequestV1 request{std::move(artifact), std::move(binding), std::move(value)};
        return run(runtime,
                   generative_ui::put_artifact_data(*engine, engine->writer(), std::move(request), std::move(owner)));
    }
    generative_ui::UiOutcome<std::optional<generative_ui::UiArtifactDataRecord>> get_data(std::string artifact,
                                                                                           std::string binding = "b1",
                                                                                           Owner owner = std::nullopt)
    {
        return run(runtime,
                   generative_ui::get_artifact_data(*engine, std::move(artifact), std::move(binding), std::move(owner)));
    }

    // Hash and sequence come from `base`, not from the database: a base at sequence 3 yields a
    // patch numbered 4. Pass the latest record when several patches follow each other.
    genui::UiArtifactPatchV1 patch_of(generative_ui::UiArtifactV1 const& base, json operations)
    {
        json value = {{"artifactId", base.id},
                      {"baseHash", base.document_hash},
                      {"sequence", base.sequence + 1},
                      {"operations", std::move(operations)}};
        auto read = genui::read_ui_artifact_patch(value);
        EXPECT_TRUE(read) << (read ? "" : read.error());
        return read.value_or(genui::UiArtifactPatchV1{});
    }
    generative_ui::UiOutcome<generative_ui::UiArtifactV1> apply(genui::UiArtifactPatchV1 patch, Owner owner = std::nullopt)
    {
        return run(runtime,
                   generative_ui::apply_artifact_patch(*engine, engine->writer(), std::move(patch), std::move(owner)));
    }
};

// The error's text and the step's operation, for compact expectations.
template <class T>
std::pair<std::string, std::string> failure_of(generative_ui::UiOutcome<T> const& outcome)
{
    // The marker turns an unexpected success into a readable mismatch, where reading error() would
    // be undefined.
    if (outcome)
        return {"(succeeded)", ""};
    return {outcome.error().error.message(), std::string(outcome.error().operation)};
}

} // namespace tarvex::testing
