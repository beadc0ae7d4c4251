#include "llm/module.hpp"

#include "commands/llm_providers/llm_provider_commands.hpp"
#include "core/log.hpp"
#include "llm/provider/service.hpp"
#include "platform/credential_store.hpp"
#include "platform/shell/app_handle.hpp"

namespace tarvex::llm {

namespace {

// The provider account store: the database and the secret store on the system credential store.
boost::asio::awaitable<Result<void>> resolve_llm_config(dispatch::StartupContext& context)
{
    auto service = std::make_shared<provider::LlmProviderService>(
        provider::LlmProviderService{context.storage, provider::make_llm_secret_store(platform::make_secret_service_store())});
    if (!context.app->state().manage(std::move(service)))
        log::error("tarvex", "managed state registered twice", {{"state", "LlmProviderService"}});
    log::info("tarvex", "LLM Provider 网关已解析配置");
    co_return Result<void>{};
}

constexpr dispatch::StartupPhase phases[] = {
    {"config_load", dispatch::StartupStep::ConfigLoad, 3, &resolve_llm_config},
};

} // namespace

dispatch::AreaModule module() { return {"llm", commands::llm_provider_commands(), phases}; }

} // namespace tarvex::llm
