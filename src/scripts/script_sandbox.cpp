#include "scripts/script_sandbox.hpp"

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "core/async.hpp"
#include "core/child_process.hpp"
#include "core/crypto.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/oneshot.hpp"
#include "core/unicode_case.hpp"
#include "platform/child_process.hpp"

namespace tarvex::scripts {

namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view log_target = "user_script";
constexpr std::size_t max_logged_lines = 100;

class RunPermits;

// The right to run one runner; given back when destroyed, also when it was handed to a waiter
// that went away before taking it.
class RunPermit {
public:
    RunPermit() = default;
    explicit RunPermit(RunPermits* owner) : owner_(owner) {}
    RunPermit(RunPermit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    RunPermit& operator=(RunPermit&& other) noexcept
    {
        if (this != &other) {
            give_back();
            owner_ = std::exchange(other.owner_, nullptr);
        }
        return *this;
    }
    ~RunPermit() { give_back(); }

private:
    void give_back();
    RunPermits* owner_ = nullptr;
};

// How many runners may live at once. A run waiting here has not started its clock.
class RunPermits {
public:
    explicit RunPermits(unsigned count) : free_(count == 0 ? 1 : count) {}

    asio::awaitable<Result<RunPermit>> acquire()
    {
        std::optional<OneShotReceiver<RunPermit>> turn;
        {
            std::lock_guard lock(mutex_);
            if (free_ > 0) {
                --free_;
                co_return RunPermit(this);
            }
            auto [sender, receiver] = make_oneshot<RunPermit>();
            waiting_.push_back(std::move(sender));
            turn.emplace(std::move(receiver));
        }
        co_return co_await turn->receive();
    }

    // Hands the permit to the longest waiter, or frees it. Sent outside the lock: a permit that
    // no waiter takes comes back here as it is destroyed.
    void release()
    {
        OneShotSender<RunPermit> next;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                ++free_;
                return;
            }
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        next.send(RunPermit(this));
    }

private:
    std::mutex mutex_;
    unsigned free_;
    std::deque<OneShotSender<RunPermit>> waiting_;
};

void RunPermit::give_back()
{
    if (auto* owner = std::exchange(owner_, nullptr))
        owner->release();
}

RunPermits& run_permits()
{
    static RunPermits permits(std::thread::hardware_concurrency());
    return permits;
}

std::string sha256_hex(std::string_view text)
{
    auto digest = sha256(text);
    return hex_lower(digest);
}

AppError engine_error(std::string const& kind, std::string message)
{
    if (kind == "timeout")
        return AppError::timeout(std::move(message));
    if (kind == "other")
        return AppError::other(std::move(message));
    return AppError::security_violation(std::move(message));
}

std::string timeout_message(std::uint64_t fuel_ms)
{
    return "脚本超过 " + std::to_string(fuel_ms) + "ms fuel 限额";
}

// One run in a fresh worker: the request line in, log lines and one result line out.
asio::awaitable<Result<json>> run_in_worker(std::filesystem::path const& runner, std::string request,
                                            std::uint64_t fuel_ms)
{
    using namespace asio::experimental::awaitable_operators;
    child::ChildSpec launch_setup;
    launch_setup.program = runner;
    launch_setup.working_directory = "/";
    launch_setup.standard_input = child::StreamMode::Pipe;
    launch_setup.standard_output = child::StreamMode::Pipe;
    launch_setup.standard_error = child::StreamMode::Closed;

    auto executor = co_await asio::this_coro::executor;
    auto started = platform::start_child(executor, launch_setup);
    if (!started)
        co_return std::unexpected(AppError::internal("blocking task panic: " + started.error().message()));
    auto& worker = **started;
    auto const deadline = std::chrono::milliseconds(fuel_ms + script_runner_grace_ms);

    // The runner reads all of its request before it writes anything, so the request goes first;
    // one that stops reading shows in its answer or its exit.
    auto const start = Clock::now();
    auto written = co_await worker.write(request, deadline);
    worker.close_input();
    (void)written;

    // Log lines, then the result line.
    auto answer_lines = [&]() -> asio::awaitable<Result<std::optional<json>>> {
        std::size_t logged = 0;
        while (true) {
            auto line = co_await worker.read_line(child::OutputStream::Standard, script_runner_max_line_bytes);
            if (!line)
                co_return std::unexpected(std::move(line).error());
            if (!*line)
                co_return std::optional<json>();
            auto parsed = parse_json_text(**line, {.max_depth = json_depth_limit + 2});
            if (!parsed || !parsed->is_object())
                co_return std::unexpected(AppError::security_violation("QuickJS 错误: 脚本引擎输出无法解析"));
            if (auto text = parsed->find("log"); text != parsed->end() && parsed->size() == 1) {
                if (logged++ < max_logged_lines && text->is_string())
                    log::debug(log_target, "脚本日志", {{"message", text->get<std::string>()}});
                continue;
            }
            co_return std::optional<json>(std::move(*parsed));
        }
    };

    asio::steady_timer timer(executor, start + deadline);
    auto outcome = co_await serialized(answer_lines() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) {
        (void)co_await worker.end_tree(std::chrono::milliseconds(1000));
        co_return std::unexpected(AppError::timeout(timeout_message(fuel_ms)));
    }
    auto answer = std::move(std::get<0>(outcome));
    if (!answer) {
        // An unreadable or oversized line: whatever the runner does next is not waited for.
        (void)co_await worker.end_tree(std::chrono::milliseconds(1000));
        if (answer.error().kind() == AppErrorKind::SecurityViolation)
            co_return std::unexpected(std::move(answer).error());
        co_return std::unexpected(AppError::security_violation("QuickJS 错误: " + answer.error().message()));
    }
    if (*answer) {
        // The runner exits right after its answer; dropping the handle of one that lingers
        // kills its group and leaves the reaping to the background reaper.
        co_return std::move(**answer);
    }
    // No result line: the runner died or gave up. Its end says how.
    asio::steady_timer reap_timer(executor, std::chrono::milliseconds(1000));
    auto ended = co_await serialized(worker.wait() || reap_timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (ended.index() == 1) {
        (void)co_await worker.end_tree(std::chrono::milliseconds(1000));
        co_return std::unexpected(AppError::timeout(timeout_message(fuel_ms)));
    }
    auto& status = std::get<0>(ended);
    std::string how = "exit ?";
    if (status && status->signal)
        how = "signal " + std::to_string(*status->signal);
    else if (status && status->code)
        how = "exit " + std::to_string(*status->code);
    co_return std::unexpected(AppError::security_violation("QuickJS 错误: 脚本引擎异常退出 (" + how + ")"));
}

} // namespace

std::vector<std::string> find_forbidden_identifiers(std::string_view source)
{
    std::vector<std::string> found;
    for (auto const identifier : FORBIDDEN_SCRIPT_IDENTIFIERS) {
        // Each occurrence is looked at once, its boundaries by the characters on either side.
        for (auto at = source.find(identifier); at != std::string_view::npos; at = source.find(identifier, at + 1)) {
            if (is_word_boundary(source, at) && is_word_boundary(source, at + identifier.size())) {
                found.emplace_back(identifier);
                break;
            }
        }
    }
    return found;
}

std::string forbidden_identifiers_message(std::vector<std::string> const& found)
{
    std::string list = "[";
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (i > 0)
            list += ", ";
        list += "\"" + found[i] + "\"";
    }
    return "脚本含禁用标识符: " + list + "]";
}

