#pragma once
// Pieces every protocol family of the chat client shares: the exchange with the provider, error
// texts with credentials masked, and a streamed answer read as server-sent events. Internal to the
// chat client (it brings in Asio and nlohmann).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_async.hpp"
#include "llm/chat_client/chat_client.hpp"

namespace tarvex::llm::chat_client {

[[nodiscard]] std::string_view adapter_name(ChatAdapter adapter);

// Every credential text of the target, to be masked wherever a provider echoes it.
[[nodiscard]] std::vector<std::string> secrets_of(Authentication const& auth);
[[nodiscard]] std::string masked(std::string text, std::vector<std::string> const& secrets);

struct Exchange {
    std::string method = "POST";
    std::string url;
    std::vector<std::string> headers; // "Name: value"
    std::optional<std::string> body;
};

// The provider's own message of an error body: {"error": {"message"}}, {"error": "..."},
// {"message"}, else the start of the body.
[[nodiscard]] std::string provider_message(std::string const& body);
// "HTTP <status>: <provider message>", credentials masked.
[[nodiscard]] AppError status_error(long status, std::string const& body, std::vector<std::string> const& secrets);
[[nodiscard]] AppError transport_error(AppError const& error);
[[nodiscard]] AppError invalid_body(std::string const& body, std::vector<std::string> const& secrets);
// A text that holds JSON as that value, any other text as a JSON string.
[[nodiscard]] nlohmann::json parsed_or_text(std::string const& text);
// Compact JSON text; invalid UTF-8 is replaced rather than thrown on.
[[nodiscard]] std::string compact(nlohmann::json const& value);
// The text at key when it is a string, else nothing.
[[nodiscard]] std::optional<std::string> string_at(nlohmann::json const& object, std::string_view key);
// The count at key when it is an integer that fits 32 signed bits, else nothing.
[[nodiscard]] std::optional<std::int32_t> count_at(nlohmann::json const& object, std::string_view key);
// A reply without reasoning of its own: "<think>...</think>" of its first text part becomes a
// reasoning part in front of it.
void normalize_reasoning(ChatResponse& response);

// A request override sends the chat body to exactly its URL with exactly its headers; it names no
// place to list models, so a listing through it is an error.
[[nodiscard]] Exchange overridden(RequestOverride const& override_, std::string body);
[[nodiscard]] AppError listing_unavailable();

// The whole answer of a 2xx exchange; any other status is status_error().
[[nodiscard]] boost::asio::awaitable<Result<std::string>>
perform(Runtime& runtime, Exchange exchange, ClientOptions const& options, std::vector<std::string> const& secrets);
// A streamed exchange whose 2xx head arrived, bound by the connect time-out only; any other
// status reads the (bounded) body and is status_error().
[[nodiscard]] boost::asio::awaitable<Result<http::ResponseStream>>
open_stream(Runtime& runtime, Exchange exchange, ClientOptions const& options, std::vector<std::string> const& secrets);

// Turns one family's server-sent events into chat events.
class SseDecoder {
public:
    virtual ~SseDecoder() = default;
    // Appends the chat events this server-sent event completes; an end or error event finishes
    // the stream.
    virtual void event(http::SseEvent const& event, std::vector<StreamEvent>& out) = 0;
};

// A chat event stream over a server-sent-event body: a start event first, then what the decoder
// makes of each event; a body that fails is an error event, one that ends before the decoder's
// end event ends the stream without one.
[[nodiscard]] std::unique_ptr<ChatEventStream> make_sse_stream(http::ResponseStream stream,
                                                               std::unique_ptr<SseDecoder> decoder,
                                                               std::vector<std::string> secrets);

} // namespace tarvex::llm::chat_client
