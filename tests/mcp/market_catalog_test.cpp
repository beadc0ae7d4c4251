// The market's catalogue: the curated entries, the registry cache and its merge, the
// conversion of registry servers, and the configuration drafts built from entries.

#include <gtest/gtest.h>

#include "mcp/market/mcp_registry.hpp"
#include "mcp/mcp_catalog.hpp"

namespace tarvex::mcp {
namespace {

using nlohmann::json;

// Looks an entry up by a linear search over the curated table alone, so cached registry entries
// are never found here. A missing id records a failure without stopping the test, and the caller
// goes on with a default entry, whose later checks then fail as well.
McpCatalogEntry builtin(std::string const& id)
{
    for (auto const& entry : builtin_mcp_catalog())
        if (entry.id == id)
            return entry;
    ADD_FAILURE() << "no curated entry " << id;
    return {};
}

// Sends the server through the real response reader instead of filling the struct by hand, so the
// conversion tests see the fields as the reader delivers them. Without a second argument the
// answer carries "_meta": null rather than no such key.
RegistryServerEntry registry_server(json server, json meta = nullptr)
{
    auto read = read_registry_servers_response(json{{"servers", json::array({{{"server", server}, {"_meta", meta}}})}}.dump());
    EXPECT_TRUE(read && read->size() == 1) << server.dump();
    // The expectation above does not stop the test, so a refused server gives an empty entry here
    // instead of a read past an empty list.
    return read && !read->empty() ? read->front() : RegistryServerEntry{};
}

// Registry entries whose ids the tests choose, so each test starts from a known cache.
std::vector<McpCatalogEntry> registry_entries(std::vector<std::string> const& ids)
{
    std::vector<McpCatalogEntry> out;
    for (auto const& id : ids) {
        // Only the id, the name and the registry mark are set. Every other field keeps its
        // default, and the merge test below relies on that for the provider.
        McpCatalogEntry entry;
        entry.id = id;
        entry.display_name = "registry " + id;
        entry.from_registry = true;
        out.push_back(entry);
    }
    return out;
}

class McpCatalogTest : public ::testing::Test {
protected:
    // The registry cache outlives a test, so each one ends by storing an empty list. With limit 0
    // no registry entry has room, and the next test starts from the curated entries alone.
    void TearDown() override { (void)store_remote_mcp_catalog({}, 0); }
};

// Pins the whole id list at once, so an added, dropped, doubled or moved entry fails. Other tests
// here count on the order and the number: index 7 is github, index 23 is playwright, and registry
// entries start at index 31.
TEST_F(McpCatalogTest, TheCuratedEntriesAreTheThirtyOneInTheirOrder)
{
    auto catalog = current_mcp_catalog();
    ASSERT_TRUE(catalog);
    std::vector<std::string> ids;
    for (auto const& entry : *catalog)
        ids.push_back(entry.id);
    std::vector<std::string> const expected = {
        "context7", "microsoft-learn", "microsoft-365", "google-drive", "gmail", "google-calendar", "notion", "github",
        "filesystem", "feishu-lark", "dingtalk", "amap-maps", "baidu-map", "china-railway-12306", "wecom-bot", "weread",
        "baidu-search", "wechat-personal", "xiaohongshu", "douyin", "wechat-pay", "alipay", "postgres", "playwright",
        "fetch", "brave-search", "memory", "supabase", "cloudflare", "linear", "kingdee"};
    EXPECT_EQ(ids, expected);
    for (auto const& entry : *catalog) {
        auto value = mcp_catalog_entry_json(entry);
        // The count comes before the key access below because reading a missing key of a non-const
        // JSON object adds it as null. A stop here also keeps a malformed entry from causing a row
        // of follow-up failures.
        ASSERT_EQ(value.size(), 18u) << entry.id;
        EXPECT_EQ(value["status"], "market");
        // Works in both directions: an http entry without an address fails, and so does a stdio
        // entry that carries one.
        EXPECT_EQ(entry.remote_url.has_value(), entry.transport == "http") << entry.id;
        if (entry.remote_url) {
            EXPECT_TRUE(entry.remote_url->starts_with("https://")) << entry.id;
        }
        EXPECT_FALSE(entry.source_urls.empty()) << entry.id;
    }
    std::vector<std::string> keys;
    // The object gets a name because items() only refers to it; a temporary made in the loop
    // header could be gone before the first key is read. The expected keys are not alphabetical,
    // so the conversion has to keep the order in which it writes them.
    auto const first = mcp_catalog_entry_json(catalog->front());
    for (auto const& item : first.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "displayName", "description", "category", "provider",
                                              "officialStatus", "transport", "riskLevel", "authType",
                                              "requiredDependencies", "permissions", "sourceUrls", "commandPreview",
                                              "remoteUrl", "installNotes", "status", "toolCount", "requiresApproval"}));

