// The remote address policy: the address tables, the order of URL refusals, the judgement of
// whole address sets through a resolver stub (mixed, empty, silent), the retry rules of the
// streamable HTTP transport and the checks of configured headers. No packet leaves the host.

#include <thread>

#include <gtest/gtest.h>

#include "core/http_client.hpp"
#include "mcp/client/legacy_sse_transport.hpp"
#include "mcp/client/remote_address_policy.hpp"
#include "mcp/client/streamable_http_transport.hpp"
#include "mcp_fixture.hpp"
#include "support/time_net.hpp"

namespace tarvex::mcp::client {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::address;
using boost::asio::ip::make_address;
using mcp::testing::run;

TEST(RemoteAddressPolicyTest, PublicAndLoopbackTables)
{
    struct Case {
        char const* text;
        bool is_public;
    };
    std::vector<Case> public_cases = {
        {"100.63.255.255", true}, {"100.64.0.1", false},   {"100.128.0.1", true},    {"192.0.0.9", false},
        {"192.0.3.1", true},      {"198.17.255.255", true}, {"198.19.255.255", false}, {"198.20.0.0", true},
        {"0.0.0.0", false},       {"239.255.255.255", false}, {"255.255.255.255", false}, {"::ffff:10.0.0.1", false},
        {"::ffff:1.2.3.4", true}, {"2001:db8::1", false},  {"2001:1ff::1", false},   {"2001:200::1", true},
        {"2002::1", false},       {"3fff:fff::1", false},  {"3fff:1000::1", true},   {"4000::1", false},
        {"fe80::1", false},       {"::1", false},          {"10.1.2.3", false},      {"172.31.255.255", false},
        {"172.32.0.0", true},     {"169.254.1.1", false},  {"192.88.99.1", false},   {"203.0.113.7", false},
        {"8.8.8.8", true},        {"3ffe::1", false},      {"fc00::1", false},       {"64:ff9b::808:808", false},
        // The three documentation networks, each at both ends.
        {"192.0.2.0", false},     {"192.0.2.255", false},  {"198.51.100.0", false},  {"198.51.100.255", false},
        {"203.0.113.0", false},   {"203.0.113.255", false}, {"198.51.99.255", true}, {"203.0.114.0", true},
    };
    for (auto const& c : public_cases)
        EXPECT_EQ(is_public_ip_address(make_address(c.text)), c.is_public) << c.text;

    std::vector<Case> loopback_cases = {
        {"127.255.255.254", true}, {"::1", true}, {"::ffff:127.0.0.1", true}, {"::2", false},
        {"0:0:0:0:0:0:7f00:1", false}, {"128.0.0.1", false}, {"::ffff:128.0.0.1", false},
    };
    for (auto const& c : loopback_cases)
        EXPECT_EQ(is_loopback_ip_address(make_address(c.text)), c.is_public) << c.text;
}

TEST(RemoteAddressPolicyTest, UrlRefusalsComeInTheirOrder)
{
    struct Case {
        char const* url;
        char const* refusal; // empty when accepted
        char const* normalised;
    };
    std::vector<Case> cases = {
        {"http://127.0.0.1:3000/mcp", "", "http://127.0.0.1:3000/mcp"},
        {"HTTPS://LOCALHOST/mcp", "", "https://localhost/mcp"},
        {"https://example.com:443/x?q=1", "", "https://example.com/x?q=1"},
        {"http://example.com:80/", "", "http://example.com/"},
        {"http://example.com:8080/", "", "http://example.com:8080/"},
        {"not a url", "invalid remote MCP URL: ", ""},
        {"https://user@example.com/", "remote MCP URL must not contain credentials", ""},
        {"https://user:secret@example.com/", "remote MCP URL must not contain credentials", ""},
        {"ftp://user@example.com/", "remote MCP URL must not contain credentials", ""},
        {"https://localhost/mcp#", "remote MCP URL must not contain a fragment", ""},
        {"https://localhost/mcp#part", "remote MCP URL must not contain a fragment", ""},
        {"ws://localhost/", "remote MCP URL must use HTTP or HTTPS", ""},
        {"file:///etc/passwd", "remote MCP URL must use HTTP or HTTPS", ""},
        {"http:///path", "remote MCP URL must contain a host and port", ""},
        {"http://127.0.0.1.evil.example/mcp", "invalid remote MCP URL: ", ""},
        {"http://[::1].evil.example/mcp", "invalid remote MCP URL: ", ""},
        {"https://127.0.0.1:8443.evil.example/", "invalid remote MCP URL: ", ""},
    };
    for (auto const& c : cases) {
        auto validated = validate_remote_mcp_url(c.url);
        if (std::string_view(c.refusal).empty()) {
            ASSERT_TRUE(validated) << c.url << ": " << validated.error().message();
            EXPECT_EQ(validated->buffer(), c.normalised);
        } else {
            ASSERT_FALSE(validated) << c.url;
            EXPECT_EQ(validated.error().kind(), AppErrorKind::Validation) << c.url;
            EXPECT_TRUE(validated.error().message().starts_with(c.refusal)) << c.url << ": " << validated.error().message();
        }
    }
}

// A resolver stub that answers from a table and counts its calls.
struct StubResolver {
    std::map<std::string, std::vector<std::string>> answers;
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    RemoteMcpResolver get() const
    {
        return [answers = answers, calls = calls](std::string const& host, std::uint16_t) -> Result<std::vector<address>> {
            ++*calls;
            auto found = answers.find(host);
            if (found == answers.end())
                return std::unexpected(AppError::validation("Name or service not known"));
            std::vector<address> out;
            for (auto const& text : found->second)
                out.push_back(make_address(text));
            return out;
        };
    }
};

TEST(RemoteAddressPolicyTest, WholeAddressSetsAreJudgedAfterOneLookup)
{
    Runtime runtime(2, 2);
    StubResolver stub;
    stub.answers = {{"localhost", {"::1", "127.0.0.1", "127.0.0.1"}},
                    {"private.test", {"10.1.2.3"}},
                    {"mixed.test", {"127.0.0.1", "8.8.8.8"}},
                    {"public.test", {"8.8.4.4", "2606:4700::1111", "8.8.8.8"}},
                    {"empty.test", {}}};
    struct Case {
        std::string url;
        std::string refusal;
        std::vector<std::string> addresses;
    };
    std::string const unsafe = "remote MCP DNS resolved to an unsafe or mixed address set";
    std::vector<Case> cases = {
        {"http://localhost:8080/sse", "", {"127.0.0.1:8080", "[::1]:8080"}},
        {"http://127.0.0.1:3000/mcp", "", {"127.0.0.1:3000"}},
        {"http://[::1]:3000/mcp", "", {"[::1]:3000"}},
        {"http://public.test/mcp", unsafe, {}},
        {"https://public.test/mcp", "", {"8.8.4.4:443", "8.8.8.8:443", "[2606:4700::1111]:443"}},
        {"https://private.test/mcp", unsafe, {}},
        {"https://mixed.test/mcp", unsafe, {}},
        {"http://mixed.test/mcp", unsafe, {}},
        {"https://empty.test/mcp", unsafe, {}},
        {"https://10.0.0.1/mcp", unsafe, {}},
        {"https://unknown.test/mcp", "remote MCP DNS failed: Name or service not known", {}},
    };
    for (auto const& c : cases) {
        auto resolved = run(runtime, resolve_remote_mcp_host(runtime, c.url, stub.get()));
        if (c.refusal.empty()) {
            ASSERT_TRUE(resolved) << c.url << ": " << resolved.error().message();
            std::vector<std::string> got;
            for (auto const& entry : resolved->addresses) {
                auto host = entry.address().is_v6() ? "[" + entry.address().to_string() + "]" : entry.address().to_string();
                got.push_back(host + ":" + std::to_string(entry.port()));
            }
            EXPECT_EQ(got, c.addresses) << c.url;
        } else {
            ASSERT_FALSE(resolved) << c.url;
            EXPECT_EQ(resolved.error().kind(), AppErrorKind::Validation) << c.url;
            EXPECT_EQ(resolved.error().message(), c.refusal) << c.url;
        }
    }
    // IP literals are their own answer: five names were looked up, the literals never.
    EXPECT_EQ(*stub.calls, 8);
    // A refused URL is never looked up.
    auto credentials = run(runtime, resolve_remote_mcp_host(runtime, "https://u:p@localhost/", stub.get()));
    ASSERT_FALSE(credentials);
    EXPECT_EQ(*stub.calls, 8);
}

TEST(RemoteAddressPolicyTest, AResolverThatDoesNotAnswerInTimeIsATimeout)
{
    Runtime runtime(2, 2);
    auto release = std::make_shared<std::atomic<bool>>(false);
    RemoteMcpResolver stuck = [release](std::string const&, std::uint16_t) -> Result<std::vector<address>> {
        while (!*release)
            std::this_thread::sleep_for(10ms);
        return std::vector<address>{make_address("127.0.0.1")};
    };
    auto started = std::chrono::steady_clock::now();
    auto resolved = run(runtime, resolve_remote_mcp_host(runtime, "http://slow.test/", stuck, 300ms));
    auto elapsed = std::chrono::steady_clock::now() - started;
    *release = true;
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().kind(), AppErrorKind::Timeout);
    EXPECT_EQ(resolved.error().message(), "remote MCP DNS resolution timed out");
    EXPECT_LT(elapsed, tarvex::test::time_net(2s));
    EXPECT_EQ(remote_mcp_dns_limit, 30s);
}

