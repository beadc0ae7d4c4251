#pragma once
// The dry run of an install: the entry's readiness, then download and validation into a
// private scratch folder that is removed afterwards.


#include <boost/asio/awaitable.hpp>

#include "plugin_install/plugin_install.hpp"

namespace tarvex::plugin_install {

[[nodiscard]] boost::asio::awaitable<Result<PluginReadiness>>
preflight_plugin(PluginInstallContext context, PluginPreflightRequest request);

} // namespace tarvex::plugin_install
