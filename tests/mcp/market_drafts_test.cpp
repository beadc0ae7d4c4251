// The market's services over a real database: install and uninstall of drafts with their two
// refusals and the secrets they keep or remove, the local preflight, and the registry sync
// against a local fake registry.

#include <fstream>
#include <set>

#include <sys/stat.h>

#include "core/scope_guard.hpp"
#include "lifecycle_fixture.hpp"
#include "mcp/lifecycle/mcp_connection_spec.hpp"
#include "mcp/lifecycle/mcp_connector_credentials.hpp"
#include "mcp/lifecycle/mcp_market_events.hpp"
#include "mcp/market/mcp_connection_test.hpp"
#include "mcp/market/mcp_enable_readiness.hpp"
#include "mcp/market/mcp_market_drafts.hpp"
#include "mcp/market/mcp_registry.hpp"
#include "support/capture_log.hpp"
#include "support/fake_cloud.hpp"

namespace tarvex::mcp {
namespace {

using namespace mcp::testing;
using json = nlohmann::json;

class McpMarketDraftsTest : public McpLifecycleFixture {
protected:
    // The catalogue cache belongs to the process and not to the fixture's database, so it has to
    // be emptied here as well. The base class still has to run its own teardown afterwards.
    void TearDown() override
    {
        (void)store_remote_mcp_catalog({}, 0);
        McpLifecycleFixture::TearDown();
    }
    // Runs the asynchronous install to its end on the fixture's runtime, so that the tests read as
    // plain steps; the remove helper does the same.
    Result<McpCatalogEntry> install(std::string id) { return run(runtime, install_mcp_plugin_draft(services, id)); }
    Result<McpCatalogEntry> remove(std::string id) { return run(runtime, remove_mcp_plugin_draft(services, id)); }
    // Changes rows behind the services' backs to set up states that would otherwise need a real
    // launch. The assertion ends only this helper, not the calling test, which goes on after a
    // failed write with the failure recorded.
    void exec(std::string sql, std::vector<json> params = {})
    {
        auto written = run(runtime, engine->writer().exec_raw_with_params(std::move(sql), std::move(params)));
        ASSERT_TRUE(written) << format_app_error(written.error());
    }
    std::string stored_secret(std::string const& account)
    {
        auto read = secrets->get_secret(account);
        // A read without a value becomes a visible word, so a removed secret can be compared like
        // any other text.
        return read ? *read : "<none>";
    }
};

// Follows one plugin through install, stored credentials, a second install and removal, with a
// credential of another plugin beside it to show that the removal reaches no further than its own
// plugin.
TEST_F(McpMarketDraftsTest, InstallWritesTheDraftAndRemoveTakesSecretsAndRowAway)
{
    auto installed = install("github");
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(installed->install_status, McpCatalogStatus::Draft);
    // Joins the columns into one text so that a single comparison covers them. In SQL a NULL in
    // any of them makes the whole text NULL, so a missing value fails too.
    EXPECT_EQ(text("SELECT status || ' ' || command || ' ' || args_json || ' ' || approval_policy AS v "
                   "FROM mcp_plugin_configs WHERE plugin_id = 'github'"),
              "draft github-mcp-server [\"stdio\"] private_data_requires_each_call_approval");
    EXPECT_EQ(mcp_market_events().back().message, "已安装 MCP：GitHub。");

    // A stored secret with its reference, as an enable leaves them, and one of another plugin.
    auto id = run(runtime, store_mcp_connector_credential(secrets, "github", "api_key", "ghp-secret", *engine));
    ASSERT_TRUE(id);
    auto other = run(runtime, store_mcp_connector_credential(secrets, "gmail", "api_key", "other", *engine));
    ASSERT_TRUE(other);
    // The references map a variable name to the id of a stored secret; the secret itself is not in
    // the row. The status is moved away from "draft" so that the second install can show whether
    // it resets it.
    exec("UPDATE mcp_plugin_configs SET env_credential_refs = json_object('GITHUB_PERSONAL_ACCESS_TOKEN', ?), "
         "non_secret_inputs_json = '{\"org\":\"acme\"}', status = 'needs_config' WHERE plugin_id = 'github'",
         {*id});

    // Installing again over a row that is not enabled keeps its references, inputs and status.
    auto again = install("github");
    ASSERT_TRUE(again);
    EXPECT_EQ(text("SELECT env_credential_refs || non_secret_inputs_json || status AS v FROM mcp_plugin_configs "
                   "WHERE plugin_id = 'github'"),
              "{\"GITHUB_PERSONAL_ACCESS_TOKEN\":\"" + *id + "\"}{\"org\":\"acme\"}needs_config");
    // The answer reports the status found in the row, not the "draft" that a first install gives.
    EXPECT_EQ(again->install_status, McpCatalogStatus::NeedsConfig);

    auto removed = remove("github");
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(removed->install_status, McpCatalogStatus::Market);
    EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) AS v FROM mcp_plugin_configs WHERE plugin_id = 'github'"), "0");
    // Lists the connectors of all credential rows that remain, so the one expected name proves two
    // things: the rows of github are gone and the row of gmail is still there.
    EXPECT_EQ(text("SELECT group_concat(connector) AS v FROM connector_credentials"), "mcp:gmail");
    // The secret store is separate from the database, so the removal has to clean both. A
    // credential row deleted alone would leave its secret behind with nothing pointing to it.
    EXPECT_EQ(stored_secret(*id), "<none>");
    EXPECT_EQ(stored_secret(*other), "other");
    EXPECT_EQ(mcp_market_events().back().action, "remove_draft");
    EXPECT_EQ(mcp_market_events().back().message, "已卸载 MCP：GitHub。");

