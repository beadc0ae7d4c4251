#pragma once
// Installing a catalogue entry as a draft row and uninstalling a plugin that is not live, each
// under the MCP lifecycle lock for its whole run. Failures are the texts the commands answer.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "mcp/lifecycle/mcp_plugin_lifecycle.hpp"

namespace tarvex::mcp {

inline constexpr std::string_view mcp_reinstall_enabled_text = "请先停用 MCP，再重新安装。";
inline constexpr std::string_view mcp_remove_enabled_text = "请先停用 MCP，再卸载。";

// A fresh "draft" row from the catalogue draft. Over a row that is not enabled the catalogue
// columns are refreshed and the row's credential references, inputs and status are kept, so no
// stored secret loses its reference; an enabled row is refused. A row the catalogue did not
// write (an import, a bundle) is kept as it is.
[[nodiscard]] boost::asio::awaitable<Result<McpCatalogEntry>> install_mcp_plugin_draft(McpLifecycleServices services,
                                                                                      std::string plugin_id);

// Refused while the plugin is enabled or a live server of its name exists; otherwise its
// secrets, OAuth tokens, connector credentials and row are gone and the entry comes back as
// "market".
[[nodiscard]] boost::asio::awaitable<Result<McpCatalogEntry>> remove_mcp_plugin_draft(McpLifecycleServices services,
                                                                                     std::string plugin_id);

} // namespace tarvex::mcp
