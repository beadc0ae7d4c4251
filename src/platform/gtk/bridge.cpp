/*
 * Carries calls from a page to the shell and brings answers and events back. The injected script
 * posts each call as JSON text with a token and an id; read_bridge_message turns that text into a
 * BridgeMessage, or into a failure with an address to reply to where one can be read.
 * answer_script and event_script build the JavaScript that ends in the page's _answer and
 * _dispatch functions. The two link scripts make their calls through the same window.__TARVEX__
 * object, so the bridge script has to have run before a link is clicked.
 */
#include "platform/gtk/bridge.hpp"

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

namespace tarvex::gtk {

namespace {

// Answers and events travel as JSON text inside an ASCII-only JavaScript string literal,
// which the page parses; nothing from a command reaches the page as code.
std::string js_string_literal(std::string_view text)
{
    // The third argument escapes everything outside ASCII, and the replace handler turns invalid
    // UTF-8 into U+FFFD where dump would otherwise throw.
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

} // namespace

// The token is drawn anew on each load, while ids restart at 1. An answer therefore has to match
// both: without the token, a late answer to call 1 of the previous load would settle call 1 of
// this one. An answer removes its pending entry, so a second one for the same id does nothing.
std::string_view bridge_script()
{
    // The guard at the top keeps a second run from replacing the pending calls and listeners.
    // Adding 256 keeps the leading zero of each token byte: 5 becomes 261, "105" in hex, then
    // "05". Bytes go through fromCharCode in blocks of 0x8000 because apply passes each one as an
    // argument, and engines limit how many they take. dispatch walks a copy of the list, so a
    // callback may unlisten without making the loop skip its neighbour, and a callback that throws
    // does not stop the rest.
    return R"JS((function () {
  "use strict";
  if (window.__TARVEX__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.tarvex;
  var tokenBytes = new Uint8Array(16);
  crypto.getRandomValues(tokenBytes);
  var token = Array.prototype.map.call(tokenBytes, function (b) { return (b + 256).toString(16).slice(1); }).join("");
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();

  function toBase64(bytes) {
    var text = "";
    for (var i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }

  function parse(text) {
    try { return JSON.parse(text); } catch (error) { return text; }
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      if (!channel) { reject("the Tarvex bridge is not available on this page"); return; }
      var id = nextId++;
      var message = { token: token, id: id, cmd: String(cmd) };
      if (args instanceof ArrayBuffer) message.bytes = toBase64(new Uint8Array(args));
      else if (ArrayBuffer.isView(args)) message.bytes = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      else message.args = args === undefined ? {} : args;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        channel.postMessage(JSON.stringify(message));
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  }

  function listen(event, callback) {
    var name = String(event);
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(callback);
    return function () { unlisten(name, callback); };
  }

  function unlisten(event, callback) {
    var list = listeners.get(String(event));
    if (!list) return;
    var at = list.indexOf(callback);
    if (at >= 0) list.splice(at, 1);
  }

  function answer(answerToken, id, ok, text) {
    if (answerToken !== token) return; // an answer for an earlier load of this page
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    (ok ? call.resolve : call.reject)(parse(text));
  }

  function dispatch(event, text) {
    var list = listeners.get(event);
    if (!list) return;
    var payload = parse(text);
    list.slice().forEach(function (callback) {
      try { callback({ event: event, payload: payload }); } catch (error) { console.error(error); }
    });
  }

  Object.defineProperty(window, "__TARVEX__", {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, _answer: answer, _dispatch: dispatch }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)JS";
}

std::string_view shell_link_script()
{
    // Attaching waits for DOMContentLoaded while the page is loading, as document.body may not
    // exist yet. The walk up from the clicked element stops at the nearest link, whether or not
    // that link qualifies, so a click on an image inside a link still counts.
    return R"JS((function () {
  "use strict";
  function attach() {
    document.body.addEventListener("click", function (event) {
      var element = event.target;
      while (element != null) {
        if (element.matches && element.matches("a")) {
          var address = element.href;
          if (address !== "" &&
              ["http://", "https://", "mailto:", "tel:"].some(function (prefix) { return address.startsWith(prefix); }) &&
              element.target === "_blank") {
            window.__TARVEX__.invoke("plugin:shell|open", { path: address });
            event.preventDefault();
          }
          break;
        }
        element = element.parentElement;
      }
    });
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", attach, { once: true });
  else attach();
})();
)JS";
}

std::string_view opener_link_script()
{
    // Clicks reach the body before the window, so the defaultPrevented test also keeps a link
    // already taken by a body listener from being opened twice. A plain link qualifies too when
    // Ctrl or Shift is held. composedPath finds links inside open shadow trees, where event.target
    // would name only the host element.
    return R"JS((function () {
  "use strict";
  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var link = event.composedPath().find(function (element) {
      return element instanceof Node && element.nodeName.toUpperCase() === "A";
    });
    if (!link || !link.href) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try { url = new URL(link.href); } catch (error) { return; }
    if (["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) {
      event.preventDefault();
      window.__TARVEX__.invoke("plugin:opener|open_url", { url: url.toString() });
    }
  });
})();
)JS";
}

