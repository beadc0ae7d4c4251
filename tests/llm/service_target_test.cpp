#include <gtest/gtest.h>

#include "llm/error_class.hpp"
#include "llm/provider/service_target.hpp"
#include "platform/credential_store.hpp"

namespace tarvex::llm::provider {
namespace {

using namespace chat_client;

// Fails the test on any access: accounts that need no secret must never ask.
class UntouchableStore final : public LlmSecretStore {
public:
    Result<void> write_secret(std::string_view, std::string_view) override { return touched(); }
    Result<std::string> read_secret(std::string_view) override
    {
        ADD_FAILURE() << "secret store read";
        return std::unexpected(AppError::internal("touched"));
    }
    Result<void> delete_secret(std::string_view) override { return touched(); }

private:
    static Result<void> touched()
    {
        ADD_FAILURE() << "secret store touched";
        return std::unexpected(AppError::internal("touched"));
    }
};

ProviderAccount account(std::string provider, std::string auth, StringMap config = {}, bool enabled = true)
{
    ProviderAccount out;
    out.id = "a1";
    out.provider_id = std::move(provider);
    out.auth_kind = std::move(auth);
    out.non_secret_config = std::move(config);
    out.enabled = enabled;
    return out;
}

class ServiceTarget : public ::testing::Test {
protected:
    void secret(std::string payload) { ASSERT_TRUE(store->write_secret("provider-account:a1", payload)); }
    std::string failure(ProviderAccount const& a, std::string model = "m")
    {
        auto target = resolve_byok_service_target(*store, a, model);
        return target ? "" : format_app_error(target.error());
    }

    std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<LlmSecretStore> store = make_llm_secret_store(credentials);
};

TEST_F(ServiceTarget, KeysModelsAndEndpoints)
{
    secret(R"({"version":1,"values":{"apiKey":"k1","accessToken":"t1"}})");
    auto target = *resolve_byok_service_target(*store, account("deepseek", "api_key"), "deepseek-chat");
    EXPECT_EQ(target.request_model, "deepseek::deepseek-chat");
    EXPECT_EQ(target.client.model, "deepseek-chat");
    EXPECT_EQ(target.client.adapter, ChatAdapter::DeepSeek);
    EXPECT_EQ(std::get<ApiKeyAuth>(target.client.auth).key, "k1");
    EXPECT_EQ(target.endpoint, std::nullopt);

    auto compatible = *resolve_byok_service_target(
        *store, account("openai_compatible", "api_key", {{"baseUrl", "https://h.example/v1"}}), "openai::gpt-4.1");
    EXPECT_EQ(compatible.request_model, "openai::gpt-4.1");
    EXPECT_EQ(compatible.client.model, "gpt-4.1");
    EXPECT_EQ(compatible.client.endpoint, "https://h.example/v1/");
    EXPECT_EQ(resolve_byok_service_target(*store, account("openai", "api_key"), "ns::m::x")->client.model, "m::x");

    // Mistral speaks the OpenAI protocol but is not OpenAI: its key goes to its own endpoint.
    auto mistral = *resolve_byok_service_target(*store, account("mistral", "api_key"), "mistral-large-latest");
    EXPECT_EQ(mistral.client.adapter, ChatAdapter::OpenAi);
    EXPECT_EQ(mistral.client.endpoint, "https://api.mistral.ai/v1/");
    EXPECT_EQ(resolve_byok_service_target(*store, account("mistral", "api_key", {{"baseUrl", "https://m.example"}}), "m")
                  ->client.endpoint,
              "https://m.example/");

    secret(R"({"version":1,"values":{"accessToken":"t1"}})");
    EXPECT_EQ(std::get<ApiKeyAuth>(resolve_byok_service_target(*store, account("groq", "api_key"), "m")->client.auth).key,
              "t1");
    secret(R"({"version":1,"values":{}})");
    EXPECT_TRUE(std::holds_alternative<NoAuth>(
        resolve_byok_service_target(*store, account("groq", "api_key"), "m")->client.auth));
}

TEST_F(ServiceTarget, Failures)
{
    EXPECT_EQ(failure(account("nope", "api_key", {}, false)), "非法输入: LLM Provider 账号已停用");
    EXPECT_EQ(failure(account("google-vertex", "oauth")), "非法输入: 不支持的 LLM Provider");
    EXPECT_EQ(failure(account("openai", "api_key")), "非法输入: LLM 凭证不存在，请重新填写。");
    secret("{not json");
    EXPECT_EQ(resolve_byok_service_target(*store, account("openai", "api_key"), "m").error().kind(),
              AppErrorKind::Serialization);
    secret(R"({"version":1,"values":{"apiKey":"k"}})");
    EXPECT_EQ(failure(account("openai", "api_key", {{"baseUrl", "http://10.1.1.1"}})),
              "非法输入: 远程 Provider 必须使用 HTTPS；HTTP 仅允许 localhost/127.0.0.1/[::1]");
    EXPECT_EQ(failure(account("vertex", "google_cloud")), "非法输入: Provider 配置缺少 projectId");
    credentials->fail_reads(true);
    EXPECT_TRUE(failure(account("openai", "api_key")).starts_with("内部错误: 打开 LLM 系统密钥库失败: "));
}

TEST_F(ServiceTarget, Azure)
{
    StringMap config{{"baseUrl", "https://r.openai.azure.com///"}, {"deployment", "gpt4o-prod"},
                     {"apiVersion", "2025-04-01-preview"}};
    secret(R"({"version":1,"values":{"apiKey":"azure-key"}})");
    auto target = *resolve_byok_service_target(*store, account("azure_openai", "api_key", config), "gpt-4.1");
    auto const& request = std::get<RequestOverride>(target.client.auth);
    EXPECT_EQ(request.url,
              "https://r.openai.azure.com/openai/deployments/gpt4o-prod/chat/completions?api-version=2025-04-01-preview");
    EXPECT_EQ(request.headers,
              (std::map<std::string, std::string>{{"api-key", "azure-key"}, {"content-type", "application/json"}}));

    config["baseUrl"] = "https://r.example/base?x=1";
    EXPECT_EQ(std::get<RequestOverride>(
                  resolve_byok_service_target(*store, account("azure_openai", "api_key", config), "m")->client.auth)
                  .url,
              "https://r.example/base/openai/deployments/gpt4o-prod/chat/completions?x=1&api-version=2025-04-01-preview");
    secret(R"({"version":1,"values":{"accessToken":"t"}})");
    EXPECT_EQ(failure(account("azure_openai", "api_key", config)), "非法输入: Azure OpenAI API Key 不存在");
    config["deployment"] = " ";
    EXPECT_EQ(failure(account("azure_openai", "api_key", config)), "非法输入: Provider 配置缺少 deployment");
}

TEST_F(ServiceTarget, CloudCredentialKinds)
{
    UntouchableStore untouchable;
    auto local = resolve_byok_service_target(untouchable, account("ollama", "none", {{"baseUrl", "http://127.0.0.1:11434"}}), "llama3");
    ASSERT_TRUE(local);
    EXPECT_TRUE(std::holds_alternative<NoAuth>(local->client.auth));
    EXPECT_EQ(local->client.endpoint, "http://127.0.0.1:11434/");

    // The default chain reads no store, so a machine without a Secret Service still signs: the
    // profile, else the chain; the region defaults.
    auto chain = resolve_byok_service_target(untouchable, account("bedrock_sigv4", "aws_default_chain", {{"profile", "work"}}), "m");
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->client.endpoint, "https://bedrock-runtime.us-east-1.amazonaws.com/");
    auto const& aws = std::get<AwsCredentials>(chain->client.auth);
    EXPECT_EQ(aws.access_key_id, std::nullopt);
    EXPECT_EQ(aws.secret_access_key, std::nullopt);
    EXPECT_EQ(aws.profile, "work");
    EXPECT_EQ(std::get<AwsCredentials>(
                  resolve_byok_service_target(untouchable, account("bedrock_sigv4", "aws_default_chain"), "m")->client.auth)
                  .profile,
              std::nullopt);

