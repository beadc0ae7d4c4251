#pragma once
// Pieces every protocol family of the chat client shares: the exchange with the provider, error
// texts with credentials masked, and a streamed answer read as server-sent events. Internal to the
// chat client (it brings in Asio and nlohmann).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_async.hpp"
#include "core/json.hpp"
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
    // No proxy at all: the metadata and container endpoints hand out credentials to this machine
    // only, and a proxy would carry them off it.
    bool direct = false;
};

// The provider's own message of an error body: {"error": {"message"}}, {"error": "..."},
// {"message"}, else the start of the body.
[[nodiscard]] std::string provider_message(std::string const& body);
// "HTTP <status>: <provider message>", credentials masked.
[[nodiscard]] AppError status_error(long status, std::string const& body, std::vector<std::string> const& secrets);
[[nodiscard]] AppError transport_error(AppError const& error);
[[nodiscard]] AppError invalid_body(std::string const& body, std::vector<std::string> const& secrets);
// The text of the first <name> element of an XML document (its character data, the five
// predefined entities decoded), none without one: AWS's query services answer in XML.
[[nodiscard]] std::optional<std::string> xml_element(std::string_view xml, std::string_view name);
// Bounds of a credential fetch within the request's own: a connect bound of `connect` at most,
// half a minute in all, and a small body (credential documents are a few kilobytes).
[[nodiscard]] ClientOptions credential_bounds(ClientOptions const& options, std::chrono::milliseconds connect);
// An application/x-www-form-urlencoded body of these pairs.
[[nodiscard]] std::string form_body(std::vector<std::pair<std::string_view, std::string_view>> const& pairs);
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

// A model name as one segment of a URL path: "/", "?", "#" and the like are escaped, so that a
// name cannot reach another path of the provider. "@" stays: versioned names carry it.
[[nodiscard]] std::string model_segment(std::string_view model);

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

// Opens a streamed chat exchange (asking for server-sent events) and reads it with a decoder the
// factory makes for these secrets.
using SseDecoderFactory = std::unique_ptr<SseDecoder> (*)(std::vector<std::string> secrets);
[[nodiscard]] boost::asio::awaitable<Result<std::unique_ptr<ChatEventStream>>>
open_sse_chat(Runtime& runtime, Exchange exchange, ClientOptions const& options, std::vector<std::string> secrets,
              SseDecoderFactory decoder);

// A model listing over pages; the caller keeps the arguments alive while it runs. `page` gives the
// exchange for the page after `token` (empty for the first); `read` appends a page's names and
// gives the next token (nothing, empty or the same token: the last page), or not valid when the
// page is not the listing's shape.
struct PageRead {
    bool valid = true;
    std::optional<std::string> next;
};
using PageExchange = std::function<Exchange(std::string const& token)>;
using PageReader = std::function<PageRead(nlohmann::json const& page, std::vector<std::string>& names)>;
[[nodiscard]] boost::asio::awaitable<Result<std::vector<std::string>>>
list_pages(Runtime& runtime, ClientOptions const& options, std::vector<std::string> const& secrets,
           PageExchange const& page, PageReader const& read);

} // namespace tarvex::llm::chat_client
