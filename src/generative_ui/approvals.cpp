#include "generative_ui/approvals.hpp"

#include "core/async.hpp"
#include "core/channel.hpp"

namespace tarvex::generative_ui {

ApprovalsRegistry::ApprovalsRegistry(Runtime& runtime) : mutex_(runtime) {}
ApprovalsRegistry::~ApprovalsRegistry() = default;

asio::awaitable<void> ApprovalsRegistry::insert(std::string key, ChannelSender<ApprovalDecision> sender)
{
    auto stored = std::make_shared<ChannelSender<ApprovalDecision>>(std::move(sender));
    std::shared_ptr<ChannelSender<ApprovalDecision>> replaced;
    auto locked = co_await mutex_.lock();
    if (!locked)
        co_return;
    auto& slot = pending_[key]; // (1)
    replaced = std::exchange(slot, std::move(stored));
    locked->unlock();
    // The replaced sender is released here, outside the lock.
}

asio::awaitable<void> ApprovalsRegistry::remove(std::string key)
{
    std::shared_ptr<ChannelSender<ApprovalDecision>> removed;
    auto locked = co_await mutex_.lock();
    if (!locked)
        co_return;
    if (auto found = pending_.find(key); found != pending_.end()) { // (1)
        removed = std::move(found->second);
        pending_.erase(found);
    }
    locked->unlock();
}

asio::awaitable<bool> ApprovalsRegistry::contains(std::string key)
{
    auto locked = co_await mutex_.lock();
    co_return locked && pending_.contains(key);
}

asio::awaitable<std::expected<void, std::string>>
ApprovalsRegistry::answer_tool_approval(std::string key, bool approved, std::optional<std::string> reason)
{
    std::optional<ChannelSender<ApprovalDecision>> handle;
    {
        auto locked = co_await mutex_.lock();
        if (!locked)
            co_return std::unexpected(locked.error().message());
        if (auto found = pending_.find(key); found != pending_.end() && found->second)
            handle.emplace(*found->second); // a sending handle of its own; the entry stays
    } // (1) released before anything is sent
    if (!handle)
        co_return std::unexpected("未找到 session " + key + " 的待审批通道");
    ApprovalDecision decision{approved, std::move(reason)};
    auto sent = co_await handle->send(std::move(decision));
    if (!sent)
        co_return std::unexpected(std::string("审批通道已关闭——流式可能已结束"));
    co_return std::expected<void, std::string>{};
}

} // namespace tarvex::generative_ui
