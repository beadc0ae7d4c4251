#include "llm/chat_conformance.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/scripted_server.hpp"
#include "llm/error_class.hpp"
#include "storage/storage_fixture.hpp"

namespace tarvex::testing::conformance {

namespace {

namespace bhttp = boost::beast::http;

// Between two pieces of an answer: long enough for the client to read them apart.
constexpr std::chrono::milliseconds piece_pause{3};

std::string lower(std::string text)
{
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

asio::awaitable<std::optional<WireRequest>> read_request(tcp::socket& socket)
{
    boost::beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> message;
    auto [error, bytes] = co_await bhttp::async_read(socket, buffer, message, asio::as_tuple(asio::use_awaitable));
    (void)bytes;
    if (error)
        co_return std::nullopt;
    WireRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (auto const& field : message)
        request.headers[lower(std::string(field.name_string()))] = std::string(field.value());
    request.body = std::move(message.body());
    co_return request;
}

// Chunked, so that a cut answer is one the client can tell from a finished one.
asio::awaitable<void> write_reply(tcp::socket& socket, WireReply reply)
{
    socket.set_option(tcp::no_delay(true));
    auto head = fmt::format("HTTP/1.1 {} Fake\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\n"
                            "Connection: close\r\n\r\n",
                            reply.status, reply.content_type);
    if (!co_await write_text(socket, head))
        co_return;
    for (auto const& piece : reply.pieces) {
        if (piece.empty())
            continue;
        if (!co_await write_text(socket, fmt::format("{:x}\r\n{}\r\n", piece.size(), piece)))
            co_return;
        co_await pause_for(socket, piece_pause);
    }
    switch (reply.ending) {
    case Ending::Complete:
        (void)co_await write_text(socket, "0\r\n\r\n");
        co_await until_closed(socket);
        break;
    case Ending::Cut: {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        break;
    }
    case Ending::Silent: co_await until_closed(socket); break;
    }
}

template <class T>
std::string describe(Result<T> const& result)
{
    return result ? std::string("success") : format_app_error(result.error());
}

std::vector<cc::ChatPart> const& parts_of(Result<cc::ChatResponse> const& result)
{
    static std::vector<cc::ChatPart> const none;
    return result ? result->parts : none;
}

void expect_parts(std::vector<cc::ChatPart> const& got, std::vector<cc::ChatPart> const& expected)
{
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("part " + std::to_string(i));
        ASSERT_EQ(got[i].index(), expected[i].index());
        if (auto const* text = std::get_if<cc::TextPart>(&expected[i]))
            EXPECT_EQ(std::get<cc::TextPart>(got[i]).text, text->text);
        else if (auto const* reasoning = std::get_if<cc::ReasoningPart>(&expected[i]))
            EXPECT_EQ(std::get<cc::ReasoningPart>(got[i]).text, reasoning->text);
        else {
            auto const& call = std::get<cc::ToolCallPart>(expected[i]);
            auto const& seen = std::get<cc::ToolCallPart>(got[i]);
            EXPECT_EQ(seen.call_id, call.call_id);
            EXPECT_EQ(seen.name, call.name);
            EXPECT_EQ(json::parse(seen.arguments_json), json::parse(call.arguments_json));
        }
    }
}

cc::ChatMessage message(cc::ChatRole role, std::string text)
{
    cc::ChatMessage out;
    out.role = role;
    out.text = text;
    if (role != cc::ChatRole::Tool)
        out.parts.emplace_back(cc::TextPart{std::move(text)});
    return out;
}

cc::ChatTool weather_tool()
{
    return {"get_weather", "The weather of a city",
            R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})", false};
}

cc::ToolCallPart weather_call() { return {"call_7", "get_weather", R"({"city":"Paris"})"}; }

struct Case {
    std::string name;
    cc::ChatRequest request;
    Answer answer;
    // What the provider must have read.
    std::vector<SeenMessage> seen;
};

std::vector<Case> answer_cases()
{
    cc::ChatRequest plain;
    plain.messages = {message(cc::ChatRole::System, "Be brief."), message(cc::ChatRole::User, "Say hi")};
    plain.options.temperature = 0.0;
    plain.options.max_tokens = 64;

    cc::ChatRequest asks_tool = plain;
    asks_tool.messages = {message(cc::ChatRole::User, "Weather in Paris?")};
    asks_tool.tools = {weather_tool()};

    // The next turn: the call, its result and the answer that uses it.
    cc::ChatRequest with_result = asks_tool;
    cc::ChatMessage call_turn;
    call_turn.role = cc::ChatRole::Assistant;
    call_turn.parts = {cc::ReasoningPart{"Look it up."}, weather_call()};
    auto result = message(cc::ChatRole::Tool, R"({"sky":"sunny"})");
    result.tool_call_id = "call_7";
    with_result.messages.push_back(call_turn);
    with_result.messages.push_back(result);

    SeenMessage system{"system", "Be brief.", {}, {}};
    SeenMessage hi{"user", "Say hi", {}, {}};
    SeenMessage paris{"user", "Weather in Paris?", {}, {}};
    SeenMessage called{"assistant", "", {weather_call()}, {}};
    SeenMessage answered{"tool", R"({"sky":"sunny"})", {}, "call_7"};

    return {
        {"plain answer", plain, {{cc::TextPart{"Hello there."}}, false, std::nullopt}, {system, hi}},
        {"two text parts", plain, {{cc::TextPart{"One."}, cc::TextPart{"Two."}}, false, std::nullopt}, {system, hi}},
        {"reasoning", plain, {{cc::ReasoningPart{"Plan it."}, cc::TextPart{"Hi."}}, false, std::nullopt}, {system, hi}},
        {"tool call", asks_tool, {{weather_call()}, true, std::nullopt}, {paris}},
        {"tool result in the next turn", with_result, {{cc::TextPart{"It is sunny."}}, false, std::nullopt},
         {paris, called, answered}},
        {"usage", plain, {{cc::TextPart{"Hi."}}, false, Tokens{120, 20, 30}}, {system, hi}},
    };
}

void expect_seen(Family const& family, SeenChat const& seen, Case const& sent, std::string const& model)
{
    EXPECT_EQ(seen.model, model);
    EXPECT_FALSE(seen.streamed);
    std::vector<std::string> tools;
    for (auto const& tool : sent.request.tools)
        tools.push_back(tool.name);
    EXPECT_EQ(seen.tool_names, tools);
    ASSERT_EQ(seen.messages.size(), sent.seen.size());
    for (std::size_t i = 0; i < seen.messages.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        auto const& got = seen.messages[i];
        auto const& expected = sent.seen[i];
        EXPECT_EQ(got.role, expected.role);
        EXPECT_EQ(got.text, expected.text);
        ASSERT_EQ(got.calls.size(), expected.calls.size());
        for (std::size_t c = 0; c < got.calls.size(); ++c) {
            EXPECT_EQ(got.calls[c].name, expected.calls[c].name);
            EXPECT_EQ(json::parse(got.calls[c].arguments_json), json::parse(expected.calls[c].arguments_json));
            if (family.links == Family::Link::CallId) {
                EXPECT_EQ(got.calls[c].call_id, expected.calls[c].call_id);
            }
        }
        if (expected.role == "tool") {
            EXPECT_EQ(got.answers, family.links == Family::Link::CallId ? expected.answers : "get_weather");
        }
    }
}

} // namespace

