#pragma once
// The loopback end of an MCP OAuth sign-in: the listener the authorization server redirects the
// browser to, the verdict on each request that reaches it, and the pages the browser is shown.
// The query of a redirect carries the authorization code: nothing here logs it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::mcp {

// The whole wait, from its start to the redirect; a silent connection does not extend it.
inline constexpr std::chrono::milliseconds mcp_oauth_callback_wait{180'000};
// A longer request head is answered 431 and the wait goes on.
inline constexpr std::size_t mcp_oauth_callback_header_limit = 4096;
inline constexpr std::string_view mcp_oauth_redirect_path = "/oauth/mcp";

enum class McpOAuthCallbackVerdict : std::uint8_t { Authorized, StateMismatch, Ignored, Cancelled, Failed };

// The verdict on one request: the code and state for Authorized, the message for Failed.
struct McpOAuthCallbackOutcome {
    McpOAuthCallbackVerdict verdict = McpOAuthCallbackVerdict::Ignored;
    std::string code;
    std::string state;
    std::string message;
    bool operator==(McpOAuthCallbackOutcome const&) const = default;
};

enum class McpOAuthCallbackEnd : std::uint8_t { Code, Cancelled, Failed };

// What the wait gives the authorization run.
struct McpOAuthCallbackResult {
    McpOAuthCallbackEnd end = McpOAuthCallbackEnd::Failed;
    std::string code;
    std::string state;
    std::string message;
};

// The decoded value of the first query parameter of that name (names compared exactly and
// undecoded); none without a "?" or such a parameter. A "#" is not cut off.
[[nodiscard]] std::optional<std::string> find_query_parameter(std::string_view url, std::string_view name);
// The verdict on one request text: its request line's target decides; any path is taken, the
// state binds the redirect.
[[nodiscard]] McpOAuthCallbackOutcome parse_mcp_oauth_callback(std::string_view request, std::string_view expected_state);

// The page the browser is shown around a body fragment, one line of HTML.
[[nodiscard]] std::string mcp_oauth_callback_page(std::string_view body);
// A whole HTTP answer with that page, ended by closing the connection (no length header).
[[nodiscard]] std::string mcp_oauth_callback_response(std::uint16_t status, std::string_view body);

// The loopback listener of one run, on 127.0.0.1 only with an ephemeral port, on core's loopback
// server: connections are served concurrently, each request is read within the server's read
// deadline, a foreign Host is refused before any parsing. Until the listener is armed (`expect`,
// or the wait) every request is turned away. Closed when dropped.
class McpOAuthCallbackListener {
public:
    // Errors: io (nothing could be bound).
    [[nodiscard]] static Result<std::unique_ptr<McpOAuthCallbackListener>> open(Runtime& runtime);
    ~McpOAuthCallbackListener();
    McpOAuthCallbackListener(McpOAuthCallbackListener const&) = delete;
    McpOAuthCallbackListener& operator=(McpOAuthCallbackListener const&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // "http://127.0.0.1:<port>/oauth/mcp".
    [[nodiscard]] std::string redirect_uri() const;
    // From here on a redirect that carries `expected_state` is kept for the wait, however soon it
    // comes: a run arms the listener before it opens the browser, which may come back before the
    // wait begins.
    void expect(std::string expected_state);
    void close();

    struct Impl;

private:
    explicit McpOAuthCallbackListener(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
    friend boost::asio::awaitable<McpOAuthCallbackResult>
    wait_for_mcp_oauth_callback(McpOAuthCallbackListener& listener, std::string expected_state,
                                std::chrono::milliseconds limit);
};

// Waits until a redirect carries the expected state with a code (Code), the user's refusal
// (Cancelled) or another error (Failed, "授权失败: " + error), or the limit passes (Failed,
// "OAuth 授权超时，请重试。"). Wrong states and unrelated requests are answered and the wait goes
// on. One wait per listener.
[[nodiscard]] boost::asio::awaitable<McpOAuthCallbackResult>
wait_for_mcp_oauth_callback(McpOAuthCallbackListener& listener, std::string expected_state,
                            std::chrono::milliseconds limit);
// The same with limit at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<McpOAuthCallbackResult>
wait_for_mcp_oauth_callback(McpOAuthCallbackListener& listener, std::string expected_state)
{
    return wait_for_mcp_oauth_callback(listener, std::move(expected_state), mcp_oauth_callback_wait);
}

} // namespace tarvex::mcp
