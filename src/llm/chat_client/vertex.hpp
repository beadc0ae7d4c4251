#pragma once
// The Vertex family: Gemini models through Vertex's generateContent, "claude-" models through its
// Anthropic publisher (rawPredict). Authenticated with an API key, else a bearer token from a
// service-account file or application-default credentials. The endpoint is the account's
// project and location, ending in "/". Internal to the chat client.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "llm/chat_client/chat_client.hpp"

namespace tarvex::llm::chat_client::vertex {

enum class Publisher { Google, Anthropic };
[[nodiscard]] Publisher publisher_of(std::string_view model);

[[nodiscard]] boost::asio::awaitable<Result<ChatResponse>> chat(Runtime& runtime, ServiceTarget target,
                                                                ChatRequest request, ClientOptions options);
// The models of both publishers, from the publisher-model listing of the endpoint's host.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<std::string>>>
list_models(Runtime& runtime, ServiceTarget target, ClientOptions options);

} // namespace tarvex::llm::chat_client::vertex
