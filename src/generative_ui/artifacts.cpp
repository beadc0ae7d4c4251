#include "generative_ui/artifacts.hpp"

#include <functional>

#include "contracts/generative_ui/document_check.hpp"
#include "core/crypto.hpp"
#include "core/ids.hpp"
#include "core/json_value.hpp"
#include "core/log.hpp"
#include "core/json_canonical.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"

namespace tarvex::generative_ui {

namespace ui = contracts::generative_ui;
using nlohmann::json;

namespace {

std::unexpected<UiFailure> fail(AppError error, std::string_view operation)
{
    return std::unexpected(UiFailure{std::move(error), operation});
}

using CountQuery = std::function<Result<std::int64_t>(storage::Connection&)>;

CountQuery count_query(std::string sql, std::vector<json> params)
{
    return [sql = std::move(sql), params = std::move(params)](storage::Connection& connection) {
        return connection.query_integer(sql, params);
    };
}

// Runs a COUNT(*) on the read pool; zero fails with `refusal`.
boost::asio::awaitable<UiOutcome<void>> require_count(storage::StorageEngine const& engine, std::string sql,
                                                      std::vector<json> params, std::string_view refusal,
                                                      std::string_view operation)
{
    auto query = count_query(std::move(sql), std::move(params));
    auto counted = co_await engine.read<std::int64_t>(std::move(query));
    if (!counted)
        co_return fail(std::move(counted).error(), operation);
    if (*counted == 0)
        co_return fail(AppError::validation(std::string(refusal)), operation);
    co_return UiOutcome<void>{};
}

constexpr std::string_view agent_run_sql = "SELECT COUNT(*) FROM agent_runs r\n"
                                           "              JOIN agent_sessions a ON a.id = r.agent_session_id\n"
                                           "              JOIN chat_sessions s ON s.id = a.chat_session_id\n"
                                           "              WHERE r.id = ? AND a.chat_session_id = ?\n"
                                           "                AND ((? IS NULL AND s.owner_user_id IS NULL) OR "
                                           "s.owner_user_id = ?)";

ui::DataBindingV1 const* find_binding(UiArtifactV1 const& artifact, std::string_view binding_id)
{
    for (auto const& binding : artifact.document.bindings)
        if (binding.id == binding_id)
            return &binding;
    return nullptr;
}

} // namespace

ClientFaultV1 ui_command_fault(UiFailure failure)
{
    log::error("tarvex::generative_ui", "UI artifact step failed",
               {{"operation", failure.operation}, {"error", failure.error.message()}});
    return into_command_error(std::move(failure.error), failure.operation);
}

boost::asio::awaitable<UiOutcome<std::vector<UiArtifactV1>>>
list_artifacts_for_session(storage::StorageEngine const& engine, std::string session_id, Owner owner)
{
    auto listed = co_await list_ui_artifacts(engine, std::move(session_id), std::move(owner));
    if (!listed)
        co_return fail(std::move(listed).error(), "ui_artifact.list");
    co_return std::move(*listed);
}

boost::asio::awaitable<UiOutcome<std::optional<UiArtifactV1>>>
get_artifact(storage::StorageEngine const& engine, std::string artifact_id, Owner owner)
{
    auto loaded = co_await load_ui_artifact(engine, std::move(artifact_id), std::move(owner));
    if (!loaded)
        co_return fail(std::move(loaded).error(), "ui_artifact.get");
    co_return std::move(*loaded);
}

boost::asio::awaitable<UiOutcome<bool>> delete_artifact(storage::WriteActorHandle writer,
                                                        std::string artifact_id,
                                                        Owner owner)
{
    contracts::DeleteUiArtifact request{std::move(artifact_id), std::move(owner)};
    auto deleted = co_await writer.submit(std::move(request));
    if (!deleted)
        co_return fail(std::move(deleted).error(), "ui_artifact.delete");
    co_return *deleted > 0;
}

boost::asio::awaitable<UiOutcome<UiArtifactV1>>
create_artifact(storage::StorageEngine const& engine, storage::WriteActorHandle writer,
                ui::CreateUiArtifactRequestV1 request, Owner owner)
{
    // Arguments are built before each co_await: g++ 12 destroys braced temporaries inside it twice.
    std::string session_sql = "SELECT COUNT(*) FROM chat_sessions WHERE id = ? "
                              "AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)";
    std::vector<json> session_params{request.session_id, text_or_null(owner), text_or_null(owner)};
    auto session = co_await require_count(engine, std::move(session_sql), std::move(session_params),
                                          "chat session not found", "ui_artifact.create.owner");
    if (!session)
        co_return std::unexpected(std::move(session).error());
    if (request.message_id) {
        std::string message_sql = "SELECT COUNT(*) FROM chat_messages WHERE id = ? AND session_id = ?";
        std::vector<json> message_params{*request.message_id, request.session_id};
        auto message = co_await require_count(engine, std::move(message_sql), std::move(message_params),
                                              "chat message is not part of the UI artifact session",
                                              "ui_artifact.create.references");
        if (!message)
            co_return std::unexpected(std::move(message).error());
    }
    if (request.execution_id) {
        std::string run_sql(agent_run_sql);
        std::vector<json> run_params{*request.execution_id, request.session_id, text_or_null(owner),
                                     text_or_null(owner)};
        auto run = co_await require_count(engine, std::move(run_sql), std::move(run_params),
                                          "execution is not part of the UI artifact session",
                                          "ui_artifact.create.references");
        if (!run)
            co_return std::unexpected(std::move(run).error());
    }
    if (auto checked = ui::validate_ui_document_payload(request.document); !checked)
        co_return fail(std::move(checked).error(), "ui_artifact.create.validate");
    auto hash = ui::validate_and_hash_ui_document(request.document);
    if (!hash)
        co_return fail(std::move(hash).error(), "ui_artifact.create.hash");

    contracts::UpsertUiArtifact row;
    row.id = new_uuid_v4();
    row.owner_user_id = owner;
    row.session_id = std::move(request.session_id);
    row.message_id = std::move(request.message_id);
    row.execution_id = std::move(request.execution_id);
    row.workflow_id = std::move(request.workflow_id);
    row.title = std::move(request.title);
    row.summary = std::move(request.summary);
    row.status = std::string(ui::ui_artifact_status_name(request.status));
    row.sequence = 0;
    row.document_hash = std::move(*hash);
    row.document_json = ui::write_ui_document(request.document);
    auto id = row.id;

    auto stored = co_await store_ui_artifact(writer, std::move(row), UiArtifactWrite::InsertOrUpdate);
    if (!stored)
        co_return fail(std::move(stored).error(), "ui_artifact.create.write");
    // The owner of the checks, not a second snapshot: a sign-in meanwhile must not turn a
    // committed artifact into a failure that a retrying client would duplicate.
    auto loaded = co_await load_ui_artifact(engine, std::move(id), std::move(owner));
    if (!loaded)
        co_return fail(std::move(loaded).error(), "ui_artifact.create.read");
    if (!*loaded)
        co_return fail(AppError::internal("created UI artifact is missing"), "ui_artifact.create.read");
    co_return std::move(**loaded);
}

boost::asio::awaitable<UiOutcome<std::optional<UiArtifactDataRecord>>>
get_artifact_data(storage::StorageEngine const& engine, std::string artifact_id, std::string binding_id, Owner owner)
{
    constexpr std::string_view operation = "ui_artifact.data.get";
    auto loaded = co_await load_ui_artifact(engine, artifact_id, owner);
    if (!loaded)
        co_return fail(std::move(loaded).error(), operation);
    if (!*loaded)
        co_return std::optional<UiArtifactDataRecord>{};
    auto const* binding = find_binding(**loaded, binding_id);
    if (!binding)
        co_return std::optional<UiArtifactDataRecord>{};
    auto data = co_await load_ui_artifact_data(engine, std::move(artifact_id), std::move(binding_id),
                                               binding->data_ref, std::move(owner));
    if (!data)
        co_return fail(std::move(data).error(), operation);
    co_return std::move(*data);
}

boost::asio::awaitable<UiOutcome<UiArtifactDataRecord>>
put_artifact_data(storage::StorageEngine const& engine, storage::WriteActorHandle writer,
                  ui::PutUiArtifactDataRequestV1 request, Owner owner)
{
    auto text = write_canonical_json(request.value);
    if (text.size() > max_ui_binding_data_bytes)
        co_return fail(AppError::validation("UI binding data exceeds 1 MiB"), "ui_artifact.data.validate");
    auto loaded = co_await load_ui_artifact(engine, request.artifact_id, owner);
    if (!loaded)
        co_return fail(std::move(loaded).error(), "ui_artifact.data.owner");
    if (!*loaded)
        co_return fail(AppError::validation("UI artifact not found"), "ui_artifact.data.owner");
    auto const* binding = find_binding(**loaded, request.binding_id);
    if (!binding)
        co_return fail(AppError::validation("UI binding not found"), "ui_artifact.data.validate");
    auto data_ref = binding->data_ref;

    contracts::UpsertUiArtifactData write;
    write.id = ui_data_row_id(request.artifact_id, data_ref);
    write.artifact_id = request.artifact_id;
    write.owner_user_id = owner;
    write.binding_id = request.binding_id;
    write.data_hash = hex_lower(sha256(text));
    write.data_json = std::move(text);
    auto written = co_await writer.submit(std::move(write));
    if (!written)
        co_return fail(std::move(written).error(), "ui_artifact.data.write");
    if (*written == 0)
        co_return fail(AppError::validation("UI artifact not found"), "ui_artifact.data.owner");

    auto stored = co_await load_ui_artifact_data(engine, std::move(request.artifact_id), std::move(request.binding_id),
                                                 std::move(data_ref), std::move(owner));
    if (!stored)
        co_return fail(std::move(stored).error(), "ui_artifact.data.read");
    if (!*stored)
        co_return fail(AppError::internal("stored UI data is missing"), "ui_artifact.data.read");
    co_return std::move(**stored);
}

boost::asio::awaitable<UiOutcome<UiArtifactV1>>
apply_artifact_patch(storage::StorageEngine const& engine, storage::WriteActorHandle writer,
                     ui::UiArtifactPatchV1 patch, Owner owner)
{
    auto loaded = co_await load_ui_artifact(engine, patch.artifact_id, owner);
    if (!loaded)
        co_return fail(std::move(loaded).error(), "ui_artifact.patch.read");
    if (!*loaded)
        co_return fail(AppError::validation("UI artifact not found"), "ui_artifact.patch.read");
    auto patched = ui::apply_ui_patch(**loaded, patch);
    if (!patched)
        co_return fail(std::move(patched).error(), "ui_artifact.patch.validate");
    auto row = ui_artifact_row(*patched);
    // Update only: an artifact deleted since it was read stays deleted.
    auto stored = co_await store_ui_artifact(writer, std::move(row), UiArtifactWrite::UpdateOnly);
    if (!stored)
        co_return fail(std::move(stored).error(), "ui_artifact.patch.write");
    auto reloaded = co_await load_ui_artifact(engine, std::move(patch.artifact_id), std::move(owner));
    if (!reloaded)
        co_return fail(std::move(reloaded).error(), "ui_artifact.patch.read_back");
    if (!*reloaded)
        co_return fail(AppError::internal("patched UI artifact is missing"), "ui_artifact.patch.read_back");
    co_return std::move(**reloaded);
}

} // namespace tarvex::generative_ui