std::optional<std::string> WireRequest::header(std::string const& name) const
{
    auto found = headers.find(lower(name));
    return found == headers.end() ? std::nullopt : std::optional<std::string>(found->second);
}

json WireRequest::json_body() const
{
    auto parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
        ADD_FAILURE() << "request body is not JSON: " << body;
        return nullptr;
    }
    return parsed;
}

WireReply WireReply::json_body(unsigned status, json const& body) { return {status, "application/json", {body.dump()}}; }

struct ChatFake::Server {
    explicit Server(ChatFake& fake)
        : scripted([&fake](tcp::socket& socket) -> asio::awaitable<void> {
              auto request = co_await read_request(socket);
              if (!request)
                  co_return;
              fake.record(*request);
              auto reply = fake.answer(*request);
              co_await write_reply(socket, std::move(reply));
          },
                   2)
    {
    }
    ScriptedServer scripted;
};

ChatFake::ChatFake(Script script) : script_(std::move(script)), server_(std::make_unique<Server>(*this)) {}
ChatFake::~ChatFake() = default;

std::string ChatFake::url(std::string const& path) const { return server_->scripted.url(path); }

std::vector<WireRequest> ChatFake::requests() const
{
    std::lock_guard lock(mutex_);
    return seen_;
}

void ChatFake::record(WireRequest request)
{
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(request));
}

