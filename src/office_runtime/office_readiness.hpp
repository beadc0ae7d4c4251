#pragma once
// Whether each office format can be worked on now, and if not why: one row each for docx, xlsx,
// pptx (the office tool), pdf (the doc-ai component's PDFium engine) and ocr (the doc-ai-ocr
// component), all of them also needing the office skills that ship with the program.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tarvex::shell {
class AppHandle;
}
namespace tarvex::python_runtime {
struct ResolvedComponent;
}

namespace tarvex::office_runtime {

enum class OfficeFormatState : std::uint8_t { Ready, Preparing, Degraded, Unavailable };

// "ready", "preparing", "degraded", "unavailable".
[[nodiscard]] std::string_view office_format_state_text(OfficeFormatState state);

struct OfficeFormatStatus {
    std::string format; // "docx", "xlsx", "pptx", "pdf", "ocr"
    OfficeFormatState status = OfficeFormatState::Unavailable;
    std::string engine; // "Slatework", "PDFium", "PaddleOCR"
    std::optional<std::string> version;
    std::string last_health_check_at;
    std::vector<std::string> capabilities; // empty unless ready
    std::optional<std::string> error_code;  // none when ready
    bool operator==(OfficeFormatStatus const&) const = default;
};

// The seven keys in their order, absent values as null.
[[nodiscard]] nlohmann::ordered_json to_json(OfficeFormatStatus const& row);

// What one assessment found.
struct OfficeReadinessInputs {
    std::string checked_at;
    std::optional<std::string> tool_version;    // the checked tool's version
    std::optional<std::string> tool_error_code; // when the tool's check failed
    bool skills_complete = false;
    std::optional<std::string> doc_ai_version;  // the doc-ai component, when installed
    bool pdf_engine_ready = false;
    std::optional<std::string> ocr_version;     // the doc-ai-ocr component, when installed
    bool ocr_models_ready = false;
};

// The five rows from what was found.
[[nodiscard]] std::vector<OfficeFormatStatus> office_format_rows(OfficeReadinessInputs const& inputs);

// Whether the doc-ai engines manifest declares the PDFium engine: an object whose schemaVersion
// is an integer of at least 1, pdf exactly "pdfium" and pymupdfIncluded false.
[[nodiscard]] bool doc_ai_pdf_engine_declared(python_runtime::ResolvedComponent const& component);
// Whether "models/docling" and "models/paddleocr" of the component each hold an entry.
[[nodiscard]] bool ocr_offline_models_present(python_runtime::ResolvedComponent const& component);

// The installed "doc-ai-ocr" component; other "无法获取 Python 组件目录: ..." without a data
// directory.
[[nodiscard]] Result<std::optional<python_runtime::ResolvedComponent>> resolve_doc_ai_ocr_sidecar(shell::AppHandle& app);

// The five rows now; prepares nothing but the office tool's check. Never fails.
[[nodiscard]] boost::asio::awaitable<std::vector<OfficeFormatStatus>> assess_office_skills(shell::AppHandle& app);

} // namespace tarvex::office_runtime
