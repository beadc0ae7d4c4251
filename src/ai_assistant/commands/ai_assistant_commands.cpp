#include "ai_assistant/commands/ai_assistant_commands.hpp"

#include "ai_assistant/fallback.hpp"

namespace tarvex::ai_assistant::commands {

namespace {

using dispatch::CommandContext;
using dispatch::Outcome;

boost::asio::awaitable<Outcome> handle_assistant_fallback_process(CommandContext& context)
{
    auto request = CO_TRY(context.arg<ai_assistant::FallbackRequest>("request"));
    auto assistant = CO_TRY(context.state<ai_assistant::AiNodeAssistant>("assistant"));
    auto processed = co_await assistant->run_fallback_processing(std::move(request));
    auto result = CO_TRY(std::move(processed));
    co_return result;
}

constexpr dispatch::CommandEntry entries[] = {
    {"assistant_fallback_process", &handle_assistant_fallback_process, dispatch::display_text()},
};

} // namespace

std::span<dispatch::CommandEntry const> ai_assistant_commands() { return entries; }

} // namespace tarvex::ai_assistant::commands
