#include "llm/module.hpp"

#include "core/log.hpp"

namespace tarvex::llm {

namespace {

boost::asio::awaitable<Result<void>> resolve_llm_config(dispatch::StartupContext&)
{
    log::info("tarvex", "LLM Provider 网关已解析配置");
    co_return Result<void>{};
}

constexpr dispatch::StartupPhase phases[] = {
    {"config_load", dispatch::StartupStep::ConfigLoad, 3, &resolve_llm_config},
};

} // namespace

dispatch::AreaModule module() { return {"llm", {}, phases}; }

} // namespace tarvex::llm
