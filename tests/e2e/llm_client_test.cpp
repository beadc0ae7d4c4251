// The LLM client's commands through tarvex-invoke: get_llm_health and assistant_fallback_process,
// against a local gateway (and a provider of the OpenAI family for a BYOK route), with the real
// Secret Service (this program runs inside run_with_keyring.sh).

#include <gtest/gtest.h>

#include <mutex>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"
#include "support/fake_cloud.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

// The BYOK case searches the audit rows for the prefix sk-e2e with LIKE and the answers for the
// whole value, so a new value must keep that prefix or the LIKE pattern must change with it.
constexpr std::string_view provider_key = "sk-e2e-fallback-key-0123456789";

// Builds a chat completion body with one choice around the given text. It carries no usage member,
// and the BYOK case relies on that when it expects usage_json to be '{}'.
json completion(std::string content)
{
    return {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", std::move(content)}}}}}}};
}

// The input, context and schema given here come back, rendered as indented JSON, in the messages
// that expect_fallback_request compares in full, so a change here needs the same change there.
// Only the node varies; it shows up in the answer, for example as schema_id "n1.fallback".
json fallback(std::string node = "n1")
{
    return command("assistant_fallback_process",
                   {{"request",
                     {{"node_id", node},
                      {"input", {{"a", 1}}},
                      {"prompt_template", "处理 {{input}} 与 {{context}}"},
                      {"output_schema", {{"type", "object"}}},
                      {"context", {{"k", "v"}}}}}});
}

class LlmClientEndToEnd : public ::testing::Test {
protected:
    LlmClientEndToEnd()
        : cloud([this](CloudRequest const&) {
              std::lock_guard lock(mutex);
              return json_answer(200, completion(answer));
          })
    {
    }
    std::vector<json> run(std::vector<json> const& commands)
    {
        auto ran = invoke(data.path(), commands);
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
        EXPECT_EQ(ran.answers.size(), commands.size()) << ran.err;
        return ran.answers;
    }
    void answer_with(std::string text)
    {
        std::lock_guard lock(mutex);
        answer = std::move(text);
    }
    std::filesystem::path database() const { return data.path() / "tarvex.db"; }
    void sign_in() { sign_in_at_cloud(database(), cloud.base()); }
    // The ASSERT lines only leave this helper, not the test that called it. The keys are listed in
    // alphabetical order because nlohmann::json keeps object members sorted.
    static void expect_fallback_result(json const& answer, std::string const& node)
    {
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        auto const& result = answer["ok"];
        std::vector<std::string> keys;
        for (auto const& [key, value] : result.items())
            keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"metadata", "payload", "review_items", "schema_id", "warnings"}));
        EXPECT_EQ(result["schema_id"], node + ".fallback");
        EXPECT_EQ(result["payload"], json({{"name", "x"}}));
        ASSERT_EQ(result["review_items"].size(), 1u);
        EXPECT_EQ(result["review_items"][0]["title"], "AI 兜底处理结果");
        EXPECT_EQ(result["review_items"][0]["severity"], "Warning");
        EXPECT_EQ(result["review_items"][0]["detail"],
                  json({{"source", "llm_fallback"}, {"node_id", node}, {"confidence", "需要用户确认"}}));
        EXPECT_EQ(result["warnings"], json::array());
        EXPECT_EQ(result["metadata"]["status"], "Partial");
        EXPECT_EQ(result["metadata"]["llm_calls_count"], 1);
        EXPECT_EQ(result["metadata"]["source_node"], node);
    }
    static void expect_fallback_request(CloudRequest const& request)
    {
        auto body = request.json();
        // The body is expected to carry a float widened to double: 0.1f becomes about
        // 0.1000000015, which is too far from the double 0.1 for EXPECT_DOUBLE_EQ, so the expected
        // value goes through the same cast.
        EXPECT_DOUBLE_EQ(body.at("temperature").get<double>(), static_cast<double>(0.1f));
        EXPECT_EQ(body.at("max_tokens"), 2048);
        EXPECT_EQ(body.at("response_format"), json({{"type", "json_object"}}));
        auto const& messages = body.at("messages");
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0]["role"], "system");
        EXPECT_EQ(messages[0]["content"],
                  "你是一个专业的数据处理助手。根据输入数据和上下文，生成符合指定 schema 的处理结果。\n输出必须是 JSON，"
                  "符合以下 schema：\n{\n  \"type\": \"object\"\n}");
        EXPECT_EQ(messages[1]["content"], "处理 {\n  \"a\": 1\n} 与 {\n  \"k\": \"v\"\n}");
    }

    TempDir data;
    std::mutex mutex;
    std::string answer = R"({"name": "x"})";
    // The handler uses mutex and answer through this. Members are built in declaration order and
    // destroyed in reverse, so the fake must stay below them: it starts after they exist and goes
    // away before they do.
    FakeCloud cloud;
};

