/*
 * Checks how a provider account and its secret are read, written and shown. A row built in memory
 * is decoded into an account, which then becomes the JSON view. The secret travels apart from it,
 * as a versioned JSON payload kept in a credential store under a reference made from the account
 * id. The last test joins the two, filling an account's has_secret from what the store holds.
 * Damage is treated differently on each side: a bad configuration reads as empty, while a bad
 * payload is an error.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "llm/provider/account.hpp"
#include "platform/credential_store.hpp"
#include "support/rows.hpp"

namespace tarvex::llm::provider {
namespace {

// Columns and values are paired by position, so the two lists have to change together. Only the
// configuration and the test time vary between tests.
storage::Row account_row(std::string config, storage::Value tested_at = storage::Null{})
{
    return testing::make_row({"id", "provider_id", "display_name", "auth_kind", "non_secret_config_json", "secret_ref",
                              "enabled", "verification_status", "last_tested_at", "last_test_error_code"},
                             {std::string("a:1"), std::string("openai"), std::string("Mine"), std::string("api_key"),
                              std::move(config), std::string("provider-account:a:1"), std::int64_t{0},
                              std::string("verified"), std::move(tested_at), storage::Null{}});
}

TEST(ProviderAccountRow, DamagedConfigurationReadsEmpty)
{
    struct Case {
        std::string text;
        StringMap config;
    } const cases[] = {
        {R"({"baseUrl":"https://x","b":"1"} )" "\n\t", {{"b", "1"}, {"baseUrl", "https://x"}}},
        {R"(["a"])", {}},
        {R"({"port":8080})", {}},
        {R"({"a":"b"}x)", {}},
        {"not json", {}},
    };
    for (auto const& c : cases) {
        auto decoded = decode_provider_account_row(account_row(c.text));
        ASSERT_TRUE(decoded) << c.text;
        EXPECT_EQ(decoded->non_secret_config, c.config) << c.text;
    }
}

TEST(ProviderAccountRow, ViewKeysAndNulls)
{
    auto decoded = decode_provider_account_row(account_row(R"({"z":"1","a":"2"})"));
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->enabled);
    // Decoding the row cannot know about the secret, so has_secret starts false until the presence
    // check fills it in.
    EXPECT_FALSE(decoded->has_secret);
    auto view = provider_account_json(*decoded);
    // The dumped text is compared, which fixes the order of the members as well as their values.
    // Missing test data appears as null, and the configuration keys come out sorted.
    EXPECT_EQ(view.dump(), R"({"id":"a:1","providerId":"openai","displayName":"Mine","authKind":"api_key",)"
                           R"("nonSecretConfig":{"a":"2","z":"1"},"enabled":false,"verificationStatus":"verified",)"
                           R"("lastTestedAt":null,"lastTestErrorCode":null,"hasSecret":false})");
    // A column of the wrong type is the database layer's error, not an empty field.
    auto broken = decode_provider_account_row(account_row("{}", std::int64_t{5}));
    EXPECT_FALSE(broken);
    EXPECT_EQ(provider_secret_ref("a:1"), "provider-account:a:1");
}

TEST(ProviderSecretPayload, StrictReader)
{
    struct Case {
        std::string text;
        bool ok;
    } const cases[] = {
        {R"({"version":1,"values":{"apiKey":"k"}})", true},
        {R"({"values":{},"version":0})", true},
        {R"({"version":255})", true},
        {R"({"version":1,"credential":null,"values":{}} )" "\r\n\t", true},
        {R"({"version":1,"other":[1,2]})", true},
        {R"({"values":{}})", false},
        {R"({"version":256})", false},
        {R"({"version":-1})", false},
        {R"({"version":1.0})", false},
        {R"({"version":"1"})", false},
        {R"({"version":1,"version":1})", false},
        {R"({"version":1,"values":{"apiKey":7}})", false},
        {R"({"version":1} x)", false},
        {R"({"version":1})" "\f", false},
        {"[1]", false},
        {"", false},
    };
    for (auto const& c : cases) {
        auto payload = parse_provider_secret_payload(c.text);
        EXPECT_EQ(payload.has_value(), c.ok) << c.text;
        if (!payload) {
            EXPECT_EQ(payload.error().kind(), AppErrorKind::Serialization) << c.text;
        }
    }
    // Writing sorts the values and keeps the empty "b". An absent credential is left out of the
    // text, as the next check shows.
    auto payload = parse_provider_secret_payload(R"({"version":3,"credential":{"type":"oauth"},"values":{"b":"","a":"x"}})");
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->version, 3);
    EXPECT_EQ(serialize_provider_secret_payload(*payload),
              R"({"version":3,"credential":{"type":"oauth"},"values":{"a":"x","b":""}})");
    EXPECT_EQ(serialize_provider_secret_payload({1, std::nullopt, {}}), R"({"version":1,"values":{}})");
    // A credential that is not JSON, or nests past the limit, fails instead of throwing.
    for (std::string credential : {std::string("{"), std::string(200, '[') + std::string(200, ']')}) {
        auto refused = serialize_provider_secret_payload({1, credential, {}});
        // The message is cut to eight characters so that a failure does not print all 400
        // brackets.
        ASSERT_FALSE(refused) << credential.substr(0, 8);
        EXPECT_EQ(refused.error().kind(), AppErrorKind::Serialization);
    }
}

TEST(LlmSecretStore, PresenceAndStoreTexts)
{
    auto credentials = std::make_shared<platform::MemoryCredentialStore>();
    auto store = make_llm_secret_store(credentials);
    ProviderAccount account;
    account.id = "id:with:colons";
    // Puts the store into the wanted state and then asks for presence; passing nothing deletes the
    // entry.
    auto presence = [&](std::optional<std::string> stored) {
        if (stored)
            EXPECT_TRUE(store->write_secret(provider_secret_ref(account.id), *stored));
        else
            EXPECT_TRUE(store->delete_secret(provider_secret_ref(account.id)));
        return fill_secret_presence(*store, account).has_secret;
    };
    // The first call deletes a secret that was never stored, which counts as success. After that,
    // presence needs a readable payload with at least one value or a credential: an empty apiKey
    // is enough, but an empty values object or a payload without its version is not.
    EXPECT_FALSE(presence(std::nullopt));
    EXPECT_FALSE(presence("not json"));
    EXPECT_FALSE(presence(R"({"version":1,"values":{}})"));
    EXPECT_FALSE(presence(R"({"values":{"apiKey":"k"}})"));
    EXPECT_TRUE(presence(R"({"version":1,"values":{"apiKey":""}})"));
    EXPECT_TRUE(presence(R"({"version":1,"credential":"tok"})"));
    EXPECT_EQ(credentials->entry("tarvex.llm.v1", "provider-account:id:with:colons"),
              R"({"version":1,"credential":"tok"})");

    EXPECT_TRUE(store->delete_secret("provider-account:never"));
    // Deleting an unknown reference succeeds, while reading one is an input error with a message
    // asking for the key to be entered again.
    auto missing = store->read_secret("provider-account:never");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AppErrorKind::InvalidInput);
    EXPECT_EQ(missing.error().message(), "LLM 凭证不存在，请重新填写。");

    credentials->fail_writes(true);
    auto refused = store->write_secret("provider-account:x", "{}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppErrorKind::Internal);
    EXPECT_TRUE(refused.error().message().starts_with("打开 LLM 系统密钥库失败: ")) << refused.error().message();
    // The account still has the credential stored above, so false here comes from the failing
    // read. The presence check reports no secret instead of passing the error on.
    credentials->fail_reads(true);
    EXPECT_FALSE(fill_secret_presence(*store, account).has_secret);
}

} // namespace
} // namespace tarvex::llm::provider
