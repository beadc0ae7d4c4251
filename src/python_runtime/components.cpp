#include "python_runtime/components.hpp"

// A run owns one child from its start to its outcome: the outputs and the exit are awaited
// together with the deadline; past the deadline the child's whole tree is ended and reaped
// before the time-out is reported. A run dropped unfinished drops the child's handle, which
// kills its process group. Nothing is kept between runs: the pointer and the pack are read anew.

#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "core/async.hpp"
#include "core/child_process.hpp"
#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/child_process.hpp"
#include "platform/shell/app_handle.hpp"
#include "python_runtime/runtime_pointer.hpp"

namespace tarvex::python_runtime {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// How long the tree of a timed-out module may take to die before we stop waiting for it.
constexpr std::chrono::milliseconds tree_end_bound{5000};

fs::path python_root(fs::path const& data_dir) { return data_dir / "runtimes" / "python"; }

std::optional<JsonDocument> read_object_file(fs::path const& file)
{
    auto bytes = read_file_bytes(file);
    if (!bytes)
        return std::nullopt;
    auto document = parse_json_document(*bytes);
    if (!document || !document->root.is_object())
        return std::nullopt;
    return std::move(*document);
}

bool existing_regular_file(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

} // namespace

Result<std::string> read_doc_ai_request_path(json const& arguments)
{
    json const* value = nullptr;
    if (arguments.is_object()) {
        if (auto path = arguments.find("path"); path != arguments.end())
            value = &*path;
        else if (auto request = arguments.find("requestPath"); request != arguments.end())
            value = &*request;
    }
    if (value && value->is_string()) {
        auto trimmed = trim_unicode_whitespace(value->get_ref<std::string const&>());
        if (!trimmed.empty())
            return std::string(trimmed);
    }
    return std::unexpected(AppError::invalid_input("缺少授权文件路径"));
}

bool is_plain_relative_path(std::string_view text)
{
    if (text.empty() || text.front() == '/' || text.front() == '\\')
        return false;
    // A drive prefix ("C:", "c:x") is a root of its own on the platforms that write these files.
    if (text.size() >= 2 && text[1] == ':' &&
        ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')))
        return false;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = text.size();
        auto part = text.substr(start, end - start);
        if (part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

std::optional<fs::path> managed_python_executable(fs::path const& data_dir)
{
    auto current = find_current_python_executable(data_dir);
    if (!current || !existing_regular_file(current->executable))
        return std::nullopt;
    return std::move(current->executable);
}

bool is_safe_module_name(std::string_view name)
{
    if (trim_unicode_whitespace(name).empty())
        return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto end = name.find('.', start);
        if (end == std::string_view::npos)
            end = name.size();
        auto part = name.substr(start, end - start);
        if (part.empty())
            return false;
        auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
        if (!letter(part.front()))
            return false;
        for (char c : part)
            if (!letter(c) && !(c >= '0' && c <= '9'))
                return false;
        start = end + 1;
    }
    return true;
}

std::optional<ResolvedComponent> resolve_installed_component(fs::path const& data_dir, std::string_view component_id,
                                                             std::string_view target)
{
    auto directory = python_root(data_dir) / "components" / component_id / target;
    auto document = read_object_file(directory / "component.json");
    if (!document)
        return std::nullopt;
    JsonRecordReader reader(document->root, json::json_pointer(), *document);
    ResolvedComponent resolved;
    resolved.component = reader.required<std::string>("component", exact_member<std::string>);
    resolved.version = reader.required<std::string>("version", exact_member<std::string>);
    resolved.target = reader.required<std::string>("target", exact_member<std::string>);
    auto python_path = reader.required<std::string>("python_path", exact_member<std::string>);
    resolved.module = reader.required<std::string>("module", exact_member<std::string>);
    (void)reader.required<std::string>("sha256", exact_member<std::string>);
    (void)reader.required<std::string>("signature", exact_member<std::string>);
    if (reader.error() || resolved.component != component_id || resolved.target != target ||
        !is_plain_relative_path(python_path) || !is_safe_module_name(resolved.module))
        return std::nullopt;
    resolved.python_path = directory / python_path;
    std::error_code error;
    if (!fs::exists(resolved.python_path, error))
        return std::nullopt;
    return resolved;
}

std::vector<std::string> python_component_environment(fs::path const& code_folder)
{
    auto environment = child::allow_listed_environment(child::runtime_environment_allow_list);
    for (auto const* variable : {"PYTHONNOUSERSITE=1", "HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1"})
        environment.emplace_back(variable);
    environment.push_back("PYTHONPATH=" + code_folder.string());
    environment.push_back("DOCLING_ARTIFACTS_PATH=" + (code_folder / "models" / "docling").string());
    environment.push_back("PADDLE_PDX_CACHE_HOME=" + (code_folder / "models" / "paddleocr").string());
    return environment;
}

asio::awaitable<Result<ComponentOutput>> run_python_component(shell::AppHandle& app, std::string component,
                                                              std::string label, std::string command,
                                                              std::string argument, ComponentRunOptions options)
{
    auto data_dir = app.app_data_dir();
    if (!data_dir)
        co_return std::unexpected(AppError::runtime_unavailable("无法获取运行时目录: " + std::string(data_dir_unavailable)));
    auto interpreter = managed_python_executable(*data_dir);
    if (!interpreter)
        co_return std::unexpected(AppError::other("Tarvex 专用 Python Runtime 未安装，请先在设置里启用运行环境"));
    auto resolved = resolve_installed_component(*data_dir, component, component_target);
    if (!resolved)
        co_return std::unexpected(AppError::other(label + " 组件未安装，请先更新组件"));
    if (!is_safe_module_name(resolved->module))
        co_return std::unexpected(AppError::other("Python 组件模块名不安全"));

    child::ChildSpec launch_setup;
    launch_setup.program = *interpreter;
    launch_setup.arguments = {"-S", "-m", resolved->module, command, std::move(argument)};
    launch_setup.environment = python_component_environment(resolved->python_path);
    launch_setup.standard_output = child::StreamMode::Pipe;
    launch_setup.standard_error = child::StreamMode::Pipe;
    // A component's copies of a document (a workbook unpacked, a converted copy) go with its tree.
    launch_setup.scratch = child::Scratch::OwnFolder;

    auto executor = co_await asio::this_coro::executor;
    auto started = platform::start_child(executor, launch_setup);
    if (!started)
        co_return std::unexpected(AppError::other(command + " 启动失败: " + started.error().message()));
    auto& process = **started;
    child::CollectLimits const limits{.time = options.timeout,
                                      .output_cap = options.max_stdout_bytes,
                                      .error_cap = options.max_stderr_bytes,
                                      .end_bound = tree_end_bound};
    auto collected = co_await child::collect_to_end(process, limits);
    if (collected.timed_out)
        co_return std::unexpected(AppError::other(command + " 转换超时"));
    if (collected.output_stopped) {
        ComponentOutput stopped;
        stopped.stdout_bytes = std::move(collected.output->bytes);
        stopped.stdout_over_limit = true;
        co_return stopped;
    }
    auto failed = [&command](AppError const& failure) {
        return std::unexpected(AppError::other(command + " 执行失败: " + failure.message()));
    };
    if (!collected.output)
        co_return failed(collected.output.error());
    if (!collected.error)
        co_return failed(collected.error.error());
    if (!collected.status)
        co_return failed(collected.status.error());
    co_return ComponentOutput{std::move(collected.output->bytes), std::move(collected.error->bytes),
                              collected.status->success()};
}

asio::awaitable<Result<ComponentOutput>> run_doc_ai_pdf_text(shell::AppHandle& app, std::string argument,
                                                             ComponentRunOptions options)
{
    auto ran = co_await run_python_component(app, "doc-ai", "doc-ai", "pdf-text", std::move(argument), options);
    co_return ran;
}

Result<json> parse_component_output(std::string_view engine, ComponentOutput const& output)
{
    if (!output.success)
        return std::unexpected(AppError::other(utf8_lossy(output.stderr_bytes)));
    if (engine == "markitdown")
        return json{{"format", "markdown"}, {"text", utf8_lossy(output.stdout_bytes)}};
    auto parsed = parse_json_text(output.stdout_bytes);
    if (!parsed)
        return std::unexpected(AppError::other(std::string(engine) + " 输出不是 JSON: " + parsed.error().message));
    return std::move(*parsed);
}

void trace_model_stage_timing(std::uint64_t elapsed_ms)
{
    // The office runtime's stage line, written here: this area lies below the office one.
    log::info("tarvex::office_runtime", "Office runtime stage timing",
              {{"event", "office_runtime.stage_timing"},
               {"stage", "model"},
               {"elapsed_ms", elapsed_ms},
               {"cache_hit", false}});
}

} // namespace tarvex::python_runtime
