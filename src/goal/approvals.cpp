#include "goal/approvals.hpp"

namespace tarvex::goal {

boost::asio::awaitable<void> ApprovalsRegistry::insert(std::string key, OneShotSender<ApprovalDecision> sender)
{
    auto locked = co_await mutex_.lock();
    if (!locked)
        co_return;
    entries_.insert_or_assign(std::move(key), std::move(sender));
}

boost::asio::awaitable<bool> ApprovalsRegistry::remove(std::string key)
{
    auto locked = co_await mutex_.lock();
    if (!locked)
        co_return false;
    co_return entries_.erase(key) > 0;
}

boost::asio::awaitable<std::optional<OneShotSender<ApprovalDecision>>> ApprovalsRegistry::take(std::string key)
{
    auto locked = co_await mutex_.lock();
    if (!locked)
        co_return std::nullopt;
    auto found = entries_.find(key);
    if (found == entries_.end())
        co_return std::nullopt;
    auto sender = std::move(found->second);
    entries_.erase(found);
    co_return std::optional<OneShotSender<ApprovalDecision>>(std::move(sender));
}

boost::asio::awaitable<DisplayTextResult<void>> answer_tool_approval(ApprovalsRegistry& registry, std::string key,
                                                                     ApprovalDecision decision)
{
    auto sender = co_await registry.take(key);
    if (!sender)
        co_return std::unexpected("未找到 session " + key + " 的待审批通道");
    if (!sender->send(std::move(decision)))
        co_return std::unexpected(std::string("审批通道已关闭——流式可能已结束"));
    co_return DisplayTextResult<void>{};
}

} // namespace tarvex::goal
