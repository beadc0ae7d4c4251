// A binding's agent plugin snapshot end to end: a copy of tarvex-invoke sits beside a stand-in
// runtime host that records the launch it was given, and one plugin is installed in the data
// directory as the installation leaves it (its files and a lock with their real sizes and
// SHA-256). The bound run receives the projection's skill folder, never the install folder; a
// changed byte, a switched-off plugin and a climbing glob are refused or left out.

#include <gtest/gtest.h>

#include <fstream>

#include "core/crypto.hpp"
#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"
#include "platform_node_runtime/fixture.hpp"
#include "support/fake_cloud.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

fs::path const host_sources = TARVEX_FAKE_HOST_DIR;
fs::path const app_dir = TARVEX_APP_DIR;

// The stand-in Node hands the host script to the machine's Node.
constexpr char const* node_script = R"(#!/bin/sh
case "$1" in
  --version) echo v22.0.0 ;;
  -e) echo '{"ok":true,"sharpPngBytes":68}' ;;
  --max-old-space-size=*|*.mjs) exec /usr/bin/node "$@" ;;
  *) echo 10.9.0 ;;
esac
)";

void write_text(fs::path const& file, std::string const& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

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

constexpr char const* plugin_id = "acme.notes";

std::map<std::string, std::string> plugin_files(std::string const& skills_list)
{
    return {{".claude-plugin/plugin.json", R"({"name":"notes"})"},
            {"package.json", R"({"name":"notes","pi":{"skills":)" + skills_list + "}}"},
            {"skills/notes/SKILL.md", "---\nname: notes\ndescription: Notes.\n---\nTake notes."},
            {".mcp.json", R"({"mcpServers":{"search":{"command":"node","args":["search.js"]}}})"},
            {"search.js", "// search"}};
}

// The plugin's folder and its lock, as install and enable leave them.
void install_plugin(fs::path const& data, std::map<std::string, std::string> const& files, bool enabled = true)
{
    auto const folder = data / "plugins" / "notes";
    fs::remove_all(folder);
    ordered_json listed = ordered_json::array();
    for (auto const& [path, text] : files) {
        write_text(folder / path, text);
        listed.push_back({{"path", path}, {"sha256", hex_lower(sha256(text))}, {"bytes", text.size()}});
    }
    ordered_json lock = {
        {"schemaVersion", 2},
        {"pluginId", plugin_id},
        {"name", "notes"},
        {"version", "1.0.0"},
        {"enabled", enabled},
        {"installedAt", "2026-12-19T10:00:00+00:00"},
        {"updatedAt", "2026-12-19T10:00:00+00:00"},
        {"source",
         {{"marketplace", "official"}, {"repository", "acme/plugins"}, {"repositoryUrl", "https://example.invalid"},
          {"commit", "0123456789abcdef0123456789abcdef01234567"}, {"pluginPath", "plugins/notes"}, {"official", true}}},
        {"installationPolicy", "AVAILABLE"},
        {"authenticationPolicy", "ON_USE"},
        {"components", ordered_json::array({{{"kind", "skill"}, {"path", "./skills/"}, {"count", 1}, {"enabled", true}},
                                            {{"kind", "mcp"}, {"path", "./.mcp.json"}, {"count", 1}, {"enabled", true}}})},
        {"componentStates", ordered_json::object()},
        {"mcpServerIds", {{"search", bundle_id(plugin_id, "search")}}},
        {"contentHash", std::string(64, 'c')},
        {"files", listed},
    };
    write_text(folder / "tarvex.lock.json", lock.dump(2));
}

class PluginSnapshotBinding : public ::testing::Test {
protected:
    PluginSnapshotBinding() : cloud([](CloudRequest const&) { return json_answer(404, json::object()); })
    {
        auto const program_dir = dir.path() / "program";
        fs::create_directories(program_dir);
        fs::create_hard_link(tarvex_invoke_binary(), program());
        auto const runtime = program_dir / "agent-runtime";
        fs::create_directories(runtime);
        fs::copy_file(host_sources / "fake_host.mjs", runtime / "host.mjs");
        fs::copy_file(host_sources / "fake_host_input.mjs", runtime / "fake_host_input.mjs");
        write_text(runtime / "runtime-manifest.json", R"({"version":"0.82.1"})");
        for (auto const* name : {"docx", "xlsx", "pptx", "pdf"})
            write_text(program_dir / "office-skills" / name / "SKILL.md", std::string("---\nname: ") + name + "\n---\nx");
        platform_node_runtime::test::install_resources(program_dir / "platform-node-runtime",
                                                       platform_node_runtime::test::layout_entries(node_script));
        fs::create_symlink(app_dir / "tarvex-keeper", program_dir / "tarvex-keeper");
        for (auto const* name : {"home", "xdg/data", "xdg/state", "xdg/config", "xdg/cache", "xdg/run"})
            fs::create_directories(dir.path() / name);
        fs::permissions(dir.path() / "xdg/run", fs::perms::owner_all, fs::perm_options::replace);

        EXPECT_EQ(run({}).exit_code, 0);
        execute_sql(data() / "tarvex.db", "INSERT INTO chat_sessions (id, adapter_kind) VALUES ('s1', 'desktop')");
    }
    fs::path program() const { return dir.path() / "program" / "tarvex-invoke"; }
    fs::path data() const { return dir.path() / "data"; }
    InvokeRun run(std::vector<json> const& commands)
    {
        // Signed in afresh for every run: a run whose refresh the local cloud refuses signs out.
        if (!commands.empty())
            sign_in_at_cloud(data() / "tarvex.db", cloud.base());
        auto const root = dir.path();
        return invoke_program(program(), data(), commands,
                              {{"HOME", (root / "home").string()},
                               {"XDG_DATA_HOME", (root / "xdg/data").string()},
                               {"XDG_STATE_HOME", (root / "xdg/state").string()},
                               {"XDG_CONFIG_HOME", (root / "xdg/config").string()},
                               {"XDG_CACHE_HOME", (root / "xdg/cache").string()},
                               {"XDG_RUNTIME_DIR", (root / "xdg/run").string()}});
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
    // The launches the stand-in host recorded, oldest first.
    std::vector<json> launches() const
    {
        std::vector<json> out;
        std::ifstream in(data() / "agent-runtime" / "fake-host.log");
        for (std::string line; std::getline(in, line);) {
            auto entry = json::parse(line);
            if (entry.at("kind") == "launch")
                out.push_back(entry);
        }
        return out;
    }
    static std::vector<std::string> skill_paths(json const& launch)
    {
        return json::parse(launch.at("env").at("TARVEX_ADDITIONAL_SKILL_PATHS").get<std::string>())
            .get<std::vector<std::string>>();
    }

    TempDir dir;
    FakeCloud cloud;
};

TEST_F(PluginSnapshotBinding, TheRunReceivesTheProjectionAndRefusesWhatFailsItsChecks)
{
    install_plugin(data(), plugin_files(R"(["skills/notes"])"));
    auto const projection_root = fs::weakly_canonical(data()) / "plugin-runtime" / "notes";

    // 1. Bound with the plugin selected: the projection's skill folder reaches the runtime.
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

    // 2. One changed byte of an installed file: refused, and no runtime is started.
    write_text(data() / "plugins" / "notes" / "skills" / "notes" / "SKILL.md",
               "---\nname: notes\ndescription: Notes.\n---\nTake notez.");
    auto changed = run({bind()});
    ASSERT_EQ(changed.answers.size(), 1u) << changed.err;
    EXPECT_TRUE(changed.answers[0].at("err").is_object()) << changed.answers[0].dump();
    EXPECT_NE(changed.err.find("source_kind=runtimeIntegrity"), std::string::npos) << changed.err;
    EXPECT_NE(changed.err.find("插件文件完整性校验失败: skills/notes/SKILL.md"), std::string::npos) << changed.err;
    EXPECT_EQ(launches().size(), 1u);

    // 3. Switched off (through its lock, as disable leaves it): bound, without its skill folder.
    install_plugin(data(), plugin_files(R"(["skills/notes"])"), false);
    auto disabled = run({bind()});
    ASSERT_EQ(disabled.answers.size(), 1u) << disabled.err;
    ASSERT_TRUE(disabled.answers[0].contains("ok")) << disabled.answers[0].dump() << disabled.err;
    ASSERT_EQ(launches().size(), 2u);
    for (auto const& path : skill_paths(launches().back()))
        EXPECT_EQ(fs::weakly_canonical(path).string().find(projection_root.string()), std::string::npos) << path;

    // 4. A climbing glob in the package's skills list: refused.
    install_plugin(data(), plugin_files(R"(["skills/*/../../x"])"));
    auto climbing = run({bind()});
    ASSERT_EQ(climbing.answers.size(), 1u) << climbing.err;
    EXPECT_TRUE(climbing.answers[0].at("err").is_object()) << climbing.answers[0].dump();
    EXPECT_NE(climbing.err.find("source_kind=runtimeIntegrity"), std::string::npos) << climbing.err;
    EXPECT_NE(climbing.err.find("插件路径越界: skills/*/../../x"), std::string::npos) << climbing.err;
    EXPECT_EQ(launches().size(), 2u);
}

} // namespace
} // namespace tarvex::testing
