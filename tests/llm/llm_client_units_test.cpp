// The LLM client's pure pieces: configuration from the environment, token usage, the conversion
// of messages, tools and options, the managed bodies, the breaker, the degraded queue and the
// stream's packed batches.

#include <gtest/gtest.h>

#include <thread>

#include "bug_report/payload_redactor.hpp"
#include "config/settings.hpp"
#include "core/json.hpp"
#include "llm/circuit_breaker.hpp"
#include "llm/client_config.hpp"
#include "llm/degraded_queue.hpp"
#include "llm/messages.hpp"
#include "llm/stream_channel.hpp"
#include "llm/provider/account.hpp"
#include "llm/usage.hpp"
#include "support/capture_log.hpp"

namespace tarvex::llm {
namespace {

using nlohmann::json;
namespace cc = chat_client;

// Counts the captured events whose text equals the message exactly, so a test can tell one warning
// from two. An event that merely contains the text adds nothing.
std::size_t count(testing::CaptureLog const& log, std::string_view message)
{
    std::size_t n = 0;
    for (auto const& event : log.events())
        n += event.message == message ? 1 : 0;
    return n;
}

// Each row runs the whole loader through an injected lookup, so the process's own environment
// plays no part. A value counts when it is an optional plus sign followed by digits only and fits
// its integer type. Anything else gives the default, 180 seconds or 2 retries, without an error.
TEST(LlmClientConfigTest, EnvironmentValuesFollowTheirNarrowForm)
{
    struct Case {
        std::optional<std::string> timeout;
        std::optional<std::string> retries;
        std::uint64_t want_timeout;
        std::uint32_t want_retries;
    };
    // The two values of a row are judged apart: 18446744073709551616 is one past the 64-bit range
    // and falls back to 180, while the "1" beside it is kept. Likewise 4294967295 is the largest
    // retry count that fits and 4294967296 becomes 2. A lone "+" has no digits, and a space on
    // either side spoils the number. Zero is a real value, not a request for the default.
    Case const cases[] = {
        {std::nullopt, std::nullopt, 180, 2},
        {"+30", "0", 30, 0},
        {"30s", "+", 180, 2},
        {"-1", "-1", 180, 2},
        {"", "", 180, 2},
        {" 30", "3 ", 180, 2},
        {"0", "4294967295", 0, 4294967295u},
        {"18446744073709551615", "4294967296", 18446744073709551615ull, 2},
        {"18446744073709551616", "1", 180, 1},
        {std::string("3\xff"), std::nullopt, 180, 2},
    };
    for (auto const& c : cases) {
        // Any name other than LLM_TIMEOUT_SECS gets the retries text, so a further variable read
        // by the loader through this lookup would receive that text too.
        auto lookup = [&](char const* name) -> std::optional<std::string> {
            return std::string_view(name) == "LLM_TIMEOUT_SECS" ? c.timeout : c.retries;
        };
        config::AppSettings settings;
        settings.tarvex_proxy_url = "http://gw";
        settings.device_token = "tok";
        auto loaded = load_llm_env_config(settings, lookup);
        EXPECT_EQ(loaded.timeout_secs, c.want_timeout) << c.timeout.value_or("<unset>");
        EXPECT_EQ(loaded.max_retries, c.want_retries) << c.retries.value_or("<unset>");
        // The address comes from the settings and the model from a built-in default, so both hold
        // for each row, however badly its numbers are formed.
        EXPECT_EQ(loaded.base_url, "http://gw");
        EXPECT_EQ(loaded.default_model, "deepseek-v4-flash");
    }
}

TEST(LlmClientConfigTest, AMissingDeviceTokenWarnsAndTheLiveSettingsWin)
{
    // The capture has to exist before the load, because the warning is raised inside it. A missing
    // token is only a warning: the load still returns a configuration, with an empty token.
    testing::CaptureLog log;
    config::AppSettings settings;
    auto startup = load_llm_env_config(settings, [](char const*) { return std::nullopt; });
    EXPECT_EQ(startup.device_token, "");
    EXPECT_EQ(count(log, "LLM 网关以 Proxy 模式启动，但 device_token 未配置——调用时会返回鉴权失败"), 1u);

    settings.tarvex_proxy_url = "http://later";
    settings.device_token = "signed-in";
    // The address and token are taken from the settings passed now, while the timeout stays as
    // loaded at startup. That is how a sign-in after startup takes effect without reading the
    // environment again.
    auto live = config_with_settings(startup, settings);
    EXPECT_EQ(live.base_url, "http://later");
    EXPECT_EQ(live.device_token, "signed-in");
    EXPECT_EQ(live.timeout_secs, startup.timeout_secs);
}

TEST(UsageTest, ReadingAndWriting)
{
    // Missing cache counts are written as null rather than left out. Provider usage, tested
    // further down, does the opposite and omits what it lacks.
    EXPECT_EQ(serialize_usage({10, 5, 15, std::nullopt, std::nullopt}),
              json::parse(R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,
                              "prompt_cache_hit_tokens":null,"prompt_cache_miss_tokens":null})"));
    struct Case {
        char const* text;
        std::optional<Usage> want;
    };
    // An object needs all three main counts as non-negative integers of at most 32 bits: 1.0 is
    // refused for being a float and 4294967296 for being one too large. Cache counts may be null
    // or absent, and unknown members are ignored. An array is read by position, where three
    // elements are enough but two are too few and six too many.
    Case const cases[] = {
        {R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"other":[1]})", Usage{1, 2, 3}},
        {R"({"prompt_tokens":1,"completion_tokens":2})", std::nullopt},
        {R"({"prompt_tokens":1.0,"completion_tokens":2,"total_tokens":3})", std::nullopt},
        {R"({"prompt_tokens":-1,"completion_tokens":2,"total_tokens":3})", std::nullopt},
        {R"({"prompt_tokens":4294967296,"completion_tokens":2,"total_tokens":3})", std::nullopt},
        {R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"prompt_cache_hit_tokens":null,
             "prompt_cache_miss_tokens":7})", Usage{1, 2, 3, std::nullopt, 7}},
        {"[1,2,3]", Usage{1, 2, 3}},
        {"[1,2]", std::nullopt},
        {"[1,2,3,4,5,6]", std::nullopt},
        {"null", std::nullopt},
        {"\"1,2,3\"", std::nullopt},
    };
    for (auto const& c : cases) {
        auto read = read_usage(json::parse(c.text));
        EXPECT_EQ(read.has_value(), c.want.has_value()) << c.text;
        // The values are compared only when both exist. A mismatch in presence has already been
        // reported above, and dereferencing an empty optional here would be undefined.
        if (read && c.want) {
            EXPECT_EQ(*read, *c.want) << c.text;
        }
    }
}