TEST(RemoteAddressPolicyTest, OnlyTransientFailuresOfTheStreamableTransportAreRetried)
{
    std::string const http(streamable_http_transport_name);
    struct Case {
        std::string name;
        McpTransportFailure failure;
        bool retried;
    };
    std::vector<Case> cases = {
        {"503", {http, McpSendRefusal::Other, AppError::other("HTTP 503: unexpected status")}, true},
        {"408", {http, McpSendRefusal::Other, AppError::other("HTTP 408: unexpected status")}, true},
        {"429", {http, McpSendRefusal::Other, AppError::other("HTTP 429: unexpected status")}, true},
        {"500", {http, McpSendRefusal::Other, AppError::other("HTTP 500: unexpected status")}, true},
        {"502", {http, McpSendRefusal::Other, AppError::other("HTTP 502: unexpected status")}, true},
        {"504", {http, McpSendRefusal::Other, AppError::other("HTTP 504: unexpected status")}, true},
        {"501", {http, McpSendRefusal::Other, AppError::other("HTTP 501: unexpected status")}, false},
        {"404", {http, McpSendRefusal::Other, AppError::other("HTTP 404: unexpected status")}, false},
        {"401", {http, McpSendRefusal::Other, AppError::other("HTTP 401: unexpected status")}, false},
        {"409", {http, McpSendRefusal::Other, AppError::other("HTTP 409: unexpected status")}, false},
        {"connection refused", {http, McpSendRefusal::Other, AppError::io(IoErrorKind::Other, "Failed to connect to 127.0.0.1 port 1")}, true},
        {"cut answer", {http, McpSendRefusal::Other, AppError::io(IoErrorKind::UnexpectedEof, "transfer ended early")}, true},
        {"cancelled", {http, McpSendRefusal::Other, AppError::io(IoErrorKind::Interrupted, "transfer cancelled")}, false},
        {"connect deadline", {http, McpSendRefusal::Other, AppError::timeout("HTTP connect time-out: x")}, true},
        {"head deadline", {http, McpSendRefusal::Other, AppError::timeout("HTTP head time-out")}, true},
        {"a time-out of nobody's", {http, McpSendRefusal::Other, AppError::timeout("something else")}, false},
        {"body over its bound", {http, McpSendRefusal::Other, AppError::validation("response body exceeds 1048576 bytes")}, false},
        {"bad content type", {http, McpSendRefusal::Other, AppError::invalid_input("unexpected content type: text/html")}, false},
        {"the legacy SSE transport", {std::string(legacy_sse_transport_name), McpSendRefusal::Other, AppError::other("HTTP 503: x")}, false},
        {"the stdio transport", {"stdio", McpSendRefusal::WayGone, AppError::io(IoErrorKind::Other, "broken pipe")}, false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_retryable_mcp_http_status(c.failure), c.retried) << c.name;
}

TEST(RemoteAddressPolicyTest, HeadersAreCheckedAndMergedWithoutRegardToCase)
{
    auto converted = convert_mcp_http_headers({{"X-Custom", "a\tb"}, {"Authorization", "Bearer x"}});
    ASSERT_TRUE(converted);
    EXPECT_EQ(*converted, (std::vector<std::string>{"Authorization: Bearer x", "X-Custom: a\tb"}));
    auto merged = convert_mcp_http_headers({{"X-Custom", "one"}, {"x-custom", "two"}});
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->size(), 1u);

    struct Case {
        std::string name;
        std::string value;
        std::string refusal;
    };
    std::vector<Case> cases = {
        {"Bad Name", "v", "MCP HTTP header name rejected"},
        {"Bad:Name", "v", "MCP HTTP header name rejected"},
        {"", "v", "MCP HTTP header name rejected"},
        {"X-Line", "a\nb", "MCP HTTP header value rejected"},
        {"X-Return", "a\rb", "MCP HTTP header value rejected"},
        {"X-Nul", std::string("a\0b", 3), "MCP HTTP header value rejected"},
        {"X-Del", "a\x7f", "MCP HTTP header value rejected"},
    };
    for (auto const& c : cases) {
        auto refused = convert_mcp_http_headers({{c.name, c.value}});
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().kind(), AppErrorKind::SecurityViolation) << c.name;
        EXPECT_EQ(refused.error().message(), c.refusal) << c.name;
    }
}

