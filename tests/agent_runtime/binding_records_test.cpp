/*
 * Pins down how a session bind request is decoded from JSON and then checked, how provider
 * configurations are built as JSON, and when the doc-ai environment variables appear. Decoding and
 * checking are separate stages: read_json settles shape and defaults, while the validate functions
 * judge content such as blank ids or unsupported locales. The tests share no mutable state;
 * request cases start from a fresh base_request, and the doc-ai cases pass their look-ups in as
 * lambdas. Error texts and whole JSON dumps are compared to the letter, so rewording a message or
 * adding a key fails here.
 */
#include "agent_runtime/binding_doc_ai.hpp"
#include "agent_runtime/binding_provider_config.hpp"
#include "agent_runtime/binding_records.hpp"

#include <gtest/gtest.h>

namespace tarvex::agent_runtime {
namespace {

using llm::provider::LlmAccessMode;

// Leaves out permissionMode, preferredPluginIds and accountId, so whatever a decoded request holds
// for them is a default. The text is parsed anew on each call, which lets a caller edit its copy
// freely.
nlohmann::json base_request()
{
    return nlohmann::json::parse(R"({"sessionId":"s1","modelRoute":{"accessMode":"managed","providerId":"tarvex",
        "modelId":"deepseek-v4-flash"},"responseLocale":"zh-CN"})");
}

TEST(SessionBindRequestDecoding, MinimalRequestTakesItsDefaults)
{
    auto request = read_json<SessionBindRequest>(base_request());
    // Stops here on failure, because the lines below dereference the result.
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->session_id, "s1");
    EXPECT_EQ(request->model_route.access_mode, LlmAccessMode::Managed);
    EXPECT_FALSE(request->model_route.account_id);
    EXPECT_TRUE(request->preferred_plugin_ids.empty());
    EXPECT_EQ(request->permission_mode, ChatPermissionMode::FullAccess);
    EXPECT_EQ(request->response_locale, "zh-CN");
}

TEST(SessionBindRequestDecoding, RefusalsAndAcceptances)
{
    struct Case {
        char const* name;
        // A plain function pointer, so the lambdas in the table cannot capture and work on their
        // argument alone.
        void (*edit)(nlohmann::json&);
        bool decodes;
    };
    // Absent and null are different things here: permissionMode and preferredPluginIds may be left
    // out but not be null, while a null accountId is accepted. Unknown keys are refused at the top
    // level yet tolerated inside modelRoute. Mode names match by exact case. The braces in the
    // plugin id case make the array [1], so it is the element type that is refused, not a missing
    // array.
    Case const cases[] = {
        {"null permission mode", [](nlohmann::json& r) { r["permissionMode"] = nullptr; }, false},
        {"null plugin ids", [](nlohmann::json& r) { r["preferredPluginIds"] = nullptr; }, false},
        {"extra top-level key", [](nlohmann::json& r) { r["extra"] = 1; }, false},
        {"extra route key", [](nlohmann::json& r) { r["modelRoute"]["extra"] = 1; }, true},
        {"no route", [](nlohmann::json& r) { r.erase("modelRoute"); }, false},
        {"null route", [](nlohmann::json& r) { r["modelRoute"] = nullptr; }, false},
        {"no locale", [](nlohmann::json& r) { r.erase("responseLocale"); }, false},
        {"no session id", [](nlohmann::json& r) { r.erase("sessionId"); }, false},
        {"auto_review", [](nlohmann::json& r) { r["permissionMode"] = "auto_review"; }, true},
        {"capital mode", [](nlohmann::json& r) { r["permissionMode"] = "AUTO_REVIEW"; }, false},
        {"unknown mode", [](nlohmann::json& r) { r["permissionMode"] = "ask"; }, false},
        {"unknown access mode", [](nlohmann::json& r) { r["modelRoute"]["accessMode"] = "free"; }, false},
        {"blank session id decodes", [](nlohmann::json& r) { r["sessionId"] = "   "; }, true},
        {"plugin id not a string", [](nlohmann::json& r) { r["preferredPluginIds"] = {1}; }, false},
        {"null account id", [](nlohmann::json& r) { r["modelRoute"]["accountId"] = nullptr; }, true},
    };
    for (auto const& c : cases) {
        auto request = base_request();
        c.edit(request);
        EXPECT_EQ(read_json<SessionBindRequest>(request).has_value(), c.decodes) << c.name;
    }
    // The table shows just that auto_review decodes; this shows that it decodes to AutoReview and
    // does not fall back to the FullAccess default.
    auto review = base_request();
    review["permissionMode"] = "auto_review";
    EXPECT_EQ(read_json<SessionBindRequest>(review)->permission_mode, ChatPermissionMode::AutoReview);
}

