#include "llm/chat_client/chunk_stream.hpp"

#include <algorithm>
#include <utility>

namespace tarvex::llm::chat_client {

namespace {

class ChunkEventStream final : public ChatEventStream {
public:
    ChunkEventStream(http::ResponseStream stream, std::unique_ptr<ChunkDecoder> decoder,
                     std::vector<std::string> secrets)
        : stream_(std::move(stream)), decoder_(std::move(decoder)), secrets_(std::move(secrets))
    {
        pending_.emplace_back(StreamStart{});
    }

    asio::awaitable<std::optional<StreamEvent>> next() override
    {
        bool const ready = co_await fill();
        if (!ready)
            co_return std::nullopt;
        co_return std::move(pending_[taken_++]);
    }

    asio::awaitable<std::span<StreamEvent>> next_events() override
    {
        bool const ready = co_await fill();
        if (!ready)
            co_return std::span<StreamEvent>();
        auto const from = std::exchange(taken_, pending_.size());
        co_return std::span<StreamEvent>(pending_).subspan(from);
    }

private:
    // Until some event is ready to be given: false once the stream is over.
    asio::awaitable<bool> fill()
    {
        while (taken_ >= pending_.size()) {
            if (closed_ || body_ended_)
                co_return false;
            pending_.clear();
            taken_ = 0;
            // Decoded where it stands, a slice of the piece at a time.
            auto piece = co_await stream_.next_view();
            if (!piece) {
                auto error = transport_error(piece.error());
                pending_.emplace_back(StreamError{AppError::other(masked(error.message(), secrets_))});
            } else if (!*piece) {
                body_ended_ = true;
                decoder_->finish(pending_);
            } else {
                decoder_->feed(**piece, pending_);
            }
            // Nothing follows an end or an error, whatever else the piece held.
            auto last = std::find_if(pending_.begin(), pending_.end(), [](StreamEvent const& event) {
                return std::holds_alternative<StreamEnd>(event) || std::holds_alternative<StreamError>(event);
            });
            if (last != pending_.end()) {
                pending_.erase(last + 1, pending_.end());
                closed_ = true;
            }
        }
        co_return true;
    }

    http::ResponseStream stream_;
    std::unique_ptr<ChunkDecoder> decoder_;
    std::vector<std::string> secrets_;
    std::vector<StreamEvent> pending_; // the start event, then those of the piece being read
    std::size_t taken_ = 0;
    bool body_ended_ = false;
    bool closed_ = false; // an end or error event is among the pending ones: nothing more is read
};

} // namespace

std::unique_ptr<ChatEventStream> make_chunk_stream(http::ResponseStream stream, std::unique_ptr<ChunkDecoder> decoder,
                                                   std::vector<std::string> secrets)
{
    return std::make_unique<ChunkEventStream>(std::move(stream), std::move(decoder), std::move(secrets));
}

} // namespace tarvex::llm::chat_client
