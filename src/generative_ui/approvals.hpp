#pragma once
// Pending tool approvals: the process-wide map from a pending-approval key to the sending end of
// the waiter's decision channel, and the delivery of the user's answer into it.
//
// (1) The map changes only under `mutex`; it is held for one look-up, insert or removal, never
//     across a send or a wait, so an answer that waits for room never blocks the registry.
// (2) The waiter owns its entry: it inserts before it announces the approval and removes it when
//     its wait ends. Answers only look up.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "core/async_mutex.hpp"
#include "core/result.hpp"

namespace tarvex {
class Runtime;
template <class T>
class ChannelSender;
} // namespace tarvex

namespace tarvex::generative_ui {

struct ApprovalDecision {
    bool approved = false;
    std::optional<std::string> reason; // passed on as given; an empty text stays one
};

class ApprovalsRegistry {
public:
    explicit ApprovalsRegistry(Runtime& runtime);
    ~ApprovalsRegistry();
    ApprovalsRegistry(ApprovalsRegistry const&) = delete;
    ApprovalsRegistry& operator=(ApprovalsRegistry const&) = delete;

    // Stores the sender under the key; one already there is replaced and released.
    [[nodiscard]] boost::asio::awaitable<void> insert(std::string key, ChannelSender<ApprovalDecision> sender);
    [[nodiscard]] boost::asio::awaitable<void> remove(std::string key);
    // Whether a waiter is registered under the key.
    [[nodiscard]] boost::asio::awaitable<bool> contains(std::string key);

    // Sends the decision to the waiter under the key (keys compare byte for byte). Fails with the
    // text "未找到 session {key} 的待审批通道" when no waiter is registered, "审批通道已关闭——流式可能已结束"
    // when the waiter stopped listening. A full channel makes the answer wait for room.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>>
    answer_tool_approval(std::string key, bool approved, std::optional<std::string> reason);

private:
    AsyncMutex mutex_;
    std::map<std::string, std::shared_ptr<ChannelSender<ApprovalDecision>>, std::less<>> pending_; // (1)
};

} // namespace tarvex::generative_ui