    ASSERT_TRUE(store->delete_secret("provider-account:a1"));
    auto adc = *resolve_byok_service_target(*store, account("vertex", "google_cloud", {{"projectId", "p"}}), "gemini-2.5-pro");
    EXPECT_EQ(adc.client.endpoint, "https://aiplatform.googleapis.com/v1/projects/p/locations/global/");
    EXPECT_EQ(std::get<GoogleCredentials>(adc.client.auth).api_key, std::nullopt);
    secret(R"({"version":1,"values":{"apiKey":""}})");
    auto file = std::get<GoogleCredentials>(
        resolve_byok_service_target(*store,
                                    account("vertex", "google_cloud",
                                            {{"projectId", "p"}, {"location", "europe-west4"},
                                             {"serviceAccountPath", "/keys/sa.json"}}),
                                    "m")
            ->client.auth);
    EXPECT_EQ(file.api_key, std::nullopt);
    EXPECT_EQ(file.service_account_path, "/keys/sa.json");
}

TEST(LlmErrorClass, Table)
{
    struct Case {
        std::string text;
        std::string category;
    } const cases[] = {
        {"HTTP 401: Unauthorized", "authentication"},
        {"Invalid API Key", "authentication"},
        {"request id 84011 failed", "authentication"},
        {"HTTP 429: Too Many Requests", "rate_limited"},
        {"Too Many Requests", "provider_error"},
        {"failed to generate a reply", "rate_limited"},
        {"maximum context length exceeded", "context_length"},
        {"the model was not found", "model_unavailable"},
        {"endpoint not found", "provider_error"},
        {"model is unsupported", "model_unavailable"},
        {"unsupported feature", "provider_error"},
        {"request timeout", "timeout"},
        {"the request timed out", "provider_error"},
        {"timeout while rate limited", "rate_limited"},
        {"", "provider_error"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(classify_llm_http_error_text(c.text), c.category) << c.text;
    EXPECT_EQ(classify_llm_http_error(AppError::timeout("request timeout: HTTP total time-out")), "timeout");
}

TEST(ChatClientReasoning, ThinkTagsMoveOut)
{
    auto split = split_think_tags("<think> plan </think>\n\nanswer");
    EXPECT_EQ(split.reasoning, "plan");
    EXPECT_EQ(split.answer, "answer");
    EXPECT_EQ(split_think_tags("a <think>x").reasoning, std::nullopt);
    EXPECT_EQ(split_think_tags("pre<think>x</think> post").answer, "prepost");
}

} // namespace
} // namespace tarvex::llm::provider
