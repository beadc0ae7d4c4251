#include "tool_plugins/doc_ai_execution.hpp"

#include <chrono>

#include "core/async.hpp"
#include "core/cut_note.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "office_runtime/office_operations.hpp"
#include "platform/shell/app_handle.hpp"
#include "project_context/project_permissions.hpp"
#include "storage/storage.hpp"
#include "tool_plugins/artifact_copy.hpp"
#include "tool_plugins/doc_ai_requests.hpp"

namespace tarvex::tool_plugins {

using nlohmann::json;

namespace {

constexpr std::string_view doc_ai_target = "tarvex::tools::tool_plugins";

// A module's answer is parsed into one tree before it reaches the model, and a tree costs many
// times its text (a spreadsheet that writes every empty row of its grid costs gigabytes). Past
// this the run is ended: a document's text keeps this much with a note, anything else is refused
// in words the model can act on.
constexpr std::size_t doc_ai_output_bytes = 4 << 20;

std::string output_bound_text() { return std::to_string(doc_ai_output_bytes >> 20) + " MiB"; }

struct Engine {
    std::string_view name;
    std::string_view component; // also the label the runner's messages show
    std::string_view module;
};

constexpr Engine engines[] = {
    {"markitdown", "doc-ai", "markitdown"},   {"xlsx-read", "doc-ai", "xlsx-read"},
    {"xlsx-write", "doc-ai", "xlsx-write"},   {"pdf-annotate", "doc-ai", "pdf-annotate"},
    {"pdf-text", "doc-ai", "pdf-text"},       {"paddleocr", "doc-ai-ocr", "paddleocr"},
    {"docling", "doc-ai-ocr", "docling"},     {"pdf-smart-read", "doc-ai", "pdf-text"},
};

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start)
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The application while it runs; a call that arrives as it ends fails.
Result<std::shared_ptr<shell::AppHandle>> application(ToolPluginContext const& context)
{
    auto app = context.app.lock();
    if (!app)
        return std::unexpected(AppError::internal("application handle released"));
    return app;
}

// The context's options with this tool's output bound, which its words name.
python_runtime::ComponentRunOptions bounded(python_runtime::ComponentRunOptions options)
{
    options.max_stdout_bytes = doc_ai_output_bytes;
    return options;
}

AppError output_too_large(std::string_view engine)
{
    return AppError::other(std::string(engine) + " 输出超过 " + output_bound_text() +
                           "，已停止读取：请改用 tarvex.doc_ai.markitdown 读取文档的开头部分，或先将文档转换为文件再分段读取");
}

// What a reader of a cut conversion can do for the rest: no doc-ai tool takes a part of a document.
constexpr std::string_view markdown_step =
    "no doc-ai tool reads a part of a document: convert a smaller document (fewer pages or sheets), "
    "or read an Office file's outline with tarvex.office.inspect";

// A conversion's text past the bound: its head, whole characters only, marked as cut and ending
// with the one note of how much was read, which a later cut of the reply keeps true.
json cut_markdown(std::string_view head)
{
    auto text = utf8_lossy(head.substr(0, utf8_whole_prefix_length(head)));
    auto const shown = text.size();
    text += '\n';
    text += cut_note(TextCut{shown, std::nullopt, head.size(), std::string(markdown_step)});
    return json{{"format", "markdown"}, {"text", std::move(text)}, {"truncated", true}};
}

asio::awaitable<Result<json>> smart_pdf_read(shell::AppHandle& app, ToolPluginContext const& context,
                                             std::string const& path)
{
    auto start = std::chrono::steady_clock::now();
    auto extracted = co_await python_runtime::run_doc_ai_pdf_text(app, path, bounded(context.run_options));
    auto extractor = CO_TRY(std::move(extracted));
    if (extractor.stdout_over_limit)
        co_return std::unexpected(output_too_large("pdf-text"));
    if (!extractor.success)
        co_return std::unexpected(AppError::other(utf8_lossy(extractor.stderr_bytes)));
    auto document = parse_json_text(extractor.stdout_bytes);
    if (!document)
        co_return std::unexpected(AppError::other("pdf_text 输出无效: " + document.error().message));

    auto coverage = measure_text_coverage(*document);
    if (!coverage.needs_ocr()) {
        python_runtime::trace_model_stage_timing(elapsed_ms(start));
        co_return json{{"engine", "pdfium"}, {"ocrUsed", false}, {"document", std::move(*document)}};
    }
    log::info(doc_ai_target, "PDF text coverage below OCR threshold",
              {{"event", "doc_ai.pdf_ocr_selected"}, {"page_count", coverage.pages}, {"text_chars", coverage.characters}});
    auto recognised = co_await python_runtime::run_python_component(app, "doc-ai-ocr", "doc-ai-ocr",
                                                                     "paddleocr", path, bounded(context.run_options));
    auto ocr = CO_TRY(std::move(recognised));
    python_runtime::trace_model_stage_timing(elapsed_ms(start));
    if (ocr.stdout_over_limit)
        co_return std::unexpected(output_too_large("paddleocr"));
    if (!ocr.success)
        co_return std::unexpected(AppError::other(utf8_lossy(ocr.stderr_bytes)));
    auto ocr_document = parse_json_text(ocr.stdout_bytes);
    if (!ocr_document)
        co_return std::unexpected(AppError::other("OCR 输出无效: " + ocr_document.error().message));
    co_return json{{"engine", "pdfium+paddleocr"},
                   {"ocrUsed", true},
                   {"textCoverage", {{"characters", coverage.characters}, {"pages", coverage.pages}}},
                   {"document", std::move(*document)},
                   {"ocr", std::move(*ocr_document)}};
}

} // namespace

