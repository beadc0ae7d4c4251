#pragma once
// The "doc-ai" component pack: where the installed one is and whether it carries the Python
// office writers.

#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "python_runtime/components.hpp"

namespace tarvex::shell {
class AppHandle;
}

namespace tarvex::python_runtime {

// The engines manifest of the doc-ai component, in its Python code folder.
inline constexpr std::string_view doc_ai_engines_manifest_name = "tarvex-doc-ai-engines.json";

// True only when the manifest parses as an object with an integer schemaVersion of at least 2
// (written without fraction or exponent), an object officeWriters whose docx, xlsx and pptx are
// strings that are not blank, and the folders docx, openpyxl and pptx lie beside it. Every
// other case, an unreadable file included, is false; it never fails.
[[nodiscard]] bool doc_ai_engines_manifest_ready(ResolvedComponent const& component);

// The installed "doc-ai" component of this platform, none when it is not installed or its
// record does not fit; other "无法获取 Python 组件目录: ..." when the data directory is unknown.
[[nodiscard]] Result<std::optional<ResolvedComponent>> resolve_doc_ai_sidecar(shell::AppHandle& app);

// Whether the installed doc-ai component declares the Python office writers (false without one).
[[nodiscard]] Result<bool> check_doc_ai_office_writers(shell::AppHandle& app);

} // namespace tarvex::python_runtime