    // A few rows of the three tables, where a slip would show.
    auto playwright = (*catalog)[23];
    // Index 23 is playwright in the id list above, so a change to that order has to move this
    // number too.
    EXPECT_EQ(playwright.display_name, "浏览器Chrome 控制");
    EXPECT_EQ(playwright.tool_count, 25u);
    EXPECT_EQ(playwright.command_preview, "npx -y @playwright/mcp@0.0.75 --browser chrome --user-data-dir "
                                          "<tarvex-managed-profile> --codegen none --image-responses omit");
    auto memory = builtin("memory");
    EXPECT_EQ(memory.risk_level, McpRiskLevel::Medium);
    EXPECT_TRUE(memory.requires_approval);
    auto kingdee = builtin("kingdee");
    EXPECT_EQ(kingdee.auth_type, "kingdee_cloud");
    EXPECT_EQ(kingdee.permissions.size(), 6u);
    EXPECT_EQ(builtin("wecom-bot").command_preview, std::nullopt);
    EXPECT_EQ(builtin("feishu-lark").source_urls.size(), 2u);
    // An absent preview is written as null. Reading a missing key would give null as well, so it
    // is the check for 18 keys above that shows the key is really there.
    EXPECT_EQ(mcp_catalog_entry_json(builtin("notion"))["commandPreview"], nullptr);
}

// The limit counts the curated entries too, but never cuts them: the list holds 31 plus the
// smaller of the given entries and limit minus 31, with nothing below zero.
TEST_F(McpCatalogTest, TheCacheKeepsLimitLessThirtyOneAndTheFirstIdWins)
{
    struct Case {
        std::size_t limit;
        std::size_t given;
        // The length of the merged list, curated entries included, not the number of registry
        // entries kept.
        std::size_t listed;
    };
    // Limit 50 leaves room for 19 of the 40 given entries, so 50 are listed; limit 100 leaves room
    // for 69, so all 40 fit and 71 are listed. Limits 1 and 0 lie below 31, where an unsigned
    // subtraction that wrapped round would let everything in. Limit 32 takes one of five.
    for (auto [limit, given, listed] : {Case{50, 40, 50}, Case{100, 40, 71}, Case{31, 40, 31}, Case{1, 40, 31},
                                        Case{0, 40, 31}, Case{32, 5, 32}}) {
        std::vector<std::string> ids;
        // The ids r0, r1 and so on are distinct and match no curated id, so the limit alone
        // decides the count.
        for (std::size_t i = 0; i < given; ++i)
            ids.push_back("r" + std::to_string(i));
        // Each store replaces what the one before kept: after limit 100 has listed 71 entries,
        // limit 31 lists 31 again.
        auto stored = store_remote_mcp_catalog(registry_entries(ids), limit);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->size(), listed) << limit;
    }

    // A registry entry under a curated id and a repeated registry id are listed once: the first.
    auto stored = store_remote_mcp_catalog(registry_entries({"github", "weather", "weather", "maps"}), 100);
    ASSERT_TRUE(stored);
    // Of the four given entries two survive, so 31 + 2 = 33: "github" is already a curated id and
    // the second "weather" repeats the first.
    ASSERT_EQ(stored->size(), 33u);
    EXPECT_EQ((*stored)[7].id, "github");
    // The provider tells which "github" won. The test's registry entries have none, so this value
    // can only come from the curated one.
    EXPECT_EQ((*stored)[7].provider, "GitHub");
    EXPECT_EQ((*stored)[31].id, "weather");
    EXPECT_EQ((*stored)[32].id, "maps");
    // The list returned by the store and the one read afterwards have to agree, which shows that
    // the entries were kept and not merely merged into the answer.
    auto again = current_mcp_catalog();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 33u);
}

