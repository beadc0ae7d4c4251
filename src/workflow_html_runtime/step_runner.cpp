#include "workflow_html_runtime/step_runner.hpp"

// A step process, from start to its answer:
// (1) Its input is written while both outputs are already being read, so a child that writes
//     before it has read everything cannot stall us, nor we it.
// (2) One limit covers writing, waiting and reading; past it the whole tree is ended first and
//     only then are the reads left to finish, as they do once the pipes close.
// (3) Standard output past its cap ends the tree at once (the step has failed, and it must not
//     fill our memory); standard error keeps its last bytes, which hold the traceback.

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"
#include "core/child_process.hpp"
#include "core/crypto.hpp"
#include "core/file_io.hpp"
#include "core/json_canonical.hpp"
#include "core/json_read.hpp"
#include "core/path_inside.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "platform/child_process.hpp"
#include "python_runtime/components.hpp"
#include "workflow_html_runtime/registry.hpp"

namespace tarvex::workflow_html_runtime {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Loads the package's Python file as a module, calls the step's function with the parsed input
// and prints what it returns as one JSON line.
constexpr std::string_view launcher_script = R"(
import importlib.machinery
import json
import sys
import types

script_path = sys.argv[1]
entry_name = sys.argv[2]
payload_text = sys.stdin.read() or "{}"
payload = json.loads(payload_text)

loader = importlib.machinery.SourceFileLoader("tarvex_workflow_module", script_path)
module = types.ModuleType(loader.name)
module.__file__ = script_path
loader.exec_module(module)

entry = getattr(module, entry_name)
result = entry(payload)
print(json.dumps(result, ensure_ascii=False))
)";

// How long an ended tree may take to go.
constexpr std::chrono::milliseconds tree_end_bound{2000};

struct StepExchange {
    bool timed_out = false;
    bool output_over = false;
    Result<void> written;
    Result<std::string> output;
    Result<std::string> error;
    Result<child::ExitStatus> status;
};

struct Shared {
    std::atomic<bool> output_over{false};
    std::atomic<bool> late{false};
};

asio::awaitable<Result<void>> write_input(child::Child& process, std::string input, std::chrono::milliseconds deadline)
{
    auto written = co_await process.write(input, deadline);
    process.close_input();
    co_return written;
}

asio::awaitable<Result<std::string>> read_output(child::Child& process, std::shared_ptr<Shared> shared)
{
    auto read = co_await child::read_to_end_capped(process, child::OutputStream::Standard, step_output_cap,
                                                   child::PastLimit::Stop);
    if (!read)
        co_return std::unexpected(std::move(read).error());
    if (!read->over_limit)
        co_return std::move(read->bytes);
    shared->output_over.store(true);
    // (3) The pipes close with the tree, which ends the other reads.
    (void)co_await process.end_tree(tree_end_bound);
    co_return std::string();
}

asio::awaitable<Result<std::string>> read_error_tail(child::Child& process)
{
    std::string bytes;
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        auto got = co_await process.read_some(child::OutputStream::Error, buffer);
        if (!got)
            co_return std::unexpected(std::move(got).error());
        if (*got == 0)
            break;
        bytes.append(buffer.data(), *got);
        // Trimmed in large pieces, so that a chatty child costs no copy per read.
        if (bytes.size() > 2 * step_error_cap)
            bytes.erase(0, bytes.size() - step_error_cap);
    }
    if (bytes.size() > step_error_cap)
        bytes.erase(0, bytes.size() - step_error_cap);
    co_return bytes;
}

asio::awaitable<StepExchange> exchange(child::Child& process, std::string input, std::chrono::milliseconds limit,
                                       std::shared_ptr<Shared> shared)
{
    using namespace asio::experimental::awaitable_operators;
    // The write's own deadline is later than the limit, so that the limit's timer answers first.
    auto all = co_await serialized(write_input(process, std::move(input), limit + std::chrono::seconds(1)) &&
                                   read_output(process, shared) && read_error_tail(process) && process.wait());
    StepExchange out;
    out.written = std::move(std::get<0>(all));
    out.output = std::move(std::get<1>(all));
    out.error = std::move(std::get<2>(all));
    out.status = std::move(std::get<3>(all));
    co_return out;
}

asio::awaitable<void> end_when_late(child::Child& process, std::chrono::milliseconds limit, std::shared_ptr<Shared> shared)
{
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    auto [error] = co_await deadline.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error)
        co_return;
    shared->late.store(true);
    (void)co_await process.end_tree(tree_end_bound);
}

