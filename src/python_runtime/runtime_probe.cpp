/*
 * Finds out which Python interpreter is usable by starting candidates as child processes and
 * reading what they print. get_python_runtime_status first lets an interrupted switch be repaired,
 * then probe_python_runtimes reads the dedicated runtime's pointer; a resolved or broken pointer
 * settles the answer, and system candidates are tried only when there is neither. Each probe fills
 * a PythonProbeOutcome whose error text takes the place of a failure. build_python_runtime_status
 * reduces these outcomes to the one status that to_json writes out.
 */
#include "python_runtime/runtime_probe.hpp"

// The system candidates' version probes run as concurrent tasks, each answering through a
// one-shot channel (a task that dies answers "Python 探测任务异常终止" through the channel's drop);
// their outcomes are taken in candidate order. The full checks (version, then pip) then run one
// after another until one candidate has pip. No lock: callers that go on to install hold
// python_runtime_lock themselves; the status read takes it only when it is free, for the repair
// of a killed reinstall.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.hpp"
#include "core/child_process.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/oneshot.hpp"
#include "core/number_text.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "platform/child_process.hpp"
#include "platform/shell/app_handle.hpp"
#include "python_runtime/components.hpp"
#include "python_runtime/runtime_install.hpp"
#include "python_runtime/runtime_pointer.hpp"

