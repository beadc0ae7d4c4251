#include "llm/stream_channel.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"

namespace tarvex::llm {

namespace asio = boost::asio;

// A message is a chunk or an error; nothing marks the end sent by a task that stopped without
// one, so that buffered messages are still read before it (closing would drop them).
using Message = std::optional<Result<LlmStreamChunk>>;

struct LlmStreamReceiver::State {
    explicit State(asio::io_context& io) : channel(io, stream_channel_capacity) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code, Message)> channel;
};

LlmStreamReceiver::LlmStreamReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
LlmStreamReceiver::LlmStreamReceiver(LlmStreamReceiver&&) noexcept = default;
LlmStreamReceiver& LlmStreamReceiver::operator=(LlmStreamReceiver&& other) noexcept
{
    if (this != &other) {
        if (state_)
            state_->channel.close();
        state_ = std::move(other.state_);
        finished_ = other.finished_;
    }
    return *this;
}
LlmStreamReceiver::~LlmStreamReceiver()
{
    if (state_)
        state_->channel.close();
}

asio::awaitable<std::optional<Result<LlmStreamChunk>>> LlmStreamReceiver::next()
{
    if (finished_ || !state_)
        co_return std::nullopt;
    boost::system::error_code error;
    auto message = co_await state_->channel.async_receive(asio::redirect_error(asio::use_awaitable, error));
    if (error || !message) {
        finished_ = true;
        co_return std::nullopt;
    }
    if (!*message || (*message)->done)
        finished_ = true;
    co_return std::move(*message);
}

StreamSender::~StreamSender()
{
    if (!state_)
        return;
    // A full channel has no room for the end mark; the receiver then stops at the close.
    if (!state_->channel.try_send(boost::system::error_code{}, Message{}))
        state_->channel.close();
}

asio::awaitable<bool> StreamSender::send(Result<LlmStreamChunk> message)
{
    if (!state_ || !state_->channel.is_open())
        co_return false;
    boost::system::error_code error;
    // A named local: g++ 12 destroys temporaries of an awaited call twice.
    Message sent(std::move(message));
    co_await state_->channel.async_send(boost::system::error_code{}, std::move(sent),
                                        asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
}

bool StreamSender::receiver_alive() const { return state_ && state_->channel.is_open(); }

std::pair<StreamSender, LlmStreamReceiver> make_stream_channel(Runtime& runtime)
{
    auto state = std::make_shared<LlmStreamReceiver::State>(runtime.io());
    return {StreamSender(state), LlmStreamReceiver(state)};
}

} // namespace tarvex::llm
