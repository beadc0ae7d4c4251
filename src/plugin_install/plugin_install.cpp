#include "plugin_install/plugin_install.hpp"

namespace tarvex::plugin_install {

boost::asio::awaitable<std::expected<PluginOperationResult, std::string>> install_plugin(PluginInstallContext,
                                                                                       PluginInstallRequest)
{
    co_return std::unexpected(std::string("not built yet"));
}

boost::asio::awaitable<std::expected<PluginOperationResult, std::string>> update_plugin(PluginInstallContext,
                                                                                      std::string)
{
    co_return std::unexpected(std::string("not built yet"));
}

boost::asio::awaitable<std::expected<PluginOperationResult, std::string>>
install_or_update_plugin(PluginInstallContext, PluginMarketEntry, bool)
{
    co_return std::unexpected(std::string("not built yet"));
}

void recover_interrupted_plugin_swaps(std::filesystem::path const&) {}

} // namespace tarvex::plugin_install
