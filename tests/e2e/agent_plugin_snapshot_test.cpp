// A binding's agent plugin snapshot end to end: a copy of tarvex-invoke sits beside a stand-in
// runtime host that records the launch it was given, and one plugin is installed and enabled
// through the plugin commands from a fake code-hosting service. The bound run receives the
// projection's skill folder, never the install folder, and its host is served the bundle
// server's tool source as preferred; a changed byte and a climbing glob in the package's skills
// list are refused, and a disabled plugin is left out.

#include <gtest/gtest.h>

#include <fstream>

#include "core/crypto.hpp"
#include "e2e/process_runner.hpp"
#include "e2e/stand_in_program.hpp"
#include "e2e/stored_data.hpp"
#include "plugin_market/market_fixture.hpp"
#include "support/fake_cloud.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path const host_sources = TARVEX_FAKE_HOST_DIR;
fs::path const app_dir = TARVEX_APP_DIR;

void write_text(fs::path const& file, std::string const& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// "bundle-" + the first 16 bytes of SHA-256 of "bundle\0<plugin id>\0<server name>".
std::string bundle_id(std::string const& owner, std::string const& name)
{
    std::string text = "bundle";
    text += '\0';
    text += owner;
    text += '\0';
    text += name;
    auto const digest = sha256(text);
    return "bundle-" + hex_lower(std::span(digest).first(16));
}

constexpr char const* plugin_id = "notes@official";

// The official market of the upstream repository lists one plugin, "notes": a skill folder, a
// package whose skills list is `skills_list`, and a bundle server "search".
void publish_notes(FakeCodeHost& host, std::string const& skills_list)
{
    host.files_ = fixture_repository_files();
    host.files_[".agents/plugins/marketplace.json"] = R"({"name":"official","plugins":[)" + fixture_listing("notes") + "]}";
    std::map<std::string, std::string> const notes{
        {".codex-plugin/plugin.json", fixture_manifest("notes", "Notes", R"("license":"MIT",)", "png")},
        {"icon.png", std::string(fixture_png)},
        {"package.json", R"({"name":"notes","pi":{"skills":)" + skills_list + "}}"},
        {"skills/notes/SKILL.md", "---\nname: notes\ndescription: Notes.\n---\nTake notes."},
        {".mcp.json", R"({"mcpServers":{"search":{"command":"node","args":["search.js"]}}})"},
        {"search.js", "// search"},
    };
    for (auto const& [path, text] : notes)
        host.files_["plugins/notes/" + path] = text;
}

class PluginSnapshotBinding : public ::testing::Test {
protected:
    PluginSnapshotBinding() : cloud([](CloudRequest const&) { return json_answer(404, json::object()); })
    {
        place_invoke_beside_stand_in_host(dir.path() / "program", host_sources, app_dir);
        user_folders = private_user_folders(dir.path());

        EXPECT_EQ(run({}).exit_code, 0);
        execute_sql(data() / "tarvex.db", "INSERT INTO chat_sessions (id, adapter_kind) VALUES ('s1', 'desktop')");
        // The market is read from the fake code host.
        auto const settings = host.settings();
        point_markets_at(data() / "tarvex.db", settings);
    }
    fs::path program() const { return dir.path() / "program" / "tarvex-invoke"; }
    fs::path data() const { return dir.path() / "data"; }
    InvokeRun run(std::vector<json> const& commands)
    {
        // Signed in afresh for every run: a run whose refresh the local cloud refuses signs out.
        if (!commands.empty())
            sign_in_at_cloud(data() / "tarvex.db", cloud.base());
        return invoke_program(program(), data(), commands, user_folders);
    }
    // The market synchronised, then `commands`, each answered ok.
    void synced_then(std::vector<json> commands)
    {
        commands.insert(commands.begin(), {{{"sleep_ms", 300}}, command("plugin_market_sync", {{"force", true}})});
        auto ran = run(commands);
        ASSERT_EQ(ran.answers.size(), commands.size() - 1) << ran.err;
        for (auto const& answer : ran.answers)
            ASSERT_TRUE(answer.contains("ok")) << answer.dump() << ran.err;
    }
    json bind()
    {
        return command("agent_session_bind",
                       {{"request",
                         {{"sessionId", "s1"},
                          {"modelRoute", {{"accessMode", "managed"}, {"providerId", "tarvex"}, {"modelId", "deepseek-v4-flash"}}},
                          {"responseLocale", "zh-CN"},
                          {"preferredPluginIds", json::array({std::string("bundle:") + plugin_id})}}}});
    }
    // What the stand-in host recorded of one kind, oldest first.
    std::vector<json> recorded(std::string const& kind) const
    {
        std::vector<json> out;
        std::ifstream in(data() / "agent-runtime" / "fake-host.log");
        for (std::string line; std::getline(in, line);) {
            auto entry = json::parse(line);
            if (entry.at("kind") == kind)
                out.push_back(entry);
        }
        return out;
    }
    std::vector<json> launches() const { return recorded("launch"); }
    // The reply to the tool catalogue that the host of `launch` asked its control channel for.
    json catalog_of(json const& launch) const
    {
        for (auto const& entry : recorded("catalog"))
            if (entry.at("pid") == launch.at("pid"))
                return entry.at("reply");
        return nullptr;
    }
    static std::vector<std::string> skill_paths(json const& launch)
    {
        return launch.at("resourcePaths").at("TARVEX_ADDITIONAL_SKILL_PATHS").get<std::vector<std::string>>();
    }
    // The catalogue's entries of one tool source.
    static std::vector<json> entries_of(json const& catalog, std::string const& source)
    {
        std::vector<json> out;
        for (auto const& entry : catalog.at("result").at("tools"))
            if (entry.at("source") == source)
                out.push_back(entry);
        return out;
    }

    TempDir dir;
    std::map<std::string, std::string> user_folders; // the environment of every run
    FakeCloud cloud;
    FakeCodeHost host;
};

TEST_F(PluginSnapshotBinding, TheRunReceivesTheProjectionAndRefusesWhatFailsItsChecks)
{
    host.set([](FakeCodeHost& fake) { publish_notes(fake, R"(["skills/notes"])"); });
    synced_then({command("plugin_install", {{"request", {{"pluginId", plugin_id}, {"acknowledgeRisks", true}}}}),
                 command("plugin_enable", {{"pluginId", plugin_id}})});
    if (HasFatalFailure())
        return;
    auto const lock = json::parse(read_text_file(data() / "plugins" / "notes" / "tarvex.lock.json"));
    std::string const source = "mcp:" + bundle_id(plugin_id, "search");
    ASSERT_EQ(lock.at("mcpServerIds"), json({{"search", bundle_id(plugin_id, "search")}})) << lock.dump();
    auto const projection_root = fs::weakly_canonical(data()) / "plugin-runtime" / "notes";
    write_text(data() / "agent-runtime" / "fake-host.json", R"({"catalog":true})");

    // 1. Bound with the plugin selected: the projection's skill folder reaches the runtime, and
    // the bundle server's tool source is preferred in the catalogue its host is served.
    auto bound = run({bind()});
    ASSERT_EQ(bound.answers.size(), 1u) << bound.err;
    ASSERT_TRUE(bound.answers[0].contains("ok")) << bound.answers[0].dump() << bound.err;
    auto first = launches();
    ASSERT_EQ(first.size(), 1u);
    auto const paths = skill_paths(first.back());
    auto projected = std::find_if(paths.begin(), paths.end(), [&](std::string const& path) {
        fs::path const p = fs::weakly_canonical(path);
        return p.parent_path().parent_path().parent_path() == projection_root &&
               p.parent_path().parent_path().filename().string().size() == 16 && p.filename() == "notes" &&
               p.parent_path().filename() == "skills";
    });
    ASSERT_NE(projected, paths.end()) << first.back().at("env").dump();
    EXPECT_TRUE(fs::is_regular_file(fs::path(*projected) / "SKILL.md"));
    auto const catalog = catalog_of(first.back());
    ASSERT_TRUE(catalog.is_object() && catalog.value("ok", false)) << catalog.dump() << bound.err;
    auto const offered = entries_of(catalog, source);
    ASSERT_FALSE(offered.empty()) << catalog.dump();
    for (auto const& entry : offered)
        EXPECT_EQ(entry.at("preferred"), true) << entry.dump();

    // 2. One changed byte of an installed file: refused, and no runtime is started.
    auto const skill = data() / "plugins" / "notes" / "skills" / "notes" / "SKILL.md";
    auto const original = read_text_file(skill);
    write_text(skill, "---\nname: notes\ndescription: Notes.\n---\nTake notez.");
    auto changed = run({bind()});
    ASSERT_EQ(changed.answers.size(), 1u) << changed.err;
    EXPECT_TRUE(changed.answers[0].at("err").is_object()) << changed.answers[0].dump();
    EXPECT_NE(changed.err.find("source_kind=runtimeIntegrity"), std::string::npos) << changed.err;
    EXPECT_NE(changed.err.find("插件文件完整性校验失败: skills/notes/SKILL.md"), std::string::npos) << changed.err;
    EXPECT_EQ(launches().size(), 1u);
    write_text(skill, original);

    // 3. Disabled: bound, without its skill folder and without its tool source.
    auto disabling = run({command("plugin_disable", {{"pluginId", plugin_id}})});
    ASSERT_EQ(disabling.answers.size(), 1u) << disabling.err;
    ASSERT_TRUE(disabling.answers[0].contains("ok")) << disabling.answers[0].dump() << disabling.err;
    auto disabled = run({bind()});
    ASSERT_EQ(disabled.answers.size(), 1u) << disabled.err;
    ASSERT_TRUE(disabled.answers[0].contains("ok")) << disabled.answers[0].dump() << disabled.err;
    ASSERT_EQ(launches().size(), 2u);
    for (auto const& path : skill_paths(launches().back()))
        EXPECT_EQ(fs::weakly_canonical(path).string().find(projection_root.string()), std::string::npos) << path;
    auto const without = catalog_of(launches().back());
    ASSERT_TRUE(without.is_object() && without.value("ok", false)) << without.dump() << disabled.err;
    EXPECT_TRUE(entries_of(without, source).empty()) << without.dump();

    // 4. An update whose package lists a climbing glob among its skills, enabled again: refused.
    host.set([](FakeCodeHost& fake) {
        publish_notes(fake, R"(["skills/*/../../x"])");
        fake.commit = "fedcba9876543210fedcba9876543210fedcba98";
        fake.etag = "\"e2\"";
    });
    synced_then({command("plugin_update", {{"pluginId", plugin_id}}), command("plugin_enable", {{"pluginId", plugin_id}})});
    if (HasFatalFailure())
        return;
    ASSERT_NE(read_text_file(data() / "plugins" / "notes" / "package.json").find("skills/*/../../x"), std::string::npos);
    auto climbing = run({bind()});
    ASSERT_EQ(climbing.answers.size(), 1u) << climbing.err;
    EXPECT_TRUE(climbing.answers[0].at("err").is_object()) << climbing.answers[0].dump();
    EXPECT_NE(climbing.err.find("source_kind=runtimeIntegrity"), std::string::npos) << climbing.err;
    EXPECT_NE(climbing.err.find("插件路径越界: skills/*/../../x"), std::string::npos) << climbing.err;
    EXPECT_EQ(launches().size(), 2u);
}

} // namespace
} // namespace tarvex::testing
