#pragma once
// The host's own project-trust prompts: the runtime asks through its control connection whether
// to trust a project; the prompter shows the question to the front-end as an extension-UI
// request and waits for the answer that respond_extension_ui hands over.
//
// (1) An entry of the pending table is taken out by exactly one of: the answer, the time-out, a
//     failed emit or the cancel of its chat session; whoever takes it out answers it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "agent_control/handlers.hpp"
#include "core/async_shared_mutex.hpp"
#include "core/oneshot.hpp"

namespace tarvex::agent_runtime {

struct RunSide;

inline constexpr std::string_view project_trust_prefix = "project-trust:";
inline constexpr std::chrono::milliseconds project_trust_timeout{600'000};

// An extension-UI answer of the front-end.
struct ExtensionUiResponse {
    std::string id;
    std::optional<std::string> value;
    std::optional<bool> confirmed;
    std::optional<bool> cancelled;
};

struct PendingProjectTrustPrompt {
    std::string chat_session_id;
    OneShotSender<agent_control::ProjectTrustAnswer> decision;
};

class PendingProjectTrust {
public:
    explicit PendingProjectTrust(Runtime& runtime) : lock_(runtime) {}
    [[nodiscard]] AsyncSharedMutex& lock() { return lock_; }
    // Only under lock().
    [[nodiscard]] std::unordered_map<std::string, PendingProjectTrustPrompt>& map() { return prompts_; }

private:
    AsyncSharedMutex lock_;
    std::unordered_map<std::string, PendingProjectTrustPrompt> prompts_;
};

// Answers every prompt of the chat session as cancelled; the caller holds the write lock.
// Gives the number of prompts taken out.
std::size_t cancel_session_project_trust_prompts(std::unordered_map<std::string, PendingProjectTrustPrompt>& prompts,
                                                 std::string const& chat_session_id);

// The answer to a pending project-trust prompt: it must hold a decision (cancelled true, a value
// or a confirmation) and goes to the prompt that still waits for it.
[[nodiscard]] boost::asio::awaitable<Result<void>> answer_project_trust(RunSide& side, ExtensionUiResponse response);

// One per runtime process, handed to every control connection of that process.
class RunProjectTrustPrompter final : public agent_control::ProjectTrustPrompter {
public:
    RunProjectTrustPrompter(std::shared_ptr<RunSide> side, std::string chat_session_id,
                            std::chrono::milliseconds timeout = project_trust_timeout);
    [[nodiscard]] agent_control::Task<agent_control::ProjectTrustAnswer>
    prompt_project_trust(agent_control::ProjectTrustUiPrompt prompt) override;

private:
    std::shared_ptr<RunSide> side_;
    std::string chat_session_id_;
    std::chrono::milliseconds timeout_;
};

} // namespace tarvex::agent_runtime
