#pragma once
// The identity of one runtime process and the binding record that the supervisor hands out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tarvex::agent_runtime {

// Five fields compared byte for byte; an absent account id never equals a present one, not
// even the empty text.
struct RuntimeProcessKey {
    std::string chat_session_id;
    std::string working_directory;
    std::string provider_id; // the runtime's provider name
    std::optional<std::string> provider_account_id;
    std::string snapshot_hash; // 64 lower-case hexadecimal digits

    friend bool operator==(RuntimeProcessKey const&, RuntimeProcessKey const&) = default;
};

[[nodiscard]] inline bool runtime_process_key_eq(RuntimeProcessKey const& a, RuntimeProcessKey const& b) { return a == b; }
[[nodiscard]] inline RuntimeProcessKey clone_runtime_process_key(RuntimeProcessKey const& key) { return key; }

struct RuntimeProcessKeyHash {
    [[nodiscard]] std::size_t operator()(RuntimeProcessKey const& key) const;
};

// Checks the fields and keeps them exactly as passed: session id, working directory and
// provider id non-blank, the snapshot hash 64 characters of 0-9 and a-f.
[[nodiscard]] Result<RuntimeProcessKey> new_runtime_process_key(std::string chat_session_id,
                                                                std::string working_directory,
                                                                std::string provider_id,
                                                                std::optional<std::string> provider_account_id,
                                                                std::string snapshot_hash);

enum class RuntimeSessionState : std::uint8_t {
    Starting = 0,  // registered, readiness not yet proven
    Idle = 1,      // ready, no agent turn in progress
    Streaming = 2, // an agent turn in progress
    Aborting = 3,  // abort requested
    Stopping = 4,  // termination under way
    Stopped = 5,   // ended; never left again
    Failed = 6,    // output lost
};

// What a runtime process is bound to: the key's route fields, the runtime's own session
// identity and the state of its session. Handed out only as copies.
struct RuntimeSessionBinding {
    std::string chat_session_id;
    std::string working_directory;
    std::string provider_id;
    std::optional<std::string> provider_account_id;
    std::string runtime_session_id;
    std::string session_file;
    RuntimeSessionState state = RuntimeSessionState::Starting;
    std::string snapshot_hash;

    friend bool operator==(RuntimeSessionBinding const&, RuntimeSessionBinding const&) = default;
};

[[nodiscard]] inline RuntimeSessionBinding clone_runtime_session_binding(RuntimeSessionBinding const& binding)
{
    return binding;
}

} // namespace tarvex::agent_runtime
