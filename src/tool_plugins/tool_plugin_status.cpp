#include "tool_plugins/tool_plugin_status.hpp"

#include "core/async.hpp"
#include "platform/shell/app_handle.hpp"
#include "python_runtime/doc_ai_pack.hpp"

namespace tarvex::tool_plugins {

namespace {

office_runtime::OfficeFormatStatus const* first_row(std::vector<office_runtime::OfficeFormatStatus> const& rows,
                                                    std::string_view format)
{
    for (auto const& row : rows)
        if (row.format == format)
            return &row;
    return nullptr;
}

} // namespace

asio::awaitable<Result<std::vector<ToolPluginStatusEntry>>> tool_plugin_list_status(shell::AppHandle& app)
{
    auto read_status = co_await python_runtime::get_python_runtime_status(app);
    auto runtime = CO_TRY(std::move(read_status));
    bool const python_ready = runtime.status == "managed_ready";
    auto component = CO_TRY(python_runtime::resolve_doc_ai_sidecar(app));
    bool doc_ai_installed = false;
    bool writers_ready = false;
    if (python_ready) {
        doc_ai_installed = component.has_value();
        // A failed check counts as not ready.
        writers_ready = python_runtime::check_doc_ai_office_writers(app).value_or(false);
    }
    std::string const doc_ai_version = component ? component->version : "-";
    auto skills = co_await office_runtime::assess_office_skills(app);


    std::vector<ToolPluginStatusEntry> entries;
    entries.push_back({"python-runtime", python_ready ? "ready" : "needsAction", runtime.version.value_or("-"),
                       runtime.message});
    entries.push_back(doc_ai_engine_status("python-docx", writers_ready, doc_ai_version));
    entries.push_back(doc_ai_engine_status("openpyxl", doc_ai_installed, doc_ai_version));
    entries.push_back(doc_ai_engine_status("python-pptx", writers_ready, doc_ai_version));
    entries.push_back(office_capability_engine_status("pdfium", first_row(skills, "pdf")));
    entries.push_back(doc_ai_engine_status("markitdown", doc_ai_installed, doc_ai_version));
    if (auto const* docx = first_row(skills, "docx"))
        entries.push_back(office_capability_engine_status("slatework", docx));
    else
        entries.push_back({"slatework", "needsAction", "-", "Office runtime 不可用"});
    entries.push_back(office_capability_engine_status("paddleocr", first_row(skills, "ocr")));
    co_return entries;
}

} // namespace tarvex::tool_plugins