    // Removing what was never installed succeeds and changes nothing.
    auto never = remove("context7");
    // A catalogue plugin that has no row is no error: the removal succeeds and answers with the
    // market status. Only an id that is unknown altogether is refused, as the next lines show.
    ASSERT_TRUE(never);
    EXPECT_EQ(never->install_status, McpCatalogStatus::Market);
    EXPECT_FALSE(remove("nope"));
    EXPECT_EQ(remove("nope").error().message(), "MCP 插件不存在: nope");
}

// A plugin in use has to be disabled first. The refusal depends on two things, the stored status
// together with its tool count, and a connection under the plugin's name, and the steps below try
// them one by one.
TEST_F(McpMarketDraftsTest, AnEnabledPluginIsNeitherReinstalledNorRemoved)
{
    ASSERT_TRUE(install("context7"));
    // The row alone says that the plugin is enabled; no server runs. The first two refusals
    // therefore come from the stored state.
    exec("UPDATE mcp_plugin_configs SET status = 'enabled', tool_count = 3 WHERE plugin_id = 'context7'");
    auto reinstall = install("context7");
    ASSERT_FALSE(reinstall);
    EXPECT_EQ(reinstall.error().message(), "请先停用 MCP，再重新安装。");
    auto removal = remove("context7");
    ASSERT_FALSE(removal);
    EXPECT_EQ(removal.error().message(), "请先停用 MCP，再卸载。");
    // Both refused calls have to leave the row as it was.
    EXPECT_EQ(text("SELECT status AS v FROM mcp_plugin_configs WHERE plugin_id = 'context7'"), "enabled");

    // "enabled" with no tools reads as failed and may go, unless a live server has its name.
    exec("UPDATE mcp_plugin_configs SET tool_count = 0 WHERE plugin_id = 'context7'");
    // Only the name matters to the refusal; nothing runs while the map is changed here.
    manager->connections->connections["context7"] = nullptr;
    auto live_removal = remove("context7");
    // The entry is taken out before the result is judged. A failing assertion would end the test
    // at once and leave the fixture to shut down with a null connection in its map.
    manager->connections->connections.erase("context7");
    ASSERT_FALSE(live_removal);
    EXPECT_EQ(live_removal.error().message(), "请先停用 MCP，再卸载。");
    // Neither reason is left: the row counts no tools and no connection has the name, so the same
    // call now goes through.
    EXPECT_TRUE(remove("context7"));
    EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) AS v FROM mcp_plugin_configs"), "0");
}

