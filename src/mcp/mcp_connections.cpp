#include "mcp/mcp_connections.hpp"

namespace tarvex::mcp {

std::vector<std::string_view> collect_mcp_result_text(std::vector<McpContent> const& content)
{
    std::vector<std::string_view> texts;
    for (auto const& item : content) {
        if (auto const* text = std::get_if<McpTextContent>(&item))
            texts.emplace_back(text->text);
        else if (auto const* resource = std::get_if<McpResourceContent>(&item); resource && resource->text)
            texts.emplace_back(*resource->text);
    }
    return texts;
}

// Connections that only call tools (test doubles, mostly) cannot be connected or listed.
boost::asio::awaitable<Result<McpServerInfo>> McpConnection::connect(McpServerConfig const&)
{
    co_return std::unexpected(AppError::internal("MCP connection cannot connect"));
}

boost::asio::awaitable<Result<std::vector<McpDiscoveredTool>>> McpConnection::list_tools()
{
    co_return std::unexpected(AppError::internal("MCP connection cannot list tools"));
}

boost::asio::awaitable<Result<void>> McpConnection::close()
{
    co_return Result<void>{};
}

boost::asio::awaitable<void> McpConnection::end_process_tree()
{
    co_return;
}

std::optional<std::string> McpConnection::lost_reason() const
{
    return std::nullopt;
}

void McpConnection::watch_health(std::function<void(std::string const&)>) {}

} // namespace tarvex::mcp
