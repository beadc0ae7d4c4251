#include "office_runtime/capability/environment_check.hpp"

#include <algorithm>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/time_text.hpp"
#include "office_runtime/browser/office_browser_runtime.hpp"
#include "python_runtime/doc_ai_pack.hpp"
#include "skills/skill_dirs.hpp"

namespace tarvex::office_runtime {

namespace {

// A "pdf" or "ocr" row: ready, and its code or "<engine> ready" as the message.
OfficeEnvironmentCheckItem format_item(std::string id, std::vector<OfficeFormatStatus> const& rows,
                                       std::string_view format)
{
    for (auto const& row : rows) {
        if (row.format != format)
            continue;
        return {.id = std::move(id),
                .ok = row.status == OfficeFormatState::Ready,
                .message = row.error_code ? *row.error_code : row.engine + " ready"};
    }
    return {.id = std::move(id), .ok = false, .message = "capability status unavailable"};
}

} // namespace

nlohmann::ordered_json to_json(OfficeEnvironmentCheck const& check)
{
    auto checks = nlohmann::ordered_json::array();
    for (auto const& item : check.checks)
        checks.push_back({{"id", item.id}, {"ok", item.ok}, {"required", item.required}, {"message", item.message}});
    return {{"ok", check.ok}, {"checkedAt", check.checked_at}, {"checks", std::move(checks)}};
}

OfficeEnvironmentCheck build_office_environment_check(OfficeEnvironmentFindings const& found)
{
    OfficeEnvironmentCheck check;
    check.checked_at = found.checked_at;
    auto& items = check.checks;
    items.push_back({.id = "slatework",
                     .ok = found.tool.has_value(),
                     .message = found.tool ? "Slatework " + found.tool->version + " ready"
                                           : format_app_error(found.tool.error())});
    items.push_back({.id = "office-skills",
                     .ok = found.skills_found,
                     .message = found.skills_found ? "DOCX/XLSX/PPTX/PDF routing skills ready" : "bundled Office skills missing"});
    items.push_back({.id = "managed-python",
                     .ok = found.python && found.python->status == "managed_ready",
                     .message = found.python ? found.python->message : format_app_error(found.python.error())});
    items.push_back({.id = "python-office",
                     .ok = found.doc_ai_healthy,
                     .message = found.doc_ai_healthy ? "python-docx, openpyxl, python-pptx and PDFium imports passed"
                                                     : "managed Python Office package set is missing or unhealthy"});
    items.push_back(format_item("pdfium", found.rows, "pdf"));
    items.push_back(format_item("office-ocr", found.rows, "ocr"));
    items.push_back({.id = "office-browser-render", .ok = found.browser.ready, .message = found.browser.message});
    if (!found.preparation)
        items.push_back({.id = "office-preparation", .ok = false, .message = format_app_error(found.preparation.error())});
    check.ok = std::all_of(items.begin(), items.end(), [](auto const& item) { return item.ok || !item.required; });
    return check;
}

asio::awaitable<OfficeEnvironmentCheck> office_environment_check(shell::AppHandle& app, PythonCapabilitySettings settings)
{
    OfficeEnvironmentFindings found;
    auto prepared = co_await prepare_default_python_capability(app, std::move(settings));
    found.preparation = std::move(prepared);
    auto tool = co_await prepare_office_runtime(app);
    found.tool = std::move(tool);
    auto python = co_await python_runtime::get_python_runtime_status(app);
    found.python = std::move(python);
    if (python_runtime::check_doc_ai_office_writers(app).value_or(false)) {
        std::string id = "doc-ai";
        auto health = co_await python_component_health(app, std::move(id));
        found.doc_ai_healthy = health.value_or(false);
    }
    auto rows = co_await assess_office_skills(app);
    found.rows = std::move(rows);
    found.skills_found = skills::resolve_office_skill_dirs(app).has_value();
    auto target = office_browser_target();
    auto browser = co_await prepare_office_browser(app, std::move(target));
    found.browser = std::move(browser);
    found.checked_at = rfc3339_utc_now(UtcDesignator::ZeroOffset);
    co_return build_office_environment_check(found);
}

} // namespace tarvex::office_runtime
