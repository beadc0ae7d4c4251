#include "office_runtime/conversion/document_conversion.hpp"

// A conversion owns at most two children, one after the other: MarkItDown's, then for a PDF it
// could not read the OCR program's. Each belongs to the awaiting call: a call dropped unfinished
// drops the child's handle, which ends its tree. Nothing is kept between calls; the override
// variable is read anew each time.

#include <cerrno>
#include <cstdlib>

#include "core/archive.hpp"
#include "core/async.hpp"
#include "core/child_process.hpp"
#include "core/text.hpp"
#include "office_runtime/document_markdown.hpp"
#include "office_runtime/path_policy.hpp"
#include "office_runtime/pdf_exporter.hpp"
#include "platform/child_process.hpp"
#include "python_runtime/components.hpp"

namespace tarvex::office_runtime {

namespace fs = std::filesystem;

namespace {

// How long the tree of a timed-out OCR program may take to die before we stop waiting for it.
constexpr std::chrono::milliseconds tree_end_bound{5000};

constexpr std::string_view ocr_extensions[] = {"png", "jpg", "jpeg", "bmp", "tif", "tiff", "webp"};
constexpr std::string_view markitdown_extensions[] = {"pdf", "docx", "xlsx", "pptx", "xls", "html", "htm", "xml"};
constexpr std::string_view not_yet_extensions[] = {"doc", "ppt", "rtf", "odt", "odp", "ods", "txt", "csv", "md"};

template <std::size_t N>
bool listed(std::string_view const (&names)[N], std::string_view name)
{
    for (auto listed_name : names)
        if (listed_name == name)
            return true;
    return false;
}

AppError ocr_failed(std::string text) { return AppError::other("PaddleOCR " + std::move(text)); }

// TARVEX_PADDLEOCR_CMD as a program to start: an absolute path as it stands, a relative one
// against our working folder, a bare name from PATH. None when nothing can be started.
std::optional<fs::path> override_program(std::string const& value)
{
    if (value.empty())
        return std::nullopt;
    if (value.find('/') != std::string::npos) {
        std::error_code error;
        auto absolute = fs::absolute(value, error);
        if (error)
            return std::nullopt;
        return absolute;
    }
    char const* search_path = std::getenv("PATH");
    return child::find_program(value, search_path ? search_path : "");
}

asio::awaitable<Result<python_runtime::ComponentOutput>> run_override_command(std::string const& value,
                                                                              fs::path const& document,
                                                                              PaddleOcrOptions const& options)
{
    auto const start_failed = [](std::string const& cause) { return ocr_failed("启动失败: " + cause); };
    auto program = override_program(value);
    if (!program)
        co_return std::unexpected(start_failed(AppError::io_from_errno(ENOENT).message()));
    auto command = build_script_command(*program);
    child::ChildSpec launch_setup;
    launch_setup.program = std::move(command.program);
    launch_setup.arguments = std::move(command.arguments);
    launch_setup.arguments.push_back(document.string());
    launch_setup.environment = child::allow_listed_environment(child::runtime_environment_allow_list);
    launch_setup.standard_input = child::StreamMode::Closed;
    launch_setup.standard_output = child::StreamMode::Pipe;
    launch_setup.standard_error = child::StreamMode::Pipe;
    launch_setup.scratch = child::Scratch::OwnFolder;
    auto executor = co_await asio::this_coro::executor;
    auto started = platform::start_child(executor, launch_setup);
    if (!started)
        co_return std::unexpected(start_failed(started.error().message()));

    child::CollectLimits const limits{.time = options.timeout,
                                      .output_cap = max_paddleocr_output_bytes,
                                      .error_cap = max_component_error_bytes,
                                      .end_bound = tree_end_bound};
    auto collected = co_await child::collect_to_end(**started, limits);
    if (collected.timed_out)
        co_return std::unexpected(ocr_failed("转换超时"));
    python_runtime::ComponentOutput output;
    if (collected.output_stopped) {
        output.stdout_over_limit = true;
        co_return output;
    }
    for (auto const* failure : {&collected.output, &collected.error})
        if (!*failure)
            co_return std::unexpected(start_failed(failure->error().message()));
    if (!collected.status)
        co_return std::unexpected(start_failed(collected.status.error().message()));
    output.stdout_bytes = std::move(collected.output->bytes);
    output.stderr_bytes = std::move(collected.error->bytes);
    output.success = collected.status->success();
    co_return output;
}

bool has_content(DocumentConversionResult const& result)
{
    return (result.markdown && !trim_unicode_whitespace(*result.markdown).empty()) || result.json ||
           !result.blocks.empty() || !result.tables.empty();
}

} // namespace

Result<DocumentEngine> engine_for_extension(std::string_view extension)
{
    auto const lowered = ascii_lowercase(extension);
    if (listed(ocr_extensions, lowered))
        return DocumentEngine::PaddleOcr;
    if (listed(markitdown_extensions, lowered))
        return DocumentEngine::MarkItDown;
    if (listed(not_yet_extensions, lowered))
        return std::unexpected(AppError::invalid_input("暂不支持转换 ." + lowered + " 格式"));
    return std::unexpected(AppError::invalid_input("不支持的文件格式: ." + lowered));
}

bool is_batch_script(fs::path const& path)
{
    auto const extension = lowercase_extension(path);
    return extension == "cmd" || extension == "bat";
}

std::string_view summarize_component_failure(std::string_view stderr_bytes)
{
    return stderr_bytes.empty() ? "组件未返回错误详情" : "组件执行失败，错误详情已隐藏";
}

bool is_safe_asset_path(std::string_view path)
{
    // "." alone names the folder the OCR program wrote into, which is as safe as a name in it.
    return !path.empty() && split_portable_relative_path(path, LeadingDot::Drop).has_value();
}

Result<DocumentConversionResult> parse_paddleocr_output(python_runtime::ComponentOutput output)
{
    auto const too_long = [] {
        return std::unexpected(ocr_failed("输出超过 " + std::to_string(max_paddleocr_output_bytes / 1024) + "KB"));
    };
    // A run stopped at the cap has no exit of its own to judge.
    if (output.stdout_over_limit)
        return too_long();
    if (!output.success)
        return std::unexpected(ocr_failed("转换失败: " + std::string(summarize_component_failure(output.stderr_bytes))));
    if (output.stdout_bytes.size() > max_paddleocr_output_bytes)
        return too_long();
    auto read = read_document_conversion_result(output.stdout_bytes);
    if (!read)
        return std::unexpected(ocr_failed("输出不是合法 JSON: " + read.error()));
    auto result = std::move(*read);
    result.engine = DocumentEngine::PaddleOcr;
    if (result.capabilities.empty())
        for (std::size_t i = 0; i < document_capability_names.size(); ++i)
            result.capabilities.push_back(DocumentCapability{i});
    if (!has_content(result))
        return std::unexpected(ocr_failed("没有可审核内容，请检查输入文件或模型输出"));
    for (auto const& asset : result.assets)
        if (!is_safe_asset_path(asset.path))
            return std::unexpected(ocr_failed("资源路径不安全: " + asset.path));
    return result;
}

ScriptCommand build_script_command(fs::path const& program) { return ScriptCommand{program, {}}; }

asio::awaitable<Result<DocumentConversionResult>> convert_with_paddleocr(fs::path path, shell::AppHandle& app,
                                                                         PaddleOcrOptions options)
{
    auto checked = check_conversion_input(path, "PaddleOCR");
    if (!checked)
        co_return std::unexpected(std::move(checked).error());
    Result<python_runtime::ComponentOutput> ran;
    char const* override_value = std::getenv("TARVEX_PADDLEOCR_CMD");
    if (override_value != nullptr && is_valid_utf8(override_value)) {
        std::string const value(override_value);
        ran = co_await run_override_command(value, path, options);
    } else {
        python_runtime::ComponentRunOptions run_options;
        run_options.timeout = options.timeout;
        run_options.max_stdout_bytes = max_paddleocr_output_bytes;
        run_options.max_stderr_bytes = max_component_error_bytes;
        std::string argument = path.string();
        ran = co_await python_runtime::run_python_component(app, "doc-ai-ocr", "doc-ai-ocr", "paddleocr",
                                                            std::move(argument), run_options);
    }
    if (!ran)
        co_return std::unexpected(std::move(ran).error());
    co_return parse_paddleocr_output(std::move(*ran));
}

asio::awaitable<Result<DocumentConversionResult>> convert_document(DocumentConvertRequest request, shell::AppHandle& app,
                                                                   project_context::LocalProjectPermissionState const& projects)
{
    auto resolved = resolve_path_in_projects(projects, request.path);
    auto path = CO_TRY(std::move(resolved));
    DocumentEngine engine;
    if (request.force_engine) {
        engine = *request.force_engine;
    } else {
        auto chosen = engine_for_extension(lowercase_extension(path));
        engine = CO_TRY(std::move(chosen));
    }
    if (engine == DocumentEngine::PaddleOcr) {
        auto recognised = co_await convert_with_paddleocr(path, app);
        co_return recognised;
    }
    auto markdown = co_await convert_with_markitdown(path, app);
    if (markdown) {
        DocumentConversionResult result;
        result.engine = DocumentEngine::MarkItDown;
        result.markdown = std::move(*markdown);
        co_return result;
    }
    if (request.force_engine || !is_pdf_path(path))
        co_return std::unexpected(std::move(markdown).error());
    // A PDF that MarkItDown cannot read may be a scan; when OCR fails too, the first error wins.
    auto recognised = co_await convert_with_paddleocr(path, app);
    if (recognised)
        co_return recognised;
    co_return std::unexpected(std::move(markdown).error());
}

} // namespace tarvex::office_runtime
