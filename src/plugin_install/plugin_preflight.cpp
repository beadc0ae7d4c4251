#include "plugin_install/plugin_preflight.hpp"

namespace tarvex::plugin_install {

boost::asio::awaitable<std::expected<PluginReadiness, std::string>> preflight_plugin(PluginInstallContext,
                                                                                   PluginPreflightRequest)
{
    co_return std::unexpected(std::string("not built yet"));
}

} // namespace tarvex::plugin_install
