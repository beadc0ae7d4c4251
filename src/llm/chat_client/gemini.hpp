#pragma once
// The Gemini family: generateContent and its server-sent-events form. Thought parts are
// reasoning, functionCall parts are tool calls, tool responses travel as functionResponse parts
// named after the call they answer. Internal to the chat client; Vertex sends the same bodies.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "llm/chat_client/chat_client.hpp"

namespace tarvex::llm::chat_client::gemini {

[[nodiscard]] std::string chat_body(ChatRequest const& request);
[[nodiscard]] Result<ChatResponse> chat_response(std::string const& body, bool normalize,
                                                 std::vector<std::string> const& secrets);

[[nodiscard]] boost::asio::awaitable<Result<ChatResponse>> chat(Runtime& runtime, ServiceTarget target,
                                                                ChatRequest request, ClientOptions options);
[[nodiscard]] boost::asio::awaitable<Result<std::vector<std::string>>>
list_models(Runtime& runtime, ServiceTarget target, ClientOptions options);

} // namespace tarvex::llm::chat_client::gemini
