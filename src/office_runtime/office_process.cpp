#include "office_runtime/office_process.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "core/async.hpp"
#include "core/child_process.hpp"
#include "core/file_descriptor.hpp"
#include "core/log.hpp"
#include "core/store_files.hpp"
#include "core/text.hpp"
#include "office_runtime/office_browser.hpp"
#include "platform/child_process.hpp"

namespace tarvex::office_runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view office_target = "tarvex::office_runtime";
constexpr std::string_view no_stderr = "（无 stderr）";

bool is_file(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

std::string env_or_empty(char const* name)
{
    char const* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

} // namespace

void trace_office_stage_timing(std::string_view stage, std::uint64_t elapsed_ms, bool cache_hit)
{
    log::info(office_target, "Office runtime stage timing",
              {{"event", "office_runtime.stage_timing"},
               {"stage", stage},
               {"elapsed_ms", elapsed_ms},
               {"cache_hit", cache_hit}});
}

asio::awaitable<std::optional<CollectedChild>> collect_child_within(child::Child& process,
                                                                    std::chrono::milliseconds time)
{
    auto collected = co_await collect_child_within(process, time, child::OutputUse::Held, -1);
    co_return collected;
}

asio::awaitable<std::optional<CollectedChild>> collect_child_within(child::Child& process, std::chrono::milliseconds time,
                                                                    child::OutputUse use, int file)
{
    child::CollectLimits const limits{.time = time,
                                      .output_cap = max_office_output_bytes,
                                      .error_cap = max_office_error_bytes,
                                      .end_bound = office_tree_end_bound,
                                      .output_use = use,
                                      .output_file = file};
    auto finished = co_await child::collect_to_end(process, limits);
    if (finished.timed_out)
        co_return std::nullopt;
    CollectedChild collected;
    if (finished.output_stopped) {
        collected.output_over = true;
        co_return collected;
    }
    if (finished.output)
        collected.output = std::move(finished.output->bytes);
    else
        collected.read_failure = std::move(finished.output).error();
    if (finished.error)
        collected.error = std::move(finished.error->bytes);
    else if (!collected.read_failure)
        collected.read_failure = std::move(finished.error).error();
    if (finished.status)
        collected.exit_code = finished.status->code.value_or(-1);
    else
        collected.wait_failure = std::move(finished.status).error();
    co_return collected;
}

std::uint64_t office_elapsed_ms(std::chrono::steady_clock::time_point start)
{
    auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::optional<fs::path> resolve_office_pdf_exporter()
{
    if (auto named = env_or_empty("TARVEX_OFFICE_PDF_EXPORTER_BIN"); !named.empty())
        return is_file(named) ? std::optional<fs::path>(named) : std::nullopt;
    std::error_code error;
    auto own = fs::read_symlink("/proc/self/exe", error);
    if (error || ascii_lowercase(own.stem().string()) != "tarvex" || !is_file(own))
        return std::nullopt;
    return own;
}

Result<std::vector<std::string>> office_child_environment(fs::path const& executable)
{
    auto environment = child::allow_listed_environment(child::runtime_environment_allow_list);
    environment.emplace_back("SLATEWORK_SKIP_UPDATE=1");
    environment.emplace_back("NO_COLOR=1");
    if (auto exporter = resolve_office_pdf_exporter()) {
        environment.push_back("SLATEWORK_PLUGIN_EXPORTER_PDF=" + exporter->string());
        environment.emplace_back("TARVEX_OFFICE_PDF_PLUGIN=1");
        environment.push_back(kept_store_files_entry());
        environment.push_back("TARVEX_SLATEWORK_BIN=" + executable.string());
        if (auto browser = remembered_office_browser_bin())
            environment.push_back("TARVEX_OFFICE_BROWSER_BIN=" + browser->string());
    }
    if (auto folder = remembered_office_browser_dir()) {
        auto const text = folder->string();
        if (text.find(':') != std::string::npos)
            return std::unexpected(AppError::other("office_browser_path_invalid"));
        auto inherited = env_or_empty("PATH");
        auto joined = "PATH=" + text + (inherited.empty() ? "" : ":" + inherited);
        std::erase_if(environment, [](std::string const& entry) { return entry.starts_with("PATH="); });
        environment.push_back(std::move(joined));
    }
    return environment;
}

asio::awaitable<Result<OfficeProcessOutput>> run_office_process(OfficeProcessRequest request)
{
    auto const start = std::chrono::steady_clock::now();
    auto const time = request.timeout.value_or(default_office_timeout);
    auto environment = office_child_environment(request.executable);
    child::ChildSpec child_spec;
    child_spec.program = request.executable;
    child_spec.arguments = std::move(request.arguments);
    child_spec.environment = CO_TRY(std::move(environment));
    child_spec.working_directory = std::move(request.working_directory);
    child_spec.standard_input = request.input ? child::StreamMode::Pipe : child::StreamMode::Closed;
    child_spec.standard_output = child::StreamMode::Pipe;
    child_spec.standard_error = child::StreamMode::Pipe;
    child_spec.scratch = child::Scratch::OwnFolder;
    FileDescriptor stdout_file;
    if (request.stdout_use == child::OutputUse::ToFile) {
        if (!request.stdout_file)
            co_return std::unexpected(AppError::internal("office run streams to no file"));
        stdout_file.reset(::open(request.stdout_file->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (stdout_file.get() < 0)
            co_return std::unexpected(AppError::io_from_errno(errno));
    }
    auto started = platform::start_child(co_await asio::this_coro::executor, child_spec);
    auto process = CO_TRY(std::move(started));

    if (request.input) {
        // The write has the time-out too: a child that neither reads nor exits must not hold it.
        Result<void> written;
        if (!request.input->empty()) {
            auto wrote = co_await process->write(*request.input, time);
            written = std::move(wrote);
        }
        process->close_input();
        if (!written) {
            auto after = co_await collect_child_within(*process, time);
            std::string detail;
            if (after && !after->read_failure && !after->wait_failure)
                detail = std::string(trim_unicode_whitespace(utf8_lossy(after->error)));
            if (detail.empty())
                detail = no_stderr;
            if (!after)
                (void)co_await process->end_tree(office_tree_end_bound);
            co_return std::unexpected(AppError::other("office_runtime_stdin_write_failed: " + written.error().message() +
                                                      "; 子进程输出: " + detail));
        }
    }

    auto collected = co_await collect_child_within(*process, time, request.stdout_use, stdout_file.get());
    if (!collected)
        co_return std::unexpected(AppError::other("office_runtime_timeout"));
    auto& finished = *collected;
    if (finished.output_over)
        co_return std::unexpected(AppError::other(
            "office_runtime_output_too_large: 输出超过 " + std::to_string(max_office_output_bytes >> 20) +
            " MiB，已停止读取：请缩小范围（更少的页、幻灯片或工作表）后重试，或让命令把结果写入文件（--out）"));
    if (finished.wait_failure)
        co_return std::unexpected(std::move(*finished.wait_failure));
    if (finished.read_failure)
        co_return std::unexpected(std::move(*finished.read_failure));
    OfficeProcessOutput output;
    output.stdout_text = utf8_lossy(finished.output);
    output.stderr_text = utf8_lossy(finished.error);
    if (finished.exit_code >= 0)
        output.exit_code = static_cast<std::int32_t>(finished.exit_code);
    output.success = finished.exit_code == 0;
    output.elapsed_ms = office_elapsed_ms(start);
    log::info(office_target, "Office runtime stage complete",
              {{"event", "office_runtime.process"}, {"elapsed_ms", output.elapsed_ms}, {"success", output.success}});
    co_return output;
}

asio::awaitable<Result<OfficeProcessOutput>> run_office_command(OfficeProcessRequest request)
{
    auto const start = std::chrono::steady_clock::now();
    if (request.arguments.empty())
        co_return std::unexpected(AppError::invalid_input("office_runtime_command_empty"));
    auto ran = co_await run_office_process(std::move(request));
    if (ran)
        trace_office_stage_timing("command", office_elapsed_ms(start), false);
    co_return ran;
}

asio::awaitable<Result<OfficeProcessOutput>> run_office_args(fs::path executable, std::vector<std::string> arguments)
{
    OfficeProcessRequest request;
    request.executable = std::move(executable);
    request.arguments = std::move(arguments);
    auto ran = co_await run_office_process(std::move(request));
    co_return ran;
}

asio::awaitable<Result<OfficeProcessOutput>> validate_office_file(fs::path executable, fs::path document)
{
    std::vector<std::string> arguments{"validate", utf8_lossy(document.string()), "--json"};
    auto ran = co_await run_office_args(std::move(executable), std::move(arguments));
    if (ran)
        trace_office_stage_timing("validate", ran->elapsed_ms, false);
    co_return ran;
}

} // namespace tarvex::office_runtime
