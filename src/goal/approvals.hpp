#pragma once
// The pending approvals of runs that wait for the user: a map from the waiter's key to the
// sending end of its decision channel. A waiter inserts its entry before it announces the
// approval; the user's answer takes the entry out and sends one decision through it.

#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async_mutex.hpp"
#include "core/oneshot.hpp"
#include "goal/text_result.hpp"

namespace tarvex::goal {

struct ApprovalDecision {
    bool approved = false;
    std::optional<std::string> reason;
};

// (1) entries_ is read and changed only under mutex_, which is never held across a send.
// (2) An answer takes its entry out under the mutex, so at most one decision per pending
//     approval ever travels; a second or replayed answer finds nothing.
class ApprovalsRegistry {
public:
    explicit ApprovalsRegistry(Runtime& runtime) : mutex_(runtime) {}

    // The waiter's side: a sender already held under the key is released.
    [[nodiscard]] boost::asio::awaitable<void> insert(std::string key, OneShotSender<ApprovalDecision> sender);
    // The waiter's side, when its wait ends; false when an answer took the entry already.
    [[nodiscard]] boost::asio::awaitable<bool> remove(std::string key);

    // The answering side (1)(2).
    [[nodiscard]] boost::asio::awaitable<std::optional<OneShotSender<ApprovalDecision>>> take(std::string key);

private:
    AsyncMutex mutex_;
    std::map<std::string, OneShotSender<ApprovalDecision>> entries_;
};

// Delivers one decision to the run waiting under the key: "未找到 session {key} 的待审批通道" when
// nobody waits (or an answer came first), "审批通道已关闭——流式可能已结束" when the waiter is gone.
[[nodiscard]] boost::asio::awaitable<DisplayTextResult<void>>
answer_tool_approval(ApprovalsRegistry& registry, std::string key, ApprovalDecision decision);

} // namespace tarvex::goal
