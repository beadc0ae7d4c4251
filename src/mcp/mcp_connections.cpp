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

} // namespace tarvex::mcp
