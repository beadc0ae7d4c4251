#pragma once
// The built-in internet search: the query screened for personal data, sent to the cloud search
// service (one renewal of the sign-in after a refused token), and the hits cleaned and framed
// as untrusted material for the agent.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex {
class Runtime;
}
namespace tarvex::auth {
class CloudSession;
}
namespace tarvex::config {
struct AppSettings;
}

namespace tarvex::tools {

struct InternetSearchSettings {
    std::string cloud_base_url;
    std::string device_token;
    // When set, each call reads the address and the token afresh from the live settings, and a
    // refused token is renewed through it.
    std::shared_ptr<auth::CloudSession> session;
};

// Copies of `tarvex_proxy_url` and `device_token` (unset: empty); no session.
[[nodiscard]] InternetSearchSettings build_internet_search_settings(config::AppSettings const& settings);
// (base address, token), from the live settings when there is a session.
[[nodiscard]] std::pair<std::string, std::string> current_internet_search_settings(InternetSearchSettings const& settings);

// The result text as a JSON string, or the failure of the call.
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>>
run_internet_search(Runtime& runtime, InternetSearchSettings settings, nlohmann::json arguments);

struct InternetSearchAnswer {
    std::uint16_t status = 0;
    nlohmann::json body;
};
// One POST to base + "/v1/internet/search"; the body read as JSON whatever the status.
[[nodiscard]] boost::asio::awaitable<Result<InternetSearchAnswer>>
send_internet_search_request(Runtime& runtime, std::string base, std::string token, std::string query,
                             std::int64_t max_results);

// Tags become spaces, white space runs one space, at most max_chars characters ("…" last).
[[nodiscard]] std::string clean_search_text(std::string_view text, std::size_t max_chars);
[[nodiscard]] std::string escape_markdown_text(std::string_view text);
// The text without white space and "-".
[[nodiscard]] std::string compact_for_sensitive_scan(std::string_view text);
// True when the query carries a phone, identity-card, bank-card number or an e-mail address.
[[nodiscard]] bool query_is_sensitive(std::string_view query);
// The framed text of a 2xx answer.
[[nodiscard]] std::string internet_search_result_text(nlohmann::json const& body);

// The tool as start-up registers it ("tarvex.builtins", no approval).
[[nodiscard]] RegisteredTool internet_search_tool_definition(Runtime& runtime, InternetSearchSettings settings);

} // namespace tarvex::tools
