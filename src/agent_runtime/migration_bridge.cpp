/*
 * Converts one chat session by running the bridge script once: the messages become a single JSON
 * line, Node is started with piped streams, and one answer is read back within limits on time and
 * size. The answer is judged in two steps, first its form alone, then its content against the exit
 * code and the number of messages sent. A refusal along this path ends as a short failure code in
 * the BridgeOutcome, which lets the caller skip that session and go on. No state is kept between
 * runs.
 */
#include "agent_runtime/migration_bridge.hpp"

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

// The variables the bridge inherits from ours when we have them; nothing else is set.
constexpr std::string_view bridge_environment[] = {"PATH", "HOME",    "USERPROFILE", "TMPDIR",        "TEMP",
                                                   "TMP",  "SYSTEMROOT", "COMSPEC", "PATHEXT",      "LANG",
                                                   "LC_ALL", "SSL_CERT_FILE", "SSL_CERT_DIR"};

// Ends the tree of a bridge that outran its time; what is left afterwards is the reaper's.
constexpr std::chrono::seconds bridge_end_bound{5};

// With the error code overload a missing or unreachable path is just false and nothing is thrown.
// Symbolic links are followed, so a link to the node executable is accepted.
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

// Matches exact words only. An unknown one makes read_response reject the whole answer, so a new
// status must be added here before the script may send it.
std::optional<BridgeStatus> status_from_text(std::string_view text)
{
    if (text == "created")
        return BridgeStatus::Created;
    if (text == "existing")
        return BridgeStatus::Existing;
    if (text == "failed")
        return BridgeStatus::Failed;
    return std::nullopt;
}

// A member that may be absent or null; a present one must be a string.
bool read_optional_text(json const& object, char const* key, std::optional<std::string>& into)
{
    auto found = object.find(key);
    // Returning true means acceptable, not found: `into` is left as it was, and the caller sees
    // the absence from that. False is kept for a value of the wrong type.
    if (found == object.end() || found->is_null())
        return true;
    if (!found->is_string())
        return false;
    into = found->get<std::string>();
    return true;
}

// Checks the form only. "ok" is the one member that must be present, and unknown members are
// ignored; whether a success carries everything it needs is left to interpret_bridge_response.
std::optional<BridgeResponse> read_response(json const& value)
{
    if (!value.is_object())
        return std::nullopt;
    BridgeResponse response;
    auto ok = value.find("ok");
    if (ok == value.end() || !ok->is_boolean())
        return std::nullopt;
    response.ok = ok->get<bool>();

    std::optional<std::string> status;
    if (!read_optional_text(value, "status", status))
        return std::nullopt;
    if (status) {
        response.status = status_from_text(*status);
        if (!response.status)
            return std::nullopt;
    }
    if (!read_optional_text(value, "sessionId", response.session_id) || !read_optional_text(value, "path", response.path))
        return std::nullopt;
    // Unlike the text members, entryIds and messageCount may be absent but not null. A single id
    // that is not a string rejects the whole answer.
    if (auto ids = value.find("entryIds"); ids != value.end()) {
        if (!ids->is_array())
            return std::nullopt;
        for (auto const& id : *ids) {
            if (!id.is_string())
                return std::nullopt;
            response.entry_ids.push_back(id.get<std::string>());
        }
    }
    if (auto count = value.find("messageCount"); count != value.end()) {
        // A plain 3 passes, while -3 and 3.0 are refused, since the JSON library stores those as
        // signed and floating-point numbers.
        if (!count->is_number_unsigned())
            return std::nullopt;
        response.message_count = count->get<std::uint64_t>();
    }
    // An error that is present must be an object with a string "code"; its other members are not
    // read.
    if (auto error = value.find("error"); error != value.end() && !error->is_null()) {
        if (!error->is_object())
            return std::nullopt;
        auto code = error->find("code");
        if (code == error->end() || !code->is_string())
            return std::nullopt;
        response.error_code = code->get<std::string>();
    }
    return response;
}

