#pragma once
// The office PDF-exporter plugin mode of the executable.

#include <string>
#include <vector>

namespace tarvex::office_runtime {

// Exit code of the plugin mode while this build carries no exporter.
inline constexpr int pdf_exporter_unavailable_exit_code = 69; // EX_UNAVAILABLE

// Serves one exporter request on the standard streams and gives the process's exit code.
[[nodiscard]] int run_office_pdf_exporter(std::vector<std::string> const& args);

} // namespace tarvex::office_runtime