// Separates two kinds of bad input: a broken server costs only itself, while an answer that is no
// JSON, has no server array or nests too deeply yields no value at all. An empty array is a valid
// answer with zero servers.
TEST(McpRegistryTest, TheAnswerReadsItsServersAndSkipsBrokenOnes)
{
    struct Case {
        std::string body;
        std::optional<std::size_t> servers; // none: the sync falls back
    };
    // Seventy nested arrays are well-formed JSON. Without a depth limit they would read as a list
    // with one element that is no server, and the count would be 0 as for an empty list; the
    // expected missing value shows that the depth itself is refused.
    std::string deep(70, '[');
    deep += std::string(70, ']');
    // In the third case only "a" and "c" survive. The others lack a name, have a number as
    // description, have no server object, or are a bare 5. Text after the closing brace spoils the
    // answer, but a final line break does not.
    Case const cases[] = {
        {R"({"servers": []})", 0},
        {R"({"servers": [], "metadata": {"nextCursor": "x"}})", 0},
        {R"({"servers": [{"server": {"name": "a"}}, {"server": {"description": "no name"}},
                         {"server": {"name": "b", "description": 7}}, {"_meta": {}}, 5,
                         {"server": {"name": "c", "packages": [{"registryName": "npm"}]}}]})",
         2},
        {R"({})", std::nullopt},
        {R"({"servers": null})", std::nullopt},
        {"not json", std::nullopt},
        {R"({"servers": []} x)", std::nullopt},
        {R"({"servers": []})" "\n", 0},
        {R"({"servers": )" + deep + "}", std::nullopt},
    };
    for (auto const& c : cases) {
        auto read = read_registry_servers_response(c.body);
        // This has to stop the test on a mismatch: the size check below reads the expected count,
        // which exists only when both sides have a value.
        ASSERT_EQ(read.has_value(), c.servers.has_value()) << c.body;
        if (read) {
            EXPECT_EQ(read->size(), *c.servers) << c.body;
        }
    }
    // Index 2 is the mixed answer above, so a new case belongs after it, or this number has to
    // change.
    auto read = read_registry_servers_response(cases[2].body);
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)[1].server.name, "c");
    // The package says "registryName", but the reader takes "registry_name". The unknown spelling
    // does not break the server; the package stays in the list with its registry name unset.
    EXPECT_EQ((*read)[1].server.packages->front().registry_name, std::nullopt);
}

// A server counts as latest unless its official metadata holds the boolean false. Missing, null,
// empty or wrongly typed metadata leaves it latest, and so does the string "false".
TEST(McpRegistryTest, OnlyAnExplicitFalseIsNotLatest)
{
    auto const official = "io.modelcontextprotocol.registry/official";
    struct Case {
        json meta;
        bool latest;
    };
    // The double braces matter: {{"isLatest", false}} builds an object, while one pair fewer would
    // build the array ["isLatest", false], and the case would test something else.
    for (auto const& [meta, latest] : {Case{nullptr, true}, Case{json::object(), true},
                                      Case{{{official, {{"isLatest", false}}}}, false},
                                      Case{{{official, {{"isLatest", "false"}}}}, true},
                                      Case{{{official, {{"isLatest", true}}}}, true},
                                      Case{{{official, json::object()}}, true}, Case{json::array(), true}})
        EXPECT_EQ(registry_server_is_latest(registry_server({{"name", "x"}}, meta)), latest) << meta.dump();
}