QuickJsExecutor::QuickJsExecutor()
{
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    runner_ = (error ? std::filesystem::path() : self.parent_path()) / script_runner_program_name;
}

asio::awaitable<Result<ScriptRunOutcome>>
QuickJsExecutor::run_quickjs_script(std::string const& source, json input, ScriptLimits limits) const
{
    std::string input_text;
    try {
        input_text = input.dump();
    } catch (json::exception const& error) {
        co_return std::unexpected(AppError::serialization(error.what()));
    }
    if (input_text.size() > limits.max_payload_mb * 1024 * 1024)
        co_return std::unexpected(
            AppError::invalid_input("payload 超过 " + std::to_string(limits.max_payload_mb) + "MB 限额"));
    auto found = find_forbidden_identifiers(source);
    if (!found.empty())
        co_return std::unexpected(AppError::security_violation(forbidden_identifiers_message(found)));

    // The input goes in as the very text that was measured and hashed; it is never logged.
    std::string request_text = R"({"fuel_ms":)" + std::to_string(limits.fuel_ms) + R"(,"input":)" + input_text +
                               R"(,"memory_mb":)" + std::to_string(limits.memory_mb) +
                               R"(,"source":)" + json(source).dump() + "}\n";

    ScriptRunOutcome outcome;
    outcome.logs.push_back("executor=" + std::string(script_executor_name) + " kind=script");
    outcome.fuel_used = input_text.size();

    auto permit = co_await run_permits().acquire();
    if (!permit)
        co_return std::unexpected(std::move(permit).error());
    auto const start = Clock::now();
    auto answer = co_await run_in_worker(runner_, std::move(request_text), limits.fuel_ms);
    if (!answer)
        co_return std::unexpected(std::move(answer).error());
    if (auto dropped = answer->find("logs_dropped"); dropped != answer->end() && dropped->is_number_unsigned())
        log::debug(log_target, "脚本日志超过 100 条，其余已丢弃", {{"dropped", dropped->get<std::uint64_t>()}});
    if (auto error = answer->find("error"); error != answer->end()) {
        auto kind = error->value("kind", std::string());
        auto message = error->value("message", std::string());
        co_return std::unexpected(engine_error(kind, std::move(message)));
    }
    auto value = answer->find("value");
    outcome.output = value != answer->end() ? std::move(*value) : json(nullptr);
    std::string output_text;
    try {
        output_text = outcome.output.dump();
    } catch (json::exception const& error) {
        co_return std::unexpected(AppError::serialization(error.what()));
    }
    outcome.input_hash = sha256_hex(input_text);
    outcome.output_hash = sha256_hex(output_text);
    outcome.duration_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    co_return outcome;
}

} // namespace tarvex::scripts