TEST(SessionBindRequestDecoding, PositionalFormTakesExactlyFiveWithDefaultsBeforeTheLocale)
{
    // The route has a positional form too, nested in the outer array, with the model id in fourth
    // place after a null.
    nlohmann::json const route = nlohmann::json::array({"managed", "tarvex", nullptr, "m1"});
    // The order is session id, route, plugin ids, permission mode, locale. Position carries the
    // meaning, so reordering the fields of the record would change what such arrays decode to.
    nlohmann::json const five = nlohmann::json::array({"s1", route, nlohmann::json::array({"p1"}), "auto_review", "en"});
    auto read = read_json<SessionBindRequest>(five);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->session_id, "s1");
    EXPECT_EQ(read->model_route.model_id, "m1");
    EXPECT_EQ(read->preferred_plugin_ids, std::vector<std::string>{"p1"});
    EXPECT_EQ(read->permission_mode, ChatPermissionMode::AutoReview);
    EXPECT_EQ(read->response_locale, "en");

    // Gives the first n elements of five, so a short array differs from the accepted one by its
    // length alone.
    auto first = [&](std::size_t n) {
        auto cut = nlohmann::json::array();
        for (std::size_t i = 0; i < n; ++i)
            cut.push_back(five[i]);
        return cut;
    };
    // The number in the message is the position that could not be filled, which need not be the
    // length of the array.
    auto shorter = [](int index) {
        return "invalid length " + std::to_string(index) + ", expected struct SessionBindRequest with 5 elements";
    };
    // The locale has no default, so every array short of it names its position.
    std::pair<std::size_t, int> const short_cases[] = {{0, 0}, {1, 1}, {2, 4}, {3, 4}, {4, 4}};
    // With 2 elements, positions 2 and 3 take their defaults and the locale at position 4 is the
    // first gap, so the message says 4 rather than 2. With 1 element the route at position 1 has
    // no default and is named at once.
    for (auto const& [length, index] : short_cases) {
        auto refused = read_json<SessionBindRequest>(first(length));
        ASSERT_FALSE(refused) << length;
        EXPECT_EQ(refused.error(), shorter(index)) << length;
    }
    auto six = five;
    // Even a null is one element too many. Here the message gives the real length, 6, unlike the
    // short arrays.
    six.push_back(nullptr);
    auto long_refused = read_json<SessionBindRequest>(six);
    ASSERT_FALSE(long_refused);
    EXPECT_EQ(long_refused.error(), "invalid length 6, expected fewer elements in array");
}

TEST(BindingChecks, SessionIdBoundsAndLocales)
{
    // The upper bound is inclusive: 128 characters pass and 129 do not. Blanks around an id are
    // allowed, but an id made of nothing else counts as empty.
    EXPECT_TRUE(validate_chat_session_id(std::string(128, 'a')));
    EXPECT_TRUE(validate_chat_session_id(" padded "));
    for (auto bad : {std::string(129, 'a'), std::string(), std::string("  \t ")}) {
        auto checked = validate_chat_session_id(bad);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().kind(), AppErrorKind::InvalidInput);
        EXPECT_EQ(checked.error().message(), "invalid chat session id");
    }
    EXPECT_EQ(*validate_response_locale("zh-CN"), "zh-CN");
    EXPECT_EQ(*validate_response_locale("en-US"), "en-US");
    // Matching is exact, in case as well as region. The decoder accepted "en" in the positional
    // request above, so it is this check that holds a locale to the two supported ones.
    for (auto bad : {"zh-cn", "en", "en-GB", ""}) {
        auto checked = validate_response_locale(bad);
        ASSERT_FALSE(checked) << bad;
        EXPECT_EQ(checked.error().message(), "agent response locale must be zh-CN or en-US");
    }
}

TEST(BindingChecks, ProcessKeyRefusesBlankFieldsAndBadHashes)
{
    // A well-formed hash is 64 lowercase hexadecimal digits.
    std::string const hash(64, 'a');
    EXPECT_TRUE(new_runtime_process_key("s", "/w", "tarvex", std::nullopt, hash));
    EXPECT_TRUE(new_runtime_process_key("s", "/w", "tarvex", std::string(""), hash)); // account unchecked
    struct Case {
        std::string session, dir, provider, hash;
    };
    // Each case spoils one field and keeps the rest good, so a refusal can be traced to that
    // field. The last hash has the right length, 63 + 1, and fails on the letter g alone.
    for (auto const& c : {Case{" ", "/w", "p", hash}, Case{"s", "", "p", hash}, Case{"s", "/w", "\t", hash},
                          Case{"s", "/w", "p", std::string(64, 'A')}, Case{"s", "/w", "p", std::string(63, 'a')},
                          Case{"s", "/w", "p", std::string(63, 'a') + "g"}}) {
        auto key = new_runtime_process_key(c.session, c.dir, c.provider, std::nullopt, c.hash);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().kind(), AppErrorKind::Validation);
        EXPECT_EQ(key.error().message(), "process key fields must be non-empty and include a valid snapshot hash");
    }
}