TEST_F(LlmClientEndToEnd, HealthAndTheFallbackThroughTheManagedGateway)
{
    json managed{{"accessMode", "managed"}, {"providerId", "tarvex"}, {"modelId", "deepseek-v4-flash"}};
    // The commands run in order over a fresh folder: the first health check and the fallback meet
    // no route, and the last health check meets a managed route with no sign-in yet. The request 5
    // is no object, so its command fails on its arguments.
    auto first = run({command("get_llm_health"), fallback(),
                      command("assistant_fallback_process", {{"request", 5}}),
                      command("llm_default_route_set", {{"route", managed}}), command("get_llm_health")});
    EXPECT_EQ(first[0], json({{"ok", {{"status", "err"}, {"latency_ms", nullptr}}}}));
    EXPECT_EQ(first[1], json({{"err", "LLM 网关错误: 尚未配置模型服务"}}));
    ASSERT_TRUE(first[2].contains("err"));
    EXPECT_NE(first[2]["err"].get<std::string>().find("invalid args `request` for command `assistant_fallback_process`"),
              std::string::npos)
        << first[2].dump();
    EXPECT_EQ(first[4], json({{"ok", {{"status", "err"}, {"latency_ms", nullptr}}}})) << "managed without a token";

    sign_in();
    // The managed route was stored by the first run and still holds here, so signing in is the one
    // thing that turns health to ok and lets the fallback through.
    auto signed_in = run({command("get_llm_health"), fallback("node-7")});
    EXPECT_EQ(signed_in[0], json({{"ok", {{"status", "ok"}, {"latency_ms", 0}}}}));
    expect_fallback_result(signed_in[1], "node-7");
    auto requests = cloud.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, "/v1/chat/completions");
    expect_fallback_request(requests.back());
    EXPECT_EQ(requests.back().json().at("model"), "deepseek-v4-flash");
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM api_call_log WHERE response_status = 200"), 1);

    // The same JSON inside a Markdown fence is not unwrapped: the command fails to parse it. The
    // parser's own detail follows the prefix, so just the start of the message is compared.
    answer_with("```json\n{\"name\": \"x\"}\n```");
    auto fenced = run({fallback()});
    ASSERT_TRUE(fenced[0].contains("err")) << fenced[0].dump();
    EXPECT_TRUE(fenced[0]["err"].get<std::string>().starts_with("LLM 网关错误: 兜底处理：LLM 输出 JSON 解析失败: "))
        << fenced[0].dump();
}

TEST_F(LlmClientEndToEnd, TheFallbackThroughAVerifiedProviderAccount)
{
    json account{{"providerId", "openai"},
                 {"displayName", "Mine"},
                 {"authKind", "api_key"},
                 {"nonSecretConfig", {{"baseUrl", cloud.base() + "/provider/v1"}}},
                 {"secretValues", {{"apiKey", provider_key}}}};
    auto created = run({command("llm_provider_account_upsert", {{"request", account}})});
    ASSERT_TRUE(created[0].contains("ok")) << created[0].dump();
    auto id = created[0]["ok"]["id"].get<std::string>();
    // Setting a BYOK route needs a verified account. The row is marked by SQL, which spares a
    // connection test against the fake.
    execute_sql(database(), "UPDATE llm_provider_accounts SET verification_status = 'verified' WHERE id = '" + id + "'");
    json byok{{"accessMode", "byok"}, {"providerId", "openai"}, {"accountId", id}, {"modelId", "gpt-test"}};
    auto answers = run({command("llm_default_route_set", {{"route", byok}}), command("get_llm_health"), fallback("b1")});
    EXPECT_TRUE(answers[0].contains("ok")) << answers[0].dump();
    EXPECT_EQ(answers[1], json({{"ok", {{"status", "ok"}, {"latency_ms", 0}}}}));
    expect_fallback_result(answers[2], "b1");
    // The base URL of the account lies under /provider on the same fake, so this target proves the
    // request took the account's address and not the gateway's /v1/chat/completions.
    auto sent = cloud.requests().back();
    EXPECT_EQ(sent.target, "/provider/v1/chat/completions");
    EXPECT_EQ(sent.header("authorization"), "Bearer " + std::string(provider_key));
    expect_fallback_request(sent);
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM llm_request_audit WHERE status = 'succeeded' AND "
                                     "model_id = 'gpt-test' AND usage_json = '{}'"),
              1);
    // The key never reaches a row or an answer.
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM llm_request_audit WHERE usage_json LIKE '%sk-e2e%'"), 0);
    EXPECT_EQ(json(answers).dump().find(provider_key), std::string::npos);
}

} // namespace
} // namespace tarvex::testing