namespace tarvex::python_runtime {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view probe_script =
    "import json,sys; print(json.dumps({'executable': sys.executable, 'version': '.'.join(map(str, "
    "sys.version_info[:3]))}))";

constexpr std::string_view version_too_low = "Python 版本过低。";

// Measured on the steady clock: a change of the system time during a probe could otherwise give a
// negative difference, which the unsigned cast would turn into a huge number.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start)
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The candidate's program as an absolute path: a bare name is looked up on our PATH once.
Result<fs::path> resolve_program(std::string const& program)
{
    // Any slash, even in a relative path such as ./python3, skips the PATH search.
    if (program.find('/') != std::string::npos)
        return fs::path(program);
    // getenv gives null when PATH is unset; an empty text then stands in for it.
    char const* search = std::getenv("PATH");
    auto found = child::find_program(program, search != nullptr ? search : "");
    if (!found)
        return std::unexpected(AppError::io(IoErrorKind::NotFound, "No such file or directory (os error 2)"));
    return std::move(*found);
}

// The candidate's own arguments must come before the tail. With {"python3", {"-I"}} and the tail
// {"-c", script} the child runs "python3 -I -c script"; placed after the script, -I would reach
// the script as an argument instead of the interpreter.
Result<child::ChildSpec> candidate_child(PythonCandidate const& candidate, std::vector<std::string> tail)
{
    child::ChildSpec child_spec;
    child_spec.program = TRY(resolve_program(candidate.program));
    child_spec.arguments = candidate.arguments;
    for (auto& argument : tail)
        child_spec.arguments.push_back(std::move(argument));
    child_spec.environment = child::allow_listed_environment(child::runtime_environment_allow_list);
    // A program that tries to read its input does not sit waiting for it until the time limit.
    child_spec.standard_input = child::StreamMode::Closed;
    return child_spec;
}

std::optional<std::string> trimmed_or_none(std::string const& text)
{
    auto trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// Exactly one {"executable", "version"} value, white space around it allowed; the failure is the
// reader's text, quoted whole after "Python 探测输出解析失败: ".
TextResult<std::pair<std::string, std::string>> read_probe_output(std::string const& output)
{
    auto document = parse_json_document(output);
    if (!document)
        return std::unexpected(document.error().message);
    // An array or a bare number is valid JSON but has no members to read, so it is turned away
    // before the record reader gets it.
    if (!document->root.is_object())
        return std::unexpected(std::string("invalid type: expected struct PythonProbe"));
    JsonRecordReader reader(document->root, json::json_pointer(), *document);
    auto executable = reader.required<std::string>("executable", exact_member<std::string>);
    auto version = reader.required<std::string>("version", exact_member<std::string>);
    // The two reads above report nothing themselves; finish decides whether the pair is handed out
    // or a failure text, so the strings must not be used before it.
    return reader.finish(std::pair{std::move(executable), std::move(version)});
}

// The probe prints one small JSON object and pip one version line, parsed whole: an interpreter
// that writes more than this is stopped there.
constexpr platform::CaptureBounds probe_output_bounds{64 << 10, 64 << 10};

// An unresolvable program, a failed start, a timeout and a non-zero exit all become false; the
// cause is not kept. The candidate is taken by reference and must outlive the await, as
// check_python_candidate's own parameter does.
asio::awaitable<bool> pip_usable(PythonCandidate const& candidate, std::chrono::milliseconds limit)
{
    auto child_spec = candidate_child(candidate, {"-m", "pip", "--version"});
    if (!child_spec)
        co_return false;
    auto ran = co_await platform::run_captured(std::move(*child_spec), limit, probe_output_bounds);
    co_return ran && ran->status.success();
}

// Runs detached from the loop that spawns it, so sender, candidate and settings are taken by value
// and live in the coroutine's frame. References to the caller's variables could dangle once the
// caller moves on.
asio::awaitable<void> probe_into(OneShotSender<PythonProbeOutcome> sender, PythonCandidate candidate,
                                 ProbeSettings settings)
{
    std::string source = "system";
    auto outcome = co_await probe_python_version(std::move(candidate), std::move(source), std::move(settings));
    sender.send(std::move(outcome));
}

} // namespace

std::vector<PythonCandidate> default_system_candidates() { return {{"python3", {}}, {"python", {}}}; }

nlohmann::ordered_json to_json(PythonRuntimeStatus const& status)
{
    // An absent field is written as null rather than left out, so the set of keys does not depend
    // on the outcome. The explicit conversions give both branches of the conditional one type.
    auto optional_text = [](std::optional<std::string> const& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json value;
    value["status"] = status.status;
    value["source"] = status.source;
    value["message"] = status.message;
    value["detail"] = optional_text(status.detail);
    value["python_path"] = optional_text(status.python_path);
    value["version"] = optional_text(status.version);
    value["version_ok"] = status.version_ok;
    value["pip_ok"] = status.pip_ok;
    value["startup_ms"] = status.startup_ms ? nlohmann::ordered_json(*status.startup_ms) : nlohmann::ordered_json(nullptr);
    value["checked_at"] = status.checked_at;
    value["target"] = status.target;
    return value;
}

// Empty means unreadable, false means too low. "3.11.4" is good, "3.9.18" is too low because 9 <
// 11, and "3.12" is unreadable because it has two parts.
std::optional<bool> python_version_good(std::string_view version)
{
    auto text = trim_unicode_whitespace(version);
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    for (;;) {
        auto end = text.find('.', start);
        // For "3.11.4" start takes the values 0, 2 and 5. The last part has no dot behind it, and
        // npos as the length makes substr take the rest. A text ending in a dot leaves start equal
        // to the size, which find and substr still accept.
        auto part = parse_plus_decimal(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (!part)
            return std::nullopt;
        parts.push_back(*part);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    if (parts.size() != 3)
        return std::nullopt;
    // The minor part counts only when the major one is equal: 4.0.0 passes although 0 is below 11.
    return parts[0] > minimum_python_major || (parts[0] == minimum_python_major && parts[1] >= minimum_python_minor);
}

// Returns at the first step that fails, with error set. python_path and version are filled only
// after the output has been parsed, so a present version means that the interpreter started,
// exited successfully and answered; check_python_candidate relies on this.
asio::awaitable<PythonProbeOutcome> probe_python_version(PythonCandidate candidate, std::string source,
                                                         ProbeSettings settings)
{
    PythonProbeOutcome outcome;
    outcome.source = std::move(source);
    // Taken before the program is resolved, so the PATH search counts towards startup_ms.
    auto const started = std::chrono::steady_clock::now();
    auto child_spec = candidate_child(candidate, {"-c", std::string(probe_script)});
    if (!child_spec) {
        outcome.error = "Python 启动失败: " + child_spec.error().message();
        outcome.startup_ms = elapsed_ms(started);
        co_return outcome;
    }
    auto ran = co_await platform::run_captured(std::move(*child_spec), settings.limit, probe_output_bounds);
    // Set before the failure branches, so a timeout or a failed start also reports how long it
    // took. The time covers the child's whole run, not just its launch.
    outcome.startup_ms = elapsed_ms(started);
    if (!ran) {
        if (ran.error().kind() == AppErrorKind::Timeout)
            outcome.error = format_app_error(AppError::timeout("Python 启动超时"));
        else
            outcome.error = "Python 启动失败: " + ran.error().message();
        co_return outcome;
    }
    // Tested before the exit status, so that an interpreter stopped for writing too much is
    // reported as such and not as an abnormal exit. The shift turns 64 << 10 bytes back into the
    // 64 shown in the text.
    if (ran->output_over) {
        outcome.error = "Python 探测输出超过 " + std::to_string(probe_output_bounds.output >> 10) + " KiB，已停止读取";
        co_return outcome;
    }
    if (!ran->status.success()) {
        auto detail = trimmed_or_none(utf8_lossy(ran->standard_error));
        outcome.error = "Python 启动返回异常: " + detail.value_or("无 stderr");
        co_return outcome;
    }
    auto probe = read_probe_output(ran->standard_output);
    if (!probe) {
        outcome.error = "Python 探测输出解析失败: " + probe.error();
        co_return outcome;
    }
    // Path and version are kept even when the version turns out too low, so the outcome still
    // tells which interpreter was found.
    outcome.python_path = std::move(probe->first);
    outcome.version = std::move(probe->second);
    auto good = python_version_good(*outcome.version);
    if (!good)
        outcome.error = "Python 版本格式无法解析。";
    else if (!*good)
        outcome.error = std::string(version_too_low);
    outcome.version_ok = good.value_or(false);
    co_return outcome;
}

// The version probe followed by the pip check, each process with the full limit for itself, so one
// candidate can take up to twice settings.limit.
asio::awaitable<PythonProbeOutcome> check_python_candidate(PythonCandidate candidate, std::string source,
                                                           ProbeSettings settings)
{
    // The candidate is copied, not moved, because the pip check needs it again.
    auto outcome = co_await probe_python_version(candidate, std::move(source), settings);
    if (!outcome.version)
        co_return outcome;
    // Runs for a version that is too low as well, so pip_ok describes pip alone. The error below
    // names the version first: an old interpreter without pip reports its version.
    bool const pip = co_await pip_usable(candidate, settings.limit);
    if (!python_version_good(*outcome.version).value_or(false))
        outcome.error = std::string(version_too_low);
    else if (!pip)
        outcome.error = "pip 不可用。";
    else
        outcome.error.reset();
    outcome.pip_ok = pip;
    co_return outcome;
}

PythonRuntimeStatus build_python_runtime_status(std::optional<PythonProbeOutcome> const& dedicated,
                                                std::vector<PythonProbeOutcome> const& system, std::string_view target)
{
    PythonRuntimeStatus status;
    status.checked_at = rfc3339_utc_now(UtcDesignator::ZeroOffset);
    status.target = std::string(target);
    // An outcome of the version probe alone has pip_ok false and therefore never counts as usable,
    // however good its version is.
    auto usable = [](PythonProbeOutcome const& outcome) { return outcome.version_ok && outcome.pip_ok && !outcome.error; };
    auto take = [&status](PythonProbeOutcome const& outcome) {
        status.source = outcome.source;
        status.python_path = outcome.python_path;
        status.version = outcome.version;
        status.version_ok = outcome.version_ok;
        status.pip_ok = outcome.pip_ok;
        status.startup_ms = outcome.startup_ms;
    };
    // A dedicated outcome decides alone, ready or broken; the system outcomes are not consulted
    // even if one of them would do.
    if (dedicated) {
        take(*dedicated);
        if (usable(*dedicated)) {
            status.status = "managed_ready";
            status.message = "Tarvex 专用 Python 已准备好。";
        } else {
            status.status = "broken_managed";
            status.message = "Tarvex 专用 Python 损坏，需要重新下载。";
            status.detail = dedicated->error;
        }
        return status;
    }
    // List order is preference: the first usable outcome wins and later ones are ignored.
    for (auto const& outcome : system) {
        if (usable(outcome)) {
            take(outcome);
            status.status = "ready";
            status.message = "已找到可用的系统 Python。";
            return status;
        }
    }
    status.status = "needs_download";
    status.source = "none";
    status.message = "没有找到稳定可用的 Python，建议启用 Tarvex 专用 Python。";
    std::string detail;
    for (auto const& outcome : system) {
        // One line for each outcome: its error, or its version when there is no error; an outcome
        // with neither adds nothing. Two failed candidates give two lines with a single newline
        // between them. With no lines at all, detail stays empty and is written as null.
        auto const& line = outcome.error ? outcome.error : outcome.version;
        if (!line)
            continue;
        if (!detail.empty())
            detail += '\n';
        detail += *line;
    }
    if (!detail.empty())
        status.detail = std::move(detail);
    return status;
}

asio::awaitable<PythonRuntimeStatus> probe_python_runtimes(fs::path data_dir, ProbeSettings settings)
{
    auto current = read_current_python_runtime(data_dir);
    if (auto* resolved = std::get_if<ResolvedPythonRuntime>(&current)) {
        PythonCandidate dedicated{resolved->executable.string(), {}};
        std::string source = "managed";
        auto outcome = co_await check_python_candidate(std::move(dedicated), std::move(source), settings);
        co_return build_python_runtime_status(outcome, {}, python_target);
    }
    // The pointer exists but cannot be used. No process is started: the default version_ok and
    // pip_ok of false lead to "broken_managed", with this text as the detail.
    if (auto* broken = std::get_if<std::string>(&current)) {
        PythonProbeOutcome outcome;
        outcome.error = *broken;
        outcome.source = "managed";
        co_return build_python_runtime_status(outcome, {}, python_target);
    }

    auto executor = co_await asio::this_coro::executor;
    std::vector<OneShotReceiver<PythonProbeOutcome>> receivers;
    // Receivers are stored in candidate order whichever probe finishes first. The full-check loop
    // below uses the same index for outcomes and system_candidates, so each candidate must yield
    // exactly one outcome; that is why a lost task gets a row too.
    for (auto const& candidate : settings.system_candidates) {
        auto [sender, receiver] = make_oneshot<PythonProbeOutcome>(AppError::internal("Python 探测任务异常终止"));
        receivers.push_back(std::move(receiver));
        // The task cannot fail: its outcome, or its loss, arrives through the channel.
        asio::co_spawn(executor, probe_into(std::move(sender), candidate, settings), [](std::exception_ptr) {});
    }
    std::vector<PythonProbeOutcome> outcomes;
    // All probes are already spawned by now, so the wait is roughly that of the slowest one and
    // not the sum.
    for (auto& receiver : receivers) {
        auto received = co_await receiver.receive();
        if (received) {
            outcomes.push_back(std::move(*received));
        } else {
            PythonProbeOutcome lost;
            lost.error = "Python 探测任务异常终止";
            lost.source = "system";
            outcomes.push_back(std::move(lost));
        }
    }
    for (std::size_t index = 0; index < outcomes.size(); ++index) {
        // Candidates that failed the version probe keep their outcome, whose error goes into the
        // detail text.
        if (!outcomes[index].version_ok || outcomes[index].error)
            continue;
        auto candidate = settings.system_candidates[index];
        std::string source = "system";
        // Starts the interpreter again and replaces the whole outcome, startup_ms included. If
        // python3 has no pip and python does, the first row gets "pip 不可用。", the loop goes on, and
        // python is reported as ready.
        outcomes[index] = co_await check_python_candidate(std::move(candidate), std::move(source), settings);
        if (outcomes[index].pip_ok)
            break;
    }
    co_return build_python_runtime_status(std::nullopt, outcomes, python_target);
}

asio::awaitable<Result<PythonRuntimeStatus>> get_python_runtime_status(shell::AppHandle& app)
{
    auto data_dir = app.app_data_dir();
    if (!data_dir)
        co_return std::unexpected(AppError::runtime_unavailable("无法获取运行时目录: " + std::string(data_dir_unavailable)));
    // A reinstall killed between its renames is repaired first, unless an installation may be
    // under way: whoever holds the lock is installing, or reads the status after its own.
    auto locks = app.state().get<PythonRuntimeLocks>();
    // try_lock does not wait, so a running installation never holds up a status read. When no
    // locks are registered in the app state, the repair goes ahead without one.
    auto free = locks ? locks->python_runtime_lock.try_lock() : std::nullopt;
    if (!locks || free) {
        // A failed repair is only logged; the probe still runs and reports what it finds.
        if (auto repaired = repair_python_runtime_switch(*data_dir); !repaired)
            log::warn("tarvex", "Python 运行时切换修复失败", {{"error", format_app_error(repaired.error())}});
    }
    // Released before probing: each child process may take up to a minute, and an installation
    // should not have to wait for that.
    if (free)
        free->unlock();
    ProbeSettings settings;
    auto status = co_await probe_python_runtimes(*data_dir, std::move(settings));
    co_return Result<PythonRuntimeStatus>(std::move(status));
}

} // namespace tarvex::python_runtime
