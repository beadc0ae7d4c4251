#pragma once
// What every protocol family of the chat client shares: one HTTP exchange with the client's
// bounds, the error texts (status and the provider's own message, credentials masked, "timeout"
// for a missed bound) and small JSON helpers. Internal to the chat client, included in its .cpp
// files only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/http_async.hpp"
#include "core/result.hpp"
#include "llm/chat_client/chat_client.hpp"

namespace tarvex::llm::chat_client::wire {

struct Exchange {
    std::string method = "POST";
    std::string url;
    std::vector<std::string> headers; // "Name: value"
    std::optional<std::string> body;
};

[[nodiscard]] std::string_view adapter_name(ChatAdapter adapter);
// A request override sends the chat body to exactly its URL with exactly its headers; it names
// no place to list models, so a listing through it is an error.
[[nodiscard]] Exchange overridden(RequestOverride const& override_, std::string body);
[[nodiscard]] AppError listing_unavailable();
[[nodiscard]] AppError adapter_unavailable(ChatAdapter adapter);

// Every credential text of the target, to be masked wherever a provider echoes it.
[[nodiscard]] std::vector<std::string> secrets_of(Authentication const& auth);
[[nodiscard]] std::string masked(std::string text, std::vector<std::string> const& secrets);

// The provider's own message of an error body: {"error": {"message"}}, {"error": "..."},
// {"message"}, else the start of the body.
[[nodiscard]] std::string provider_message(std::string const& body);
// "HTTP <status>: <provider message>", masked.
[[nodiscard]] AppError status_error(long status, std::string const& body, std::vector<std::string> const& secrets);
// A transport failure; a missed bound says "timeout".
[[nodiscard]] AppError transport_error(AppError const& error);
[[nodiscard]] AppError invalid_body(std::string const& body, std::vector<std::string> const& secrets);

// Sends the exchange and reads the whole answer; a status outside 2xx is an error.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> perform(Runtime& runtime, Exchange exchange,
                                                                  ClientOptions options,
                                                                  std::vector<std::string> secrets);
// Sends the exchange and answers once a 2xx head is in (the body left to read); any other
// status is read whole and becomes the error.
[[nodiscard]] boost::asio::awaitable<Result<http::ResponseStream>>
open_stream(Runtime& runtime, Exchange exchange, ClientOptions options, std::vector<std::string> secrets);

// JSON text of a tool's parameters or a call's arguments: parsed, or a JSON string of the text.
[[nodiscard]] nlohmann::json parsed_or_text(std::string const& text);
// Compact JSON text; invalid UTF-8 is replaced rather than thrown on.
[[nodiscard]] std::string compact(nlohmann::json const& value);
// The text at key when it is a string, else none.
[[nodiscard]] std::optional<std::string> string_at(nlohmann::json const& object, std::string_view key);
// A count at key when it is an integer that fits 32 signed bits, else none.
[[nodiscard]] TokenCount count_at(nlohmann::json const& object, std::string_view key);

// A reply without reasoning of its own: "<think>...</think>" of its first text part becomes a
// reasoning part in front of it.
void normalize_reasoning(ChatResponse& response);

} // namespace tarvex::llm::chat_client::wire
