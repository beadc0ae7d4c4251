#include "office_runtime/office_readiness.hpp"

#include <system_error>

#include "core/async.hpp"
#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/time_text.hpp"
#include "office_runtime/office_manifest.hpp"
#include "platform/shell/app_handle.hpp"
#include "python_runtime/components.hpp"
#include "python_runtime/doc_ai_pack.hpp"
#include "skills/skill_dirs.hpp"

namespace tarvex::office_runtime {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The tool's name, then the commands a ready office format offers.
constexpr std::string_view slatework_capabilities[] = {
    "slatework", "create", "open",    "close", "save", "watch",  "unwatch", "view",     "get",   "query",
    "set",       "add",    "remove",  "move",  "swap", "refresh", "raw",    "raw-set",  "add-part", "validate",
    "batch",     "dump",   "import",  "merge", "plugins", "mcp", "skills",  "install",  "help"};
constexpr std::string_view pdf_capabilities[] = {"inspect", "render", "search", "annotate"};
constexpr std::string_view ocr_capabilities[] = {"ocr", "complex_layout"};

// The engines manifest is a few lines; anything larger is not one.
constexpr std::size_t max_engines_manifest_bytes = 1 << 20;

template <std::size_t N>
std::vector<std::string> texts(std::string_view const (&items)[N])
{
    return {std::begin(items), std::end(items)};
}

bool folder_has_entry(fs::path const& folder)
{
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    return !error && entries != fs::directory_iterator();
}

} // namespace

std::string_view office_format_state_text(OfficeFormatState state)
{
    switch (state) {
    case OfficeFormatState::Ready:
        return "ready";
    case OfficeFormatState::Preparing:
        return "preparing";
    case OfficeFormatState::Degraded:
        return "degraded";
    case OfficeFormatState::Unavailable:
        break;
    }
    return "unavailable";
}

nlohmann::ordered_json to_json(OfficeFormatStatus const& row)
{
    auto or_null = [](std::optional<std::string> const& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    return {{"format", row.format},
            {"status", office_format_state_text(row.status)},
            {"engine", row.engine},
            {"version", or_null(row.version)},
            {"lastHealthCheckAt", row.last_health_check_at},
            {"capabilities", row.capabilities},
            {"errorCode", or_null(row.error_code)}};
}

std::vector<OfficeFormatStatus> office_format_rows(OfficeReadinessInputs const& in)
{
    using enum OfficeFormatState;
    std::vector<OfficeFormatStatus> rows;
    auto const skills_missing = std::optional<std::string>("office_skills_missing");

    OfficeFormatStatus tool{.engine = "Slatework", .last_health_check_at = in.checked_at};
    if (in.tool_error_code) {
        tool.error_code = in.tool_error_code;
    } else {
        tool.version = in.tool_version;
        if (in.skills_complete) {
            tool.status = Ready;
            tool.capabilities = texts(slatework_capabilities);
        } else {
            tool.error_code = skills_missing;
        }
    }
    for (auto format : {"docx", "xlsx", "pptx"}) {
        rows.push_back(tool);
        rows.back().format = format;
    }

    OfficeFormatStatus pdf{.format = "pdf", .engine = "PDFium", .version = in.doc_ai_version,
                           .last_health_check_at = in.checked_at};
    if (in.pdf_engine_ready && in.skills_complete) {
        pdf.status = Ready;
        pdf.capabilities = texts(pdf_capabilities);
    } else if (in.pdf_engine_ready) {
        pdf.error_code = skills_missing;
    } else if (in.doc_ai_version) {
        pdf.status = Degraded;
        pdf.error_code = "pdfium_component_upgrade_required";
    } else {
        pdf.status = Preparing;
        pdf.error_code = "pdfium_component_preparing";
    }
    rows.push_back(std::move(pdf));

    OfficeFormatStatus ocr{.format = "ocr", .engine = "PaddleOCR", .version = in.ocr_version,
                           .last_health_check_at = in.checked_at};
    if (!in.ocr_version) {
        ocr.status = Preparing;
        ocr.error_code = "ocr_component_preparing";
    } else if (!in.ocr_models_ready) {
        ocr.status = Degraded;
        ocr.error_code = "ocr_offline_models_missing";
    } else if (!in.skills_complete) {
        ocr.error_code = skills_missing;
    } else {
        ocr.status = Ready;
        ocr.capabilities = texts(ocr_capabilities);
    }
    rows.push_back(std::move(ocr));
    return rows;
}

bool doc_ai_pdf_engine_declared(python_runtime::ResolvedComponent const& component)
{
    auto text = read_regular_file(component.python_path / python_runtime::doc_ai_engines_manifest_name,
                                  max_engines_manifest_bytes);
    if (!text)
        return false;
    auto manifest = parse_json(*text);
    if (!manifest || !manifest->is_object())
        return false;
    auto schema = manifest->find("schemaVersion");
    auto pdf = manifest->find("pdf");
    auto pymupdf = manifest->find("pymupdfIncluded");
    return schema != manifest->end() && schema->is_number_unsigned() && schema->get<std::uint64_t>() >= 1 &&
           pdf != manifest->end() && *pdf == "pdfium" && pymupdf != manifest->end() && *pymupdf == false;
}

bool ocr_offline_models_present(python_runtime::ResolvedComponent const& component)
{
    return folder_has_entry(component.python_path / "models" / "docling") &&
           folder_has_entry(component.python_path / "models" / "paddleocr");
}

Result<std::optional<python_runtime::ResolvedComponent>> resolve_doc_ai_ocr_sidecar(shell::AppHandle& app)
{
    auto data_dir = app.app_data_dir();
    if (!data_dir)
        return std::unexpected(AppError::other("无法获取 Python 组件目录: application data directory unavailable"));
    return python_runtime::resolve_installed_component(*data_dir, "doc-ai-ocr", python_runtime::component_target);
}

asio::awaitable<std::vector<OfficeFormatStatus>> assess_office_skills(shell::AppHandle& app)
{
    OfficeReadinessInputs inputs;
    inputs.checked_at = rfc3339_utc_now(UtcDesignator::ZeroOffset);
    auto prepared = co_await prepare_office_runtime(app);
    if (prepared)
        inputs.tool_version = prepared->version;
    else
        inputs.tool_error_code = std::string(office_runtime_error_code(prepared.error()));
    co_await run_blocking(app.runtime(), [&] {
        inputs.skills_complete = skills::office_skills_present(app);
        // A look-up error counts as an absent component.
        if (auto doc_ai = python_runtime::resolve_doc_ai_sidecar(app); doc_ai && *doc_ai) {
            inputs.doc_ai_version = (*doc_ai)->version;
            inputs.pdf_engine_ready = doc_ai_pdf_engine_declared(**doc_ai);
        }
        if (auto ocr = resolve_doc_ai_ocr_sidecar(app); ocr && *ocr) {
            inputs.ocr_version = (*ocr)->version;
            inputs.ocr_models_ready = ocr_offline_models_present(**ocr);
        }
    });
    co_return office_format_rows(inputs);
}

} // namespace tarvex::office_runtime
