#include "plugin_market/plugin_resources.hpp"

namespace tarvex::plugin_market {

std::expected<std::vector<std::string>, std::string> resolve_plugin_resources(std::filesystem::path const&,
                                                                              PluginInstallLock const&,
                                                                              PluginResourceKind)
{
    return std::vector<std::string>{};
}

} // namespace tarvex::plugin_market
