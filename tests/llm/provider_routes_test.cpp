#include <gtest/gtest.h>

#include "core/json.hpp"
#include "llm/provider/json_forms.hpp"
#include "llm/provider_fixture.hpp"

namespace tarvex::llm::provider {
namespace {

using nlohmann::json;

TEST(ModelRouteJson, ReaderForms)
{
    auto read = [](std::string text) { return read_json<ModelRoute>(json::parse(text)); };
    ModelRoute managed{LlmAccessMode::Managed, "tarvex", std::nullopt, "m"};
    EXPECT_EQ(*read(R"({"accessMode":"managed","providerId":"tarvex","modelId":"m"})"), managed);
    EXPECT_EQ(*read(R"({"accessMode":{"managed":null},"providerId":"tarvex","accountId":null,"modelId":"m","x":1})"),
              managed);
    EXPECT_EQ(*read(R"(["byok","openai","a1"," m "])"), (ModelRoute{LlmAccessMode::Byok, "openai", "a1", " m "}));
    struct Bad {
        std::string text;
        std::string error_part;
    } const bad[] = {
        {R"({"accessMode":"Managed","providerId":"tarvex","modelId":"m"})", "unknown variant `Managed`, expected `byok` or `managed`"},
        {R"({"accessMode":{"managed":1},"providerId":"tarvex","modelId":"m"})", "expected unit variant"},
        {R"({"accessMode":"managed","modelId":"m"})", "missing field `providerId`"},
        {R"({"accessMode":null,"providerId":"tarvex","modelId":"m"})", "invalid type: null, expected string or map"},
        {R"(["managed","tarvex",null])", "invalid length 3, expected struct ModelRoute with 4 elements"},
        {R"(["managed","tarvex",null,"m",1])", "invalid length 5, expected fewer elements in array"},
        {R"("managed")", "struct ModelRoute"},
    };
    for (auto const& b : bad) {
        auto result = read(b.text);
        ASSERT_FALSE(result) << b.text;
        EXPECT_NE(result.error().find(b.error_part), std::string::npos) << result.error();
    }
    EXPECT_EQ(model_route_json(managed).dump(),
              R"({"accessMode":"managed","providerId":"tarvex","accountId":null,"modelId":"m"})");
}

TEST(StoredRoute, ColumnsIntoRoute)
{
    EXPECT_EQ(*resolve_llm_route(std::nullopt, "openai", "a", "m"), std::nullopt);
    EXPECT_EQ(resolve_llm_route("BYOK", "openai", "a", "m").error().message(), "损坏的 LLM access mode");
    EXPECT_EQ(resolve_llm_route("byok", std::nullopt, "a", "m").error().message(), "LLM 路由缺少 Provider");
    EXPECT_EQ(resolve_llm_route("managed", "tarvex", std::nullopt, std::nullopt).error().message(), "LLM 路由缺少模型");
    EXPECT_EQ(resolve_llm_route("managed", "", "", "")->value().account_id, std::optional<std::string>(""));
}

using ProviderRoutes = testing::ProviderServiceTest;

TEST_F(ProviderRoutes, Validation)
{
    account("ok", "verified");
    account("off", "verified", 0);
    account("failed", "failed");
    struct Case {
        ModelRoute route;
        std::string error;
    } const cases[] = {
        {{LlmAccessMode::Managed, "tarvex", std::nullopt, " \t"}, "模型 ID 不能为空"},
        {{LlmAccessMode::Managed, "Tarvex", std::nullopt, "m"}, "Tarvex 套餐路由无效"},
        {{LlmAccessMode::Managed, "tarvex", "ok", "m"}, "Tarvex 套餐路由无效"},
        {{LlmAccessMode::Managed, "tarvex", std::nullopt, " m"}, ""},
        {{LlmAccessMode::Byok, "openai", std::nullopt, "m"}, "BYOK 路由缺少账号"},
        {{LlmAccessMode::Byok, "openai", "nope", "m"}, "LLM Provider 账号不存在"},
        {{LlmAccessMode::Byok, "openai", "off", "m"}, "BYOK 账号未验证、已停用或与 Provider 不匹配"},
        {{LlmAccessMode::Byok, "openai", "failed", "m"}, "BYOK 账号未验证、已停用或与 Provider 不匹配"},
        {{LlmAccessMode::Byok, "OpenAI", "ok", "m"}, "BYOK 账号未验证、已停用或与 Provider 不匹配"},
        {{LlmAccessMode::Byok, "openai", "ok", "m"}, ""},
    };
    for (auto const& c : cases)
        EXPECT_EQ(failure(run(validate_llm_route(service, c.route))), c.error) << c.route.provider_id << c.route.model_id;
}

TEST_F(ProviderRoutes, SessionRoutePinsTheDefaultOnce)
{
    sql("INSERT INTO chat_sessions (id, status, llm_provider_id, llm_model) VALUES ('s1', 'active', 'x', 'old')");
    std::map<std::string, std::string> meta{{"session_id", "s1"}};
    auto none = run(resolve_session_route(service, meta));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "尚未配置模型服务");
    EXPECT_EQ(session_model("s1"), std::nullopt);

    ModelRoute first{LlmAccessMode::Managed, "tarvex", std::nullopt, "m1"};
    ASSERT_TRUE(run(set_default_route(service, first)));
    EXPECT_EQ(*run(resolve_session_route(service, meta)), first);
    EXPECT_EQ(session_model("s1"), "m1");
    ASSERT_TRUE(run(set_default_route(service, ModelRoute{LlmAccessMode::Managed, "tarvex", std::nullopt, "m2"})));
    EXPECT_EQ(*run(resolve_session_route(service, meta)), first) << "the pinned route stays";
    EXPECT_EQ(run(resolve_session_route(service, std::nullopt))->model_id, "m2");
}

TEST_F(ProviderRoutes, DefaultIsNotValidatedButPinningIs)
{
    account("acc", "verified");
    ModelRoute byok{LlmAccessMode::Byok, "openai", "acc", "gpt"};
    ASSERT_TRUE(run(set_default_route(service, byok)));
    sql("UPDATE llm_provider_accounts SET enabled = 0 WHERE id = 'acc';"
        "INSERT INTO chat_sessions (id, status) VALUES ('s1', 'active')");
    EXPECT_EQ(*run(resolve_effective_route(service, std::nullopt)), byok);
    std::map<std::string, std::string> unknown{{"session_id", "missing"}};
    EXPECT_EQ(*run(resolve_session_route(service, unknown)), byok);
    std::map<std::string, std::string> meta{{"session_id", "s1"}};
    auto refused = run(resolve_session_route(service, meta));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "BYOK 账号未验证、已停用或与 Provider 不匹配");
    EXPECT_EQ(session_model("s1"), std::nullopt);

    // A session whose account row went away keeps its BYOK mode and fails, without falling back.
    sql("UPDATE llm_provider_accounts SET enabled = 1 WHERE id = 'acc'");
    EXPECT_EQ(*run(resolve_session_route(service, meta)), byok);
    sql("UPDATE llm_preferences SET access_mode = NULL, provider_id = NULL, account_id = NULL, model_id = NULL;"
        "DELETE FROM llm_provider_accounts WHERE id = 'acc'");
    auto orphan = run(resolve_session_route(service, meta));
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().message(), "BYOK 路由缺少账号");
}

} // namespace
} // namespace tarvex::llm::provider
