#pragma once
// The status of the engines behind the tool plugins, as the front-end shows it.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "tool_plugins/doc_ai_engines.hpp"

namespace tarvex::shell {
class AppHandle;
}

namespace tarvex::tool_plugins {

// Eight entries, always in this order: python-runtime, python-docx, openpyxl, python-pptx,
// pdfium, markitdown, slatework, paddleocr. Fails only when the runtime status cannot be read or
// the data directory is unknown; anything missing or damaged is a "needsAction" entry.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<ToolPluginStatusEntry>>>
tool_plugin_list_status(shell::AppHandle& app);

} // namespace tarvex::tool_plugins
