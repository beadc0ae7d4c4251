// The LLM client's BYOK path through a provider of the OpenAI family on 127.0.0.1: the reply in
// the chat-completions form, the audit rows, the account's breaker, the streamed call with its
// watchdog, and the health of the default route.

#include <gtest/gtest.h>

#include "llm/gateway_fixture.hpp"
#include "support/eventually.hpp"

namespace tarvex::testing {
namespace {

std::string error_text(Result<json> const& result) { return result ? "" : format_app_error(result.error()); }

json provider_reply(json message, json usage = nullptr, json finish = "stop")
{
    json out{{"choices", {{{"index", 0}, {"message", std::move(message)}, {"finish_reason", std::move(finish)}}}},
             {"model", "provider-named-model"}};
    if (!usage.is_null())
        out["usage"] = std::move(usage);
    return out;
}

TEST_F(GatewayTest, ByokReplyShapesAndTheirAuditRows)
{
    start();
    byok_default_route("gpt-test");
    struct Case {
        char const* name;
        json provider;
        json want_message;
        json want_usage;
        std::string usage_json;
    };
    std::vector<Case> const cases = {
        {"text with usage",
         provider_reply({{"role", "assistant"}, {"content", "hello"}},
                        {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"prompt_tokens_details", {{"cached_tokens", 4}}}}),
         {{"role", "assistant"}, {"content", "hello"}, {"reasoning_content", nullptr}, {"tool_calls", nullptr}},
         {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}, {"prompt_cache_hit_tokens", 4},
          {"prompt_cache_miss_tokens", nullptr}},
         R"({"completion_tokens":5,"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":4}})"},
        {"tool calls without text",
         provider_reply({{"role", "assistant"},
                         {"content", nullptr},
                         {"tool_calls",
                          {{{"id", "a"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{\"x\": 1}"}}}},
                           {{"id", "b"}, {"type", "function"}, {"function", {{"name", "g"}, {"arguments", "{}"}}}}}}},
                        {{"prompt_tokens", 1}}),
         {{"role", "assistant"},
          {"content", nullptr},
          {"reasoning_content", nullptr},
          {"tool_calls",
           {{{"index", 0}, {"id", "a"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{\"x\":1}"}}}},
            {{"index", 1}, {"id", "b"}, {"type", "function"}, {"function", {{"name", "g"}, {"arguments", "{}"}}}}}}},
         nullptr, R"({"prompt_tokens":1})"},
        {"think tags split off",
         provider_reply({{"role", "assistant"}, {"content", "<think>plan</think>\n\nanswer"}}),
         {{"role", "assistant"}, {"content", "answer"}, {"reasoning_content", "plan"}, {"tool_calls", nullptr}}, nullptr,
         "{}"},
    };
    for (auto const& c : cases) {
        sql("DELETE FROM llm_request_audit");
        script("/provider/v1/chat/completions", {reply(200, c.provider)});
        auto answered = chat();
        ASSERT_TRUE(answered) << c.name << ": " << error_text(answered);
        EXPECT_EQ(answered->at("choices")[0]["message"], c.want_message) << c.name;
        EXPECT_EQ(answered->at("choices")[0]["finish_reason"], "stop") << c.name;
        EXPECT_EQ(answered->at("usage"), c.want_usage) << c.name;
        EXPECT_EQ(answered->at("model"), "gpt-test") << c.name;
        auto audit = rows("SELECT access_mode, provider_id, model_id, status, error_category, usage_json FROM llm_request_audit");
        ASSERT_EQ(audit.size(), 1u) << c.name;
        EXPECT_EQ(audit[0], (std::vector<std::string>{"byok", "openai", "gpt-test", "succeeded", "NULL", c.usage_json}))
            << c.name;
    }
    auto sent = cloud->requests().back();
    EXPECT_EQ(sent.header("authorization"), "Bearer sk-provider-secret-42");
    EXPECT_EQ(sent.json().at("model"), "gpt-test");
    EXPECT_EQ(gateway_calls(), 0u) << "nothing went to the managed gateway";
}