TEST_F(McpMarketDraftsTest, TheInstalledListShowsWhatEachRowRuns)
{
    // A market install of a catalogue entry, a user's import that took a catalogue id, and a
    // user's import under an id of its own.
    exec("INSERT INTO mcp_plugin_configs (plugin_id, server_name, display_name, description, provider, "
         "official_status, transport, command, args_json, approval_policy, risk_level, status, tool_count, source_kind) "
         "VALUES ('context7', 'context7', 'Context7', 'docs', 'Upstash', 'verified', 'stdio', 'npx', "
         "'[\"-y\",\"@upstash/context7-mcp\"]', 'all_ask', 'low', 'enabled', 2, 'market'), "
         "('memory', 'memory', 'memory', 'Imported standard MCP configuration', 'user', 'custom', 'stdio', 'node', "
         "'[\"/home/u/memory.js\",\"--store\",\"/home/u/m.db\"]', 'all_ask', 'high', 'enabled', 4, 'mcp_json'), "
         "('mine', 'mine', 'mine', 'Imported standard MCP configuration', 'user', 'custom', 'stdio', 'python3', "
         "'[\"server.py\"]', 'all_ask', 'high', 'draft', 0, 'mcp_json')");
    // The values expected in the list, which have to come from the stored row even where the
    // catalogue has an entry with the same id.
    struct Row {
        std::string id;
        std::string display_name;
        std::string official_status;
        std::string provider;
        std::optional<std::string> command_preview;
        McpCatalogStatus status;
        std::uint64_t tool_count;
    };
    // For "memory" the name, the provider, the status "custom" and the command are the user's,
    // although the curated table has its own entry under that id. The preview is the command and
    // its arguments joined with single blanks.
    Row const rows[] = {
        {"context7", "Context7", "verified", "Upstash", "npx -y @upstash/context7-mcp", McpCatalogStatus::Enabled, 2},
        {"memory", "memory", "custom", "user", "node /home/u/memory.js --store /home/u/m.db", McpCatalogStatus::Enabled,
         4},
        {"mine", "mine", "custom", "user", "python3 server.py", McpCatalogStatus::Draft, 0},
    };
    auto catalog = current_mcp_catalog();
    ASSERT_TRUE(catalog);
    // Takes the size from the catalogue instead of writing 31, so a new curated entry does not
    // break this test.
    auto const catalogue_size = catalog->size();
    auto listed = run(runtime, list_installed_mcp_plugins(engine, *catalog));
    ASSERT_TRUE(listed) << listed.error().message();
    // The user's "memory" stands in the catalogue's place; only "mine" is appended.
    ASSERT_EQ(listed->size(), catalogue_size + 1);
    EXPECT_EQ(listed->back().id, "mine");
    for (auto const& row : rows) {
        auto entry = std::find_if(listed->begin(), listed->end(), [&](auto const& e) { return e.id == row.id; });
        // Stops before the iterator is read, because a row that is not listed would leave it at
        // the end of the list.
        ASSERT_NE(entry, listed->end()) << row.id;
        EXPECT_EQ(entry->display_name, row.display_name) << row.id;
        EXPECT_EQ(entry->official_status, row.official_status) << row.id;
        EXPECT_EQ(entry->provider, row.provider) << row.id;
        EXPECT_EQ(entry->command_preview, row.command_preview) << row.id;
        EXPECT_EQ(entry->install_status, row.status) << row.id;
        EXPECT_EQ(entry->tool_count, row.tool_count) << row.id;

        // The one-plugin look-up behind the preflight, the drafts and the readiness check agrees.
        auto loaded = run(runtime, load_installed_mcp_plugin(engine, row.id));
        ASSERT_TRUE(loaded) << row.id;
        // Compares the two whole JSON objects, so a field that only one of the two read paths
        // fills is found without a check of its own.
        EXPECT_EQ(mcp_catalog_entry_json(*loaded), mcp_catalog_entry_json(*entry)) << row.id;
    }
}

// A row whose stored JSON does not read costs its own place in the list: the other servers are
// listed, and the damaged one is logged, not answered.
TEST_F(McpMarketDraftsTest, ADamagedRowIsLeftOutOfTheInstalledList)
{
    // The arguments of "args" lack the closing bracket and the permissions of "permissions" are a
    // lone brace, while "kept" is well formed. The two broken columns are separate, so each has to
    // be caught by itself.
    exec("INSERT INTO mcp_plugin_configs (plugin_id, server_name, display_name, description, provider, "
         "official_status, transport, command, args_json, permissions_json, approval_policy, risk_level, status, "
         "tool_count, source_kind) VALUES "
         "('kept', 'kept', 'kept', 'd', 'user', 'custom', 'stdio', 'node', '[\"a.js\"]', '[]', 'all_ask', 'high', "
         "'enabled', 1, 'mcp_json'), "
         "('args', 'args', 'args', 'd', 'user', 'custom', 'stdio', 'node', '[\"a.js\"', '[]', 'all_ask', 'high', "
         "'enabled', 1, 'mcp_json'), "
         "('permissions', 'permissions', 'permissions', 'd', 'user', 'custom', 'stdio', 'node', '[]', '{', "
         "'all_ask', 'high', 'enabled', 1, 'mcp_json')");
    // Has to exist before the list is read, or the events about the damaged rows would not be
    // caught.
    tarvex::testing::CaptureLog log;
    auto catalog = current_mcp_catalog();
    ASSERT_TRUE(catalog);
    auto const catalogue_size = catalog->size();
    auto listed = run(runtime, list_installed_mcp_plugins(engine, *catalog));
    ASSERT_TRUE(listed) << listed.error().message();
    // Only one of the three rows is added to the catalogue, and the call as a whole still
    // succeeds.
    ASSERT_EQ(listed->size(), catalogue_size + 1);
    EXPECT_EQ(listed->back().id, "kept");
    // A set, because neither the order of the events nor a row that is logged twice matters here.
    // Events of the same target without a "row" field are passed over.
    std::set<std::string> left_out;
    for (auto const& event : log.with_target("tarvex::mcp"))
        if (event.fields.count("row"))
            left_out.insert(event.fields.at("row"));
    EXPECT_EQ(left_out, (std::set<std::string>{"args", "permissions"}));
}

