/*
 * Pins down the built-in provider catalogue: which entries it has, how they look as JSON and how
 * one is found by id. The entries are turned into JSON, and the tests then check the order of
 * entries and keys, the capabilities, the recommended models and the fields. Some checks reach a
 * field by its position, so moving a field within an entry breaks them even if its content is
 * unchanged.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "llm/provider/catalog.hpp"

namespace tarvex::llm::provider {
namespace {

TEST(ProviderCatalog, EntriesInOrderWithFixedKeyOrder)
{
    auto catalog = catalog_json(builtin_provider_catalog_ref());
    std::vector<std::string> ids;
    for (auto const& entry : catalog)
        ids.push_back(entry["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"openai", "anthropic", "gemini", "deepseek", "open_router", "groq",
                                             "mistral", "xai", "cohere", "together", "fireworks", "openai_compatible",
                                             "azure_openai", "ollama", "lm_studio", "vertex", "bedrock_api",
                                             "bedrock_sigv4"}));
    for (auto const& entry : catalog) {
        std::vector<std::string> keys;
        // Members are visited in the order the catalogue's JSON type keeps them. The expected list
        // is not alphabetical, so a type that sorts its keys would fail here.
        for (auto const& item : entry.items())
            keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "displayName", "authKind", "fields", "capabilities",
                                                  "recommendedModels", "local"}));
        for (auto const& field : entry["fields"]) {
            std::vector<std::string> field_keys;
            for (auto const& item : field.items())
                field_keys.push_back(item.key());
            EXPECT_EQ(field_keys, (std::vector<std::string>{"key", "label", "secret", "required", "placeholder"}));
        }
        EXPECT_TRUE(entry["recommendedModels"].is_array());
    }
    EXPECT_EQ(builtin_provider_catalog().size(), 18u);
}

TEST(ProviderCatalog, CapabilitiesModelsAndLocalKinds)
{
    auto all = nlohmann::json::parse(R"(["streaming","tool_calling","reasoning","usage","model_discovery"])");
    // Converted to plain json, the type of the expected lists. That type sorts object keys, so key
    // order cannot be checked in this test, but arrays keep theirs.
    for (auto const& entry : nlohmann::json(catalog_json(builtin_provider_catalog()))) {
        // This entry alone lacks model_discovery; the others must list all five capabilities in
        // the same order.
        if (entry["id"] == "azure_openai")
            EXPECT_EQ(entry["capabilities"], nlohmann::json::parse(R"(["streaming","tool_calling","reasoning","usage"])"));
        else
            EXPECT_EQ(entry["capabilities"], all) << entry["id"];
        bool empty_models = entry["id"] == "groq" || entry["id"] == "together" || entry["id"] == "fireworks" ||
                            entry["id"] == "openai_compatible" || entry["id"] == "ollama" ||
                            entry["id"] == "lm_studio";
        EXPECT_EQ(entry["recommendedModels"].empty(), empty_models) << entry["id"];
        bool local = entry["id"] == "ollama" || entry["id"] == "lm_studio";
        EXPECT_EQ(entry["local"], local);
        // Local services need no authentication, yet they still offer an apiKey as their second
        // field, and it must stay optional.
        if (local) {
            EXPECT_EQ(entry["authKind"], "none");
            EXPECT_EQ(entry["fields"][1]["key"], "apiKey");
            EXPECT_EQ(entry["fields"][1]["required"], false);
        }
    }
    // Unlike the local entries, this one must have a key, so its second field is required. It has
    // no recommended models either, as the loop above checks.
    auto compatible = catalog_entry_json(*find_catalog_provider("openai_compatible"));
    EXPECT_EQ(compatible["authKind"], "api_key");
    EXPECT_EQ(compatible["fields"][1]["required"], true);
    EXPECT_TRUE(compatible["fields"][1]["placeholder"].is_null());
    auto azure = catalog_entry_json(*find_catalog_provider("azure_openai"));
    EXPECT_TRUE(azure["fields"][1]["placeholder"].is_null());
    EXPECT_EQ(azure["fields"][0]["label"], "Azure Endpoint");
}

TEST(ProviderCatalog, LookupIsExact)
{
    // Stops the test if the entry is missing, since the next line dereferences the result.
    ASSERT_TRUE(find_catalog_provider("openai"));
    EXPECT_EQ(find_catalog_provider("openai")->display_name, "OpenAI");
    // Ids are compared as they stand: no change of case, no swapping of hyphen and underscore, no
    // trimming. An empty id finds nothing.
    for (auto id : {"OpenAI", "open-router", " openai", "openai ", ""})
        EXPECT_FALSE(find_catalog_provider(id)) << id;
}

} // namespace
} // namespace tarvex::llm::provider
