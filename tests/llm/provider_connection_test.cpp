// The connection test, model discovery and the chat client's OpenAI family against local model
// services.

#include <gtest/gtest.h>

#include "core/scripted_server.hpp"
#include "llm/fake_provider.hpp"
#include "llm/provider_fixture.hpp"
#include "support/capture_log.hpp"
#include "support/time_net.hpp"

namespace tarvex::llm::provider {
namespace {

using testing::FakeProvider;
using testing::json;

// Stored for the test accounts, expected in the authorization header and required to be absent
// from failure messages.
constexpr std::string_view key = "sk-test-0123456789abcdef";

// Adds helpers to the shared service fixture for one cycle: create an account that points at a
// local server, run the connection test, then read back what was recorded in the database.
class ConnectionTest : public testing::ProviderServiceTest {
protected:
    // Adds an enabled, unverified account and its key. The address is pasted into the JSON text
    // without escaping, so it must hold no quotes or backslashes.
    std::string openai_account(std::string const& base, std::string id = "acc")
    {
        account(id, "unverified", 1, "openai_compatible", R"({"baseUrl":")" + base + "\"}");
        store_key(id, std::string(key));
        return id;
    }
    // A provider that answers badly is still a successful call, whose result has ok set to false.
    // Only errors that come before the request make the call itself fail; those are reported here,
    // and an empty result lets the test carry on.
    ProviderTestResult test(std::string id, std::string model = "gpt-4.1")
    {
        auto result = run(test_provider_account(service, id, model));
        EXPECT_TRUE(result) << (result ? "" : format_app_error(result.error()));
        return result ? *result : ProviderTestResult{};
    }
    // Reads the verification status and error code straight from the table, so the tests see what
    // was stored and not just what was returned. The account must already exist.
    std::pair<std::string, std::optional<std::string>> status(std::string const& id)
    {
        // The id is captured by value because the query is handed over to the storage and run
        // there.
        std::function<Result<std::pair<std::string, std::optional<std::string>>>(storage::Connection&)> query =
            [id](storage::Connection& c) -> Result<std::pair<std::string, std::optional<std::string>>> {
            std::vector<json> params{id};
            auto row = TRY(c.query_row("SELECT verification_status, last_test_error_code, last_tested_at FROM "
                                       "llm_provider_accounts WHERE id = ?1",
                                       params));
            return std::pair(TRY(row->text("verification_status")), TRY(row->optional_text("last_test_error_code")));
        };
        return *run(service.storage->read<std::pair<std::string, std::optional<std::string>>>(std::move(query)));
    }
};

TEST_F(ConnectionTest, AnsweredTextVerifiesAndTheRequestIsTheFixedProbe)
{
    // The answer is "Hello" although the probe asks for "OK", and the account is still verified:
    // the reply's wording is not compared.
    FakeProvider provider([](auto const&) { return FakeProvider::text_answer("Hello"); });
    auto id = openai_account(provider.base());
    auto result = test(id, "openai::gpt-4.1");
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.message, "Provider 连接成功");
    EXPECT_EQ(result.error_code, std::nullopt);
    // The result keeps the model id as given, prefix included, while the request below carries
    // only "gpt-4.1".
    EXPECT_EQ(result.model_id, "openai::gpt-4.1");
    // The latency differs from run to run, so the text is compared on both sides of that number.
    EXPECT_TRUE(provider_test_result_json(result).dump().starts_with(
        R"({"ok":true,"providerId":"openai_compatible","accountId":"acc","modelId":"openai::gpt-4.1","latencyMs":)"));
    EXPECT_TRUE(provider_test_result_json(result).dump().ends_with(R"(,"errorCode":null,"message":"Provider 连接成功"})"));
    EXPECT_EQ(status(id), std::pair(std::string("verified"), std::optional<std::string>()));