TEST(LegacySseEndpointTest, EndpointsResolveOnlyWithinTheServersOrigin)
{
    std::string const server = "http://127.0.0.1:8080/sse?x=1";
    struct Case {
        std::string text;
        std::string resolved; // empty when refused
    };
    std::vector<Case> cases = {
        {"/message?sessionId=abc", "http://127.0.0.1:8080/message?sessionId=abc"},
        {"message", "http://127.0.0.1:8080/message"},
        {"http://127.0.0.1:8080/other", "http://127.0.0.1:8080/other"},
        {"HTTP://127.0.0.1:8080/upper", "http://127.0.0.1:8080/upper"},
        {"http://127.0.0.2:8080/message", ""},
        {"http://127.0.0.1:8081/message", ""},
        {"https://127.0.0.1:8080/message", ""},
        {"//127.0.0.2:8080/message", ""},
        {"http://user@127.0.0.1:8080/message", ""},
        {"/message#frag", ""},
        {"", ""},
    };
    for (auto const& c : cases) {
        auto resolved = resolve_sse_endpoint(server, c.text);
        if (c.resolved.empty()) {
            ASSERT_FALSE(resolved) << c.text;
            EXPECT_EQ(resolved.error().message(), c.text);
        } else {
            ASSERT_TRUE(resolved) << c.text;
            EXPECT_EQ(*resolved, c.resolved);
        }
    }
    EXPECT_TRUE(resolve_sse_endpoint("http://localhost/sse", "http://localhost:80/m"));
}

} // namespace
} // namespace tarvex::mcp::client