// Each failure code made here passes through sanitize_failure_code, because one of them is taken
// from the script's own answer and the caller writes the code to the log.
BridgeOutcome failure(std::string_view code) { return std::unexpected(sanitize_failure_code(code, code_session_failed)); }

} // namespace

// The form of the paths is checked before the disk is touched, so no relative path is looked up
// against the current folder. session_dir is checked for its form only, while default_cwd must
// exist because the script is started in it.
Result<void> validate_migration_launch(MigrationBridgeConfig const& config)
{
    if (!config.node_executable.is_absolute())
        return std::unexpected(AppError::invalid_input("node executable must be absolute"));
    if (!config.bridge_script.is_absolute())
        return std::unexpected(AppError::invalid_input("bridge script must be absolute"));
    if (!config.session_dir.is_absolute())
        return std::unexpected(AppError::invalid_input("session directory must be absolute"));
    if (!config.default_cwd.is_absolute())
        return std::unexpected(AppError::invalid_input("default cwd must be absolute"));
    if (!is_file(config.node_executable) || !is_file(config.bridge_script) || !is_existing_directory(config.default_cwd) ||
        config.timeout.count() <= 0 || config.batch_limit == 0)
        return std::unexpected(AppError::invalid_input("process paths, directories, timeout, or batch limit are invalid"));
    return {};
}

// The ordered type keeps the members in the order they are set here, where the default one would
// sort them by name. dump throws if cwd or session_dir is not valid UTF-8, so a caller has to
// catch that. The text has no line break at its end; the caller adds it.
std::string build_bridge_request(std::string const& cwd, std::string const& session_dir,
                                 std::vector<BridgeMessage> const& messages)
{
    nlohmann::ordered_json request;
    request["schemaVersion"] = 1;
    request["cwd"] = cwd;
    request["sessionDir"] = session_dir;
    auto list = nlohmann::ordered_json::array();
    for (auto const& message : messages) {
        nlohmann::ordered_json item;
        item["role"] = message.role;
        // A stored message that is not UTF-8 costs its own invalid bytes, never the migration.
        item["content"] = utf8_lossy(message.content);
        item["timestampMs"] = message.timestamp_ms;
        list.push_back(std::move(item));
    }
    request["messages"] = std::move(list);
    return request.dump();
}

// Accepts exactly one line: {"ok":true} followed by a line feed passes. The same text without the
// line feed may have been cut short and is refused, as are a CRLF ending and any second line, so
// the script must print nothing else to standard output.
std::optional<BridgeResponse> parse_bridge_output(std::string_view output)
{
    if (!is_valid_utf8(output) || !output.ends_with('\n'))
        return std::nullopt;
    auto line = output.substr(0, output.size() - 1);
    if (line.empty() || line.find_first_of("\r\n") != std::string_view::npos)
        return std::nullopt;
    auto value = parse_json_text(line, peer_message_options);
    if (!value)
        return std::nullopt;
    return read_response(*value);
}

BridgeOutcome interpret_bridge_response(BridgeResponse const& response, std::optional<int> exit_code,
                                        std::size_t messages_sent)
{
    // An absent exit code compares unequal to 0 and so counts as a failed exit. "ok" and the exit
    // code must agree: ok with code 1 is a protocol failure, and so is a reported failure with
    // code 0.
    bool const exited_cleanly = exit_code == 0;
    if (response.ok != exited_cleanly)
        return failure(code_protocol_failed);
    if (!response.ok)
        return failure(response.error_code ? *response.error_code : std::string(code_session_failed));
    if (!response.status || *response.status == BridgeStatus::Failed)
        return failure("invalid_bridge_status");
    if (!response.session_id || response.session_id->empty())
        return failure("missing_runtime_session_id");
    if (!response.path || !fs::path(*response.path).is_absolute())
        return failure("invalid_runtime_session_path");
    // For three messages sent, the count must be 3 and there must be three entry ids. Writing the
    // links later indexes the ids by message position and depends on this equality.
    if (response.message_count != messages_sent || response.entry_ids.size() != response.message_count)
        return failure(code_count_mismatch);
    return MigratedRuntimeSession{*response.status, *response.session_id, *response.path, response.entry_ids,
                                  response.message_count};
}

