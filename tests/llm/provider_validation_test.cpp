#include <gtest/gtest.h>

#include "llm/provider/validation.hpp"

namespace tarvex::llm::provider {
namespace {

std::string failure(Result<void> const& result) { return result ? "" : result.error().message(); }

UpsertProviderAccountRequest request(std::string provider, std::string auth, StringMap config = {},
                                     StringMap secrets = {})
{
    return {std::nullopt, std::move(provider), "Mine", std::move(auth), std::move(config), std::move(secrets), true};
}

TEST(ProviderEndpoint, UrlStandardHostRules)
{
    std::string const https_only = "远程 Provider 必须使用 HTTPS；HTTP 仅允许 localhost/127.0.0.1/[::1]";
    struct Case {
        std::string endpoint;
        std::string error;
    } const cases[] = {
        {"https://api.example.com/v1", ""},
        {"http://127.0.0.1:11434", ""},
        {"http://localhost:1234/v1", ""},
        {"http://LOCALHOST:1234", ""},
        {"http://127.1:8080", ""},
        {"http://0x7f.0.0.1/", ""},
        {"http://[::1]:8080/", ""},
        {"HTTP://[0:0:0:0:0:0:0:1]/", ""},
        {"  https://api.example.com  ", ""},
        {"http://192.168.1.10:8080", https_only},
        {"http://127.0.0.1.example.com/v1", https_only}, // a name that begins like the address
        {"https://10.0.0.1.example.com/v1", ""},
        {"http://user@127.0.0.1:8080", "Provider 端点不能包含用户名或密码，请把凭证填写在密钥字段中"},
        {"https://key:secret@api.example.com/v1", "Provider 端点不能包含用户名或密码，请把凭证填写在密钥字段中"},
        {"http://127.0.0.2", https_only},
        {"http://localhost.example.com", https_only},
        {"http://[::2]/", https_only},
        {"ftp://files.example.com", https_only},
        {"localhost:11434", "Provider 端点缺少主机名"},
        {"file:///etc/passwd", "Provider 端点缺少主机名"},
        {"FILE:///etc/passwd", "Provider 端点缺少主机名"},
        {"file:/etc/passwd", "Provider 端点缺少主机名"},
        {"file://server/share", https_only},
        {"", "Provider 端点不是有效 URL"},
        {"not a url", "Provider 端点不是有效 URL"},
        {"https://", "Provider 端点不是有效 URL"},
        {"http://256.0.0.1/", "Provider 端点不是有效 URL"},
        // A port that is not all digits is the port's fault, not the scheme's.
        {"http://127.0.0.1:-1/v1", "Provider 端点的端口无效"},
        {"http://localhost:+80", "Provider 端点的端口无效"},
        {"https://api.example.com:-1/v1", "Provider 端点的端口无效"},
        {"https://api.example.com:443x/v1", "Provider 端点的端口无效"},
        {"http://127.0.0.1:65536/", "Provider 端点的端口无效"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(failure(validate_provider_endpoint(c.endpoint)), c.error) << c.endpoint;
}

TEST(ProviderAccountRequest, ValidationTable)
{
    struct Case {
        std::string name;
        UpsertProviderAccountRequest request;
        std::string error;
    };
    auto blank_name = request("nope", "nope", {{"baseUrl", "x"}});
    blank_name.display_name = " \t\u3000";
    std::string long_id(97, 'a');
    Case const cases[] = {
        {"blank name before anything", blank_name, "账号名称不能为空"},
        {"openai", request("openai", "api_key", {}, {{"apiKey", "sk"}}), ""},
        {"unknown provider", request("nope", "api_key"), "不支持的 LLM Provider"},
        {"runtime native", request("google-vertex.v2_x", "oauth", {{"piOfficial", "true"}}), ""},
        {"runtime native, capital True", request("google-vertex", "oauth", {{"piOfficial", "True"}}),
         "不支持的 LLM Provider"},
        {"runtime native, id of 97", request(long_id, "oauth", {{"piOfficial", "true"}}), "不支持的 LLM Provider"},
        {"runtime native, slash", request("a/b", "oauth", {{"piOfficial", "true"}}), "不支持的 LLM Provider"},
        {"runtime native, LAN http base",
         request("azure-openai-responses", "api_key", {{"piOfficial", "true"}, {"baseUrl", "http://192.168.1.10"}}),
         "远程 Provider 必须使用 HTTPS；HTTP 仅允许 localhost/127.0.0.1/[::1]"},
        {"runtime native, https base",
         request("azure-openai-responses", "api_key", {{"piOfficial", "true"}, {"baseUrl", "https://x.example"}}), ""},
        {"ollama local", request("ollama", "none", {{"baseUrl", "http://127.0.0.1:11434"}}), ""},
        {"ollama auth mismatch", request("ollama", "api_key", {{"baseUrl", "http://127.0.0.1:11434"}}),
         "Provider 认证类型不匹配"},
        {"ollama without base", request("ollama", "none"), "缺少字段：Base URL"},
        {"ollama blank base", request("ollama", "none", {{"baseUrl", ""}}), "Provider 端点不是有效 URL"},
        {"azure bad url before deployment", request("azure_openai", "api_key", {{"baseUrl", "::"}}),
         "Provider 端点不是有效 URL"},
        {"azure without deployment",
         request("azure_openai", "api_key", {{"baseUrl", "https://r.example"}, {"apiVersion", "v"}}),
         "缺少字段：Deployment"},
        {"azure blank endpoint field", request("azure_openai", "api_key", {{"deployment", "d"}, {"apiVersion", "v"}}),
         "缺少字段：Azure Endpoint"},
        {"vertex without location", request("vertex", "google_cloud", {{"projectId", "p"}}), ""},
        {"vertex without project", request("vertex", "google_cloud", {{"location", "global"}}),
         "缺少字段：Project ID"},
        {"bedrock one key", request("bedrock_sigv4", "aws_default_chain", {{"region", "us-east-1"}}, {{"accessKeyId", ""}}),
         "AWS Access Key ID 与 Secret Access Key 必须同时填写"},
        {"bedrock both keys",
         request("bedrock_sigv4", "aws_default_chain", {{"region", "r"}}, {{"accessKeyId", "a"}, {"secretAccessKey", "s"}}),
         ""},
        {"bedrock neither", request("bedrock_sigv4", "aws_default_chain", {{"region", "r"}}), ""},
        {"a NUL in a value", request("bedrock_sigv4", "aws_default_chain", {{"region", std::string("us\0east", 7)}}),
         "Provider 配置不能包含 NUL 字符"},
        {"a NUL in a secret", request("openai", "api_key", {}, {{"apiKey", std::string("sk\0x", 4)}}),
         "Provider 配置不能包含 NUL 字符"},
        {"a line end in a key", request("openai_compatible", "api_key", {{"baseUrl", "https://h.example/v1"}},
                                         {{"apiKey", "sk\r\nX-Injected: yes"}}),
         "Provider 密钥不能包含换行符"},
        {"a line end at a key's end, as a paste leaves it", request("openai", "api_key", {}, {{"apiKey", "sk\n"}}),
         "Provider 密钥不能包含换行符"},
        {"a control byte in a token", request("bedrock_sigv4", "aws_default_chain", {{"region", "r"}},
                                              {{"accessKeyId", "a"}, {"secretAccessKey", "s"}, {"sessionToken", "t\x01"}}),
         "Provider 密钥不能包含控制字符"},
        {"a runtime account's key",
         request("azure-openai-responses", "api_key", {{"piOfficial", "true"}}, {{"apiKey", "sk\rX: y"}}),
         "Provider 密钥不能包含换行符"},
        {"a tab in a key is text", request("openai", "api_key", {}, {{"apiKey", "sk\tk"}}), ""},
    };
    for (auto const& c : cases)
        EXPECT_EQ(failure(validate_provider_account_request(c.request)), c.error) << c.name;
}

TEST(ProviderAccountRequest, AddressesCarryNoSecrets)
{
    std::string const user_info = "Provider 端点不能包含用户名或密码，请把凭证填写在密钥字段中";
    auto query = [](std::string name) { return "Provider 端点的查询参数 " + name + " 不能携带密钥，请把密钥填写在密钥字段中"; };
    struct Case {
        std::string base;
        std::string error;
    } const cases[] = {
        {"http://user:PW@127.0.0.1:8080/v1", user_info},
        {"https://:PW@api.example.com/v1", user_info},
        {"https://user@api.example.com/v1", user_info},
        {"https://api.example.com/v1?api_key=K", query("api_key")},
        {"https://api.example.com/v1?x=1&key=K", query("key")},
        {"https://api.example.com/v1?X-Api-Key=K", query("X-Api-Key")},
        {"https://api.example.com/v1?access_token=t", query("access_token")},
        {"https://api.example.com/v1?client_secret=s", query("client_secret")},
        {"https://api.example.com/v1?sig=s", query("sig")},
        // The name is read decoded.
        {"https://api.example.com/v1?api%5Fkey=K", query("api_key")},
        // Settings that are no secret pass, and an "@" in the path is no user information.
        {"https://r.example/openai?api-version=2024-06-01", ""},
        {"https://api.example.com/v1?region=eu", ""},
        {"https://api.example.com/@team/v1", ""},
        // The endpoint's own rules come first.
        {"http://user:PW@10.0.0.1/v1", "远程 Provider 必须使用 HTTPS；HTTP 仅允许 localhost/127.0.0.1/[::1]"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(failure(validate_provider_account_request(request("openai_compatible", "api_key", {{"baseUrl", c.base}}))),
                  c.error)
            << c.base;
        // An account of the runtime's own providers passes the same rules.
        EXPECT_EQ(failure(validate_provider_account_request(
                      request("azure-openai-responses", "api_key", {{"piOfficial", "true"}, {"baseUrl", c.base}}))),
                  c.error)
            << c.base;
    }
}

ProviderAccount account(std::string provider, StringMap config)
{
    ProviderAccount out;
    out.id = "acc";
    out.provider_id = std::move(provider);
    out.non_secret_config = std::move(config);
    return out;
}

TEST(ProviderEndpoint, ResolvedPerProvider)
{
    auto endpoint = [](ProviderAccount const& a) -> std::string {
        auto resolved = resolve_provider_endpoint(a);
        if (!resolved)
            return "error: " + resolved.error().message();
        return resolved->value_or("<built-in>");
    };
    EXPECT_EQ(endpoint(account("openai_compatible", {{"baseUrl", "https://h.example/v1"}})), "https://h.example/v1/");
    EXPECT_EQ(endpoint(account("openai_compatible", {{"baseUrl", "https://h.example/v1/"}})), "https://h.example/v1/");
    EXPECT_EQ(endpoint(account("openai", {})), "<built-in>");
    EXPECT_EQ(endpoint(account("openai", {{"baseUrl", "http://10.0.0.1"}})),
              "error: 远程 Provider 必须使用 HTTPS；HTTP 仅允许 localhost/127.0.0.1/[::1]");
    EXPECT_EQ(endpoint(account("bedrock_sigv4", {{"baseUrl", "http://ignored"}})),
              "https://bedrock-runtime.us-east-1.amazonaws.com/");
    EXPECT_EQ(endpoint(account("bedrock_sigv4", {{"region", "eu-central-1"}})),
              "https://bedrock-runtime.eu-central-1.amazonaws.com/");
    EXPECT_EQ(endpoint(account("vertex", {{"projectId", "p1"}})),
              "https://aiplatform.googleapis.com/v1/projects/p1/locations/global/");
    EXPECT_EQ(endpoint(account("vertex", {{"projectId", "p1"}, {"location", "europe-west4"}})),
              "https://europe-west4-aiplatform.googleapis.com/v1/projects/p1/locations/europe-west4/");
    EXPECT_EQ(endpoint(account("vertex", {{"projectId", " "}})), "error: Provider 配置缺少 projectId");
}

TEST(ProviderModelIds, NamespaceAndFamilies)
{
    EXPECT_EQ(qualify_model_id("openai", "gpt-4.1"), "openai::gpt-4.1");
    EXPECT_EQ(qualify_model_id("deepseek", "openai::gpt-4.1"), "openai::gpt-4.1");
    EXPECT_EQ(strip_model_namespace("openai::gpt-4.1"), "gpt-4.1");
    EXPECT_EQ(strip_model_namespace("ns::m::x"), "m::x");
    EXPECT_EQ(strip_model_namespace("deepseek-chat"), "deepseek-chat");
    EXPECT_EQ(*provider_protocol_family("mistral"), ProtocolFamily::OpenAi);
    EXPECT_EQ(*provider_protocol_family("bedrock_sigv4"), ProtocolFamily::BedrockSigV4);
    EXPECT_EQ(provider_protocol_family("google-vertex").error().message(), "不支持的 LLM Provider");
    auto blank = account("azure_openai", {{"deployment", " \t"}, {"apiVersion", " v "}});
    EXPECT_EQ(require_provider_config(blank, "deployment").error().message(), "Provider 配置缺少 deployment");
    EXPECT_EQ(*require_provider_config(blank, "apiVersion"), " v ");
}

TEST(AzureEndpoint, ChatCompletionsUrl)
{
    EXPECT_EQ(*azure_chat_completions_url("https://r.openai.azure.com///", "gpt4o-prod", "2025-04-01-preview"),
              "https://r.openai.azure.com/openai/deployments/gpt4o-prod/chat/completions?api-version=2025-04-01-preview");
    EXPECT_EQ(*azure_chat_completions_url("https://r.example/base?x=1", "a b/c", "v1"),
              "https://r.example/base/openai/deployments/a%20b%2Fc/chat/completions?x=1&api-version=v1");
    EXPECT_EQ(azure_chat_completions_url("not a url", "d", "v").error().message(), "Azure Endpoint 不是有效 URL");
    EXPECT_EQ(azure_chat_completions_url("mailto:me", "d", "v").error().message(), "Azure Endpoint 不能作为基础 URL");
    EXPECT_EQ(require_azure_api_key(std::nullopt).error().message(), "Azure OpenAI API Key 不存在");
}

} // namespace
} // namespace tarvex::llm::provider