    auto seen = provider.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path(), "/v1/chat/completions");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer " + std::string(key));
    auto body = json::parse(seen[0].body);
    EXPECT_EQ(body["model"], "gpt-4.1");
    EXPECT_EQ(body["messages"], json::parse(R"([{"role":"user","content":"Reply with exactly OK."}])"));
    EXPECT_EQ(body["temperature"], 0.0);
    // The probe is kept small and plain: eight tokens at most, temperature zero, no streaming and
    // no tools.
    EXPECT_EQ(body["max_tokens"], 8);
    EXPECT_EQ(body["stream"], false);
    EXPECT_FALSE(body.contains("tools"));
}

TEST_F(ConnectionTest, FailuresAreRecordedWithTheirCategory)
{
    struct Case {
        std::string name;
        FakeProvider::Script script;
        std::string code;
        std::string message_part;
    };
    // A well-formed answer with status 200 whose content is null and which holds just a tool call.
    // With no text in it, the test must fail as an empty response.
    json tool_only{{"choices", {{{"message", {{"role", "assistant"}, {"content", nullptr},
                                              {"tool_calls", {{{"id", "c1"}, {"type", "function"},
                                                               {"function", {{"name", "f"}, {"arguments", "{}"}}}}}}}}}}}};
    // The category comes from the status and, for the 404, the case expects a missing model. A
    // body that is not JSON is quoted in the message: the 502 page after its status, and "OK then"
    // as an invalid body even though its status is 200. In the 401 case the server echoes the key,
    // which must come out as "***".
    Case const cases[] = {
        {"401 echoing the key",
         [](auto const&) {
             return FakeProvider::json_answer(
                 401, {{"error", {{"message", "Incorrect API key provided: " + std::string(key)}}}});
         },
         "authentication", "HTTP 401: Incorrect API key provided: ***"},
        {"only a tool call", [&](auto const&) { return FakeProvider::json_answer(200, tool_only); }, "empty_response",
         "Provider 返回了空响应"},
        {"429", [](auto const&) { return FakeProvider::json_answer(429, {{"error", "Too Many Requests"}}); },
         "rate_limited", "HTTP 429"},
        {"model not found",
         [](auto const&) { return FakeProvider::json_answer(404, {{"error", {{"message", "The model x was not found"}}}}); },
         "model_unavailable", "model x was not found"},
        {"HTML error page",
         [](auto const&) {
             return http::LoopbackResponse{502, {{"Content-Type", "text/html"}}, "<html><body>Bad Gateway</body></html>"};
         },
         "provider_error", "HTTP 502: <html><body>Bad Gateway</body></html>"},
        {"not JSON", [](auto const&) { return http::LoopbackResponse{200, {}, "OK then"}; }, "provider_error",
         "invalid response body: OK then"},
    };
    for (auto const& c : cases) {
        FakeProvider provider(c.script);
        // Each case adds the account again under the same id with a new address. Removing the old
        // row first also means that a status left by the previous case cannot satisfy this one.
        sql("DELETE FROM llm_provider_accounts");
        auto id = openai_account(provider.base());
        auto result = test(id);
        EXPECT_FALSE(result.ok) << c.name;
        EXPECT_EQ(result.error_code, c.code) << c.name;
        EXPECT_NE(result.message.find(c.message_part), std::string::npos) << c.name << ": " << result.message;
        // The key must not appear anywhere in the message, which is a wider check than finding the
        // masked text.
        EXPECT_EQ(result.message.find(key), std::string::npos) << c.name;
        EXPECT_EQ(status(id), std::pair(std::string("failed"), std::optional<std::string>(c.code))) << c.name;
    }
}

TEST_F(ConnectionTest, SilenceAndCutConnectionsEndTheTest)
{
    // The limit of 700 ms applies to the whole attempt. The measured latency must be at least 600
    // ms, which shows that the test really waited, and the outer bound only catches a hang.
    service.probe.total_timeout = std::chrono::milliseconds(700);
    // Returning no response leaves the request unanswered, so only the time limit can end it.
    FakeProvider silent([](auto const&) { return std::nullopt; });
    auto id = openai_account(silent.base());
    auto started = std::chrono::steady_clock::now();
    auto result = test(id);
    EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(std::chrono::seconds(5)));
    EXPECT_EQ(result.error_code, "timeout") << result.message;
    EXPECT_GE(result.latency_ms, 600u);

    // The server reads the request head and then closes without a reply. This must count as a
    // provider error and not as a timeout.
    testing::ScriptedServer cut([](testing::tcp::socket& socket) -> boost::asio::awaitable<void> {
        co_await testing::read_head(socket);
        socket.close();
    });
    sql("DELETE FROM llm_provider_accounts");
    id = openai_account(cut.url("/v1"));
    result = test(id);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error_code, "provider_error") << result.message;
    EXPECT_EQ(status(id).first, "failed");
}

