#pragma once
// The pieces of the browser sign-in flows that need no network: the proof key, the query
// encoding, the reading of the loopback callback and the two pages the browser is shown.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/fault.hpp"
#include "core/result.hpp"

namespace tarvex::auth {

// 64 lower-case hex digits: two random version-4 UUIDs without hyphens.
[[nodiscard]] std::string new_pkce_verifier();
// Its challenge is core's pkce_challenge.

// Keeps A-Z a-z 0-9 - . _ ~ and writes every other byte as %XX (upper-case hex).
[[nodiscard]] std::string percent_encode_component(std::string_view text);

[[nodiscard]] std::string google_start_url(std::string_view base, std::string_view redirect_uri,
                                           std::string_view challenge);
[[nodiscard]] std::string wechat_start_url(std::string_view base);
[[nodiscard]] std::string wechat_poll_url(std::string_view base, std::string_view session, std::string_view poll_token);

// Unrelated: a request that carries none of code, state and error (a favicon, a browser's
// speculative connection); it is turned away and the wait goes on.
enum class CallbackFailure : std::uint8_t {
    MissingCode, StateMismatch, AccessDenied, ProviderError, TimedOut, LocalIo, Unrelated
};

struct CallbackCode {
    std::string code;
};

// The code of the callback, or why there is none. The request line's target is read up to
// its first "?"; the path is not examined.
[[nodiscard]] std::variant<CallbackCode, CallbackFailure> parse_google_callback(std::string_view request,
                                                                               std::string_view expected_state);

// Operation "auth.google.callback"; never called for a mismatch or a decline.
[[nodiscard]] ClientFaultV1 callback_failure_to_command_error(CallbackFailure failure);

// The two pages alone, as the loopback listener serves them (200 and 400, text/html, no-store).
[[nodiscard]] std::string google_success_html();
[[nodiscard]] std::string google_mismatch_html();

// Whole HTTP answers (status line, headers, empty line, page) without a length header.
[[nodiscard]] std::string google_success_page();
[[nodiscard]] std::string google_mismatch_page();
[[nodiscard]] std::string not_found_answer();

} // namespace tarvex::auth
