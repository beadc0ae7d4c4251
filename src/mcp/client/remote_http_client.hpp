#pragma once
// The HTTP client of one remote MCP connection: every request it builds goes straight to the
// approved addresses (no proxy, no lookup, no redirect) and carries the configured headers.

#include <optional>
#include <string>
#include <vector>

#include "core/http_async.hpp"

namespace tarvex::mcp::client {

struct RemoteHttpClient {
    Runtime& runtime;
    std::optional<http::PinnedHost> pin;
    std::vector<std::string> default_headers; // "Name: value"

    [[nodiscard]] http::StreamRequest request(std::string method, std::string url) const
    {
        http::StreamRequest request;
        request.method = std::move(method);
        request.url = std::move(url);
        request.headers = default_headers;
        request.schemes = http::Schemes::HttpOrHttps;
        request.redirects = http::Redirects::Refuse;
        request.direct = true;
        request.pin = pin;
        return request;
    }
};

} // namespace tarvex::mcp::client
