#pragma once
// Provider sign-in prompts: the prompts a sign-in helper run is waiting on, the front-end
// payloads they travel in, and the delivery of the user's answer to the helper's standard input.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/run_trust.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::agent_runtime {

class AgentRuntimeService;

inline constexpr std::string_view provider_auth_prompt_prefix = "provider-auth:";
inline constexpr std::string_view provider_auth_notify_prefix = "provider-auth-notify:";
inline constexpr std::string_view provider_auth_session_id = "__provider_auth__";
inline constexpr std::string_view provider_auth_extension_id = "pi-provider-auth";
inline constexpr std::chrono::seconds provider_auth_answer_timeout{5};
inline constexpr std::chrono::seconds provider_auth_timeout{600};

// The standard input of one helper run; a line is written whole under the writer's own lock.
class ProviderAuthStdin {
public:
    virtual ~ProviderAuthStdin() = default;
    // The line and one LF; io when it cannot be written.
    [[nodiscard]] virtual boost::asio::awaitable<Result<void>> write_line(std::string line) = 0;
};

struct PendingProviderAuthPrompt {
    std::string run_id;
    std::shared_ptr<ProviderAuthStdin> stdin_writer;
    std::shared_ptr<std::atomic<bool>> submitting = std::make_shared<std::atomic<bool>>(false);
};

// The managed provider sign-in state: the agent runtime service (its application handle, its
// provider accounts and its managed Node runtime, prepared once for every Node child of the
// program) and the pending prompts of every helper run. The lock is held only for one insert,
// look-up, removal or sweep, never across a write to a helper.
struct ProviderAuthService {
    std::shared_ptr<AgentRuntimeService> agent;
    std::chrono::milliseconds helper_timeout = provider_auth_timeout; // one whole helper run
    std::shared_mutex pending_mutex;
    std::map<std::string, PendingProviderAuthPrompt, std::less<>> pending;

    // Replaces an entry of the same id, of this run or another.
    void register_prompt(std::string id, std::string run_id, std::shared_ptr<ProviderAuthStdin> writer);
    // Every prompt of the run, at its end.
    void forget_run(std::string_view run_id);
    [[nodiscard]] bool is_pending(std::string_view id);
};

// The "agent:extension-ui-request" payload of a prompt frame; runtimeUnavailable "provider auth
// prompt has no id" / "provider auth prompt is missing" for a malformed frame.
[[nodiscard]] Result<nlohmann::json> provider_auth_prompt_payload(nlohmann::json const& frame, std::string_view run_id);
// The payload of a notify frame, under a fresh "provider-auth-notify:" id.
[[nodiscard]] nlohmann::json provider_auth_notice_payload(nlohmann::json const& frame, std::string_view run_id);

// The line for the helper: cancelled, else the value, else the confirmation as "true"/"false";
// invalidInput "provider auth response has no value" otherwise.
[[nodiscard]] Result<nlohmann::ordered_json> answer_provider_auth_prompt(ExtensionUiResponse const& response);

// The answer to a pending prompt, written within `timeout`. A failed or late write leaves the
// prompt pending; a delivered one removes it.
[[nodiscard]] boost::asio::awaitable<Result<void>>
deliver_provider_auth_answer(ProviderAuthService& auth, ExtensionUiResponse response,
                             std::chrono::milliseconds timeout);
// The same with timeout at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<Result<void>>
deliver_provider_auth_answer(ProviderAuthService& auth, ExtensionUiResponse response)
{
    return deliver_provider_auth_answer(auth, std::move(response), provider_auth_answer_timeout);
}

} // namespace tarvex::agent_runtime