// The preflight stops at the first thing that is wrong: not installed, then a kind it does not
// support, then no command, then a program that cannot be found. The cases are chosen so that an
// earlier reason hides a later one.
TEST_F(McpMarketDraftsTest, ThePreflightAnswersInItsOrder)
{
    // PATH is narrowed to this folder for the test, so an npx or uvx installed on the machine
    // cannot change an answer.
    auto bin = directory.path() / "bin";
    std::filesystem::create_directories(bin);
    {
        std::ofstream(bin / "uvx") << "#!/bin/sh\n";
    }
    ::chmod((bin / "uvx").c_str(), 0755);
    // A folder usually carries the execute bit too, so a check of the permission alone would take
    // it for a program.
    std::filesystem::create_directories(bin / "folder");
    // Copied into a string because the pointer from getenv may no longer hold the old value once
    // setenv has run.
    std::string const old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", bin.c_str(), 1);
    // The guard restores PATH on an early return as well. The assertions below leave the test that
    // way, and later tests in the same process would otherwise run with the narrowed path.
    ScopeGuard restore([&] { ::setenv("PATH", old_path.c_str(), 1); });
    // Fixed example paths. For an npx entry the preflight asks whether a managed launch was handed
    // over: context7 is ready with this one and lacks npx without it.
    ManagedNpxLaunch managed{"/node", "/npm-cli.js", "/npx-cli.js", {}};

    // Gives a copy of a curated entry with the wanted install status, so the preflight can be
    // tried in each state without a database row.
    auto entry_of = [](std::string id, McpCatalogStatus status) {
        for (auto entry : builtin_mcp_catalog())
            if (entry.id == id) {
                entry.install_status = status;
                return entry;
            }
        return McpCatalogEntry{};
    };
    struct Case {
        McpCatalogEntry entry;
        ManagedNpxLaunch const* launch;
        McpPreflightStatus status;
        std::vector<std::string> missing;
    };
    auto with_command = [&](std::vector<std::string> command_line) {
        auto entry = entry_of("fetch", McpCatalogStatus::Draft);
        // The preview is built before the list is moved into the entry; in the opposite order it
        // would be built from an emptied list.
        entry.command_preview = mcp_command_preview(command_line);
        entry.command_line = std::move(command_line);
        return entry;
    };
    // "notion" appears twice: not installed it answers that a draft is needed, and only as a draft
    // does it answer that it is unsupported. "wecom-bot" has no command and needs configuration.
    // "fetch" is ready without a managed launch because uvx lies in the test's folder, and a full
    // path to that file works as well.
    Case const cases[] = {
        {entry_of("context7", McpCatalogStatus::Market), &managed, McpPreflightStatus::NeedsDraft, {}},
        {entry_of("notion", McpCatalogStatus::Market), &managed, McpPreflightStatus::NeedsDraft, {}},
        {entry_of("notion", McpCatalogStatus::Draft), &managed, McpPreflightStatus::Unsupported, {}},
        {entry_of("wecom-bot", McpCatalogStatus::Failed), &managed, McpPreflightStatus::NeedsConfig, {}},
        {entry_of("context7", McpCatalogStatus::Draft), nullptr, McpPreflightStatus::MissingDependency, {"npx"}},
        {entry_of("context7", McpCatalogStatus::NeedsConfig), &managed, McpPreflightStatus::Ready, {}},
        {entry_of("fetch", McpCatalogStatus::Enabled), nullptr, McpPreflightStatus::Ready, {}},
        {entry_of("github", McpCatalogStatus::Draft), &managed, McpPreflightStatus::MissingDependency,
         {"github-mcp-server"}},
        {with_command({"uvx", "mcp-server-fetch"}), nullptr, McpPreflightStatus::Ready, {}},
        {with_command({(bin / "uvx").string(), "x"}), nullptr, McpPreflightStatus::Ready, {}},
        // The program is the whole first word, quotes and blanks included.
        {with_command({"\"uvx\"", "x"}), nullptr, McpPreflightStatus::MissingDependency, {"\"uvx\""}},
        {with_command({(bin / "my tool").string(), "x"}), nullptr, McpPreflightStatus::MissingDependency,
         {(bin / "my tool").string()}},
        {with_command({(bin / "folder").string()}), nullptr, McpPreflightStatus::MissingDependency,
         {(bin / "folder").string()}},
    };
    for (auto const& c : cases) {
        auto tested = test_mcp_connection(c.entry, c.launch);
        ASSERT_TRUE(tested) << c.entry.id;
        EXPECT_EQ(tested->status, c.status) << c.entry.id << " " << c.entry.command_preview.value_or("-");
        EXPECT_EQ(tested->missing_dependencies, c.missing) << c.entry.id;
        EXPECT_EQ(tested->command_preview, c.entry.command_preview) << c.entry.id;
    }
    // An empty or blank first word names no program. That is an error of the entry itself, not a
    // missing dependency, so the call fails instead of answering with a status.
    for (std::vector<std::string> blank : {std::vector<std::string>{"", "x"}, std::vector<std::string>{" "}}) {
        auto unreadable = test_mcp_connection(with_command(blank), nullptr);
        ASSERT_FALSE(unreadable);
        EXPECT_EQ(unreadable.error().message(), "MCP 插件启动命令无法解析: Fetch");
    }

    // Compares the text and not the parsed value, so the order of the keys is fixed too. No
    // managed launch is given, yet the answer lists no missing npx, because the install state is
    // judged first.
    auto answer = mcp_connection_test_json(*test_mcp_connection(entry_of("context7", McpCatalogStatus::Market), nullptr));
    EXPECT_EQ(answer.dump(), R"({"pluginId":"context7","status":"needs_draft","message":"请先安装 MCP，再做连接预检。",)"
                             R"("missingDependencies":[],"commandPreview":"npx -y @upstash/context7-mcp"})");
    // A preflight that did not end in "ready" is recorded as a warning; here the reason is the
    // missing command.
    record_mcp_preflight_event(*test_mcp_connection(entry_of("wecom-bot", McpCatalogStatus::Draft), nullptr));
    EXPECT_EQ(mcp_market_events().back().status, "warn");

    // Takes the first element of the list as it is, blanks included. An empty list has no program
    // and gives no value.
    EXPECT_EQ(first_command_token({"my tool", "-y"}), "my tool");
    EXPECT_EQ(first_command_token({}), std::nullopt);
    // The name "playwright" has to match exactly and in lower case, while "bundle-" is a prefix
    // that may also stand alone. "bundle" without the hyphen and "x-bundle-" therefore fall
    // outside.
    for (std::string_view yes : {"playwright", "bundle-", "bundle-x"})
        EXPECT_TRUE(is_host_managed_mcp_id(yes)) << yes;
    for (std::string_view no : {"Playwright", "playwright-x", "bundle", "x-bundle-"})
        EXPECT_FALSE(is_host_managed_mcp_id(no)) << no;
}