TEST_F(GatewayTest, ByokFailuresConversionErrorsAndTheBreaker)
{
    CaptureLog log;
    start();
    byok_default_route();
    script("/provider/v1/chat/completions", {reply(401, {{"error", {{"message", "Incorrect API key sk-provider-secret-42"}}}})});
    auto refused = chat();
    EXPECT_EQ(error_text(refused),
              "LLM 网关错误: BYOK openai 调用失败 [authentication]: HTTP 401: Incorrect API key ***");
    auto audit = rows("SELECT status, error_category, usage_json FROM llm_request_audit");
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0], (std::vector<std::string>{"failed", "authentication", "NULL"}));

    // A message that cannot be converted fails before any traffic, without audit or breaker.
    auto before = cloud->requests().size();
    auto bad = hello();
    bad.messages.push_back({"tool", "r", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(error_text(chat(bad)), "非法输入: 工具响应缺少 tool_call_id");
    auto role = hello();
    role.messages[0].role = "Assistant";
    EXPECT_EQ(error_text(chat(role)), "非法输入: 不支持的 LLM message role：Assistant");
    EXPECT_EQ(cloud->requests().size(), before);
    EXPECT_EQ(rows("SELECT id FROM llm_request_audit").size(), 1u);

    // Five more failures open the account's breaker; the next request goes nowhere.
    for (int i = 0; i < 5; ++i)
        (void)chat();
    before = cloud->requests().size();
    EXPECT_EQ(error_text(chat()), "LLM 网关错误: 当前 BYOK Provider 账号已熔断，请测试连接后重试");
    EXPECT_EQ(cloud->requests().size(), before);
    EXPECT_EQ(rows("SELECT id FROM llm_request_audit").size(), 6u);
    EXPECT_EQ(run(runtime, gateway->llm_health_check()).status, llm::LlmHealthStatus::Err);

    // Another model of the same account shares the breaker.
    auto account = rows("SELECT id FROM llm_provider_accounts")[0][0];
    auto set = run(runtime, llm::provider::set_default_route(
                                *service, llm::provider::ModelRoute{llm::provider::LlmAccessMode::Byok, "openai", account, "other"}));
    ASSERT_TRUE(set);
    EXPECT_EQ(error_text(chat()), "LLM 网关错误: 当前 BYOK Provider 账号已熔断，请测试连接后重试");

    // After the cool-down one request goes out again.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    script("/provider/v1/chat/completions", {reply(200, provider_reply({{"role", "assistant"}, {"content", "ok"}}))});
    EXPECT_TRUE(chat());
    for (auto const& event : log.events())
        for (auto const& [name, value] : event.fields)
            EXPECT_EQ(value.find("sk-provider-secret-42"), std::string::npos) << event.message;
}

TEST_F(GatewayTest, APassingConnectionTestClosesTheAccountsBreaker)
{
    auto options = quick_options();
    options.breaker_cool_down = std::chrono::minutes(10); // only the test can let a request out
    start(options);
    auto account = byok_default_route();
    script("/provider/v1/chat/completions", {reply(500, {{"error", {{"message", "down"}}}})});
    for (int i = 0; i < 6; ++i)
        (void)chat();
    std::string const refused = "LLM 网关错误: 当前 BYOK Provider 账号已熔断，请测试连接后重试";
    ASSERT_EQ(error_text(chat()), refused);

    auto tested = run(runtime, llm::provider::test_provider_account(*service, account, "gpt-test"));
    ASSERT_TRUE(tested);
    EXPECT_FALSE(tested->ok);
    EXPECT_EQ(error_text(chat()), refused) << "a failing test leaves the breaker open";

    script("/provider/v1/chat/completions", {reply(200, provider_reply({{"role", "assistant"}, {"content", "OK"}}))});
    tested = run(runtime, llm::provider::test_provider_account(*service, account, "gpt-test"));
    ASSERT_TRUE(tested);
    EXPECT_TRUE(tested->ok) << tested->message;
    auto answered = chat();
    EXPECT_TRUE(answered) << error_text(answered);
    EXPECT_EQ(run(runtime, gateway->llm_health_check()).status, llm::LlmHealthStatus::Ok);
}

TEST_F(GatewayTest, ByokCallIsBoundByTheConfiguredTimeOut)
{
    start(); // the client's own BYOK bound is 5 s
    byok_default_route();
    rebuild([](llm::LlmClientConfig& config) { config.timeout_secs = 1; });
    script("/provider/v1/chat/completions", {[](CloudRequest const&) {
               auto late = json_answer(200, provider_reply({{"role", "assistant"}, {"content", "late"}}));
               late.delay = std::chrono::milliseconds(3000);
               return late;
           }});
    auto const started = std::chrono::steady_clock::now();
    auto answered = chat();
    auto const waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(error_text(answered).starts_with("LLM 网关错误: BYOK openai 调用失败 [timeout]: "))
        << error_text(answered);
    EXPECT_LT(waited, tarvex::test::time_net(std::chrono::milliseconds(2500)));
    EXPECT_EQ(rows("SELECT status, error_category FROM llm_request_audit"),
              (std::vector<std::vector<std::string>>{{"failed", "timeout"}}));

    // Zero seconds starts nothing, as on the managed path.
    rebuild([](llm::LlmClientConfig& config) { config.timeout_secs = 0; });
    auto const sent = cloud->requests().size();
    auto refused = chat();
    EXPECT_TRUE(error_text(refused).ends_with("超时: request timed out after 0 s")) << error_text(refused);
    EXPECT_EQ(cloud->requests().size(), sent);
}

TEST_F(GatewayTest, ByokStreamEventsEndsAndWatchdog)
{
    start();
    byok_default_route();
    auto usage = [](json value) {
        return sse_data({{"choices", json::array()}, {"usage", std::move(value)}});
    };
    struct Case {
        char const* name;
        std::vector<BodyPiece> pieces;
        StreamEnding ending;
        std::vector<std::string> want;
        std::vector<std::string> audit; // status, category, usage_json
    };
    std::vector<Case> const cases = {
        {"text, reasoning and the usage",
         {{reasoning_event("r") + content_event("a")}, {usage({{"prompt_tokens", 120}, {"completion_tokens", 30}}) + sse_done()}},
         StreamEnding::Finish, {"reasoning:r", "content:a", "usage:150done"},
         {"succeeded", "NULL", R"({"completion_tokens":30,"prompt_tokens":120})"}},
        {"long and short texts in turn",
         {{reasoning_event(std::string(5000, 'r')) + content_event("a") + content_event(std::string(4097, 'c')) +
           reasoning_event("t") + sse_done()}},
         StreamEnding::Finish,
         {"reasoning:" + std::string(5000, 'r'), "content:a", "content:" + std::string(4097, 'c'), "reasoning:t", "done"},
         {"succeeded", "NULL", "NULL"}},
        {"an end without usage", {{sse_done()}}, StreamEnding::Finish, {"done"}, {"succeeded", "NULL", "NULL"}},
        {"negative completion count", {{usage({{"prompt_tokens", 1}, {"completion_tokens", -1}}) + sse_done()}},
         StreamEnding::Finish, {"done"}, {"succeeded", "NULL", R"({"completion_tokens":-1,"prompt_tokens":1})"}},
        {"a tool call",
         {{sse_data(delta_chunk({{"tool_calls", {{{"index", 0}, {"id", "c"}, {"function", {{"name", "f"}, {"arguments", "{\"k\": [1]}"}}}}}}})) +
           sse_done()}},
         StreamEnding::Finish,
         {R"(tools:[{"function":{"arguments":"{\"k\":[1]}","name":"f"},"id":"c","index":0,"type":"function"}])", "done"},
         {"succeeded", "NULL", "NULL"}},
        {"cut without an end", {{content_event("a")}}, StreamEnding::Finish,
         {"content:a", "error:BYOK 流式响应提前结束，未收到完成事件"}, {"failed", "stream_interrupted", "NULL"}},
        {"silence", {{content_event("a")}}, StreamEnding::Hang, {"content:a", "error:BYOK 流式响应卡死超过 60 秒"},
         {"failed", "stream_timeout", "NULL"}},
    };
    for (auto const& c : cases) {
        sql("DELETE FROM llm_request_audit");
        script("/provider/v1/chat/completions", {stream(c.pieces, c.ending)});
        EXPECT_EQ(stream_lines(stream_hello()), c.want) << c.name;
        // A cut stream delivers its error before its audit row is written.
        std::vector<std::vector<std::string>> audit;
        tarvex::testing::eventually([&] {
            audit = rows("SELECT status, error_category, usage_json FROM llm_request_audit");
            return !audit.empty();
        });
        ASSERT_EQ(audit.size(), 1u) << c.name;
        EXPECT_EQ(audit[0], c.audit) << c.name;
    }
    // A provider that refuses the call: the operation itself fails, nothing is audited.
    sql("DELETE FROM llm_request_audit");
    script("/provider/v1/chat/completions", {reply(429, {{"error", {{"message", "slow down"}}}})});
    EXPECT_EQ(stream_lines(stream_hello()),
              (std::vector<std::string>{"failed:BYOK openai 流式调用失败 [rate_limited]: HTTP 429: slow down"}));
    EXPECT_TRUE(rows("SELECT id FROM llm_request_audit").empty());
    EXPECT_EQ(gateway_calls(), 0u);
    // Taken a batch at a time, or one and a batch in turn, the chunks are the same (last: their
    // audit rows may land late).
    for (auto const& c : cases)
        for (auto reading : {Reading::Batches, Reading::Mixed}) {
            script("/provider/v1/chat/completions", {stream(c.pieces, c.ending)});
            EXPECT_EQ(stream_lines(stream_hello(), SIZE_MAX, reading), c.want) << c.name << " " << int(reading);
        }
}

TEST_F(GatewayTest, HealthFollowsTheDefaultRoute)
{
    start(quick_options(), std::nullopt, "");
    EXPECT_EQ(run(runtime, gateway->llm_health_check()).status, llm::LlmHealthStatus::Err) << "no default route";
    managed_default_route();
    EXPECT_EQ(run(runtime, gateway->llm_health_check()).status, llm::LlmHealthStatus::Err) << "no device token";
    start();
    managed_default_route();
    auto health = run(runtime, gateway->llm_health_check());
    EXPECT_EQ(health.status, llm::LlmHealthStatus::Ok);
    EXPECT_EQ(health.latency_ms, 0u);
    byok_default_route();
    EXPECT_EQ(run(runtime, gateway->llm_health_check()).status, llm::LlmHealthStatus::Ok);
}

} // namespace
} // namespace tarvex::testing
