#pragma once
// The request records of the commands that act on a bound runtime session or a run: fork,
// clone, name, switch, compaction, automatic retry, model, thinking level and queued messages.
// Each is read by the rules every agent runtime request shares (agent_request_rules): the
// keyed form with its keys visited in byte order and unknown keys refused, or the positional
// form in declared order.

#include <optional>
#include <string>

#include "core/json_read.hpp"

namespace tarvex::agent_runtime {

struct AgentSessionEntryRequest {
    std::string session_id;
    std::string entry_id;
};

struct AgentSessionCloneRequest {
    std::string session_id;
    std::optional<std::string> entry_id;
};

struct AgentSessionNameRequest {
    std::string session_id;
    std::string name;
};

struct AgentSessionSwitchRequest {
    std::string session_id;
    std::string target_session_id;
};

struct AgentCompactionRequest {
    std::string session_id;
    std::optional<std::string> instructions;
};

struct AgentAutoRetryRequest {
    std::string session_id;
    bool enabled = true;
};

// The provider travels as "provider" or "providerId": front-ends send either, never both.
struct AgentModelRequest {
    std::string session_id;
    std::string provider;
    std::string model_id;
};

struct AgentThinkingLevelRequest {
    std::string session_id;
    std::string level;
};

struct AgentQueueMessageRequest {
    std::string execution_id;
    std::string message;
};

// The package commands' requests; the scope is "user" or "project".
struct AgentPackageInstallRequest {
    std::string source;
    std::string scope;
    bool trust_confirmed = false;
    std::optional<std::string> session_id;
};

struct AgentPackageMutationRequest {
    std::string package_id;
    std::optional<std::string> session_id;
};

struct AgentPackageStateRequest {
    std::string package_id;
    std::optional<std::string> session_id;
    bool enabled = true;
};

} // namespace tarvex::agent_runtime

namespace tarvex {

// JsonRead's failure is the reader's text, quoted whole in the command's invalid-argument answer.
#define TARVEX_AGENT_REQUEST_READER(Record)                                                                   \
    template <>                                                                                               \
    struct JsonRead<agent_runtime::Record> {                                                                  \
        static TextResult<agent_runtime::Record> read(json const& value);                                     \
    }

TARVEX_AGENT_REQUEST_READER(AgentSessionEntryRequest);
TARVEX_AGENT_REQUEST_READER(AgentSessionCloneRequest);
TARVEX_AGENT_REQUEST_READER(AgentSessionNameRequest);
TARVEX_AGENT_REQUEST_READER(AgentSessionSwitchRequest);
TARVEX_AGENT_REQUEST_READER(AgentCompactionRequest);
TARVEX_AGENT_REQUEST_READER(AgentAutoRetryRequest);
TARVEX_AGENT_REQUEST_READER(AgentModelRequest);
TARVEX_AGENT_REQUEST_READER(AgentThinkingLevelRequest);
TARVEX_AGENT_REQUEST_READER(AgentQueueMessageRequest);
TARVEX_AGENT_REQUEST_READER(AgentPackageInstallRequest);
TARVEX_AGENT_REQUEST_READER(AgentPackageMutationRequest);
TARVEX_AGENT_REQUEST_READER(AgentPackageStateRequest);

#undef TARVEX_AGENT_REQUEST_READER

} // namespace tarvex