// A user's own server whose program and arguments hold blanks, as an import stores them: every
// reader of the row takes the stored list, never the preview text taken apart at its blanks.
TEST_F(McpMarketDraftsTest, AnImportedCommandLineWithBlanksTravelsAsItsList)
{
    // The blank in the folder name is the point: a preview split at its blanks would look for a
    // program ending in "/My", which does not exist.
    auto tools = directory.path() / "My Tools";
    std::filesystem::create_directories(tools);
    auto const program = (tools / "server").string();
    {
        std::ofstream(program) << "#!/bin/sh\n";
    }
    ::chmod(program.c_str(), 0755);
    std::vector<std::string> const args = {"--root", (tools / "data dir").string()};
    // ?1 is used three times, so the id, the server name and the display name are the same. The
    // arguments are stored as a JSON array, which keeps "data dir" together as one argument.
    exec("INSERT INTO mcp_plugin_configs (plugin_id, server_name, display_name, description, category, provider, "
         "official_status, auth_type, transport, command, args_json, approval_policy, risk_level, status, tool_count, "
         "source_kind) VALUES (?1, ?1, ?1, 'Imported standard MCP configuration', 'custom', 'user', 'custom', 'none', "
         "'stdio', ?2, ?3, 'all_ask', 'high', 'draft', 0, 'mcp_json')",
         {"fetch", program, json(args).dump()});
    exec("INSERT INTO mcp_plugin_configs (plugin_id, server_name, display_name, description, category, provider, "
         "official_status, auth_type, transport, command, args_json, approval_policy, risk_level, status, tool_count, "
         "source_kind) VALUES (?1, ?1, ?1, 'Imported standard MCP configuration', 'custom', 'user', 'custom', 'none', "
         "'stdio', ?2, ?3, 'all_ask', 'high', 'draft', 0, 'mcp_json')",
         {"my-tools", program, json(args).dump()});
    // Gathers the columns that an install could overwrite, the source among them, so that one
    // comparison before and after shows whether the row was touched.
    auto const row_text = [&](std::string const& id) {
        return text("SELECT command || ' | ' || args_json || ' | ' || approval_policy || ' | ' || source_kind || ' | ' "
                    "|| status AS v FROM mcp_plugin_configs WHERE plugin_id = '" + id + "'");
    };

    // "fetch" is a catalogue id the user's own server took; "my-tools" is none.
    for (std::string const id : {"fetch", "my-tools"}) {
        auto const before = row_text(id);
        auto entry = run(runtime, load_installed_mcp_plugin(engine, id));
        ASSERT_TRUE(entry) << id;
        // The preview is a plain join without quotes, so it cannot be turned back into the list.
        // It is there to be read, and the checks that follow use the list.
        EXPECT_EQ(entry->command_preview, program + " --root " + args[1]) << id;

        // The preflight looks for the program the launch runs.
        auto tested = test_mcp_connection(*entry, nullptr);
        ASSERT_TRUE(tested) << id;
        EXPECT_EQ(tested->status, McpPreflightStatus::Ready) << id;
        // The message after << is built only when the expectation fails, and then the list is not
        // empty, so front() has something to read.
        EXPECT_TRUE(tested->missing_dependencies.empty()) << id << ": " << tested->missing_dependencies.front();

        // The drafts show the stored list.
        auto const draft = mcp_catalog_required_inputs(*entry);
        EXPECT_EQ(draft.command, program) << id;
        EXPECT_EQ(draft.args, args) << id;

        // Installing the draft of the user's own row keeps it as it is.
        auto installed = install(id);
        // For "fetch" the catalogue has a command of its own, but the install must not write it
        // over the user's. The row is compared with its earlier text below.
        ASSERT_TRUE(installed) << id << ": " << installed.error().message();
        EXPECT_EQ(installed->install_status, McpCatalogStatus::Draft) << id;
        EXPECT_EQ(row_text(id), before) << id;
        auto stored = run(runtime, load_mcp_launch_config(*engine, id));
        // Two things are checked: that the read succeeded and that it found a row. Both are needed
        // before the double dereference below.
        ASSERT_TRUE(stored && *stored) << id;
        EXPECT_EQ((*stored)->command, program) << id;
        EXPECT_EQ((*stored)->args, args) << id;
    }
}

