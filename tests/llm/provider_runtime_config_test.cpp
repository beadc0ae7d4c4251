#include <gtest/gtest.h>

#include "core/json.hpp"
#include "llm/provider/runtime_config.hpp"

namespace tarvex::llm::provider {
namespace {

ProviderAccount account(std::string provider, StringMap config)
{
    ProviderAccount out;
    out.provider_id = std::move(provider);
    out.non_secret_config = std::move(config);
    return out;
}

TEST(RuntimeProviderEnv, MappingTable)
{
    struct Case {
        std::string name;
        ProviderAccount account;
        StringMap secrets;
        StringMap env;
    } const cases[] = {
        {"sigv4 default profile", account("bedrock_sigv4", {{"region", "eu-central-1"}}), {},
         {{"AWS_PROFILE", "default"}, {"AWS_REGION", "eu-central-1"}}},
        {"bedrock api: no default profile", account("bedrock_api", {{"region", "eu-central-1"}}), {},
         {{"AWS_REGION", "eu-central-1"}}},
        {"runtime bedrock: no default profile", account("amazon-bedrock", {{"region", "eu-central-1"}}), {},
         {{"AWS_REGION", "eu-central-1"}}},
        {"sigv4 blank profile", account("bedrock_sigv4", {{"profile", "  "}}), {}, {{"AWS_PROFILE", "default"}}},
        {"blank secret hides the configuration", account("bedrock_api", {{"region", "us-west-2"}}),
         {{"region", " "}}, {}},
        {"sigv4 keys from the secret values", account("bedrock_sigv4", {{"profile", "work"}}),
         {{"accessKeyId", "AK"}, {"secretAccessKey", "SK"}, {"sessionToken", " tok "}},
         {{"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_PROFILE", "work"}, {"AWS_SECRET_ACCESS_KEY", "SK"},
          {"AWS_SESSION_TOKEN", " tok "}}},
        {"vertex without location", account("vertex", {{"projectId", "p"}}), {}, {{"GOOGLE_CLOUD_PROJECT", "p"}}},
        {"runtime vertex", account("google-vertex", {{"location", "us"}, {"serviceAccountPath", "/k.json"}}), {},
         {{"GOOGLE_APPLICATION_CREDENTIALS", "/k.json"}, {"GOOGLE_CLOUD_LOCATION", "us"}}},
        {"azure as stored, no deployment",
         account("azure_openai", {{"baseUrl", "https://r.example/"}, {"deployment", "d"}, {"apiVersion", "v"}}), {},
         {{"AZURE_OPENAI_API_VERSION", "v"}, {"AZURE_OPENAI_BASE_URL", "https://r.example/"}}},
        {"openai", account("openai", {{"baseUrl", "https://x"}}), {{"apiKey", "k"}}, {}},
        {"open router", account("open_router", {}), {}, {}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(map_provider_config_env(c.account, c.secrets), c.env) << c.name;
}

TEST(RuntimeProviderConfig, KeyChoiceAndMemberOrder)
{
    EXPECT_EQ(build_runtime_provider_config(account("gemini", {}), {}).dump(), R"({"type":"api_key"})");
    EXPECT_EQ(build_runtime_provider_config(account("openai", {}), {{"accessToken", "a"}, {"bearerToken", "b"}}).dump(),
              R"({"key":"a","type":"api_key"})");
    EXPECT_EQ(build_runtime_provider_config(account("openai", {}), {{"apiKey", ""}, {"accessToken", "a"}}).dump(),
              R"({"key":"","type":"api_key"})");
    EXPECT_EQ(build_runtime_provider_config(account("bedrock_sigv4", {{"region", "r"}}), {}).dump(),
              R"({"env":{"AWS_PROFILE":"default","AWS_REGION":"r"},"type":"api_key"})");
}

} // namespace
} // namespace tarvex::llm::provider
