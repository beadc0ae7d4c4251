#include "llm/module.hpp"

#include "auth/cloud_session.hpp"
#include "llm/commands/llm_provider_commands.hpp"
#include "config/settings_store.hpp"
#include "core/log.hpp"
#include "llm/client_config.hpp"
#include "llm/gateway.hpp"
#include "llm/provider/service.hpp"
#include "platform/credential_store.hpp"
#include "platform/shell/app_handle.hpp"

namespace tarvex::llm {

namespace {

// The managed gateway's start-up configuration, from the settings as loaded and the environment
// (read once), kept until the client is built.
struct LlmStartupConfig {
    LlmClientConfig config;
};

// The provider account store (the database and the secret store on the program's credential
// store), and the managed gateway's configuration.
boost::asio::awaitable<Result<void>> resolve_llm_config(dispatch::StartupContext& context)
{
    auto& state = context.app->state();
    auto system_store = state.get<platform::CredentialStore>();
    if (!system_store)
        co_return std::unexpected(AppError::internal("no credential store"));
    auto service = std::make_shared<provider::LlmProviderService>(
        provider::LlmProviderService{context.storage, provider::make_llm_secret_store(std::move(system_store))});
    if (!state.manage(std::move(service)))
        log::error("tarvex", "managed state registered twice", {{"state", "LlmProviderService"}});
    auto settings = state.get<config::SettingsStore>();
    auto loaded = load_llm_env_config(settings ? settings->read_app_settings() : config::AppSettings{});
    if (!state.manage(std::make_shared<LlmStartupConfig>(LlmStartupConfig{std::move(loaded)})))
        log::error("tarvex", "managed state registered twice", {{"state", "LlmStartupConfig"}});
    log::info("tarvex", "LLM Provider 网关已解析配置");
    co_return Result<void>{};
}

// The client, given its storage, settings and provider account store in this order; without it
// no model feature could work, so a failure stops start-up.
boost::asio::awaitable<Result<void>> build_llm_gateway(dispatch::StartupContext& context)
{
    auto& app = *context.app;
    auto startup = app.state().get<LlmStartupConfig>();
    auto built = build_llm_client(app.runtime(), startup ? startup->config : LlmClientConfig{});
    if (!built) {
        log::error("tarvex", "ProviderGateway 构造失败，停止启动以避免未注入状态",
                   {{"operation", std::string("desktop.startup.llm_gateway")},
                    {"source_kind", std::string(app_error_kind_name(built.error()))},
                    {"error", log::Formatted{format_app_error(built.error())}}});
        co_return std::unexpected(std::move(built).error());
    }
    auto gateway = std::move(*built);
    gateway->with_storage(context.storage)
        .with_settings({app.state().get<config::SettingsStore>(), auth::cloud_session_for(app)})
        .with_provider_module(app.state().get<provider::LlmProviderService>());
    if (!app.state().manage(std::shared_ptr<LlmClient>(std::move(gateway))))
        log::error("tarvex", "managed state registered twice", {{"state", "LlmClient"}});
    co_return Result<void>{};
}

// The replay task waits on a channel of the runtime: it is ended before the runtime stops, since
// a wake-up reaching it after the runtime ended would touch a freed wait.
void end_llm_background_work(shell::AppHandle& app)
{
    if (auto client = app.state().get<LlmClient>())
        client->end_background_work();
}

constexpr dispatch::StartupPhase phases[] = {
    {"llm_config", &resolve_llm_config},
    {"llm_gateway", &build_llm_gateway},
};

} // namespace

dispatch::AreaModule module() { return {"llm", commands::llm_provider_commands(), phases, &end_llm_background_work}; }

} // namespace tarvex::llm