std::string trimmed_error_text(std::string_view bytes)
{
    auto text = utf8_lossy(bytes);
    return std::string(trim_unicode_whitespace(text));
}

std::vector<std::string> step_environment()
{
    auto environment = child::allow_listed_environment(child::runtime_environment_allow_list);
    environment.emplace_back("PYTHONNOUSERSITE=1");
    environment.emplace_back("PYTHONIOENCODING=utf-8");
    return environment;
}

} // namespace

TextResult<WorkflowHtmlExecuteRequest> read_execute_request(std::string_view body)
{
    auto parsed = parse_json_document(body, peer_message_options);
    if (!parsed)
        return std::unexpected(std::move(parsed).error().message);
    if (!parsed->root.is_object())
        return std::unexpected(invalid_type_text(parsed->root, "struct WorkflowHtmlExecuteRequest"));
    JsonRecordReader reader(parsed->root, json::json_pointer(), *parsed);
    WorkflowHtmlExecuteRequest request;
    request.package_dir = reader.required<std::string>("package_dir", exact_member<std::string>);
    request.package_token = reader.required<std::string>("package_token", exact_member<std::string>);
    request.step_id = reader.required<std::string>("step_id", exact_member<std::string>);
    if (auto const* input = reader.find("input"))
        request.input = *input;
    return reader.finish(std::move(request));
}

json step_result_value(WorkflowHtmlStepResult const& result)
{
    return json{{"workflow_id", result.workflow_id}, {"step_id", result.step_id},   {"user_name", result.user_name},
                {"success", true},                   {"output", result.output},     {"error", nullptr},
                {"executed_at", result.executed_at}};
}

Result<ResolvedWorkflowHtmlStep> resolve_workflow_html_step(std::string_view package_dir,
                                                            std::string_view package_token, std::string_view step_id,
                                                            std::filesystem::path const& data_dir)
{
    // Until the token matched, every refusal is the token's: a page that holds no token learns
    // nothing of the file system (whether a folder exists, is a package or has a manifest).
    auto const refused = [] { return std::unexpected(AppError::security_violation(std::string(token_mismatch_text))); };

    // The folder is canonicalised once; every later read goes through that path, so a link
    // swapped in afterwards cannot redirect them.
    std::error_code error;
    auto folder = std::filesystem::canonical(std::filesystem::path(package_dir), error);
    if (error || !std::filesystem::is_directory(folder, error) || error)
        return refused();
    auto packages = std::filesystem::canonical(data_dir / "workflow-html-packages", error);
    if (error || folder.parent_path() != packages)
        return refused();

    auto bytes = read_regular_file(folder / "manifest.json", manifest_read_limit);
    if (!bytes)
        return refused();
    auto manifest = read_workflow_html_manifest(*bytes);
    if (!manifest || !constant_time_equal(sha256_hex(package_token), manifest->package_token_sha256))
        return refused();
    // The manifest's own checks speak to the token's holder only.
    TRY(validate_workflow_html_manifest(*manifest));

    auto registry = TRY(read_workflow_html_registry(data_dir));
    auto key = workflow_html_package_dir_key(folder);
    auto digest = workflow_html_manifest_sha256(*manifest);
    auto entry = std::find_if(registry.packages.begin(), registry.packages.end(), [&](auto const& candidate) {
        return candidate.workflow_id == manifest->id && candidate.package_dir == key &&
               candidate.manifest_sha256 == digest && candidate.python_sha256.has_value();
    });
    if (entry == registry.packages.end())
        return std::unexpected(AppError::security_violation(std::string(unregistered_text)));

    auto step = std::find_if(manifest->steps.begin(), manifest->steps.end(),
                             [&](auto const& candidate) { return candidate.id == step_id; });
    if (step == manifest->steps.end())
        return std::unexpected(AppError::invalid_input("未找到要执行的工作流步骤"));
    ResolvedWorkflowHtmlStep resolved{std::move(*manifest), *step, folder, {}, *entry->python_sha256};
    resolved.python_path = folder / resolved.manifest.python_file;
    return resolved;
}

bool workflow_html_token_registered(std::filesystem::path const& data_dir, std::string_view package_token)
{
    auto registry = read_workflow_html_registry(data_dir);
    if (!registry)
        return false;
    auto const digest = sha256_hex(package_token);
    return std::ranges::any_of(registry->packages, [&](WorkflowHtmlRegisteredPackage const& entry) {
        auto bytes = read_regular_file(std::filesystem::path(entry.package_dir) / "manifest.json", manifest_read_limit);
        if (!bytes)
            return false;
        auto manifest = read_workflow_html_manifest(*bytes);
        return manifest && constant_time_equal(digest, manifest->package_token_sha256) &&
               workflow_html_manifest_sha256(*manifest) == entry.manifest_sha256;
    });
}