TEST_F(ConnectionTest, ErrorsBeforeTheRequestWriteNothing)
{
    // The third argument, 0, makes the account disabled. The call fails with an error instead of a
    // failed result, and the stored "verified" stays as it was.
    account("off", "verified", 0, "openai_compatible", R"({"baseUrl":"https://x.example"})");
    auto disabled = run(test_provider_account(service, "off", "m"));
    ASSERT_FALSE(disabled);
    EXPECT_EQ(format_app_error(disabled.error()), "非法输入: LLM Provider 账号已停用");
    EXPECT_EQ(status("off").first, "verified");

    account("nokey", "unverified", 1, "openai_compatible", R"({"baseUrl":"https://x.example"})");
    auto discovered = run(discover_provider_models(service, "nokey"));
    ASSERT_FALSE(discovered);
    EXPECT_EQ(format_app_error(discovered.error()), "非法输入: LLM 凭证不存在，请重新填写。");
    // Broken text is put straight into the keyring under the account's reference. The account now
    // has a secret, but an unreadable one, so the error changes from missing input to
    // serialization and the status remains "unverified".
    ASSERT_TRUE(keyring->store("tarvex.llm.v1", "provider-account:nokey", "{broken"));
    auto damaged = run(test_provider_account(service, "nokey", "m"));
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind(), AppErrorKind::Serialization);
    EXPECT_EQ(status("nokey").first, "unverified");
}

TEST_F(ConnectionTest, DiscoverySortsOrFallsBackToTheCatalogue)
{
    FakeProvider listing([](http::LoopbackRequest const& request) -> std::optional<http::LoopbackResponse> {
        // Any other path gets a 404, so a request to the wrong address cannot pass unnoticed.
        if (request.path() != "/v1/models")
            return FakeProvider::json_answer(404, {{"error", "no"}});
        return FakeProvider::json_answer(200, {{"object", "list"},
                                               {"data", {{{"id", "b"}}, {{"id", "a"}}, {{"id", "b"}}, {{"id", "B"}}}}});
    });
    auto id = openai_account(listing.base());
    // The ids are sorted by character code and duplicates removed: b, a, b, B become B, a, b, with
    // the capital first.
    EXPECT_EQ(*run(discover_provider_models(service, id)), (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_EQ(listing.requests().at(0).header("authorization"), "Bearer " + std::string(key));

    FakeProvider failing([](auto const&) { return FakeProvider::json_answer(500, {{"error", "down"}}); });
    // This account uses "openai", whose catalogue entry has recommended models to fall back on,
    // and its baseUrl sends the request to the failing server.
    account("oa", "verified", 1, "openai", R"({"baseUrl":")" + failing.base() + "\"}");
    store_key("oa", std::string(key));
    testing::CaptureLog log;
    // The recommended models come back in catalogue order, unsorted: gpt-5.4 stands before
    // gpt-4.1. The server's 500 is not returned as an error, and the single request seen shows
    // that it was not retried.
    EXPECT_EQ(*run(discover_provider_models(service, "oa")), (std::vector<std::string>{"gpt-5.4", "gpt-4.1"}));
    EXPECT_EQ(failing.requests().size(), 1u);
    // The fallback looks like an ordinary success to the caller, so the logged warning is what
    // tells the two apart.
    bool warned = false;
    for (auto const& event : log.events())
        if (event.message == "Provider 模型发现失败，返回维护的推荐模型")
            warned = true;
    EXPECT_TRUE(warned);
}

} // namespace
} // namespace tarvex::llm::provider