TextCoverage measure_text_coverage(json const& document)
{
    TextCoverage coverage;
    if (!document.is_object())
        return coverage;
    if (auto pages = document.find("pages"); pages != document.end() && pages->is_array() && !pages->empty())
        coverage.pages = pages->size();
    if (auto text = document.find("text"); text != document.end() && text->is_string())
        coverage.characters = count_non_whitespace_chars(text->get_ref<std::string const&>());
    return coverage;
}

asio::awaitable<Result<json>> execute_doc_ai_tool(ToolPluginContext context, std::string engine, json arguments)
{
    auto app = CO_TRY(application(context));
    auto read_path = python_runtime::read_doc_ai_request_path(arguments);
    auto request_path = CO_TRY(std::move(read_path));
    auto validated = validate_xlsx_write_request(engine, *context.projects, request_path);
    auto authorised = CO_TRY(std::move(validated)).string();

    Engine const* found = nullptr;
    for (auto const& candidate : engines)
        if (candidate.name == engine)
            found = &candidate;
    if (!found)
        co_return std::unexpected(AppError::invalid_input("未知 doc-ai 工具: " + engine));

    if (engine == "pdf-smart-read") {
        // The smart read's object is the tool's result as it stands: passing its text through
        // the output conversion would give back the same value.
        auto read = co_await smart_pdf_read(*app, context, authorised);
        co_return read;
    }
    auto ran = co_await python_runtime::run_python_component(*app, std::string(found->component),
                                                             std::string(found->component), std::string(found->module),
                                                             authorised, bounded(context.run_options));
    auto output = CO_TRY(std::move(ran));
    if (output.stdout_over_limit && engine == "markitdown")
        co_return cut_markdown(output.stdout_bytes);
    if (output.stdout_over_limit)
        co_return std::unexpected(output_too_large(engine));
    co_return python_runtime::parse_component_output(engine, output);
}

tools::ToolHandler doc_ai_tool_handler(ToolPluginContext context, std::string engine)
{
    return tools::make_tool_handler([context = std::move(context), engine = std::move(engine)](
                                        json arguments,
                                        std::optional<tools::ToolCallContext>) -> asio::awaitable<Result<json>> {
        return execute_doc_ai_tool(context, engine, std::move(arguments));
    });
}

namespace {

asio::awaitable<Result<json>> execute_office_tool(ToolPluginContext context, std::string operation, json arguments)
{
    auto app = CO_TRY(application(context));
    auto ran = co_await office_runtime::execute_office_operations(std::move(arguments), *app,
                                                                  *context.projects, std::move(operation));
    co_return ran;
}

asio::awaitable<Result<json>> execute_artifact_copy_tool(std::shared_ptr<storage::StorageEngine const> storage,
                                                         std::shared_ptr<project_context::LocalProjectPermissionState const> projects,
                                                         json arguments)
{
    co_return write_artifact_copy(storage->data_directory(), *projects, arguments);
}

} // namespace

tools::ToolHandler office_tool_handler(ToolPluginContext context, std::string operation)
{
    return tools::make_tool_handler([context = std::move(context), operation = std::move(operation)](
                                        json arguments,
                                        std::optional<tools::ToolCallContext>) -> asio::awaitable<Result<json>> {
        return execute_office_tool(context, operation, std::move(arguments));
    });
}

tools::ToolHandler artifact_tool_handler(std::shared_ptr<storage::StorageEngine const> storage,
                                  std::shared_ptr<project_context::LocalProjectPermissionState const> projects)
{
    return tools::make_tool_handler([storage = std::move(storage), projects = std::move(projects)](
                                        json arguments,
                                        std::optional<tools::ToolCallContext>) -> asio::awaitable<Result<json>> {
        return execute_artifact_copy_tool(storage, projects, std::move(arguments));
    });
}

} // namespace tarvex::tool_plugins
