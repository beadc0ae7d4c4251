#include "agent_runtime/package_bridge.hpp"

#include <array>

#include <boost/asio/this_coro.hpp>

#include "core/child_process.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "platform/child_process.hpp"
#include "platform_node_runtime/environment.hpp"

namespace tarvex::agent_runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// What the bridge inherits from our environment when we have it; nothing else of ours.
constexpr std::string_view bridge_environment[] = {"PATH", "HOME",   "TMPDIR",        "TEMP",        "TMP",
                                                   "LANG", "LC_ALL", "SSL_CERT_FILE", "SSL_CERT_DIR"};
// The control settings travel on the first inherited descriptor, like a runtime launch's.
constexpr int control_descriptor = 3;
// Bounds the ending of a bridge that outran its time.
constexpr std::chrono::seconds bridge_end_bound{5};

PackageBridgeError bridge_error(PackageBridgeError::Kind kind, std::string text = {})
{
    return PackageBridgeError{kind, std::move(text), std::nullopt};
}
PackageBridgeError io_error(AppError error) { return PackageBridgeError{PackageBridgeError::Kind::Io, {}, std::move(error)}; }

bool is_file(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}
bool is_existing_directory(fs::path const& path)
{
    std::error_code error;
    return fs::is_directory(path, error);
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

} // namespace

std::string_view package_scope_name(PackageScope scope) { return scope == PackageScope::User ? "user" : "project"; }

std::optional<PackageScope> package_scope_of(std::string_view text)
{
    if (text == "user")
        return PackageScope::User;
    if (text == "project")
        return PackageScope::Project;
    return std::nullopt;
}

std::optional<PackageBridgeError> validate_package_bridge_launch(PackageBridgeLaunch const& launch)
{
    auto invalid = [](char const* message) { return bridge_error(PackageBridgeError::Kind::Invalid, message); };
    if (!launch.node_executable.is_absolute())
        return invalid("node executable must be absolute");
    if (!launch.bridge_script.is_absolute())
        return invalid("bridge script must be absolute");
    if (!launch.agent_dir.is_absolute())
        return invalid("agent directory must be absolute");
    if (!launch.working_dir.is_absolute())
        return invalid("working directory must be absolute");
    if (launch.timeout.count() <= 0)
        return invalid("timeout must be greater than zero");
    if (launch.control_token && launch.control_token->size() < package_control_token_min)
        return invalid("control capability token is too short");
    if (!is_file(launch.node_executable))
        return invalid("node executable does not exist");
    if (!is_file(launch.bridge_script))
        return invalid("bridge script does not exist");
    if (!is_existing_directory(launch.agent_dir) || !is_existing_directory(launch.working_dir))
        return invalid("agent and working directories must exist");
    return std::nullopt;
}

nlohmann::ordered_json write_package_bridge_request(PackageBridgeRequest const& request)
{
    nlohmann::ordered_json out;
    auto scope = [](PackageScope s) { return std::string(package_scope_name(s)); };
    std::visit(Overloaded{
                   [&](PackageListRequest const& r) {
                       out["action"] = "list";
                       if (r.scope)
                           out["scope"] = scope(*r.scope);
                   },
                   [&](PackageInstallRequest const& r) {
                       out["action"] = "install";
                       out["source"] = r.source;
                       out["scope"] = scope(r.scope);
                   },
                   [&](PackageUpdateRequest const& r) {
                       out["action"] = "update";
                       if (r.source)
                           out["source"] = *r.source;
                       if (r.scope)
                           out["scope"] = scope(*r.scope);
                   },
                   [&](PackageRemoveRequest const& r) {
                       out["action"] = "remove";
                       out["source"] = r.source;
                       out["scope"] = scope(r.scope);
                   },
                   [&](PackageSetEnabledRequest const& r) {
                       out["action"] = "set_enabled";
                       out["source"] = r.source;
                       out["scope"] = scope(r.scope);
                       out["enabled"] = r.enabled;
                   },
               },
               request);
    return out;
}

std::optional<json> parse_package_bridge_result(std::string_view output)
{
    if (!is_valid_utf8(output) || !output.ends_with('\n'))
        return std::nullopt;
    auto line = output.substr(0, output.size() - 1);
    if (line.empty() || line.find_first_of("\r\n") != std::string_view::npos)
        return std::nullopt;
    auto value = parse_json_text(line, peer_message_options);
    if (!value || !value->is_object())
        return std::nullopt;
    return std::move(*value);
}

std::optional<std::string> find_stderr_error_code(std::string_view error_output)
{
    if (!is_valid_utf8(error_output))
        return std::nullopt;
    while (!error_output.empty()) {
        auto end = error_output.find('\n');
        auto line = error_output.substr(0, end);
        error_output = end == std::string_view::npos ? std::string_view{} : error_output.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        auto value = parse_json_text(line, peer_message_options);
        if (!value || !value->is_object())
            continue;
        auto code = value->find("code");
        if (code != value->end() && code->is_string())
            return code->get<std::string>();
    }
    return std::nullopt;
}

