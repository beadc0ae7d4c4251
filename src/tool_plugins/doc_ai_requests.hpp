#pragma once
// The checks a doc-ai call passes before its module starts: the request path lies inside an
// added project and, for the two writing engines, so does every path the request file names.

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tarvex::project_context {
class LocalProjectPermissionState;
}

namespace tarvex::tool_plugins {

// The canonical request path. For "xlsx-write" (output_path required, template_path optional)
// and "pdf-annotate" (input_path and output_path, per item of `items` or of the request
// itself) the request file is read and its paths must be absolute and inside a project, and an
// output no file of the program's own store. The first failed check ends the call; nothing is
// written.
[[nodiscard]] Result<std::filesystem::path>
validate_xlsx_write_request(std::string_view engine, project_context::LocalProjectPermissionState const& projects,
                            std::string_view request_path);

// A request file is a few paths and options; a larger one is refused unread.
inline constexpr std::size_t max_doc_ai_request_bytes = 16 << 20;

// The one JSON value of the file: io when it cannot be read (a FIFO, a device, a folder or a file
// above the bound included), invalidInput "doc-ai request 不是合法 JSON: " + the parser's text.
[[nodiscard]] Result<nlohmann::json> parse_doc_ai_request_json(std::filesystem::path const& path);

// One "pdf-annotate" item: both paths present, then both absolute, then both inside a project.
[[nodiscard]] Result<void> parse_pdf_annotate_paths(nlohmann::json const& item,
                                                    project_context::LocalProjectPermissionState const& projects);

} // namespace tarvex::tool_plugins
