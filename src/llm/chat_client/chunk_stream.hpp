#pragma once
// A chat event stream over a body that a family decodes piece by piece (Bedrock's event-stream
// frames, Ollama's JSON lines): a start event first, then the decoder's events as pieces arrive;
// a transfer that fails is an error event; the end of the body goes to the decoder, which may
// still end the stream or report a cut. Internal to the chat client.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "llm/chat_client/wire.hpp"

namespace tarvex::llm::chat_client {

class ChunkDecoder {
public:
    virtual ~ChunkDecoder() = default;
    // Appends the events this piece of the body completes.
    virtual void feed(std::string_view piece, std::vector<StreamEvent>& out) = 0;
    // The body ended: appends what that completes (an end event, or an error for a cut frame).
    virtual void finish(std::vector<StreamEvent>& out) = 0;
};

[[nodiscard]] std::unique_ptr<ChatEventStream> make_chunk_stream(http::ResponseStream stream,
                                                                 std::unique_ptr<ChunkDecoder> decoder,
                                                                 std::vector<std::string> secrets);

} // namespace tarvex::llm::chat_client