// Checks the request sent to the registry, how the limit acts on the merged list, and that a
// failed sync still answers with a usable catalogue.
TEST_F(McpMarketDraftsTest, TheSyncAsksForItsLimitAndFallsBackOnAnyRegistryFailure)
{
    // Chooses the fake registry's answer. The handler reads it while the test changes it between
    // syncs, hence the atomic.
    std::atomic<int> mode{0};
    // Two servers are sent, but the second is marked as not the latest and is left out, so each
    // good sync brings at most one registry entry.
    json const weather = {{"servers",
                           {{{"server",
                              {{"name", "io.github.Acme/Weather_Tools"},
                               {"packages", {{{"registry_name", "npm"}, {"name", "@acme/weather"}}}}}}},
                            {{"server", {{"name", "io.x/old"}}},
                             {"_meta", {{"io.modelcontextprotocol.registry/official", {{"isLatest", false}}}}}}}}};
    tarvex::testing::FakeCloud registry([&](tarvex::testing::CloudRequest const&) -> tarvex::testing::CloudAnswer {
        // One good answer and four ways to fail: an error status, a body ten bytes above the
        // allowed size, a redirect, and a body that is no JSON. The blanks of the oversized body
        // need no parsing to be refused.
        switch (mode.load()) {
        case 0:
            return tarvex::testing::json_answer(200, weather);
        case 1:
            return {404, "{}"};
        case 2:
            return {200, std::string(registry_answer_max_bytes + 10, ' ')};
        case 3:
            return {302, "", {}, {}, "text/plain", {"Location: " + std::string("http://127.0.0.1:1/")}};
        default:
            return {200, "not json"};
        }
    });
    auto sync = [&](std::size_t limit) { return run(runtime, sync_mcp_registry(runtime, registry.base(), limit)); };

    struct Case {
        std::optional<std::uint64_t> limit;
        std::string target;
    };
    // A missing limit becomes 50, and the others are brought into the range from 1 to 100, so 0
    // asks for 1 and 500 asks for 100.
    for (auto const& c : {Case{std::nullopt, "/v0.1/servers?limit=50"}, Case{0, "/v0.1/servers?limit=1"},
                          Case{500, "/v0.1/servers?limit=100"}}) {
        auto synced = sync(normalize_mcp_market_limit(c.limit));
        ASSERT_TRUE(synced);
        EXPECT_EQ(registry.requests().back().target, c.target);
    }
    // The last sync kept one registry entry (limit 100); limit 1 would have emptied the cache.
    auto synced = sync(32);
    ASSERT_TRUE(synced);
    EXPECT_FALSE(synced->fallback_used);
    // Limit 32 leaves exactly one place after the 31 curated entries, and the weather server takes
    // it as the last entry.
    ASSERT_EQ(synced->plugins.size(), 32u);
    EXPECT_EQ(synced->plugins.back().id, "io-github-acme-weather-tools");
    EXPECT_EQ(mcp_market_events().back().message, "已从官方 MCP Registry 同步 32 个目录条目。");
    // Limit 31 leaves no place, so the entry kept before is dropped. The source is still the
    // official registry, because the fetch itself succeeded; an empty share of registry entries is
    // not a fallback.
    auto emptied = sync(31);
    ASSERT_TRUE(emptied);
    EXPECT_EQ(emptied->plugins.size(), 31u);
    EXPECT_EQ(mcp_market_sync_result_json(*emptied)["source"], "official_mcp_registry");

    // Fills the cache again before the failures start. After the sync with limit 31 it is empty,
    // and the 32 entries expected below could not be told from a lost cache.
    ASSERT_TRUE(sync(50));
    for (int failing : {1, 2, 3, 4}) {
        mode = failing;
        auto fallback = sync(50);
        // A registry failure is not an error to the caller: the result holds a value, and the
        // failure shows only in the fallback mark, the source and the event's warning.
        ASSERT_TRUE(fallback) << failing;
        EXPECT_TRUE(fallback->fallback_used) << failing;
        // The entries of the last successful sync stay listed.
        EXPECT_EQ(fallback->plugins.size(), 32u) << failing;
        auto value = mcp_market_sync_result_json(*fallback);
        EXPECT_EQ(value["source"], "builtin_snapshot");
        EXPECT_EQ(value["rankingBasis"], "builtin_curated_snapshot");
        EXPECT_EQ(mcp_market_events().back().status, "warn");
    }
}