// Gives either a message and no reply address, or a failure with the address if both token and id
// were readable.
BridgeRead read_bridge_message(std::string_view text)
{
    auto parsed = parse_json_text(text, peer_message_options);
    if (!parsed) {
        // A call that cannot be read (nested past the limit) is still answered, when its
        // address can be found in it.
        BridgeRead read{std::unexpected(AppError::invalid_input("bridge message is not JSON: " +
                                                                 json_failure_text(parsed.error()))),
                        std::nullopt};
        // The order matters: found[0] belongs to the token and found[1] to the id.
        std::string_view const keys[] = {"token", "id"};
        std::optional<nlohmann::json> found[2];
        find_members_leniently(text, keys, found);
        if (found[0] && found[0]->is_string() && found[1] && found[1]->is_number_unsigned())
            read.reply_to = BridgeReplyAddress{found[0]->get<std::string>(), found[1]->get<std::uint64_t>()};
        return read;
    }
    if (!parsed->is_object())
        return {std::unexpected(AppError::invalid_input("bridge message is not a JSON object")), std::nullopt};
    auto& value = *parsed;

    // Starts out as a success holding an empty message, which the steps below fill in or fail
    // replaces.
    BridgeRead read{BridgeMessage{}, std::nullopt};
    auto fail = [&read](std::string_view reason) {
        read.message = std::unexpected(AppError::invalid_input(std::string(reason)));
        // Moves read out together with any reply address set so far, so each use has to return at
        // once.
        return std::move(read);
    };
    auto const token = value.find("token");
    auto const id = value.find("id");
    auto const cmd = value.find("cmd");
    if (token == value.end() || !token->is_string())
        return fail("bridge message without a token");
    // Negative and fractional ids are refused here, since the id is read as a uint64_t below.
    if (id == value.end() || !id->is_number_unsigned())
        return fail("bridge message without an id");
    // Set before the command is checked so that later failures can be answered: token "ab" and id
    // 7 without a cmd fail with the address ("ab", 7).
    read.reply_to = BridgeReplyAddress{token->get<std::string>(), id->get<std::uint64_t>()};
    if (cmd == value.end() || !cmd->is_string())
        return fail("bridge message without a command");

    // Refers into read.message, which fail overwrites; do not use it after a failure.
    auto& message = *read.message;
    message.token = read.reply_to->token;
    message.id = read.reply_to->id;
    message.cmd = cmd->get<std::string>();
    // If a message has both members, bytes wins and args is ignored. With neither, the command
    // gets an empty object.
    if (auto const bytes = value.find("bytes"); bytes != value.end()) {
        if (!bytes->is_string())
            return fail("bridge message bytes are not text");
        auto decoded = base64_decode(bytes->get<std::string>());
        if (!decoded)
            return fail("bridge message bytes are not base64");
        message.args = std::move(*decoded);
    } else if (auto const args = value.find("args"); args != value.end()) {
        message.args = std::move(*args);
    } else {
        message.args = nlohmann::json::object();
    }
    // Success must not carry an address, as reply_to marks a failed message.
    read.reply_to.reset();
    return read;
}

Result<BridgeMessage> parse_bridge_message(std::string_view text)
{
    return read_bridge_message(text).message;
}

shell::CallOrigin page_origin(std::string_view uri)
{
    if (starts_with_ignoring_ascii_case(uri, fmt::format("{}:", app_scheme)))
        return shell::CallOrigin::Local;
    return shell::CallOrigin::Remote;
}

std::string answer_script(std::string_view token, std::uint64_t id, shell::CallAnswer const& answer)
{
    // On a page without the bridge the && stops the script quietly. The body is text inside a
    // literal, so {"a":1} is sent as "{\"a\":1}" and parsed by the page; a body that is not JSON
    // reaches the caller as the plain string.
    return fmt::format("window.__TARVEX__ && window.__TARVEX__._answer({}, {}, {}, {});", js_string_literal(token), id,
                       answer.ok ? "true" : "false", js_string_literal(answer.body));
}

std::string event_script(std::string_view event, nlohmann::json const& payload)
{
    // Encoded twice on purpose: once to JSON text here, then to a string literal below, because
    // _dispatch parses the text it receives. Unlike an answer, an event carries no token, so
    // whichever load of the page is current takes it.
    auto const text = payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    return fmt::format("window.__TARVEX__ && window.__TARVEX__._dispatch({}, {});", js_string_literal(event),
                       js_string_literal(text));
}

} // namespace tarvex::gtk
