#pragma once
// The Cohere family: v2 chat ("v2/chat") with a bearer key, its typed server-sent events, and the
// chat models of "v1/models". Internal to the chat client.

#include <memory>
#include <string>
#include <vector>

#include "llm/chat_client/family.hpp"
#include "llm/chat_client/wire.hpp"

namespace tarvex::llm::chat_client {

inline constexpr std::string_view cohere_endpoint = "https://api.cohere.com/";

[[nodiscard]] Family const& cohere_family();

[[nodiscard]] std::string cohere_chat_body(std::string const& model, ChatRequest const& request, bool stream);
[[nodiscard]] Result<ChatResponse> cohere_chat_response(std::string const& body, bool normalize,
                                                        std::vector<std::string> const& secrets);
// Events by their "type": content deltas (text or thinking), tool calls joined from their start
// and deltas and given whole at their end, the end at "message-end" with its finish reason and
// usage. Unknown types and payloads that are not JSON are skipped.
[[nodiscard]] std::unique_ptr<SseDecoder> make_cohere_stream_decoder(std::vector<std::string> secrets);

} // namespace tarvex::llm::chat_client