TEST(McpRegistryTest, ServersConvertByTheirNamesPackagesAndRemotes)
{
    auto const base = std::string(default_mcp_registry_base);
    auto weather = convert_registry_server(
        registry_server({{"name", "io.github.Acme/Weather_Tools"}, {"packages", {{{"registry_name", "npm"}, {"name", "@acme/weather"}}}}}),
        base);
    // The id is the name in lower case with the dots, the slash and the underscore each turned
    // into a hyphen. The display name two lines on keeps the original spelling.
    EXPECT_EQ(weather.id, "io-github-acme-weather-tools");
    EXPECT_EQ(weather.display_name, "io.github.Acme/Weather_Tools");
    // The provider is the part of the name before the slash, in its original case.
    EXPECT_EQ(weather.provider, "io.github.Acme");
    EXPECT_EQ(weather.description, "Remote MCP server from the official registry.");
    // The package names no version, so the preview asks for @latest. A stated version takes that
    // place, as in the table below.
    EXPECT_EQ(weather.command_preview, "npx -y @acme/weather@latest");
    EXPECT_EQ(weather.required_dependencies, (std::vector<std::string>{"node", "npx"}));
    EXPECT_EQ(weather.transport, "stdio");
    EXPECT_EQ(weather.install_notes, "来自官方 MCP Registry。启用前需要确认命令、环境变量和权限。");
    EXPECT_EQ(weather.risk_level, McpRiskLevel::High);
    EXPECT_TRUE(weather.requires_approval);
    // With neither a repository nor a remote address, the registry's base address is the only
    // source left to show.
    EXPECT_EQ(weather.source_urls, std::vector<std::string>{base});
    EXPECT_EQ(weather.official_status, "unknown");
    // Ties the conversion to the draft rules: an entry that came from the registry asks before
    // every call.
    EXPECT_EQ(mcp_catalog_required_inputs(weather).approval_policy, "all_ask");

    struct Case {
        json package;
        std::optional<std::string> preview;
    };
    // The registry picks the program and the way a version is joined: "==" for uvx, "@" for npx,
    // with npmjs treated like npm. An unknown or missing registry gives no command, and a name or
    // version that does not pass as a plain word drops the whole command rather than being
    // repaired.
    Case const launches[] = {
        {{{"registry_name", "pypi"}, {"name", "acme-weather"}, {"version", "1.2.0"}}, "uvx acme-weather==1.2.0"},
        {{{"registry_name", "npmjs"}, {"name", "tool"}, {"version", "2.0.0-beta+1"}}, "npx -y tool@2.0.0-beta+1"},
        {{{"registry_name", "nuget"}, {"name", "Acme.Tool"}}, std::nullopt},
        {{{"name", "tool"}}, std::nullopt},
        // Text that would become options of npx or another program when split at blanks.
        {{{"registry_name", "npm"}, {"name", "a -y --registry=http://x"}}, std::nullopt},
        {{{"registry_name", "npm"}, {"name", "-rf"}}, std::nullopt},
        {{{"registry_name", "pypi"}, {"name", "tool\nrm"}}, std::nullopt},
        {{{"registry_name", "npm"}, {"name", "tool"}, {"version", "--global"}}, std::nullopt},
        {{{"registry_name", "npm"}, {"name", "tool"}, {"version", "1 --x"}}, std::nullopt},
        {{{"registry_name", "pypi"}, {"name", "-tool"}}, std::nullopt},
    };
    for (auto const& [package, preview] : launches) {
        auto entry = convert_registry_server(registry_server({{"name", "x/y"}, {"packages", {package}}}), base);
        EXPECT_EQ(entry.command_preview, preview) << package.dump();
        EXPECT_EQ(entry.transport, "stdio");
        // Without a command there is nothing to run, so no program such as node or npx may be
        // listed as required.
        if (!preview) {
            EXPECT_TRUE(entry.required_dependencies.empty()) << package.dump();
        }
        // The draft has a command exactly when the entry has a preview, so a rejected package
        // cannot come back through the draft.
        EXPECT_EQ(mcp_catalog_required_inputs(entry).command.has_value(), preview.has_value());
    }

    auto remote = convert_registry_server(
        registry_server({{"name", "a/b"},
                         {"title", ""},
                         {"repository", {{"url", "https://github.com/a/b"}, {"source", "github"}}},
                         {"remotes", {{{"type", "streamable-http"}, {"url", "https://a.example/mcp"}, {"headers", json::array()}}}}},
                        {{"io.modelcontextprotocol.registry/official", {{"status", "active"}}}}),
        base);
    // The title is present but empty, and it is used as it stands; the server's name steps in only
    // when there is no title, as for the weather server above.
    EXPECT_EQ(remote.display_name, "");
    EXPECT_EQ(remote.transport, "http");
    EXPECT_EQ(remote.command_preview, std::nullopt);
    EXPECT_EQ(remote.auth_type, "api_key");
    EXPECT_EQ(remote.official_status, "official");
    // The repository comes first and the remote address second, and the base address is left out
    // once there is something more exact.
    EXPECT_EQ(remote.source_urls, (std::vector<std::string>{"https://github.com/a/b", "https://a.example/mcp"}));
    EXPECT_EQ(remote.install_notes, "来自官方 MCP Registry。远程 HTTP/OAuth 插件暂不支持直接启用。");
    auto draft = mcp_catalog_required_inputs(remote);
    ASSERT_EQ(draft.required_inputs.size(), 2u);
    EXPECT_EQ(draft.required_inputs[0].key, "api_key");
    EXPECT_EQ(draft.required_inputs[1].key, "remote_url");
    EXPECT_EQ(draft.env_placeholders, std::vector<std::string>{"MCP_API_KEY"});

    // An sse remote without an address does not make the entry an http one. It stays stdio with no
    // command, so the catalogue can show it while nothing can be launched from it.
    auto sse = convert_registry_server(registry_server({{"name", "a/c"}, {"remotes", {{{"type", "sse"}}}}}), base);
    EXPECT_EQ(sse.transport, "stdio");
    EXPECT_EQ(sse.command_preview, std::nullopt);
    EXPECT_EQ(sse.auth_type, "manual");
}

