#pragma once
// The PDF exporter the office tool starts for PDF output: this program in its plug-in mode. One
// request renders the document to HTML with the tool, adds a print style sheet for its kind,
// prints it with a headless browser of the Chromium family, checks the PDF and moves it into
// place; the source must not change meanwhile.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex::office_runtime {

// The one line "--info" prints.
inline constexpr std::string_view office_pdf_exporter_manifest =
    R"({"name":"tarvex-slatework-pdf","version":"1.0.0","protocol":1,"kinds":["exporter"],"extensions":[".pdf"],)"
    R"("runtime":"native","idle_timeout_seconds":{"default":60,"verbs":{"export":120}},)"
    R"("supports":["from:docx","from:xlsx","from:pptx"]})";

// A failed request: its code, written to standard error, and the exit status (2, 3 or 5).
struct OfficePdfExporterError {
    std::string_view code;
    int status = 3;
};

// Serves one request (the arguments after the program name) and gives the exit status.
[[nodiscard]] int run_office_pdf_exporter(std::vector<std::string> const& args);

// The print style sheet of a "docx", "xlsx" or "pptx" rendering, its page box read from the HTML.
[[nodiscard]] std::string office_print_style(std::string_view kind, std::string_view html);

// "file://" and the absolute path, each byte but ASCII letters, digits and "-._~/:" as %XX.
[[nodiscard]] std::string file_url_for_path(std::filesystem::path const& path);

// Whether the file reads as a finished PDF (at least 512 bytes, "%PDF-" first, "%%EOF" in its
// last 1024 bytes), and its size; (false, 0) when it cannot be read.
[[nodiscard]] std::pair<bool, std::uint64_t> pdf_output_complete(std::filesystem::path const& path);

// Whether the extension is "pdf" in any ASCII case.
[[nodiscard]] bool is_pdf_path(std::filesystem::path const& path);

} // namespace tarvex::office_runtime
