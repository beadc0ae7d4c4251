#pragma once
// The one form of the market's requests to the code-hosting service: a GET with its user agent
// and no credentials, every deadline at the time limit, redirects followed to https only, and
// the body bounded. Include only in .cpp files: it brings in the asynchronous HTTP client.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/http_async.hpp"

namespace tarvex::plugin_market {

[[nodiscard]] inline http::StreamRequest market_get_request(std::string url, std::string_view user_agent,
                                                            std::chrono::milliseconds time_limit,
                                                            std::uint64_t max_body_bytes)
{
    http::StreamRequest request;
    request.url = std::move(url);
    request.headers = {"User-Agent: " + std::string(user_agent)};
    request.redirects = http::Redirects::FollowToHttps;
    request.connect_timeout = time_limit;
    request.idle_timeout = time_limit;
    request.total_timeout = time_limit;
    request.max_body_bytes = max_body_bytes;
    return request;
}

} // namespace tarvex::plugin_market