// Category and risk both come from words found in the name and the description. Text that matches
// nothing falls back to "knowledge" and low risk.
TEST(McpRegistryTest, KeywordsSetCategoryAndRiskAfterFullLowerCasing)
{
    struct Case {
        std::string name;
        std::string description;
        std::string category;
        McpRiskLevel risk;
    };
    Case const cases[] = {
        {"io.x/stripe", "Stripe PAYMENTS", "payment", McpRiskLevel::Critical},
        {"io.x/files", "Google Drive files", "office", McpRiskLevel::High},
        // Full lower-casing: the Kelvin sign becomes an ASCII "k", Greek and Cyrillic capitals
        // small letters that match nothing, and the ASCII around them still matches.
        {"io.x/\u212AUBERNETES", "", "cloud", McpRiskLevel::Critical},
        {"io.x/ΣΟΦΙΑ", "ΧΆΡΤΗΣ", "knowledge", McpRiskLevel::Low},
        {"io.x/ДОКУМЕНТ", "ΣΥΝΑΝΤΗΣΗ CALENDAR", "office", McpRiskLevel::High},
        {"io.x/tool", "WEREAD book NOTES", "reading", McpRiskLevel::High},
        {"io.x/KUBERNETES", "", "cloud", McpRiskLevel::Critical},
        {"io.x/plain", "", "knowledge", McpRiskLevel::Low},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(classify_registry_category(c.name, c.description), c.category) << c.name;
        RegistryServer server;
        server.name = c.name;
        server.description = c.description;
        EXPECT_EQ(classify_registry_risk(server), c.risk) << c.name;
    }
    RegistryServer remote;
    remote.name = "io.x/plain";
    // The list of remotes is present but empty. Its presence alone lifts "io.x/plain" from low, as
    // in the table, to medium.
    remote.remotes.emplace();
    EXPECT_EQ(classify_registry_risk(remote), McpRiskLevel::Medium);
}