asio::awaitable<Result<WorkflowHtmlStepResult>> run_workflow_html_step(std::filesystem::path data_dir,
                                                                       WorkflowHtmlExecuteRequest request,
                                                                       std::string header_token,
                                                                       StepRunOptions options)
{
    using namespace asio::experimental::awaitable_operators;
    // The page's body copy of the token is never used: the header carries it.
    request.package_token = std::move(header_token);
    auto resolving = resolve_workflow_html_step(request.package_dir, request.package_token, request.step_id, data_dir);
    auto resolved = CO_TRY(std::move(resolving));

    std::error_code error;
    if (!std::filesystem::is_regular_file(resolved.python_path, error))
        co_return std::unexpected(AppError::invalid_input("工作流 Python 文件不存在"));
    auto python_path = std::filesystem::canonical(resolved.python_path, error);
    if (error || !path_is_inside(python_path, resolved.package_dir, FolderItself::Outside) ||
        !std::filesystem::is_regular_file(python_path, error))
        co_return std::unexpected(AppError::security_violation("Python 文件路径不安全"));
    // Only the code that was exported runs: an edited file is no longer the registered package.
    auto opened = open_regular_file(python_path, python_read_limit, FinalLink::Refuse);
    if (!opened)
        co_return std::unexpected(std::move(opened).error());
    auto code = read_opened_file(*opened, python_read_limit);
    if (!code)
        co_return std::unexpected(std::move(code).error());
    if (!constant_time_equal(sha256_hex(*code), resolved.python_sha256))
        co_return std::unexpected(AppError::security_violation(std::string(unregistered_text)));

    auto interpreter = python_runtime::managed_python_executable(data_dir);
    if (!interpreter)
        co_return std::unexpected(AppError::other("Tarvex 专用 Python Runtime 未安装，无法执行 HTML 工作流"));

    child::ChildSpec launch_setup;
    launch_setup.program = *interpreter;
    launch_setup.arguments = {"-c", std::string(launcher_script), python_path.string(), resolved.step.python_entry};
    launch_setup.environment = step_environment();
    launch_setup.standard_input = child::StreamMode::Pipe;
    launch_setup.standard_output = child::StreamMode::Pipe;
    launch_setup.standard_error = child::StreamMode::Pipe;
    auto executor = co_await asio::this_coro::executor;
    auto started = platform::start_child(executor, launch_setup);
    if (!started)
        co_return std::unexpected(AppError::other("Python 工作流启动失败: " + started.error().message()));
    auto& process = **started;

    auto shared = std::make_shared<Shared>();
    auto input = write_canonical_json(request.input);
    auto raced = co_await serialized(exchange(process, std::move(input), options.timeout, shared) ||
                                     end_when_late(process, options.timeout, shared));
    if (raced.index() == 1 || shared->late.load())
        co_return std::unexpected(AppError::timeout("Python 工作流执行超时"));
    auto out = std::move(std::get<0>(raced));
    if (shared->output_over.load())
        co_return std::unexpected(AppError::other("Python 工作流输出超过 8 MiB"));
    auto const& step_id = resolved.step.id;
    if (!out.written) {
        auto shown = out.error ? trimmed_error_text(*out.error) : std::string();
        if (shown.empty())
            shown = "（无 stderr）";
        co_return std::unexpected(
            AppError::node_execution(step_id, "写入步骤输入失败: " + out.written.error().message() + "; 子进程输出: " + shown));
    }
    for (auto const* failed : {out.output ? nullptr : &out.output.error(), out.error ? nullptr : &out.error.error(),
                               out.status ? nullptr : &out.status.error()})
        if (failed)
            co_return std::unexpected(AppError::other("Python 工作流执行失败: " + failed->message()));
    if (!out.status->success())
        co_return std::unexpected(AppError::node_execution(step_id, trimmed_error_text(*out.error)));
    auto value = parse_json_text(*out.output, peer_message_options);
    if (!value)
        co_return std::unexpected(AppError::serialization(std::move(value).error().message));
    co_return WorkflowHtmlStepResult{resolved.manifest.id, step_id, resolved.step.user_name, std::move(*value),
                                     rfc3339_utc_now(UtcDesignator::ZeroOffset)};
}

} // namespace tarvex::workflow_html_runtime