void run_chat_conformance(Family const& family)
{
    Runtime runtime{2, 1};
    std::string const model = "model-under-test";

    for (auto const& sent : answer_cases()) {
        SCOPED_TRACE(family.name + ": " + sent.name);
        ChatFake fake([&](WireRequest const&) { return family.answer(sent.answer); });
        auto answered = run(runtime, cc::chat(runtime, family.target(fake, model), sent.request, family.options));
        ASSERT_TRUE(answered) << describe(answered);
        expect_parts(parts_of(answered), sent.answer.parts);
        EXPECT_EQ(answered->stop_reason, sent.answer.wants_tool ? family.tool_stop_word : family.stop_word);
        if (sent.answer.usage) {
            auto const& usage = answered->usage;
            auto const& tokens = *sent.answer.usage;
            EXPECT_EQ(usage.prompt_tokens, tokens.prompt);
            EXPECT_EQ(usage.completion_tokens, tokens.completion);
            EXPECT_EQ(usage.total_tokens.value_or(tokens.prompt + tokens.completion), tokens.prompt + tokens.completion);
            ASSERT_TRUE(usage.prompt_tokens_details);
            EXPECT_EQ(usage.prompt_tokens_details->cached_tokens, tokens.cached);
        }
        auto requests = fake.requests();
        ASSERT_EQ(requests.size(), 1u);
        expect_seen(family, family.read_chat(requests[0], family.secret), sent, model);
    }

    struct Refusal {
        unsigned status;
        std::string message;
        std::string_view category;
    };
    for (auto const& refusal : {Refusal{401, "invalid key " + family.secret, "authentication"},
                                Refusal{429, "Too many requests, slow down", "rate_limited"}}) {
        SCOPED_TRACE(family.name + ": HTTP " + std::to_string(refusal.status));
        ChatFake fake([&](WireRequest const&) { return family.error(refusal.status, refusal.message); });
        cc::ChatRequest request;
        request.messages = {message(cc::ChatRole::User, "Hi")};
        auto answered = run(runtime, cc::chat(runtime, family.target(fake, model), request, family.options));
        ASSERT_FALSE(answered);
        auto text = format_app_error(answered.error());
        EXPECT_EQ(llm::classify_llm_http_error(answered.error()), refusal.category) << text;
        EXPECT_NE(text.find(std::to_string(refusal.status)), std::string::npos) << text;
        EXPECT_EQ(text.find(family.secret), std::string::npos) << "the credential is masked: " << text;
        auto shown = refusal.status == 401 ? std::string("invalid key") : refusal.message;
        EXPECT_NE(text.find(shown), std::string::npos) << "the provider's own message: " << text;
    }

    {
        SCOPED_TRACE(family.name + ": model listing");
        std::vector<std::string> const names{"m-b", "m-a", "m-b", "M-c", "m-d"};
        ChatFake fake([&](WireRequest const& request) { return family.models(request, names, family.secret); });
        auto listed = run(runtime, cc::list_models(runtime, family.target(fake, ""), family.options));
        ASSERT_TRUE(listed) << describe(listed);
        EXPECT_EQ(*listed, names) << "every name, in the provider's order; discovery sorts them";
        ChatFake refusing([&](WireRequest const&) { return family.error(401, "no key"); });
        auto refused = run(runtime, cc::list_models(runtime, family.target(refusing, ""), family.options));
        ASSERT_FALSE(refused);
        EXPECT_EQ(llm::classify_llm_http_error(refused.error()), "authentication") << describe(refused);
    }
}

} // namespace tarvex::testing::conformance