// config is held by reference across the suspensions and must outlive the run, while the other
// arguments belong to the coroutine.
asio::awaitable<BridgeOutcome> migrate_session_via_bridge(MigrationBridgeConfig const& config,
                                                          std::string chat_session_id, std::string cwd,
                                                          std::vector<BridgeMessage> messages)
{
    // One message dated before the Unix epoch refuses the whole session.
    bool const bad_timestamp =
        std::any_of(messages.begin(), messages.end(), [](BridgeMessage const& m) { return m.timestamp_ms < 0; });
    // The chat session's id is only checked here; the request to the script does not carry it.
    if (trim_unicode_whitespace(chat_session_id).empty() || messages.empty() || !fs::path(cwd).is_absolute() ||
        bad_timestamp)
        co_return failure(code_invalid_input);
    // Tested ahead of the request so that a bad session folder gets its own code. Otherwise it
    // would surface as serialization_failed, like a bad cwd.
    auto session_dir = config.session_dir.string();
    if (!is_valid_utf8(session_dir))
        co_return failure("invalid_session_dir");
    // A working folder that is not UTF-8 cannot be written as JSON, and is never written as
    // another folder.
    std::string request;
    try {
        request = build_bridge_request(cwd, session_dir, messages) + "\n";
    } catch (json::exception const&) {
        co_return failure("serialization_failed");
    }

    child::ChildSpec launch_setup;
    launch_setup.program = config.node_executable;
    launch_setup.arguments = platform_node_runtime::managed_node_arguments({config.bridge_script.string()});
    launch_setup.environment = child::allow_listed_environment(bridge_environment);
    // The script runs in the default folder, which validation requires to exist; the session's own
    // folder reaches it only inside the request.
    launch_setup.working_directory = config.default_cwd;
    launch_setup.standard_input = child::StreamMode::Pipe;
    launch_setup.standard_output = child::StreamMode::Pipe;
    launch_setup.standard_error = child::StreamMode::Pipe;
    auto executor = co_await asio::this_coro::executor;
    // Until the script has exited, dropping its handle kills its group.
    auto started = platform::start_child(executor, launch_setup);
    if (!started)
        co_return failure(code_process_failed);
    auto process = std::move(*started);

    child::ExchangeLimits const limits{config.timeout, bridge_stdout_limit, bridge_stderr_limit, bridge_end_bound};
    auto exchanged = co_await child::exchange_once(*process, std::move(request), limits);
    // Tested first so that a run out of time is reported as such, even if its write or exit status
    // is missing too.
    if (exchanged.timed_out)
        co_return failure(code_timeout);
    if (!exchanged.written)
        co_return failure(code_process_failed);
    if (!exchanged.status)
        co_return failure(code_process_failed);
    // Standard error must be read completely and within its limit as well, although its content is
    // not used afterwards. A script that floods it fails even when its answer is good.
    for (auto const* read : {&exchanged.output, &exchanged.error}) {
        if (!*read)
            co_return failure(code_process_failed);
        if ((*read)->over_limit)
            co_return failure(code_protocol_failed);
    }
    // Parsed before the exit code is looked at, so a script that dies without printing anything
    // gives a protocol failure whatever its code was.
    auto response = parse_bridge_output(exchanged.output->bytes);
    if (!response)
        co_return failure(code_protocol_failed);
    co_return interpret_bridge_response(*response, exchanged.status->code, messages.size());
}

} // namespace tarvex::agent_runtime
