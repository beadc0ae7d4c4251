#pragma once
// The page bridge between the front-end and the shell: the scripts injected into the program's
// own pages, the message a page posts for each call, and the scripts that carry answers and
// events back. Pure text and JSON work; the web view plumbing is in window_host.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/shell/call.hpp"

namespace tarvex::gtk {

// The custom URI scheme of the program's own pages ("tarvex://localhost/index.html").
inline constexpr std::string_view app_scheme = "tarvex";
inline constexpr std::string_view app_origin = "tarvex://localhost";
// The script message handler the bridge posts to (window.webkit.messageHandlers.tarvex).
inline constexpr std::string_view message_handler_name = "tarvex";

// Defines window.__TARVEX__ (invoke, listen, unlisten) at document start.
[[nodiscard]] std::string_view bridge_script();
// Routes "_blank" links with a web or mail scheme to "plugin:shell|open" (body listener).
[[nodiscard]] std::string_view shell_link_script();
// Routes new-window link clicks to "plugin:opener|open_url" (window listener).
[[nodiscard]] std::string_view opener_link_script();

// One call as a page posts it: {"token", "id", "cmd", "args"} or, for a byte payload,
// {"token", "id", "cmd", "bytes": base64}.
struct BridgeMessage {
    std::string token; // identifies the page instance that waits for the answer
    std::uint64_t id = 0;
    std::string cmd;
    shell::CallArgs args;
};

// A lone UTF-16 surrogate escape (a string cut inside a pair by the page's JSON.stringify) reads
// as U+FFFD; nesting deeper than the core's limit fails like any text that is not JSON.
[[nodiscard]] Result<BridgeMessage> parse_bridge_message(std::string_view text);

// Where a message that cannot be taken as a call is answered: its token and id, when both could
// be read, so that the page's promise settles with the failure instead of waiting for ever.
struct BridgeReplyAddress {
    std::string token;
    std::uint64_t id = 0;
};

struct BridgeRead {
    Result<BridgeMessage> message;
    std::optional<BridgeReplyAddress> reply_to; // set only when message failed
};

[[nodiscard]] BridgeRead read_bridge_message(std::string_view text);

// Pages of the program's own scheme are local; every other page is remote.
[[nodiscard]] shell::CallOrigin page_origin(std::string_view uri);

// The script that settles a call's promise in the page that made it.
[[nodiscard]] std::string answer_script(std::string_view token, std::uint64_t id, shell::CallAnswer const& answer);
// The script that hands an event to the page's listeners.
[[nodiscard]] std::string event_script(std::string_view event, nlohmann::json const& payload);

} // namespace tarvex::gtk
