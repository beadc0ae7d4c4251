#include "llm/chat_conformance.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "llm/error_class.hpp"
#include "storage/storage_fixture.hpp"

namespace tarvex::testing::conformance {

namespace {

// Pieces of a body split across reads: small, and apart in time so that each is its own read.
constexpr std::size_t split_piece_bytes = 5;
constexpr std::chrono::milliseconds split_pause{1};
// How long the table watches a silent stream for an event it must not get.
constexpr std::chrono::milliseconds silence_watchdog{300};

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

void expect_seen(Family const& family, SeenChat const& seen, Case const& sent, std::string const& model, bool streamed)
{
    EXPECT_EQ(seen.model, model);
    EXPECT_EQ(seen.streamed, streamed);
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

std::string path_of(CloudRequest const& request) { return request.target.substr(0, request.target.find('?')); }

std::string query_of(CloudRequest const& request)
{
    auto at = request.target.find('?');
    return at == std::string::npos ? std::string() : request.target.substr(at + 1);
}

std::optional<std::string> header_of(CloudRequest const& request, std::string const& name)
{
    auto found = request.headers.find(name);
    return found == request.headers.end() ? std::nullopt : std::optional<std::string>(found->second);
}

json json_of(CloudRequest const& request)
{
    auto parsed = json::parse(request.body, nullptr, false);
    if (parsed.is_discarded()) {
        ADD_FAILURE() << "request body is not JSON: " << request.body;
        return nullptr;
    }
    return parsed;
}

std::string sse_event(std::string const& name, json const& data)
{
    return (name.empty() ? std::string() : "event: " + name + "\n") + "data: " + data.dump() + "\n\n";
}

namespace {

// What a stream gave, with adjacent text (and reasoning) pieces joined into one part.
struct Streamed {
    std::optional<std::string> open_error;
    bool started = false;
    std::vector<cc::ChatPart> parts;
    std::optional<cc::StreamEnd> end;
    std::optional<std::string> error;
    int events_after_end = 0;
};

void add_piece(std::vector<cc::ChatPart>& parts, cc::StreamEvent const& event)
{
    if (auto const* text = std::get_if<cc::StreamText>(&event)) {
        if (!parts.empty() && std::holds_alternative<cc::TextPart>(parts.back()))
            std::get<cc::TextPart>(parts.back()).text += text->text;
        else
            parts.emplace_back(cc::TextPart{text->text});
    } else if (auto const* reasoning = std::get_if<cc::StreamReasoning>(&event)) {
        if (!parts.empty() && std::holds_alternative<cc::ReasoningPart>(parts.back()))
            std::get<cc::ReasoningPart>(parts.back()).text += reasoning->text;
        else
            parts.emplace_back(cc::ReasoningPart{reasoning->text});
    } else if (auto const* call = std::get_if<cc::StreamToolCall>(&event)) {
        parts.emplace_back(call->call);
    }
}

// Reads the stream to its end as a caller does.
asio::awaitable<Streamed> read_stream(Runtime& runtime, cc::ServiceTarget target, cc::ChatRequest request,
                                      cc::ClientOptions options)
{
    Streamed out;
    auto opened = co_await cc::stream_chat(runtime, std::move(target), std::move(request), options);
    if (!opened) {
        out.open_error = format_app_error(opened.error());
        co_return out;
    }
    auto stream = std::move(*opened);
    while (true) {
        auto event = co_await stream->next();
        if (!event)
            break;
        if (out.end || out.error)
            ++out.events_after_end;
        if (std::holds_alternative<cc::StreamStart>(*event))
            out.started = true;
        else if (auto const* end = std::get_if<cc::StreamEnd>(&*event))
            out.end = *end;
        else if (auto const* error = std::get_if<cc::StreamError>(&*event))
            out.error = format_app_error(error->error);
        else
            add_piece(out.parts, *event);
    }
    co_return out;
}

std::vector<cc::ChatPart> joined(std::vector<cc::ChatPart> const& parts)
{
    std::vector<cc::ChatPart> out;
    for (auto const& part : parts) {
        if (auto const* text = std::get_if<cc::TextPart>(&part))
            add_piece(out, cc::StreamText{text->text});
        else if (auto const* reasoning = std::get_if<cc::ReasoningPart>(&part))
            add_piece(out, cc::StreamReasoning{reasoning->text});
        else
            out.push_back(part);
    }
    return out;
}

CloudAnswer event_stream(std::vector<std::string> const& events, StreamEnding ending, bool split)
{
    CloudAnswer answer;
    answer.content_type = "text/event-stream";
    answer.ending = ending;
    if (!split) {
        for (auto const& event : events)
            answer.pieces.push_back({event, std::chrono::milliseconds(0)});
        return answer;
    }
    std::string body;
    for (auto const& event : events)
        body += event;
    for (std::size_t at = 0; at < body.size(); at += split_piece_bytes)
        answer.pieces.push_back({body.substr(at, split_piece_bytes), split_pause});
    return answer;
}

void expect_usage(std::optional<cc::ProviderUsage> const& usage, Tokens const& tokens, bool reports_cache)
{
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->prompt_tokens, tokens.prompt);
    EXPECT_EQ(usage->completion_tokens, tokens.completion);
    EXPECT_EQ(usage->total_tokens.value_or(tokens.prompt + tokens.completion), tokens.prompt + tokens.completion);
    if (!reports_cache)
        return;
    ASSERT_TRUE(usage->prompt_tokens_details);
    EXPECT_EQ(usage->prompt_tokens_details->cached_tokens, tokens.cached);
}

} // namespace

void run_chat_conformance(Family const& family_in)
{
    Runtime runtime{2, 1};
    std::string const model = family_in.model;
    // Side requests are answered first and kept out of the provider's requests.
    Family family = family_in;
    auto side = [&](CloudRequest const& request) {
        return family_in.side ? family_in.side(request) : std::optional<CloudAnswer>();
    };
    auto with_side = [&](auto answer) {
        return [side, answer](CloudRequest const& request) {
            if (auto answered = side(request))
                return *answered;
            return answer(request);
        };
    };
    auto provider_requests = [&](FakeCloud const& cloud) {
        std::vector<CloudRequest> out;
        for (auto const& request : cloud.requests())
            if (!side(request))
                out.push_back(request);
        return out;
    };
    auto target = [&](FakeCloud const& cloud, std::string name) { return family.target(cloud.base(), std::move(name)); };

    for (auto const& sent : answer_cases()) {
        SCOPED_TRACE(family.name + ": " + sent.name);
        FakeCloud cloud(with_side([&](CloudRequest const&) { return family.answer(sent.answer); }));
        auto answered = run(runtime, cc::chat(runtime, target(cloud, model), sent.request, family.options));
        ASSERT_TRUE(answered) << describe(answered);
        expect_parts(parts_of(answered), family.one_text ? joined(sent.answer.parts) : sent.answer.parts);
        EXPECT_EQ(answered->stop_reason, sent.answer.wants_tool ? family.tool_stop_word : family.stop_word);
        if (sent.answer.usage)
            expect_usage(answered->usage, *sent.answer.usage, family.reports_cache);
        auto requests = provider_requests(cloud);
        ASSERT_EQ(requests.size(), 1u);
        expect_seen(family, family.read_chat(requests[0], family.secret), sent, model, false);
    }

    // The same answers streamed: one event per read, and for two of them a body split into small
    // pieces that cut through events and lines.
    for (auto const& sent : answer_cases()) {
        for (bool split : {false, true}) {
            if (split && sent.name != "tool call" && sent.name != "usage")
                continue;
            SCOPED_TRACE(family.name + ": streamed " + sent.name + (split ? ", split across reads" : ""));
            auto events = family.stream_events(sent.answer);
            FakeCloud cloud(with_side([&](CloudRequest const&) { return event_stream(events, StreamEnding::Finish, split); }));
            auto streamed = run(runtime, read_stream(runtime, target(cloud, model), sent.request, family.options));
            ASSERT_FALSE(streamed.open_error) << *streamed.open_error;
            EXPECT_TRUE(streamed.started);
            EXPECT_FALSE(streamed.error) << *streamed.error;
            expect_parts(streamed.parts, joined(sent.answer.parts));
            ASSERT_TRUE(streamed.end) << "the answer ends with its end event";
            EXPECT_EQ(streamed.events_after_end, 0);
            EXPECT_EQ(streamed.end->stop_reason, sent.answer.wants_tool ? family.tool_stop_word : family.stop_word);
            if (sent.answer.usage)
                expect_usage(streamed.end->usage, *sent.answer.usage, family.reports_cache);
            auto requests = provider_requests(cloud);
            ASSERT_EQ(requests.size(), 1u);
            expect_seen(family, family.read_chat(requests[0], family.secret), sent, model, true);
        }
    }

    // A stream that stops short never ends: the caller calls it interrupted. A body that ends
    // cleanly without the end event gives no error either; a connection cut mid-body may.
    auto const cases = answer_cases();
    auto const& plain = cases.front();
    auto short_events = family.stream_events(plain.answer);
    short_events.pop_back();
    for (auto ending : {StreamEnding::Finish, StreamEnding::Cut}) {
        SCOPED_TRACE(family.name + (ending == StreamEnding::Cut ? ": stream cut" : ": stream without its end"));
        FakeCloud cloud(with_side([&](CloudRequest const&) { return event_stream(short_events, ending, false); }));
        auto streamed = run(runtime, read_stream(runtime, target(cloud, model), plain.request, family.options));
        ASSERT_FALSE(streamed.open_error) << *streamed.open_error;
        EXPECT_FALSE(streamed.end);
        expect_parts(streamed.parts, joined(plain.answer.parts));
        if (ending == StreamEnding::Finish) {
            EXPECT_FALSE(streamed.error) << *streamed.error;
        }
    }
    {
        // The client keeps no time of its own on a stream: the caller's watchdog sees the silence,
        // and the stream ends only when the provider goes away.
        SCOPED_TRACE(family.name + ": silent stream");
        auto cloud = std::make_unique<FakeCloud>(
            with_side([&](CloudRequest const&) { return event_stream(short_events, StreamEnding::Hang, false); }));
        auto reading = asio::co_spawn(runtime.io(), read_stream(runtime, target(*cloud, model), plain.request, family.options),
                                      asio::use_future);
        EXPECT_EQ(reading.wait_for(silence_watchdog), std::future_status::timeout)
            << "no end and no error while the provider is silent";
        cloud.reset();
        auto streamed = reading.get();
        EXPECT_FALSE(streamed.end);
        expect_parts(streamed.parts, joined(plain.answer.parts));
    }

    struct Refusal {
        int status;
        std::string message;
        std::string_view category;
    };
    for (auto const& refusal : {Refusal{401, "invalid key " + family.secret, "authentication"},
                                Refusal{429, "Too many requests, slow down", "rate_limited"}}) {
        SCOPED_TRACE(family.name + ": HTTP " + std::to_string(refusal.status));
        FakeCloud cloud(with_side([&](CloudRequest const&) { return family.error(refusal.status, refusal.message); }));
        cc::ChatRequest request;
        request.messages = {message(cc::ChatRole::User, "Hi")};
        auto answered = run(runtime, cc::chat(runtime, target(cloud, model), request, family.options));
        ASSERT_FALSE(answered);
        auto streamed = run(runtime, read_stream(runtime, target(cloud, model), request, family.options));
        ASSERT_TRUE(streamed.open_error) << "a refused stream fails to open";
        for (auto const& text : {format_app_error(answered.error()), *streamed.open_error}) {
            EXPECT_EQ(llm::classify_llm_http_error_text(text), refusal.category) << text;
            EXPECT_NE(text.find(std::to_string(refusal.status)), std::string::npos) << text;
            EXPECT_EQ(text.find(family.secret), std::string::npos) << "the credential is masked: " << text;
            auto shown = refusal.status == 401 ? std::string("invalid key") : refusal.message;
            EXPECT_NE(text.find(shown), std::string::npos) << "the provider's own message: " << text;
        }
    }

    {
        SCOPED_TRACE(family.name + ": model listing");
        std::vector<std::string> const names{"m-b", "m-a", "m-b", "M-c", "m-d"};
        FakeCloud cloud(with_side([&](CloudRequest const& request) { return family.models(request, names, family.secret); }));
        auto listed = run(runtime, cc::list_models(runtime, target(cloud, ""), family.options));
        ASSERT_TRUE(listed) << describe(listed);
        EXPECT_EQ(*listed, names) << "every name, in the provider's order; discovery sorts them";
        FakeCloud refusing(with_side([&](CloudRequest const&) { return family.error(401, "no key"); }));
        auto refused = run(runtime, cc::list_models(runtime, target(refusing, ""), family.options));
        ASSERT_FALSE(refused);
        EXPECT_EQ(llm::classify_llm_http_error(refused.error()), "authentication") << describe(refused);
    }
}

} // namespace tarvex::testing::conformance