TEST(UsageTest, ProviderUsageMapsToUsageAndItsJson)
{
    struct Case {
        cc::ProviderUsage given;
        std::optional<Usage> want;
    };
    cc::ProviderUsage cached;
    cached.prompt_tokens = 10;
    cached.completion_tokens = 5;
    cached.prompt_tokens_details = cc::PromptTokenDetail{.cached_tokens = 4};
    // Copied after the details are set, so the optional dereferenced on the next line is known to
    // hold a value.
    cc::ProviderUsage negative_cache = cached;
    negative_cache.prompt_tokens_details->cached_tokens = -2;
    // A total that is absent or negative is replaced by the sum, 10 + 5 = 15, while a given 20 is
    // kept even though it differs from the sum. A missing or negative completion count discards
    // the whole usage: 120 and -30 give nothing, not 90. A negative cached count costs only that
    // field, and the rest survives.
    Case const cases[] = {
        {{.prompt_tokens = 10, .completion_tokens = 5}, Usage{10, 5, 15}},
        {{.prompt_tokens = 10, .completion_tokens = 5, .total_tokens = 20}, Usage{10, 5, 20}},
        {{.prompt_tokens = 10, .completion_tokens = 5, .total_tokens = -1}, Usage{10, 5, 15}},
        {{.prompt_tokens = 10, .total_tokens = 20}, std::nullopt},
        {{.prompt_tokens = 120, .completion_tokens = -30}, std::nullopt},
        {cached, Usage{10, 5, 15, 4, std::nullopt}},
        {negative_cache, Usage{10, 5, 15}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(usage_from_provider(cases[i].given), cases[i].want) << "case " << i;

    // The comparison is on dumped text, so it shows that absent members are omitted and not
    // written as null.
    EXPECT_EQ(serialize_provider_usage({}).dump(), "{}");
    EXPECT_EQ(serialize_provider_usage({.prompt_tokens = 7}).dump(), R"({"prompt_tokens":7})");
    cc::ProviderUsage detailed{.prompt_tokens_details = cc::PromptTokenDetail{.cached_tokens = 4}};
    EXPECT_EQ(serialize_provider_usage(detailed).dump(), R"({"prompt_tokens_details":{"cached_tokens":4}})");
}

// Gives an empty string on success, so comparing it with an expected message also fails when the
// conversion wrongly succeeds. The error is read only when there is one.
std::string error_of(auto const& result) { return result ? std::string() : result.error().message(); }

TEST(MessageConversionTest, MessagesToolCallsAndTheirErrors)
{
    // Builds a tool call in the wire form. A discarded JSON value, which is the library's marker
    // for no value, serves here to leave the arguments member out altogether.
    auto call = [](json arguments) {
        json out{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "search"}}}};
        if (!arguments.is_discarded())
            out["function"]["arguments"] = std::move(arguments);
        return out;
    };
    struct Case {
        json given;
        std::string arguments;
    };
    // Arguments end up as compact JSON text whatever their form. Text that parses is written again
    // without its spaces, text that does not parse is kept as a quoted JSON string, and an object
    // is dumped with its keys sorted. Missing arguments become an empty object.
    Case const argument_cases[] = {
        {call("{\"q\": 1}"), R"({"q":1})"},
        {call("not json"), R"("not json")"},
        {call(json{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})"},
        {call(json(json::value_t::discarded)), "{}"},
    };
    for (auto const& c : argument_cases) {
        auto converted = convert_tool_call(c.given);
        ASSERT_TRUE(converted) << c.given.dump();
        EXPECT_EQ(converted->arguments_json, c.arguments);
        EXPECT_EQ(converted->call_id, "c1");
    }
    // An id that is not text is tolerated and read as empty, whereas a missing function or
    // function name stops the conversion with an error.
    EXPECT_EQ(convert_tool_call({{"id", 7}, {"function", {{"name", "x"}}}})->call_id, "");
    EXPECT_EQ(error_of(convert_tool_call({{"id", "c"}})), "工具调用缺少 function");
    EXPECT_EQ(error_of(convert_tool_call({{"function", {{"arguments", "{}"}}}})), "工具调用缺少名称");

    // The parts follow a fixed order: reasoning "plan" first, then the text "answer", then the two
    // tool calls in their own order. That makes four, with the second call at index 3.
    LlmMessage assistant{"assistant", "answer", std::vector<json>{call("{}"), call("[]")}, std::nullopt, "plan"};
    auto four = convert_llm_message(assistant);
    ASSERT_TRUE(four);
    ASSERT_EQ(four->parts.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<cc::ReasoningPart>(four->parts[0]));
    EXPECT_TRUE(std::holds_alternative<cc::TextPart>(four->parts[1]));
    EXPECT_TRUE(std::holds_alternative<cc::ToolCallPart>(four->parts[3]));
    // Empty content adds no text part, so an assistant message may have no parts, or just its tool
    // call.
    EXPECT_TRUE(convert_llm_message({"assistant", "", std::nullopt, std::nullopt, std::nullopt})->parts.empty());
    EXPECT_EQ(convert_llm_message({"assistant", "", std::vector<json>{call("{}")}, std::nullopt, std::nullopt})->parts.size(), 1u);
    // For a tool message an empty tool_call_id is accepted and an absent one is an error. Roles
    // are matched with their case, so "Assistant" is refused.
    EXPECT_EQ(convert_llm_message({"tool", "r", std::nullopt, "", std::nullopt})->tool_call_id, "");
    EXPECT_EQ(error_of(convert_llm_message({"tool", "r", std::nullopt, std::nullopt, std::nullopt})), "工具响应缺少 tool_call_id");
    EXPECT_EQ(error_of(convert_llm_message({"Assistant", "r", std::nullopt, std::nullopt, std::nullopt})),
              "不支持的 LLM message role：Assistant");
    auto bad = convert_llm_message({"tool", "r", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(bad.error().kind(), AppErrorKind::InvalidInput);
}

TEST(MessageConversionTest, ToolDefinitionsAndOptions)
{
    auto wrapped = convert_tool_definition({{"type", "function"}, {"function", {{"name", "a"}, {"strict", "yes"}}}}, true);
    ASSERT_TRUE(wrapped);
    EXPECT_TRUE(wrapped->strict) << "a strict flag that is not a truth value takes the request's";
    // A real boolean in the definition beats the request's true, so the tool stays non-strict. A
    // description that is not text is dropped without failing the tool. The definition is also
    // accepted here without its "function" wrapper.
    auto bare = convert_tool_definition({{"name", "b"}, {"strict", false}, {"description", 3}, {"parameters", {{"type", "object"}}}}, true);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->strict);
    EXPECT_FALSE(bare->description);
    EXPECT_EQ(bare->parameters_json, R"({"type":"object"})");
    EXPECT_EQ(error_of(convert_tool_definition({{"function", "search"}}, false)), "工具定义缺少名称");

    struct Case {
        json tool_choice;
        std::string want; // variant index as text, "-" for none
    };
    // The expected text is the index of the alternative chosen: auto 0, none 1, required 2 and a
    // named function 3. An unknown word, or a function whose name is not text, gives no choice at
    // all instead of an error.
    Case const choices[] = {{"required", "2"}, {"auto", "0"}, {"none", "1"}, {"any", "-"},
                            {{{"type", "function"}, {"function", {{"name", "search"}}}}, "3:search"},
                            {{{"function", {{"name", 1}}}}, "-"}};
    for (auto const& c : choices) {
        auto options = build_byok_chat_options({0.5f, 100, std::nullopt, c.tool_choice, std::nullopt});
        std::string got = "-";
        if (options.tool_choice) {
            got = std::to_string(options.tool_choice->index());
            // Only the function alternative carries a name, so the name is added for that one and
            // the case reads "3:search". Comparing the index alone would miss a wrong name.
            if (auto const* named = std::get_if<cc::ToolChoiceFunction>(&*options.tool_choice))
                got += ":" + named->name;
        }
        EXPECT_EQ(got, c.want) << c.tool_choice.dump();
        EXPECT_TRUE(options.normalize_reasoning);
        EXPECT_EQ(options.max_tokens, 100u);
    }
    // Only the json_object format switches JSON mode on; a json_schema format leaves it off.
    EXPECT_TRUE(build_byok_chat_options({0, 1, json{{"type", "json_object"}}, std::nullopt, std::nullopt}).json_mode);
    EXPECT_FALSE(build_byok_chat_options({0, 1, json{{"type", "json_schema"}}, std::nullopt, std::nullopt}).json_mode);
    // With no effort of its own, a request takes the one inside its thinking setting. If that is
    // missing too, the result stays empty and no default is invented.
    EXPECT_EQ(effective_effort(std::nullopt, LlmThinking{true, LlmReasoningEffort::High}), LlmReasoningEffort::High);
    EXPECT_EQ(effective_effort(std::nullopt, std::nullopt), std::nullopt);
    // The arguments are parsed and dumped again, so their keys come out sorted and the spaces go,
    // yet they stay a string inside the JSON. The index 3 is the caller's, as the call itself has
    // none.
    EXPECT_EQ(tool_call_to_json({"c9", "open", R"({"b":1,"a":[1, 2]})"}, 3),
              json::parse(R"({"index":3,"id":"c9","type":"function",
                              "function":{"name":"open","arguments":"{\"a\":[1,2],\"b\":1}"}})"));
}

TEST(ManagedBodyTest, MembersAndTheirPresence)
{
    LlmChatRequest request;
    request.messages.push_back({"user", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    // Metadata is trimmed before use: a session_id of blanks vanishes and "  chat " becomes
    // "chat". The "feature" entry never reaches the body, which the comparison of the whole object
    // below proves.
    request.metadata = LlmMetadata{{"session_id", "   "}, {"surface", "  chat "}, {"feature", "x"}};
    // The request's own effort goes before the one in the thinking setting, and Low is written as
    // "high". Had the thinking setting's Max been used, the body would say "max", as the end of
    // this test shows.
    request.reasoning_effort = LlmReasoningEffort::Low;
    request.thinking = LlmThinking{false, LlmReasoningEffort::Max};
    // An empty tool list and a null response format are set values, not missing ones, so both are
    // written. The tool choice was never set and is left out.
    request.tools = std::vector<json>{};
    request.response_format = json(nullptr);
    request.temperature = 0.5f;
    request.max_tokens = 10;
    auto body = managed_chat_body(request);
    EXPECT_EQ(body, json::parse(R"({"model":"deepseek-v4-flash","messages":[{"role":"user","content":null}],
        "temperature":0.5,"max_tokens":10,"surface":"chat","tools":[],"thinking":{"type":"disabled"},
        "reasoning_effort":"high","response_format":null})"));

    LlmStreamRequest stream;
    // Thinking that is enabled without an effort must not produce a reasoning_effort member. It
    // appears only after the request sets one, near the end of the test.
    stream.thinking = LlmThinking{true, std::nullopt};
    stream.strict_tools = true;
    auto streamed = managed_stream_body(stream);
    EXPECT_EQ(streamed.at("stream"), true);
    EXPECT_EQ(streamed.at("thinking"), json({{"type", "enabled"}}));
    EXPECT_FALSE(streamed.contains("reasoning_effort"));
    EXPECT_EQ(streamed.at("tarvex_deepseek_beta_strict_tools"), true);
    EXPECT_FALSE(managed_chat_body(LlmChatRequest{}).contains("tarvex_deepseek_beta_strict_tools"));
    stream.reasoning_effort = LlmReasoningEffort::Max;
    EXPECT_EQ(managed_stream_body(stream).at("reasoning_effort"), "max");
}

TEST(CircuitBreakerTest, StatesAndTransitions)
{
    // The state is 0 for closed, 1 for half-open and 2 for open. Three failures make this new
    // breaker half-open, and six open it.
    CircuitBreaker breaker;
    for (int i = 0; i < 3; ++i)
        breaker.record_failure();
    EXPECT_EQ(breaker.breaker_state(), 1);
    // The return value tells whether this very success closed the breaker, so the first two of the
    // three needed give false.
    EXPECT_FALSE(breaker.record_success(5));
    EXPECT_FALSE(breaker.record_success(5));
    // A failure wipes the two successes but not the earlier failures: the count goes from 3 to 4
    // and the success count back to 0. Two more failures make six, which opens the breaker.
    breaker.record_failure();
    EXPECT_EQ(breaker.failures(), 4u);
    EXPECT_EQ(breaker.half_open_successes(), 0u);
    for (int i = 0; i < 2; ++i)
        breaker.record_failure();
    EXPECT_EQ(breaker.breaker_state(), 2);
    EXPECT_FALSE(breaker.admit()) << "open and within the cool-down";
    // A request admitted before it opened succeeds: half-open with one success.
    EXPECT_FALSE(breaker.record_success(7));
    // Leaving the open state sets the failures back to 3, the count at which half-open began,
    // instead of clearing them.
    EXPECT_EQ(breaker.failures(), 3u);
    EXPECT_EQ(breaker.half_open_successes(), 1u);
    EXPECT_FALSE(breaker.record_success(7));
    EXPECT_TRUE(breaker.record_success(9)) << "the third success closes it";
    EXPECT_EQ(breaker.breaker_state(), 0);
    EXPECT_EQ(breaker.last_latency_ms(), 9u);
}

TEST(CircuitBreakerTest, AfterTheCoolDownAnOpenBreakerAdmitsOneTrial)
{
    // The cool-down is shortened to 300 ms and each sleep lasts 400 ms, leaving a margin. The
    // refusals in between depend on running within 300 ms of the latest failure.
    CircuitBreaker breaker(std::chrono::milliseconds(300));
    for (int i = 0; i < 6; ++i)
        breaker.record_failure();
    EXPECT_FALSE(breaker.admit());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Asking is not a plain query: a granted admission uses up the single trial, which is why the
    // same call is refused straight afterwards. Code that calls it must go on to record a result.
    EXPECT_TRUE(breaker.admit()) << "one trial once the cool-down has passed";
    EXPECT_FALSE(breaker.admit()) << "only one";
    breaker.record_failure();
    EXPECT_FALSE(breaker.admit()) << "a failed trial starts the cool-down again";
    EXPECT_EQ(breaker.breaker_state(), 2) << "health keeps reporting open";
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(breaker.admit());
    EXPECT_FALSE(breaker.record_success(1));
    EXPECT_EQ(breaker.breaker_state(), 1) << "a successful trial makes it half-open";
    EXPECT_TRUE(breaker.admit());
}

TEST(CircuitBreakerTest, ByokKeysAndTheirRegistry)
{
    provider::ProviderAccount account;
    account.id = "acc";
    account.provider_id = "openai";
    EXPECT_EQ(byok_breaker_key(account), "openai|acc|official");
    // The last part of the key is the baseUrl if that member exists, else the region, else
    // "official". The region is still set when baseUrl is added below, so the final case shows
    // that even an empty baseUrl takes its place.
    account.non_secret_config["region"] = "us-east-1";
    EXPECT_EQ(byok_breaker_key(account), "openai|acc|us-east-1");
    account.non_secret_config["baseUrl"] = "";
    EXPECT_EQ(byok_breaker_key(account), "openai|acc|");
    ByokBreakerRegistry registry;
    // One key must lead to one breaker. If each lookup made a new one, failures would never add up
    // across requests.
    EXPECT_EQ(registry.breaker_for("a"), registry.breaker_for("a"));
    EXPECT_NE(registry.breaker_for("a"), registry.breaker_for("b"));
}

TEST(DegradedQueueTest, CapacityAndAge)
{
    testing::CaptureLog log;
    DegradedQueue queue;
    // The pushes run from q0 to q100, one more than the queue holds. The last push drops q0, which
    // leaves 100 entries with q1 at the front and one warning logged.
    for (int i = 0; i < 101; ++i)
        queue.push({"q" + std::to_string(i), json::object(), std::chrono::system_clock::now(), 0});
    EXPECT_EQ(queue.len(), 100u);
    EXPECT_EQ(queue.pop()->id, "q1");
    EXPECT_EQ(count(log, "降级队列已满，丢弃最早请求"), 1u);

    auto now = std::chrono::system_clock::now();
    // The age is 1800.9 seconds and still counts as fresh, while 1801 seconds does not, so the
    // limit works on whole seconds above 1800. Passing the same moment to both checks keeps the
    // running time of the test out of the result.
    QueuedRequest entry{"e", json::object(), now - std::chrono::milliseconds(1'800'900), 0};
    EXPECT_FALSE(queued_request_expired(entry, now));
    entry.queued_at = now - std::chrono::seconds(1801);
    EXPECT_TRUE(queued_request_expired(entry, now));
}

TEST(PayloadRedactorTest, TheEmptyPolicyCopiesAndRestoresUnchanged)
{
    bug_report::DefaultRedactor redactor;
    json input{{"a", {1, "two"}}, {"secret", "s"}};
    auto redacted = redactor.redact_payload(input, {"passthrough", {}});
    EXPECT_EQ(redacted.value, input);
    EXPECT_TRUE(redacted.mapping.empty());
    EXPECT_EQ(redacted.fields_redacted, 0u);
    EXPECT_EQ(redactor.restore_payload(input, {}), input);
    // Restoring reaches text nested in arrays and replaces a placeholder inside a longer string,
    // so "x [[P1]] y" becomes "x v y".
    EXPECT_EQ(redactor.restore_payload(json{{"k", json::array({"x [[P1]] y"})}}, {{"[[P1]]", "v"}}), json({{"k", {"x v y"}}}));
}


// A batch gives its chunks back in the order they were added, packed texts and whole chunks
// alike, up to the first end; cleared, it is used again from its start.
TEST(StreamBatchTest, ChunksComeBackInOrderUpToTheEnd)
{
    // Turns each unpacked result into one line, so that a whole sequence can be compared at once,
    // including which fields a chunk carries.
    auto describe = [](std::vector<Result<LlmStreamChunk>> const& chunks) {
        std::vector<std::string> lines;
        for (auto const& message : chunks) {
            // An error holds no chunk, so its fields must not be touched and the loop moves on.
            if (!message) {
                lines.push_back("error:" + message.error().message());
                continue;
            }
            std::string line;
            if (message->reasoning_content)
                line += "reasoning:" + *message->reasoning_content;
            // Presence is tested, not length, so an empty text still prints "content:". That is
            // how the empty string added below is shown to come back as a chunk of its own.
            if (message->content)
                line += "content:" + *message->content;
            if (message->tool_calls)
                line += "tools";
            if (message->done)
                line += "done";
            lines.push_back(line);
        }
        return lines;
    };
    using Text = StreamBatch::Text;
    // The two lengths sit on either side of the packing limit: exactly packed_text_bytes, and one
    // byte more. Both have to come back whole, in one chunk each.
    std::string const limit(StreamBatch::packed_text_bytes, 'p');
    std::string const over(StreamBatch::packed_text_bytes + 1, 'o');
    StreamBatch batch;
    batch.add_text(Text::Content, std::string_view("a"));
    // The returned reference is filled in place, so the chunk is already in the batch when its
    // tool calls are set.
    batch.add_chunk().tool_calls = std::vector<json>{json::object()};
    // The long text is added once as an owned string and once, further down, as a view. Both ways
    // must give the same chunk.
    batch.add_text(Text::Reasoning, std::string(over));
    batch.add_text(Text::Content, std::string_view(""));
    batch.add_text(Text::Content, std::string_view(limit));
    batch.add_text(Text::Reasoning, std::string_view(over));
    // An error ends the batch just as a done chunk does. It is delivered itself, unpacking returns
    // true, and the text added after it never comes out.
    batch.add(std::unexpected(AppError::llm_gateway("cut")));
    batch.add_text(Text::Content, std::string_view("after the error"));
    std::vector<Result<LlmStreamChunk>> out;
    EXPECT_TRUE(batch.unpack_into(out));
    EXPECT_EQ(describe(out), (std::vector<std::string>{"content:a", "tools", "reasoning:" + over, "content:",
                                                       "content:" + limit, "reasoning:" + over, "error:cut"}));

    // Clearing also removes the text left behind the error; otherwise it could turn up in the next
    // round.
    batch.clear();
    EXPECT_TRUE(batch.empty());
    batch.add_text(Text::Reasoning, std::string("r"));
    batch.add(LlmStreamChunk{.done = true});
    batch.add_text(Text::Content, std::string_view("after the end"));
    out.clear();
    EXPECT_TRUE(batch.unpack_into(out));
    EXPECT_EQ(describe(out), (std::vector<std::string>{"reasoning:r", "done"}));

    // Without an end, unpacking returns false, which tells the reader that more may follow. The
    // output was not cleared this time, so the two older lines remain and "content:b" is appended
    // to them.
    batch.clear();
    batch.add_text(Text::Content, std::string_view("b"));
    EXPECT_FALSE(batch.unpack_into(out));
    EXPECT_EQ(describe(out), (std::vector<std::string>{"reasoning:r", "done", "content:b"}));
}

} // namespace
} // namespace tarvex::llm
