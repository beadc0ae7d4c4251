#include "plugin_market/plugin_runtime.hpp"

namespace tarvex::plugin_market {

namespace fs = std::filesystem;

fs::path plugin_runtime_dir(fs::path const& app_data_dir) { return app_data_dir / "plugin-runtime"; }

std::expected<void, std::string> verify_plugin_integrity(fs::path const&, std::vector<PluginOwnedFile> const&)
{
    return std::unexpected(std::string("not built yet"));
}

std::expected<fs::path, std::string> project_plugin_runtime(fs::path const&, fs::path const&, PluginInstallLock const&)
{
    return std::unexpected(std::string("not built yet"));
}

} // namespace tarvex::plugin_market