// The table covers what the draft derives from an entry: the inputs to ask for, the environment
// names that will hold secrets, the approval policy and the notes. The single checks after it look
// at commands, placeholders and input flags.
TEST(McpDraftTest, CuratedEntriesGiveTheirInputsBindingsAndPolicies)
{
    struct Case {
        std::string id;
        std::vector<std::string> inputs; // keys in order
        std::vector<std::string> env;
        std::string policy;
        bool secret_storage;
        std::size_t notes;
    };
    std::vector<std::string> const oauth = {"oauth_client_id", "oauth_client_secret"};
    std::vector<std::string> const kingdee_inputs = {"kingdee_server_url", "kingdee_acct_id", "kingdee_username",
                                                     "kingdee_app_id", "kingdee_app_secret"};
    // Some ids have their own variable name for the key, such as GITHUB_PERSONAL_ACCESS_TOKEN;
    // amap-maps, feishu-lark and postgres get the general MCP_API_KEY. Paths, connection addresses
    // and OAuth values get no variable. KINGDEE_APP_SEC shows that a name cannot be had by
    // upper-casing the input key kingdee_app_secret.
    Case const cases[] = {
        {"github", {"api_key"}, {"GITHUB_PERSONAL_ACCESS_TOKEN"}, "private_data_requires_each_call_approval", true, 2},
        {"kingdee", kingdee_inputs,
         {"KINGDEE_SERVER_URL", "KINGDEE_ACCT_ID", "KINGDEE_USERNAME", "KINGDEE_APP_ID", "KINGDEE_APP_SEC"},
         "private_data_requires_each_call_approval", true, 2},
        {"postgres", {"api_key", "connection_url"}, {"MCP_API_KEY"}, "private_data_requires_each_call_approval", true, 2},
        {"filesystem", {"allowed_dir"}, {}, "private_data_requires_each_call_approval", false, 2},
        {"supabase", {"api_key"}, {"SUPABASE_ACCESS_TOKEN"}, "private_data_requires_each_call_approval", true, 2},
        {"cloudflare", {"api_key"}, {"CLOUDFLARE_API_TOKEN"}, "destructive_or_infra_requires_strong_approval", true, 2},
        {"brave-search", {"api_key"}, {"BRAVE_API_KEY"}, "external_read_requires_session_approval", true, 1},
        {"amap-maps", {"api_key"}, {"MCP_API_KEY"}, "external_read_requires_session_approval", true, 1},
        {"feishu-lark", {"api_key"}, {"MCP_API_KEY"}, "private_data_requires_each_call_approval", true, 2},
        {"google-drive", oauth, {}, "private_data_requires_each_call_approval", true, 3},
        {"gmail", oauth, {}, "private_data_requires_each_call_approval", true, 3},
        {"google-calendar", oauth, {}, "private_data_requires_each_call_approval", true, 3},
        {"notion", oauth, {}, "private_data_requires_each_call_approval", true, 3},
        {"linear", oauth, {}, "private_data_requires_each_call_approval", true, 3},
        {"microsoft-learn", {}, {}, "public_read_only_auto", false, 2},
        {"playwright", {}, {}, "browser_scoped", false, 2},
        {"context7", {}, {}, "public_read_only_auto", false, 1},
        {"memory", {}, {}, "external_read_requires_session_approval", false, 2},
        {"wechat-pay", {}, {}, "destructive_or_infra_requires_strong_approval", false, 2},
        {"china-railway-12306", {}, {}, "external_read_requires_session_approval", false, 1},
        {"microsoft-365", {}, {}, "private_data_requires_each_call_approval", false, 2},
    };
    for (auto const& c : cases) {
        auto const entry = builtin(c.id);
        auto const draft = mcp_catalog_required_inputs(entry);
        std::vector<std::string> keys;
        for (auto const& input : draft.required_inputs)
            keys.push_back(input.key);
        EXPECT_EQ(keys, c.inputs) << c.id;
        EXPECT_EQ(draft.env_placeholders, c.env) << c.id;
        EXPECT_EQ(draft.approval_policy, c.policy) << c.id;
        EXPECT_EQ(draft.requires_secret_storage, c.secret_storage) << c.id;
        // Stops before the first note is read, since front() on an empty list is undefined. The
        // count includes the entry's own install note, which always comes first.
        ASSERT_EQ(draft.notes.size(), c.notes) << c.id;
        EXPECT_EQ(draft.notes.front(), entry.install_notes) << c.id;
        EXPECT_EQ(draft.plugin_id, c.id);
        EXPECT_EQ(draft.server_name, c.id);
    }

    auto github = mcp_catalog_required_inputs(builtin("github"));
    EXPECT_EQ(github.command, "github-mcp-server");
    EXPECT_EQ(github.args, std::vector<std::string>{"stdio"});
    EXPECT_EQ(github.notes.back(), "启用后需要确认的工具调用仍会请求人工确认。");
    auto kingdee = mcp_catalog_required_inputs(builtin("kingdee"));
    EXPECT_EQ(kingdee.command, "uvx");
    // "mcp<2" has to stay one argument of its own. The list goes to the program word by word, with
    // no shell that could read the "<" as a redirection.
    EXPECT_EQ(kingdee.args, (std::vector<std::string>{"--with", "mcp<2", "--from", "kingdee-mcp==0.1.0", "kingdee-mcp"}));
    // Only index 4, kingdee_app_secret, is secret; the address, the account, the user name and the
    // app id are ordinary inputs.
    for (std::size_t i = 0; i < kingdee.required_inputs.size(); ++i)
        EXPECT_EQ(kingdee.required_inputs[i].secret, i == 4);
    auto filesystem = mcp_catalog_required_inputs(builtin("filesystem"));
    EXPECT_EQ(filesystem.required_inputs[0].input_type, "path");
    EXPECT_FALSE(filesystem.required_inputs[0].secret);
    // The draft keeps a placeholder where the user's folder will go; the same holds for the
    // connection address of postgres below.
    EXPECT_EQ(filesystem.args.back(), "<allowed-dir>");
    EXPECT_EQ(mcp_catalog_required_inputs(builtin("postgres")).args.back(), "<connection-url>");
    auto learn = mcp_catalog_required_inputs(builtin("microsoft-learn"));
    EXPECT_EQ(learn.command, std::nullopt);
    EXPECT_EQ(learn.notes.back(), "远程 MCP 会通过 Streamable HTTP 连接，token 只进本机密钥库。");
    auto playwright = mcp_catalog_required_inputs(builtin("playwright"));
    EXPECT_EQ(playwright.command, "npx");
    // The ten arguments are the words of the preview after npx, and counting from 0 the sixth is
    // the profile placeholder. The size is checked first so that the index is valid.
    ASSERT_EQ(playwright.args.size(), 10u);
    EXPECT_EQ(playwright.args[5], "<tarvex-managed-profile>");
    auto drive = mcp_catalog_required_inputs(builtin("google-drive"));
    // The OAuth client id is offered but not demanded, while the client secret is marked secret.
    EXPECT_FALSE(drive.required_inputs[0].required);
    EXPECT_TRUE(drive.required_inputs[1].secret);

    // Rules for entries that are not curated: a local token, and a remote entry without address.
    McpCatalogEntry token = builtin("context7");
    // The new id takes the copy out of the rules for curated ids, so the authentication type alone
    // has to produce the token input.
    token.id = "local";
    token.auth_type = "local_token";
    auto token_draft = mcp_catalog_required_inputs(token);
    ASSERT_EQ(token_draft.required_inputs.size(), 1u);
    EXPECT_EQ(token_draft.required_inputs[0].label, "Local token");
    EXPECT_EQ(token_draft.env_placeholders, std::vector<std::string>{"MCP_LOCAL_TOKEN"});
    McpCatalogEntry sse = builtin("context7");
    sse.id = "remote";
    sse.transport = "sse";
    // The command list is emptied while a preview is set below, so a draft that took its command
    // from the display text would be caught.
    sse.command_line.clear();
    sse.command_preview = "npx -y @upstash/context7-mcp"; // display text gives no command
    auto sse_draft = mcp_catalog_required_inputs(sse);
    ASSERT_EQ(sse_draft.required_inputs.size(), 1u);
    EXPECT_EQ(sse_draft.required_inputs[0].key, "remote_url");
    EXPECT_EQ(sse_draft.command, std::nullopt);
    EXPECT_EQ(sse_draft.notes.size(), 1u);
}

} // namespace
} // namespace tarvex::mcp
