#include "platform/shell/call.hpp"

#include <atomic>

namespace tarvex::shell {

struct Responder::Channel {
    Deliver deliver;
    std::atomic<bool> used{false};
};

Responder::Responder(Deliver deliver) : channel_(std::make_shared<Channel>())
{
    channel_->deliver = std::move(deliver);
}

void Responder::answer(CallAnswer answer) const
{
    if (!channel_ || channel_->used.exchange(true))
        return;
    if (channel_->deliver)
        channel_->deliver(std::move(answer));
}

bool Responder::answered() const { return channel_ && channel_->used.load(); }

} // namespace tarvex::shell
