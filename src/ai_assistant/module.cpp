#include "ai_assistant/module.hpp"

#include "ai_assistant/fallback.hpp"
#include "bug_report/payload_redactor.hpp"
#include "ai_assistant/commands/ai_assistant_commands.hpp"
#include "core/log.hpp"
#include "llm/llm_client.hpp"
#include "platform/shell/app_handle.hpp"

namespace tarvex::ai_assistant {

namespace {

// The assistant pairs the shared LLM client with a default redactor.
boost::asio::awaitable<Result<void>> hand_over_assistant(dispatch::StartupContext& context)
{
    auto& state = context.app->state();
    auto client = state.get<llm::LlmClient>();
    if (!client) {
        log::error("tarvex", "managed state missing", {{"state", std::string("LlmClient")}});
        co_return Result<void>{};
    }
    auto assistant = std::make_shared<AiNodeAssistant>(std::move(client), std::make_shared<bug_report::DefaultRedactor const>());
    if (!state.manage(std::move(assistant)))
        log::error("tarvex", "managed state registered twice", {{"state", std::string("AiNodeAssistant")}});
    log::info("tarvex", "AI 节点助手 (ProviderGateway + DefaultRedactor) 已注入 AppState");
    co_return Result<void>{};
}

constexpr dispatch::StartupPhase phases[] = {
    {"ai_node_assistant", &hand_over_assistant},
};

} // namespace

dispatch::AreaModule module() { return {"ai_assistant", commands::ai_assistant_commands(), phases}; }

} // namespace tarvex::ai_assistant
