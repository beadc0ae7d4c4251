#include "llm/chat_client/chunk_stream.hpp"

namespace tarvex::llm::chat_client {

namespace {

class ChunkEventStream final : public ChatEventStream {
public:
    ChunkEventStream(http::ResponseStream stream, std::unique_ptr<ChunkDecoder> decoder,
                     std::vector<std::string> secrets)
        : stream_(std::move(stream)), decoder_(std::move(decoder)), secrets_(std::move(secrets))
    {
    }

    asio::awaitable<std::optional<StreamEvent>> next() override
    {
        while (!finished_) {
            if (auto ready = take_ready())
                co_return ready;
            if (body_ended_) {
                finished_ = true;
                break;
            }
            pending_.clear();
            taken_ = 0;
            auto piece = co_await stream_.next();
            if (!piece) {
                finished_ = true;
                auto error = transport_error(piece.error());
                co_return StreamEvent{StreamError{AppError::other(masked(error.message(), secrets_))}};
            }
            if (!*piece) {
                body_ended_ = true;
                decoder_->finish(pending_);
                continue;
            }
            decoder_->feed(**piece, pending_);
        }
        co_return std::nullopt;
    }

    std::optional<StreamEvent> take_ready() override
    {
        if (finished_)
            return std::nullopt;
        if (!started_) {
            started_ = true;
            return StreamEvent{StreamStart{}};
        }
        if (taken_ >= pending_.size())
            return std::nullopt;
        auto out = std::move(pending_[taken_++]);
        if (std::holds_alternative<StreamEnd>(out) || std::holds_alternative<StreamError>(out))
            finished_ = true;
        return out;
    }

private:
    http::ResponseStream stream_;
    std::unique_ptr<ChunkDecoder> decoder_;
    std::vector<std::string> secrets_;
    std::vector<StreamEvent> pending_;
    std::size_t taken_ = 0;
    bool started_ = false;
    bool body_ended_ = false;
    bool finished_ = false;
};

} // namespace

std::unique_ptr<ChatEventStream> make_chunk_stream(http::ResponseStream stream, std::unique_ptr<ChunkDecoder> decoder,
                                                   std::vector<std::string> secrets)
{
    return std::make_unique<ChunkEventStream>(std::move(stream), std::move(decoder), std::move(secrets));
}

} // namespace tarvex::llm::chat_client
