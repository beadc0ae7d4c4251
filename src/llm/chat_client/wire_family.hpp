#pragma once
// The request and stream glue of the families built on one chat exchange: a chat is the exchange
// performed and its reply read; a stream is the same exchange asking for a streamed answer, read
// by the family's decoder (server-sent events, or a body in the family's own framing). A family
// says only what is its own (the exchange, the reply, the decoder) and lists models its own way.
// Internal to the chat client.

#include "llm/chat_client/chunk_stream.hpp"
#include "llm/chat_client/family.hpp"
#include "llm/chat_client/wire.hpp"

namespace tarvex::llm::chat_client {

enum class Answer { Whole, Streamed };

struct ChatWire {
    // The chat exchange of the request, its body asking for the answer whole or streamed.
    Exchange (*exchange)(ServiceTarget const& target, ChatRequest const& request, Answer answer);
    Result<ChatResponse> (*reply)(std::string const& body, bool normalize, std::vector<std::string> const& secrets);
    // Exactly one of the two: a streamed answer as server-sent events, or in the family's framing.
    SseDecoderFactory sse_decoder = nullptr;
    std::unique_ptr<ChunkDecoder> (*chunk_decoder)(std::vector<std::string> secrets) = nullptr;
};

class WireFamily : public Family {
public:
    explicit WireFamily(ChatWire wire) : wire_(wire) {}

    [[nodiscard]] boost::asio::awaitable<Result<ChatResponse>>
    chat(Runtime& runtime, ServiceTarget const& target, ChatRequest const& request,
         ClientOptions const& options) const override;
    [[nodiscard]] boost::asio::awaitable<Result<std::unique_ptr<ChatEventStream>>>
    stream(Runtime& runtime, ServiceTarget const& target, ChatRequest const& request,
           ClientOptions const& options) const override;

private:
    ChatWire wire_;
};

} // namespace tarvex::llm::chat_client
