#pragma once
// The Anthropic family: the Messages API and its typed server-sent events. Thinking blocks are
// reasoning, tool_use blocks are tool calls and tool responses travel as tool_result blocks of a
// user turn. Internal to the chat client; Vertex sends the same bodies to its Anthropic publisher.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "llm/chat_client/family.hpp"
#include "llm/chat_client/wire.hpp"

namespace tarvex::llm::chat_client {

[[nodiscard]] Family const& anthropic_family();

namespace anthropic {

// Where the model is named: in the body (Anthropic's own API), or in the URL with the version
// Vertex asks for in the body.
enum class Dialect { Anthropic, Vertex };
enum class Delivery { Whole, Streamed };

[[nodiscard]] std::string chat_body(std::string_view model, ChatRequest const& request, Dialect dialect,
                                    Delivery delivery);
[[nodiscard]] Result<ChatResponse> chat_response(std::string const& body, bool normalize,
                                                 std::vector<std::string> const& secrets);
// Reads the typed events: text, thinking and signature deltas as they come; a tool call whole
// when its block stops; the end at message_stop with the usage of message_start and
// message_delta; an error event as an error. Pings, unknown types and payloads that are not JSON
// are skipped.
[[nodiscard]] std::unique_ptr<SseDecoder> make_stream_decoder(std::vector<std::string> secrets);

} // namespace anthropic
} // namespace tarvex::llm::chat_client