// The checklist is judged from four things read beforehand: the entry, the draft, the stored
// launch row and the evidence about authentication. Each case puts a different one of them in the
// way.
TEST_F(McpMarketDraftsTest, TheReadinessChecklistJudgesEachCheckFromRowsAndThisMachine)
{
    auto bin = directory.path() / "bin";
    std::filesystem::create_directories(bin);
    {
        std::ofstream(bin / "uvx") << "#!/bin/sh\n";
    }
    ::chmod((bin / "uvx").c_str(), 0755);
    std::string const old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", bin.c_str(), 1);
    ScopeGuard restore([&] { ::setenv("PATH", old_path.c_str(), 1); });

    // Rows as an import leaves them: declared auth, named or missing credentials, auth unknown.
    auto seed = [&](std::string id, std::string transport, std::string auth, json refs, json inputs,
                    std::optional<std::string> command) {
        // An absent command is bound as NULL and not as empty text, which is how the http rows
        // below come to have none. References and inputs are stored as JSON text.
        exec("INSERT INTO mcp_plugin_configs (plugin_id, server_name, display_name, category, provider, "
             "official_status, auth_type, transport, command, args_json, env_credential_refs, non_secret_inputs_json, "
             "approval_policy, risk_level, status, source_kind) VALUES (?1, ?1, ?1, 'custom', 'user', 'custom', ?2, "
             "?3, ?4, '[]', ?5, ?6, 'all_ask', 'high', 'draft', 'mcp_json')",
             {id, auth, transport, command ? json(*command) : json(nullptr), refs.dump(), inputs.dump()});
    };
    // The rows differ in one respect each: no authentication, authentication unknown, a key with
    // its reference, a key named as missing, a key demanded without naming any, and OAuth. Only
    // the last two are http and have no command.
    seed("imp-none", "stdio", "none", json::object(), json::object(), "uvx");
    seed("imp-unknown", "stdio", "none", json::object(), {{"auth_unknown", true}}, "uvx");
    seed("imp-key", "stdio", "api_key", {{"API_KEY", "mcp:imp-key:API_KEY"}}, json::object(), "uvx");
    seed("imp-missing", "stdio", "api_key", json::object(), {{"missing_credentials", {"API_KEY"}}}, "uvx");
    seed("imp-bare", "http", "api_key", json::object(), json::object(), std::nullopt);
    seed("imp-oauth", "http", "oauth", json::object(), json::object(), std::nullopt);
    ASSERT_TRUE(install("filesystem"));
    ASSERT_TRUE(install("fetch"));
    ASSERT_TRUE(install("context7"));
    ASSERT_TRUE(install("microsoft-learn"));
    // The folder is stored as an empty text, and the case below still expects all six checks to be
    // done.
    exec("UPDATE mcp_plugin_configs SET non_secret_inputs_json = '{\"allowed_dir\":\"\"}' WHERE plugin_id = 'filesystem'");
    ManagedNpxLaunch managed{"/node", "/npm-cli.js", "/npx-cli.js", {}};

    struct Case {
        std::string id;
        ManagedNpxLaunch const* launch;
        std::string statuses; // one letter per check: d(one), n(eeds action), b(locked)
        bool configuration_ready;
        bool runtime_available;
        std::string help_of_interest; // the help of the first check that is not done
    };
    // Catalogue plugins have six checks and imported ones seven. The configuration is ready only
    // when every letter is d, and a b at the end goes with a runtime that is not available. github
    // and wecom-bot have no row, so their first check, the draft, is the one whose help is shown.
    // The split literal in "imp-bare" is one string of seven letters.
    Case const cases[] = {
        {"fetch", nullptr, "dddddd", true, true, ""},
        {"microsoft-learn", nullptr, "dddddd", true, true, ""},
        {"context7", nullptr, "dddndd", false, true, "本机缺少命令：npx。"},
        {"context7", &managed, "dddddd", true, true, ""},
        {"filesystem", &managed, "dddddd", true, true, ""},
        {"github", nullptr, "nddnnd", false, true, "先安装 MCP，Tarvex 才会允许后续配置和预检。"},
        {"wecom-bot", nullptr, "ndndnb", false, false, "先安装 MCP，Tarvex 才会允许后续配置和预检。"},
        {"imp-none", nullptr, "ddddddd", true, true, ""},
        {"imp-unknown", nullptr, "dddddbb", false, false,
         "配置来源未提供可信的认证结论；为避免未经授权启动，必须重新导入并确认认证要求。"},
        {"imp-key", nullptr, "ddddddd", true, true, ""},
        {"imp-missing", nullptr, "ddddnnd", false, true, "启用前还有 1 个必填项需要用户填写。"},
        {"imp-bare", nullptr, "ddddd" "nb", false, false, "配置来源声明需要认证，但未提供可验证的配置项；请重新导入配置。"},
        {"imp-oauth", nullptr, "ddddddd", true, true, ""},
    };
    auto const letter = [](McpReadinessCheckStatus status) {
        return status == McpReadinessCheckStatus::Done ? 'd' : status == McpReadinessCheckStatus::NeedsAction ? 'n' : 'b';
    };
    for (auto const& c : cases) {
        auto entry = run(runtime, load_installed_mcp_plugin(engine, c.id));
        ASSERT_TRUE(entry) << c.id;
        auto draft = run(runtime, assess_mcp_launch_readiness(*engine, *entry));
        auto stored = run(runtime, load_mcp_launch_config(*engine, c.id));
        auto evidence = run(runtime, check_mcp_auth_evidence(*engine, c.id));
        // Only a failed read stops here. For a plugin that is not installed the stored row may be
        // empty, and it is handed on as such.
        ASSERT_TRUE(draft && stored && evidence) << c.id;
        // The last argument names a missing browser. It stays empty for these cases and is set for
        // the browser plugin further down.
        auto readiness = assess_mcp_enable_readiness(*entry, c.launch, *stored, *draft, *evidence, std::nullopt);
        std::string statuses;
        std::string help;
        for (auto const& check : readiness.checklist) {
            statuses += letter(check.status);
            // Keeps the help of the first check that is not done; later ones do not replace it.
            if (help.empty() && check.status != McpReadinessCheckStatus::Done)
                help = check.help;
        }
        EXPECT_EQ(statuses, c.statuses) << c.id;
        EXPECT_EQ(readiness.configuration_ready, c.configuration_ready) << c.id;
        EXPECT_EQ(readiness.runtime_enable_available, c.runtime_available) << c.id;
        if (!c.help_of_interest.empty()) {
            EXPECT_EQ(help, c.help_of_interest) << c.id;
        }
    }

    // The browser plugin without Chrome or Chromium on the machine names the missing browser.
    auto playwright = run(runtime, load_installed_mcp_plugin(engine, "playwright"));
    ASSERT_TRUE(playwright);
    // There is no stored row and no evidence here. The managed launch is given, so npx cannot be
    // the missing command and only the browser is left.
    auto browser = assess_mcp_enable_readiness(*playwright, &managed, std::nullopt,
                                               mcp_catalog_required_inputs(*playwright),
                                               McpAuthEvidence{}, std::string("chrome"));
    // Index 3 is the check for local programs, the same one that turns to n for context7 without a
    // managed launch.
    EXPECT_EQ(browser.checklist[3].help, "本机缺少命令：chrome。");
    // Plain auto makes a copy, which is needed because the JSON object it comes from is gone at
    // the end of this line.
    auto keys = mcp_enable_readiness_json(browser)["checklist"];
    ASSERT_EQ(keys.size(), 6u);
    EXPECT_EQ(keys[0]["key"], "draft");
    EXPECT_EQ(keys[5]["key"], "runtime_enable");
    EXPECT_EQ(keys[5]["label"], "真实启用");
}


