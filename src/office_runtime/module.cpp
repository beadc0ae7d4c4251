#include "office_runtime/module.hpp"

#include <cstdlib>

#include "office_runtime/pdf_exporter.hpp"

namespace tarvex::office_runtime {

namespace {

// The office tools start this program again as their PDF plug-in, marked by the environment.
std::optional<int> pdf_plugin_mode(std::vector<std::string> const& args)
{
    char const* marked = std::getenv("TARVEX_OFFICE_PDF_PLUGIN");
    if (marked == nullptr || std::string_view(marked) != "1")
        return std::nullopt;
    return run_office_pdf_exporter(args);
}

} // namespace

dispatch::AreaModule module() { return {"office_runtime", {}, {}, nullptr, &pdf_plugin_mode}; }

} // namespace tarvex::office_runtime
