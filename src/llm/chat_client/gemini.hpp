#pragma once
// The Gemini family: generateContent and its server-sent-events form (streamGenerateContent with
// alt=sse). Thought parts are reasoning, functionCall parts are tool calls, tool responses travel
// as functionResponse parts named after the call they answer. Internal to the chat client;
// Vertex sends the same bodies to its Google publisher.

#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "llm/chat_client/family.hpp"
#include "llm/chat_client/wire.hpp"

namespace tarvex::llm::chat_client {

[[nodiscard]] Family const& gemini_family();

namespace gemini {

[[nodiscard]] std::string chat_body(ChatRequest const& request);
[[nodiscard]] Result<ChatResponse> chat_response(std::string const& body, bool normalize,
                                                 std::vector<std::string> const& secrets);
// Reads each event as one partial response: text and thought parts as they come, each call
// whole, thought signatures passed on; the chunk that names a finish reason ends the stream with
// the usage it carries. An error object is an error; payloads that are not JSON are skipped.
[[nodiscard]] std::unique_ptr<SseDecoder> make_stream_decoder(std::vector<std::string> secrets);

} // namespace gemini
} // namespace tarvex::llm::chat_client