TEST(BindingChecks, BoundAtUsesTheNumericOffset)
{
    // The text depends on the clock, so its form is checked instead of its value: UTC is written
    // as +00:00 and never as Z.
    auto text = binding_time_now();
    EXPECT_TRUE(text.ends_with("+00:00")) << text;
    EXPECT_EQ(text.find('Z'), std::string::npos);
}

TEST(PiModelDefinition, GatewayBaseUrlAndExactText)
{
    std::pair<char const*, char const*> const urls[] = {
        {"https://cloud.example", "https://cloud.example/v1"},
        {"https://cloud.example///", "https://cloud.example/v1"},
        {"https://cloud.example/v1", "https://cloud.example/v1/v1"}, // kept as documented
        {"", "/v1"},
    };
    for (auto [setting, base] : urls)
        EXPECT_EQ(build_pi_model_definition(setting, "s", "m").at("baseUrl"), base) << setting;

    // The blanks around the session id and model id must come through untouched. Comparing the
    // dump as text is stable because nlohmann::json keeps object keys sorted by default, so the
    // order of insertion in the builder does not matter.
    auto text = build_pi_model_definition("https://c", " s ", " m ").dump();
    EXPECT_EQ(text,
              R"({"authHeader":true,"baseUrl":"https://c/v1","headers":{"x-tarvex-client-surface":"agent_runtime",)"
              R"("x-tarvex-session-id":" s "},"models":[{"compat":{"maxTokensField":"max_tokens",)"
              R"("requiresReasoningContentOnAssistantMessages":true,"supportsDeveloperRole":false,)"
              R"("supportsReasoningEffort":true,"supportsStore":false,"thinkingFormat":"deepseek"},)"
              R"("contextWindow":1000000,"cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0},"id":" m ",)"
              R"("input":["text","image"],"maxTokens":384000,"name":" m ","reasoning":true,)"
              R"("thinkingLevelMap":{"high":"high","low":"high","max":"max","medium":"high","minimal":"high",)"
              R"("off":"disabled","xhigh":"max"}}],"name":"Tarvex"})");
    // A second build from the same arguments gives the same bytes, so nothing like a time or a
    // counter may enter the definition.
    EXPECT_EQ(build_pi_model_definition("https://c", " s ", " m ").dump(), text);
}

