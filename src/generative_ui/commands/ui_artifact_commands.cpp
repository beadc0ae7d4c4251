#include "generative_ui/commands/ui_artifact_commands.hpp"

#include "config/settings_store.hpp"
#include "core/async.hpp"
#include "core/fault.hpp"
#include "core/json_canonical.hpp"
#include "core/json_read.hpp"
#include "generative_ui/artifacts.hpp"
#include "storage/storage.hpp"

namespace tarvex {

namespace ui = contracts::generative_ui;

// The request records are read by the contract's own reader, so a refusal is its message: a text
// that the argument reader quotes whole in its invalid-args text.
template <>
struct JsonRead<ui::CreateUiArtifactRequestV1> {
    static TextResult<ui::CreateUiArtifactRequestV1> read(json const& value)
    {
        return ui::read_create_ui_artifact_request(value);
    }
};
template <>
struct JsonRead<ui::PutUiArtifactDataRequestV1> {
    static TextResult<ui::PutUiArtifactDataRequestV1> read(json const& value)
    {
        return ui::read_put_ui_artifact_data_request(value);
    }
};
template <>
struct JsonRead<ui::UiArtifactPatchV1> {
    static TextResult<ui::UiArtifactPatchV1> read(json const& value)
    {
        return ui::read_ui_artifact_patch(value);
    }
};

namespace generative_ui::commands {

namespace {

using dispatch::Answer;
using dispatch::CommandContext;
using dispatch::CommandError;
using dispatch::Outcome;
using generative_ui::Owner;
using generative_ui::UiFailure;

struct ArtifactState {
    std::shared_ptr<storage::StorageEngine> storage;
    Owner owner;
};

dispatch::CommandResult<ArtifactState> artifact_state(CommandContext& context)
{
    auto engine = TRY(context.state<storage::StorageEngine>("storage"));
    auto settings = TRY(context.state<config::SettingsStore>("config"));
    return ArtifactState{std::move(engine), generative_ui::current_owner(*settings)};
}

CommandError step_fault(UiFailure failure)
{
    return CommandError(generative_ui::ui_command_fault(std::move(failure)));
}

Answer artifact_json(generative_ui::UiArtifactV1 const& artifact)
{
    return Answer::parse(ui::write_ui_artifact(artifact));
}

Answer data_json(generative_ui::UiArtifactDataRecord const& record)
{
    Answer answer;
    answer["id"] = record.id;
    answer["artifactId"] = record.artifact_id;
    answer["bindingId"] = record.binding_id;
    answer["value"] = Answer::parse(write_canonical_json(record.data));
    answer["dataHash"] = record.data_hash;
    answer["updatedAt"] = record.updated_at;
    return answer;
}

asio::awaitable<Outcome> handle_ui_artifact_list_for_session(CommandContext& context)
{
    auto session_id = CO_TRY(context.arg<std::string>("sessionId"));
    auto state = CO_TRY(artifact_state(context));
    auto listed = co_await generative_ui::list_artifacts_for_session(*state.storage, std::move(session_id),
                                                                     std::move(state.owner));
    if (!listed)
        co_return std::unexpected(step_fault(std::move(listed).error()));
    auto answer = Answer::array();
    for (auto const& artifact : *listed)
        answer.push_back(artifact_json(artifact));
    co_return answer;
}

asio::awaitable<Outcome> handle_ui_artifact_get(CommandContext& context)
{
    auto artifact_id = CO_TRY(context.arg<std::string>("artifactId"));
    auto state = CO_TRY(artifact_state(context));
    auto loaded = co_await generative_ui::get_artifact(*state.storage, std::move(artifact_id), std::move(state.owner));
    if (!loaded)
        co_return std::unexpected(step_fault(std::move(loaded).error()));
    if (!*loaded)
        co_return Answer(nullptr);
    co_return artifact_json(**loaded);
}

asio::awaitable<Outcome> handle_ui_artifact_delete(CommandContext& context)
{
    auto artifact_id = CO_TRY(context.arg<std::string>("artifactId"));
    auto state = CO_TRY(artifact_state(context));
    auto deleted =
        co_await generative_ui::delete_artifact(state.storage->writer(), std::move(artifact_id),
                                                  std::move(state.owner));
    if (!deleted)
        co_return std::unexpected(step_fault(std::move(deleted).error()));
    co_return Answer(*deleted);
}

asio::awaitable<Outcome> handle_ui_artifact_create(CommandContext& context)
{
    auto request = CO_TRY(context.arg<ui::CreateUiArtifactRequestV1>("request"));
    auto state = CO_TRY(artifact_state(context));
    auto created =
        co_await generative_ui::create_artifact(*state.storage, state.storage->writer(),
                                                 std::move(request), std::move(state.owner));
    if (!created)
        co_return std::unexpected(step_fault(std::move(created).error()));
    co_return artifact_json(*created);
}

asio::awaitable<Outcome> handle_ui_artifact_get_data(CommandContext& context)
{
    auto artifact_id = CO_TRY(context.arg<std::string>("artifactId"));
    auto binding_id = CO_TRY(context.arg<std::string>("bindingId"));
    auto state = CO_TRY(artifact_state(context));
    auto data = co_await generative_ui::get_artifact_data(*state.storage, std::move(artifact_id),
                                                          std::move(binding_id), std::move(state.owner));
    if (!data)
        co_return std::unexpected(step_fault(std::move(data).error()));
    if (!*data)
        co_return Answer(nullptr);
    co_return data_json(**data);
}

asio::awaitable<Outcome> handle_ui_artifact_put_data(CommandContext& context)
{
    auto request = CO_TRY(context.arg<ui::PutUiArtifactDataRequestV1>("request"));
    auto state = CO_TRY(artifact_state(context));
    auto stored =
        co_await generative_ui::put_artifact_data(*state.storage, state.storage->writer(),
                                                 std::move(request), std::move(state.owner));
    if (!stored)
        co_return std::unexpected(step_fault(std::move(stored).error()));
    co_return data_json(*stored);
}

asio::awaitable<Outcome> handle_ui_artifact_apply_patch(CommandContext& context)
{
    auto patch = CO_TRY(context.arg<ui::UiArtifactPatchV1>("patch"));
    auto state = CO_TRY(artifact_state(context));
    auto patched =
        co_await generative_ui::apply_artifact_patch(*state.storage, state.storage->writer(),
                                                 std::move(patch), std::move(state.owner));
    if (!patched)
        co_return std::unexpected(step_fault(std::move(patched).error()));
    co_return artifact_json(*patched);
}

using dispatch::fault_record;
using dispatch::TaskHandler;

// Each step names its own operation; the table's operation covers failures outside the steps.
constexpr dispatch::CommandEntry entries[] = {
    {"ui_artifact_list_for_session", TaskHandler{&handle_ui_artifact_list_for_session},
     fault_record("ui_artifact.list")},
    {"ui_artifact_get", TaskHandler{&handle_ui_artifact_get}, fault_record("ui_artifact.get")},
    {"ui_artifact_delete", TaskHandler{&handle_ui_artifact_delete}, fault_record("ui_artifact.delete")},
    {"ui_artifact_create", TaskHandler{&handle_ui_artifact_create}, fault_record("ui_artifact.create")},
    {"ui_artifact_get_data", TaskHandler{&handle_ui_artifact_get_data}, fault_record("ui_artifact.data.get")},
    {"ui_artifact_put_data", TaskHandler{&handle_ui_artifact_put_data}, fault_record("ui_artifact.data.write")},
    {"ui_artifact_apply_patch", TaskHandler{&handle_ui_artifact_apply_patch}, fault_record("ui_artifact.patch")},
};

} // namespace

std::span<dispatch::CommandEntry const> ui_artifact_commands() { return entries; }

} // namespace generative_ui::commands
} // namespace tarvex
