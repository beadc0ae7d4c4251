#include "tools/builtins/builtin_handlers.hpp"

namespace tarvex::tools {

ToolHandler ask_user_handler()
{
    return make_tool_handler(
        [](nlohmann::json arguments, std::optional<ToolCallContext>) -> boost::asio::awaitable<Result<nlohmann::json>> {
            co_return arguments;
        });
}

ToolHandler internet_search_handler(Runtime& runtime, InternetSearchSettings settings)
{
    return make_tool_handler([&runtime, settings = std::move(settings)](nlohmann::json arguments,
                                                                        std::optional<ToolCallContext>) {
        return run_internet_search(runtime, settings, std::move(arguments));
    });
}

} // namespace tarvex::tools
