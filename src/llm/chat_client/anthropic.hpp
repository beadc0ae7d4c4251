#pragma once
// The Anthropic family: the Messages API. Thinking blocks are reasoning, tool_use blocks are tool
// calls and tool responses travel as tool_result blocks of a user turn. Internal to the chat
// client; Vertex sends the same bodies to its Anthropic publisher.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "llm/chat_client/chat_client.hpp"

namespace tarvex::llm::chat_client::anthropic {

// Where the model is named: in the body (Anthropic's own API), or in the URL with the version
// Vertex asks for in the body.
enum class Dialect { Anthropic, Vertex };
enum class Delivery { Whole, Streamed };

[[nodiscard]] std::string chat_body(std::string_view model, ChatRequest const& request, Dialect dialect,
                                    Delivery delivery);
[[nodiscard]] Result<ChatResponse> chat_response(std::string const& body, bool normalize,
                                                 std::vector<std::string> const& secrets);

[[nodiscard]] boost::asio::awaitable<Result<ChatResponse>> chat(Runtime& runtime, ServiceTarget target,
                                                                ChatRequest request, ClientOptions options);
[[nodiscard]] boost::asio::awaitable<Result<std::vector<std::string>>>
list_models(Runtime& runtime, ServiceTarget target, ClientOptions options);

} // namespace tarvex::llm::chat_client::anthropic