AppError package_bridge_error_to_app_error(PackageBridgeError const& error)
{
    switch (error.kind) {
    case PackageBridgeError::Kind::Invalid:
        return AppError::invalid_input(error.text);
    case PackageBridgeError::Kind::Io:
        return error.io ? *error.io : AppError::io(IoErrorKind::Other, error.text);
    case PackageBridgeError::Kind::TimedOut:
        return AppError::timeout("Pi package operation timed out");
    case PackageBridgeError::Kind::InvalidResult:
        return AppError::runtime_unavailable("Pi package bridge returned an invalid result");
    case PackageBridgeError::Kind::Failed:
        break;
    }
    return AppError::runtime_unavailable("Pi package operation failed: " + error.text);
}

asio::awaitable<PackageBridgeResult> run_package_bridge(PackageBridgeLaunch launch, PackageBridgeRequest request)
{
    using Kind = PackageBridgeError::Kind;
    if (auto broken = validate_package_bridge_launch(launch))
        co_return std::unexpected(std::move(*broken));
    if (auto const* update = std::get_if<PackageUpdateRequest>(&request); update && update->scope && !update->source)
        co_return std::unexpected(bridge_error(Kind::Invalid, "scoped update requires an explicit package source"));
    if (launch.control_endpoint.has_value() != launch.control_token.has_value())
        co_return std::unexpected(
            bridge_error(Kind::Invalid, "control endpoint and capability token must be provided together"));

    std::string line;
    try {
        nlohmann::ordered_json envelope;
        envelope["schemaVersion"] = 1;
        envelope["agentDir"] = launch.agent_dir.string();
        envelope["cwd"] = launch.working_dir.string();
        envelope["request"] = write_package_bridge_request(request);
        line = envelope.dump() + "\n";
    } catch (json::exception const&) {
        co_return std::unexpected(bridge_error(Kind::Invalid, "package request is not valid UTF-8"));
    }

    child::ChildSpec launch_setup;
    launch_setup.program = launch.node_executable;
    launch_setup.arguments = platform_node_runtime::managed_node_arguments({launch.bridge_script.string()});
    launch_setup.environment = child::allow_listed_environment(bridge_environment);
    launch_setup.working_directory = launch.working_dir;
    launch_setup.standard_input = child::StreamMode::Pipe;
    launch_setup.standard_output = child::StreamMode::Pipe;
    launch_setup.standard_error = child::StreamMode::Pipe;
    if (launch.control_endpoint) {
        launch_setup.inherited_data.push_back(
            json{{"endpoint", *launch.control_endpoint}, {"token", *launch.control_token}}.dump());
        launch_setup.environment.push_back("TARVEX_AGENT_CONTROL_FD=" + std::to_string(control_descriptor));
    }
    auto executor = co_await asio::this_coro::executor;
    // Until the bridge has exited, dropping its handle kills its group.
    auto started = platform::start_child(executor, launch_setup);
    if (!started)
        co_return std::unexpected(io_error(std::move(started).error()));
    auto process = std::move(*started);
    if (launch.on_started)
        launch.on_started(process->pid());

    auto const limit = std::chrono::duration_cast<std::chrono::milliseconds>(launch.timeout);
    child::ExchangeLimits const limits{limit, package_bridge_stdout_limit, package_bridge_stderr_limit, bridge_end_bound};
    auto exchanged = co_await child::exchange_once(*process, std::move(line), limits);
    if (exchanged.timed_out)
        co_return std::unexpected(bridge_error(Kind::TimedOut));
    if (!exchanged.written)
        co_return std::unexpected(io_error(std::move(exchanged.written).error()));
    if (!exchanged.status)
        co_return std::unexpected(io_error(std::move(exchanged.status).error()));
    for (auto* read : {&exchanged.output, &exchanged.error}) {
        if (!*read)
            co_return std::unexpected(io_error(std::move(*read).error()));
        if ((*read)->over_limit)
            co_return std::unexpected(bridge_error(Kind::InvalidResult));
    }
    auto result = parse_package_bridge_result(exchanged.output->bytes);
    if (!result)
        co_return std::unexpected(bridge_error(Kind::InvalidResult));
    auto ok = result->find("ok");
    if (ok != result->end() && ok->is_boolean() && ok->get<bool>() && exchanged.status->code == 0)
        co_return std::move(*result);
    std::optional<std::string> code;
    auto pointed = result->value(json::json_pointer("/error/code"), json());
    if (pointed.is_string())
        code = pointed.get<std::string>();
    else
        code = find_stderr_error_code(exchanged.error->bytes);
    co_return std::unexpected(
        bridge_error(Kind::Failed, sanitize_failure_code(code.value_or(std::string(default_package_failure_code)), default_package_failure_code)));
}

} // namespace tarvex::agent_runtime