TEST(CustomProviderConfig, ProvidersBaseUrlsAndAuthHeader)
{
    // Without a base the baseUrl key is left out altogether, which the code under test tells apart
    // from an empty string.
    auto account = [](std::string provider, std::optional<std::string> base, std::string auth = "api_key") {
        llm::provider::ProviderAccount a;
        a.id = "acc";
        a.provider_id = std::move(provider);
        a.display_name = "Mine";
        a.auth_kind = std::move(auth);
        if (base)
            a.non_secret_config["baseUrl"] = *base;
        return a;
    };
    struct Case {
        llm::provider::ProviderAccount account;
        std::optional<std::string> base; // none: no configuration
    };
    // For ollama, /v1 is added after dropping trailing slashes, but a base that already ends in
    // /v1 or /v1/ is kept as it stands, slash included. For cohere the fixed address wins over the
    // one in the account. Other bases pass through unchanged, even an empty one. The openai and
    // anthropic accounts yield no configuration, which is a success and not an error.
    Case const cases[] = {
        {account("ollama", "http://127.0.0.1:11434"), "http://127.0.0.1:11434/v1"},
        {account("ollama", "http://127.0.0.1:11434//"), "http://127.0.0.1:11434/v1"},
        {account("ollama", "http://127.0.0.1:11434/v1/"), "http://127.0.0.1:11434/v1/"},
        {account("ollama", "http://127.0.0.1:11434/v1"), "http://127.0.0.1:11434/v1"},
        {account("cohere", std::nullopt), std::string(cohere_compatibility_base_url)},
        {account("cohere", "https://elsewhere"), std::string(cohere_compatibility_base_url)},
        {account("lm_studio", ""), ""},
        {account("openai_compatible", "http://h/api"), "http://h/api"},
        {account("openai", "http://h"), std::nullopt},
        {account("anthropic", std::nullopt), std::nullopt},
    };
    for (auto const& c : cases) {
        auto config = custom_provider_config_of_account(c.account, "m1");
        ASSERT_TRUE(config) << c.account.provider_id;
        // The result has two layers: the outer one tells failure from success, the inner one
        // whether there is a configuration. Both must hold before the double dereference below.
        ASSERT_EQ(config->has_value(), c.base.has_value()) << c.account.provider_id;
        if (!c.base)
            continue;
        EXPECT_EQ((**config).at("baseUrl"), *c.base);
        EXPECT_EQ((**config).at("api"), "openai-completions");
        EXPECT_EQ((**config).at("name"), "Mine");
        EXPECT_EQ((**config).at("models"), nlohmann::json::array({build_runtime_model_entry("m1")}));
    }
    // A missing key is an error, whereas the empty string in the table above was accepted.
    auto missing = custom_provider_config_of_account(account("lm_studio", std::nullopt), "m");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AppErrorKind::InvalidInput);
    EXPECT_EQ(missing.error().message(), "Provider base URL is missing");

    // Of these kinds just "none" turns the header off; an empty auth kind still sends it.
    for (auto [auth, header] : {std::pair{"none", false}, std::pair{"", true}, std::pair{"api_key", true}})
        EXPECT_EQ((**custom_provider_config_of_account(account("openai_compatible", "http://h", auth), "m"))
                      .at("authHeader"),
                  header)
            << auth;
    // Unlike the gateway definition, this entry carries its own api field, smaller limits and
    // reasoning switched off. The model id again serves as both id and name, blanks kept.
    EXPECT_EQ(build_runtime_model_entry(" m ").dump(),
              R"({"api":"openai-completions","contextWindow":128000,"cost":{"cacheRead":0,"cacheWrite":0,"input":0,)"
              R"("output":0},"id":" m ","input":["text","image"],"maxTokens":16384,"name":" m ","reasoning":false})");
}

} // namespace
} // namespace tarvex::agent_runtime

namespace tarvex::agent_runtime {
namespace {

TEST(DocAiEnvironment, ThreeVariablesOnlyWhenEverythingIsReady)
{
    // Stands in for an installed component; its path and module name are expected back in the
    // variables below.
    python_runtime::ResolvedComponent component{"doc-ai", "1", "linux-x86_64", "/data/comp/py", "tarvex_doc_ai"};
    struct Case {
        bool python, installed, ready;
    };
    // The first case has everything, and the others take away one condition at a time.
    for (auto c : {Case{true, true, true}, Case{false, true, true}, Case{true, false, true}, Case{true, true, false}}) {
        // The look-ups capture c and component by reference, so sources must not outlive this pass
        // of the loop.
        DocAiSources sources{std::filesystem::path("/data"),
                             [&](auto const&) { return c.python ? std::optional<std::filesystem::path>("/data/py/bin/python3")
                                                                : std::nullopt; },
                             [&](auto const&, std::string_view name, std::string_view target) {
                                 // The arguments can be seen only from inside the look-up. These
                                 // checks run when it is called and do not by themselves demand a
                                 // call.
                                 EXPECT_EQ(name, "doc-ai");
                                 EXPECT_EQ(target, "linux-x86_64");
                                 return c.installed ? std::optional(component) : std::nullopt;
                             },
                             [&](auto const&) { return c.ready; }};
        auto env = build_doc_ai_env(sources);
        // A missing part is no failure: the call succeeds and the map is empty, never partly
        // filled.
        ASSERT_TRUE(env);
        if (c.python && c.installed && c.ready)
            EXPECT_EQ(*env, (std::map<std::string, std::string>{{"TARVEX_DOC_AI_MODULE", "tarvex_doc_ai"},
                                                               {"TARVEX_DOC_AI_PYTHON", "/data/py/bin/python3"},
                                                               {"TARVEX_DOC_AI_PYTHONPATH", "/data/comp/py"}}));
        else
            EXPECT_TRUE(env->empty());
    }
    // Having no data directory at all is an error, unlike a directory in which nothing is
    // installed.
    auto no_dir = build_doc_ai_env(managed_doc_ai_sources(std::nullopt));
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().kind(), AppErrorKind::RuntimeUnavailable);
    // The managed look-ups on a data directory without a Python runtime give no variables.
    EXPECT_TRUE(build_doc_ai_env(managed_doc_ai_sources(std::filesystem::temp_directory_path() / "none"))->empty());
}

} // namespace
} // namespace tarvex::agent_runtime
