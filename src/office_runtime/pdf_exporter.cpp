#include "office_runtime/pdf_exporter.hpp"

#include <iostream>

namespace tarvex::office_runtime {

int run_office_pdf_exporter(std::vector<std::string> const&)
{
    std::cerr << "tarvex-slatework-pdf: PDF export is not available in this build\n";
    return pdf_exporter_unavailable_exit_code;
}

} // namespace tarvex::office_runtime
