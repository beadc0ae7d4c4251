#include "plugin_market/bundle_declarations.hpp"

namespace tarvex::plugin_market {

std::string bundle_mcp_plugin_id(std::string_view, std::string_view) { return {}; }

std::expected<std::vector<BundleMcpServer>, std::string> read_bundle_mcp_declarations(std::filesystem::path const&,
                                                                                     PluginInstallLock const&)
{
    return std::unexpected(std::string("not built yet"));
}

} // namespace tarvex::plugin_market
