#include "generative_ui/commands/ui_composer_commands.hpp"

#include "config/settings_store.hpp"
#include "core/async.hpp"
#include "core/fault.hpp"
#include "core/json_read.hpp"
#include "generative_ui/capabilities.hpp"
#include "generative_ui/composer.hpp"
#include "generative_ui/ui_action.hpp"
#include "llm/llm_client.hpp"
#include "storage/storage.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex {

// The request readers' failures are texts: the argument reader quotes them whole in its
// invalid-args text.
template <>
struct JsonRead<generative_ui::UiComposeForMessageRequestV1> {
    static TextResult<generative_ui::UiComposeForMessageRequestV1> read(json const& value)
    {
        static constexpr std::array<std::string_view, 2> keys{"sessionId", "messageId"};
        generative_ui::UiComposeForMessageRequestV1 request;
        std::string* fields[] = {&request.session_id, &request.message_id};
        if (value.is_array()) {
            if (value.size() != 2)
                return std::unexpected("invalid length " + std::to_string(value.size()) +
                                       ", expected struct UiComposeForMessageRequestV1 with 2 elements");
            for (std::size_t i = 0; i < 2; ++i) {
                if (!value[i].is_string())
                    return std::unexpected(invalid_type_text(value[i], "a string"));
                *fields[i] = value[i].get<std::string>();
            }
            return request;
        }
        if (!value.is_object())
            return std::unexpected(invalid_type_text(value, "struct UiComposeForMessageRequestV1"));
        for (auto const& [key, member] : value.items())
            if (std::find(keys.begin(), keys.end(), key) == keys.end())
                return std::unexpected(unknown_field_text(key, keys));
        for (std::size_t i = 0; i < 2; ++i) {
            auto found = value.find(keys[i]);
            if (found == value.end())
                return std::unexpected("missing field `" + std::string(keys[i]) + "`");
            if (!found->is_string())
                return std::unexpected(invalid_type_text(*found, "a string"));
            *fields[i] = found->get<std::string>();
        }
        return request;
    }
};

template <>
struct JsonRead<generative_ui::UiActionExecuteRequestV1> {
    static TextResult<generative_ui::UiActionExecuteRequestV1> read(json const& value)
    {
        return generative_ui::read_ui_action_execute_request(value);
    }
};

namespace generative_ui::commands {

namespace {

using dispatch::Answer;
using dispatch::CommandContext;
using dispatch::CommandError;
using dispatch::Outcome;
using generative_ui::UiFailure;

generative_ui::UiEventSink app_events(std::shared_ptr<shell::AppHandle> app)
{
    return [app = std::move(app)](std::string_view event, nlohmann::json const& payload) { app->emit(event, payload); };
}

asio::awaitable<Result<void>> run_composer(generative_ui::ComposerServices services, std::string artifact_id,
                                           generative_ui::Owner owner, generative_ui::UiComposeSource source)
{
    co_await generative_ui::compose_ui_for_message(std::move(services), std::move(artifact_id), std::move(owner),
                                                   std::move(source));
    co_return Result<void>{};
}

asio::awaitable<Outcome> handle_ui_compose_for_message(CommandContext& context)
{
    auto request = CO_TRY(context.arg<generative_ui::UiComposeForMessageRequestV1>("request"));
    auto storage = CO_TRY(context.state<storage::StorageEngine>("storage"));
    auto settings = CO_TRY(context.state<config::SettingsStore>("config"));
    auto llm = CO_TRY(context.state<llm::LlmClient>("llm"));
    auto registry = CO_TRY(context.state<tools::ToolRegistry>("registry"));
    generative_ui::ComposerServices services{storage, llm, generative_ui::registry_capabilities(registry),
                                             app_events(context.app_ptr())};
    auto app = context.app_ptr();
    generative_ui::ComposerScheduler schedule = [services, app](std::string artifact_id, generative_ui::Owner owner,
                                                                generative_ui::UiComposeSource source) {
        spawn_reported(app->runtime(), "ui_composer",
                       run_composer(services, std::move(artifact_id), std::move(owner), std::move(source)));
    };
    auto composed = co_await generative_ui::compose_for_message(storage, std::move(request),
                                                                generative_ui::current_owner(*settings), schedule);
    if (!composed)
        co_return std::unexpected(CommandError(generative_ui::ui_command_fault(std::move(composed).error())));
    co_return Answer::parse(generative_ui::write_compose_response(*composed));
}

asio::awaitable<Outcome> handle_ui_action_execute(CommandContext& context)
{
    auto request = CO_TRY(context.arg<generative_ui::UiActionExecuteRequestV1>("request"));
    auto storage = CO_TRY(context.state<storage::StorageEngine>("storage"));
    auto settings = CO_TRY(context.state<config::SettingsStore>("config"));
    auto registry = CO_TRY(context.state<tools::ToolRegistry>("registry"));
    auto approvals = CO_TRY(context.state<goal::ApprovalsRegistry>("approvals"));
    generative_ui::UiActionServices services{storage, generative_ui::registry_capabilities(registry), approvals,
                                             app_events(context.app_ptr()), {}};
    auto executed = co_await generative_ui::execute_ui_action(std::move(services), generative_ui::current_owner(*settings),
                                                              std::move(request));
    if (!executed)
        co_return std::unexpected(
            CommandError(generative_ui::ui_command_fault(UiFailure{std::move(executed).error(), "ui_action.execute"})));
    co_return generative_ui::ui_action_result_json(*executed);
}

using dispatch::display_text;
using dispatch::fault_record;
using dispatch::TaskHandler;

constexpr dispatch::CommandEntry entries[] = {
    {"ui_compose_for_message", TaskHandler{&handle_ui_compose_for_message}, fault_record("ui_compose.source")},
    {"ui_action_execute", TaskHandler{&handle_ui_action_execute}, fault_record("ui_action.execute")},
};

} // namespace

std::span<dispatch::CommandEntry const> ui_composer_commands() { return entries; }

} // namespace generative_ui::commands
} // namespace tarvex