// Goes the whole way from a registry server to the environment of its process, then does the same
// for a curated npx plugin, so the difference can only come from where the entry came from.
TEST_F(McpMarketDraftsTest, ARegistryPluginsNpmChildRunsWithoutInstallScripts)
{
    RegistryServerEntry server;
    // The conversion turns this name into the id "io-x-weather", which the install below uses.
    server.server.name = "io.x/weather";
    server.server.packages = std::vector<RegistryPackage>{{"npm", "@acme/weather", "1.0.0", std::nullopt}};
    // The install looks the id up in the catalogue, so the converted entry has to be in the cache
    // first. Limit 100 leaves room for it, and the teardown removes it again.
    ASSERT_TRUE(store_remote_mcp_catalog({convert_registry_server(server, "https://registry.example")}, 100));
    ManagedNpxLaunch managed{"/node", "/npm-cli.js", "/npx-cli.js", {}};
    // Installs the draft, reads the stored row and builds the connection from that row, as a
    // launch would. The mark of a registry plugin therefore has to survive the way through the
    // database.
    auto launched_env = [&](std::string const& id) {
        auto installed = install(id);
        EXPECT_TRUE(installed) << id;
        auto stored = run(runtime, load_mcp_launch_config(*engine, id));
        EXPECT_TRUE(stored && *stored) << id;
        auto connection = run(runtime, build_mcp_connection_spec(*engine, secrets, **stored, managed));
        EXPECT_TRUE(connection) << id << ": " << (connection ? "" : connection.error().message());
        // A failed build gives an empty environment. The check for context7 at the end would pass
        // on it, so it is the expectation above that reports the failure.
        return connection ? connection->env : std::map<std::string, std::string>{};
    };
    auto registry_env = launched_env("io-x-weather");
    // npm reads variables that begin with npm_config_ as its settings, so this one stops the
    // install scripts of the package and of what it depends on. A missing key reads as empty text
    // here and fails the comparison.
    EXPECT_EQ(registry_env["npm_config_ignore_scripts"], "true");
    EXPECT_EQ(text("SELECT approval_policy || ' ' || risk_level AS v FROM mcp_plugin_configs WHERE plugin_id = 'io-x-weather'"),
              "all_ask high");
    // context7 runs through npx as well but is curated, so the variable must not be there at all,
    // not even as "false".
    EXPECT_FALSE(launched_env("context7").contains("npm_config_ignore_scripts"));
}

} // namespace
} // namespace tarvex::mcp
