// The shared plugin records: their key order, the lenient lock reader's rules and the small
// helpers on components.

#include <gtest/gtest.h>

#include "installed_plugins/plugin_records.hpp"

namespace tarvex::installed_plugins {
namespace {

std::string const source_text =
    R"({"marketplace":"m","repository":"o/r","repositoryUrl":"https://x/o/r","commit":"c","pluginPath":"plugins/p","official":true})";

// A complete lock with the member `replace` (a "key":value text) swapped in, or `drop` left out.
std::string lock_text(std::string const& drop = "", std::string const& extra = "")
{
    std::vector<std::pair<std::string, std::string>> members = {
        {"schemaVersion", "2"},          {"pluginId", R"("p@m")"},     {"name", R"("p")"},
        {"version", R"("1.0")"},         {"enabled", "true"},          {"installedAt", R"("t")"},
        {"updatedAt", R"("t")"},         {"source", source_text},      {"installationPolicy", R"("AVAILABLE")"},
        {"authenticationPolicy", R"("ON_USE")"},
        {"components", R"([{"kind":"skill","path":"./skills/","count":2}])"},
        {"componentStates", R"({"skill:./skills/":false})"}, {"mcpServerIds", R"({"s":"bundle-1"})"},
        {"contentHash", R"("ab")"},      {"files", R"([{"path":"a","sha256":"00","bytes":1}])"},
    };
    std::string text = "{";
    for (auto const& [key, value] : members)
        if (key != drop)
            text += (text.size() > 1 ? "," : "") + ("\"" + key + "\":" + value);
    return text + extra + "}";
}

TEST(PluginLockReader, ReadsEveryMemberAndDefaultsTheDefaultedOnes)
{
    auto lock = parse_plugin_install_lock(lock_text());
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(lock->source.plugin_path, "plugins/p");
    EXPECT_EQ(lock->components.at(0).count, 2u);
    EXPECT_FALSE(lock->components.at(0).enabled); // a component without `enabled`
    EXPECT_FALSE(lock->component_states.at("skill:./skills/"));

    for (auto key : {"installationPolicy", "authenticationPolicy", "componentStates", "mcpServerIds", "contentHash"}) {
        auto defaulted = parse_plugin_install_lock(lock_text(key));
        ASSERT_TRUE(defaulted) << key << ": " << defaulted.error();
    }
    auto bare = parse_plugin_install_lock(lock_text("contentHash"));
    EXPECT_EQ(bare->content_hash, "");
}

TEST(PluginLockReader, RefusesWhatTheLockRulesRefuse)
{
    struct Case {
        std::string name;
        std::string text;
        std::string_view error_holds;
    };
    std::vector<Case> const cases = {
        {"required member missing", lock_text("files"), "missing field `files`"},
        {"source missing", lock_text("source"), "missing field `source`"},
        {"schemaVersion negative", lock_text("schemaVersion", R"(,"schemaVersion":-1)"), "schemaVersion"},
        {"schemaVersion too large", lock_text("schemaVersion", R"(,"schemaVersion":4294967296)"), "schemaVersion"},
        {"name twice", lock_text("", R"(,"name":"q")"), "duplicate field `name`"},
        {"defaulted member null", lock_text("contentHash", R"(,"contentHash":null)"), "contentHash"},
        {"map member null", lock_text("componentStates", R"(,"componentStates":null)"), "componentStates"},
        {"capital kind", lock_text("components", R"(,"components":[{"kind":"Skill","path":"x","count":1}])"),
         "unknown variant `Skill`"},
        {"unknown kind", lock_text("components", R"(,"components":[{"kind":"widget","path":"x","count":1}])"),
         "unknown variant `widget`"},
        {"component enabled null",
         lock_text("components", R"(,"components":[{"kind":"skill","path":"x","count":1,"enabled":null}])"), "enabled"},
        {"trailing text", lock_text() + "x", ""},
        {"cut short", "{", ""},
    };
    for (auto const& c : cases) {
        auto lock = parse_plugin_install_lock(c.text);
        ASSERT_FALSE(lock) << c.name;
        EXPECT_NE(lock.error().find(c.error_holds), std::string::npos) << c.name << ": " << lock.error();
    }
}

TEST(PluginLockReader, TakesTheArrayFormAndSkipsUnknownKeys)
{
    auto with_unknown = parse_plugin_install_lock(lock_text("", R"(,"keywords":[1,2])"));
    ASSERT_TRUE(with_unknown) << with_unknown.error();
    EXPECT_FALSE(to_json(*with_unknown).contains("keywords"));

    auto array = parse_plugin_install_lock(R"([2,"p","p","1",false,"t","t",)" + source_text + R"(,"","",[],{},{},"",[]])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->name, "p");
    auto short_array = parse_plugin_install_lock(R"([2,"p","p"])");
    ASSERT_FALSE(short_array);
    EXPECT_NE(short_array.error().find("struct PluginInstallLock with 15 elements"), std::string::npos) << short_array.error();
}

TEST(PluginRecordWriters, WriteEveryMemberInTableOrder)
{
    PluginMarketEntry entry;
    entry.logo = std::nullopt;
    auto written = to_json(entry);
    std::vector<std::string> keys;
    for (auto const& [key, value] : written.items())
        keys.push_back(key);
    ASSERT_EQ(keys.size(), plugin_market_entry_key_count);
    for (std::size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(keys[i], plugin_market_entry_keys[i]);
    EXPECT_TRUE(written["homepage"].is_null());
    EXPECT_EQ(written["readiness"].dump(), R"({"status":"ready","messages":[]})");

    PluginInstallLock lock;
    lock.component_states = {{"z", true}, {"a", false}};
    lock.mcp_server_ids = {{"b", "bundle-2"}, {"a", "bundle-1"}};
    auto lock_json = to_json(lock);
    EXPECT_EQ(lock_json["componentStates"].dump(), R"({"a":false,"z":true})");
    EXPECT_EQ(lock_json.begin().key(), "schemaVersion");
    EXPECT_EQ(lock_json.size(), 15u);
    EXPECT_TRUE(lock_json.dump(2).starts_with("{\n  \"schemaVersion\""));

    // A market entry read back from what was written is the same entry.
    entry.id = "p@m";
    entry.homepage = "https://h";
    entry.components = {{PluginComponentKind::Mcp, "./.mcp.json", 1, true}};
    entry.readiness = {PluginReadinessStatus::NeedsAction, {"m"}};
    auto text = to_json(entry).dump();
    auto document = parse_json_document(text);
    ASSERT_TRUE(document);
    auto read = read_plugin_market_entry(document->root, RecordPointer(), *document);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, entry);
}

TEST(PluginReadinessReader, RefusesAnUnknownStatusAndAMissingMessages)
{
    auto read = [](std::string text) {
        auto document = parse_json_document(text);
        return read_plugin_readiness(document->root, RecordPointer(), *document);
    };
    EXPECT_TRUE(read(R"({"status":"ready","messages":[],"x":1})"));
    EXPECT_TRUE(read(R"({"status":{"blocked":null},"messages":[]})"));
    EXPECT_FALSE(read(R"({"status":"Ready","messages":[]})"));
    auto missing = read(R"({"status":"ready"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `messages`");
}

TEST(PluginCommandRequests, ReadTheirMembersAndDefaults)
{
    auto install = read_plugin_install_request(nlohmann::json::parse(R"({"pluginId":"p","x":1})"));
    ASSERT_TRUE(install);
    EXPECT_FALSE(install->acknowledge_risks);
    EXPECT_FALSE(read_plugin_install_request(nlohmann::json::parse(R"({"pluginId":"p","acknowledgeRisks":null})")));
    EXPECT_FALSE(read_plugin_install_request(nlohmann::json::parse(R"({"pluginId":"p","acknowledgeRisks":"yes"})")));
    EXPECT_FALSE(read_plugin_preflight_request(nlohmann::json::parse(R"({"pluginId":5})")));
    EXPECT_TRUE(read_plugin_component_state_request(nlohmann::json::parse(R"(["p","skill","./skills/",true])")));
    EXPECT_FALSE(read_plugin_component_state_request(nlohmann::json::parse(R"(["p","skill","./skills/"])")));
    EXPECT_FALSE(read_plugin_component_state_request(nlohmann::json::parse(R"(["p","skill","./skills/",true,1])")));
}

TEST(PluginComponents, StateKeyLowerCasesAndSwitchesFollowTheLock)
{
    EXPECT_EQ(component_state_key(PluginComponentKind::Mcp, "./MCP/Servers.JSON"), "mcp:./mcp/servers.json");
    EXPECT_EQ(component_state_key(PluginComponentKind::Skill, "./ΟΔΟΣ"), "skill:./οδος"); // final sigma

    PluginInstallLock lock;
    PluginComponent const skill{PluginComponentKind::Skill, "./Skills/", 1, false};
    EXPECT_FALSE(component_enabled(lock, skill)); // plugin disabled
    lock.enabled = true;
    EXPECT_TRUE(component_enabled(lock, skill)); // no switch: on
    lock.component_states["skill:./skills/"] = false;
    EXPECT_FALSE(component_enabled(lock, skill));
}

TEST(PluginRecordWriters, McpConfigFileServerWritesEveryMember)
{
    McpConfigFileServer server;
    server.env = {{"B", "2"}, {"A", "1"}};
    EXPECT_EQ(serialize_mcp_config_file_server(server).dump(),
              R"({"command":null,"args":[],"env":{"A":"1","B":"2"},"url":null,"transport":null,"headers":{},"autoConnect":null})");
    server.transport = McpConfigFileTransport::StreamableHttp;
    EXPECT_EQ(serialize_mcp_config_file_server(server)["transport"], "streamable_http");
}

TEST(PluginTimestamps, UseTheNumericZeroOffset)
{
    auto now = utc_now_rfc3339();
    EXPECT_TRUE(now.ends_with("+00:00")) << now;
}

} // namespace
} // namespace tarvex::installed_plugins
