#pragma once
// The migration bridge: one run of `node migrate-session.mjs` turns one legacy chat session into a
// runtime session file. The program writes one compact JSON request line to the script's standard
// input and reads exactly one JSON result line from its standard output; the script exits 0
// exactly when the result's `ok` is true. Every failure of one session ends as a failure code,
// never as an error of the caller.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::agent_runtime {

inline constexpr std::chrono::seconds migration_bridge_timeout{60};
inline constexpr std::uint32_t migration_batch_limit = 10000;
// A result line is small; more than this is a script gone wrong.
inline constexpr std::size_t bridge_stdout_limit = 4 * 1024 * 1024;
inline constexpr std::size_t bridge_stderr_limit = 64 * 1024;

struct MigrationBridgeConfig {
    std::filesystem::path node_executable;
    std::filesystem::path bridge_script;
    std::filesystem::path session_dir;
    std::filesystem::path default_cwd;
    std::chrono::milliseconds timeout = migration_bridge_timeout;
    std::uint32_t batch_limit = migration_batch_limit;
};

struct BridgeMessage {
    std::string role;
    std::string content;
    std::int64_t timestamp_ms = 0;
};

enum class BridgeStatus { Created, Existing, Failed };

struct MigratedRuntimeSession {
    BridgeStatus status = BridgeStatus::Created;
    std::string session_id;
    std::string path;
    std::vector<std::string> entry_ids;
    std::uint64_t message_count = 0;
};

// What the script's result line holds; members it does not list are ignored.
struct BridgeResponse {
    bool ok = false;
    std::optional<BridgeStatus> status;
    std::optional<std::string> session_id;
    std::optional<std::string> path;
    std::vector<std::string> entry_ids;
    std::uint64_t message_count = 0;
    std::optional<std::string> error_code;
};

// A migrated session, or the failure code of one that was not: the code is the value, logged as
// it stands ("migration_error_code"), and no kind would add to it.
using BridgeOutcome = TextResult<MigratedRuntimeSession>;

inline constexpr std::string_view code_invalid_input = "invalid_migration_input";
inline constexpr std::string_view code_database_failed = "migration_database_failed";
inline constexpr std::string_view code_process_failed = "migration_process_failed";
inline constexpr std::string_view code_timeout = "migration_timeout";
inline constexpr std::string_view code_protocol_failed = "migration_protocol_failed";
inline constexpr std::string_view code_count_mismatch = "migration_count_mismatch";
inline constexpr std::string_view code_session_failed = "session_migration_failed";

// The launch check, in order: the four paths absolute ("node executable must be absolute", ...),
// then the files and the directory present and the limits non-zero ("process paths, directories,
// timeout, or batch limit are invalid"); invalidInput with the message.
[[nodiscard]] Result<void> validate_migration_launch(MigrationBridgeConfig const& config);

// {"schemaVersion":1,"cwd","sessionDir","messages":[{"role","content","timestampMs"}]} on one line.
[[nodiscard]] std::string build_bridge_request(std::string const& cwd, std::string const& session_dir,
                                               std::vector<BridgeMessage> const& messages);

// Exactly one line of UTF-8 ended by "\n" (no "\r") holding one response object; none otherwise.
[[nodiscard]] std::optional<BridgeResponse> parse_bridge_output(std::string_view output);

// The response against the exit code and the number of messages sent.
[[nodiscard]] BridgeOutcome interpret_bridge_response(BridgeResponse const& response, std::optional<int> exit_code,
                                                      std::size_t messages_sent);

// Runs the script for one session. The whole exchange (the request written, both outputs read
// to their end and the exit) is bounded by the config's time-out, past which the script's tree
// is ended.
[[nodiscard]] boost::asio::awaitable<BridgeOutcome> migrate_session_via_bridge(MigrationBridgeConfig const& config,
                                                                               std::string chat_session_id,
                                                                               std::string cwd,
                                                                               std::vector<BridgeMessage> messages);

} // namespace tarvex::agent_runtime
