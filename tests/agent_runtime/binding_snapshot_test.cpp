#include "agent_runtime/binding_availability.hpp"
#include "agent_runtime/binding_prerequisites.hpp"
#include "agent_runtime/binding_snapshot.hpp"
#include "agent_runtime/binding_workspace.hpp"
#include "core/crypto.hpp"
#include "installed_plugins/agent_plugin_snapshot.hpp"
#include "installed_plugins/plugin_locks.hpp"
#include "installed_plugins/plugin_runtime.hpp"
#include "agent_runtime/binding_skills.hpp"
#include "core/file_io.hpp"
#include "core/runtime.hpp"
#include "platform/child_process.hpp"
#include "skills/procedural/skill_listing.hpp"
#include "skills/skill_dirs.hpp"
#include "skills/skill_offer.hpp"
#include "support/capture_bounds.hpp"
#include "support/capture_log.hpp"
#include "support/files.hpp"

#include "agent_runtime/binding_files.hpp"
#include "agent_runtime/installed_plugins.hpp"
#include "support/time_net.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <unistd.h>

namespace tarvex::agent_runtime {
namespace {

namespace fs = std::filesystem;

using test::write;

// The one projection a plugin's runtime folder holds (its folders are named by a key of the lock).
fs::path projection(fs::path const& plugin_runtime)
{
    std::vector<fs::path> found;
    for (auto const& entry : fs::directory_iterator(plugin_runtime))
        if (entry.is_directory() && !entry.path().filename().string().starts_with("."))
            found.push_back(entry.path());
    EXPECT_EQ(found.size(), 1u) << plugin_runtime;
    return found.empty() ? plugin_runtime : found.front();
}

std::string lock_text(std::string const& id, std::string const& name, bool enabled, std::string const& policy = "",
                      std::string const& components = "[]")
{
    return R"({"schemaVersion":2,"pluginId":")" + id + R"(","name":")" + name +
           R"(","version":"1.0.0","enabled":)" + (enabled ? "true" : "false") +
           R"(,"installedAt":"t","updatedAt":"t","source":{"marketplace":"m","repository":"o/r","repositoryUrl":"u",)"
           R"("commit":"c0ffee","pluginPath":".","official":true},"authenticationPolicy":")" +
           policy + R"(","components":)" + components + R"(,"files":[{"path":"b","sha256":"00","bytes":1},)"
           R"({"path":"a","sha256":"11","bytes":2}]})";
}

class Snapshot : public ::testing::Test {
public:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("tarvex-snapshot-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        write(resources() / "agent-runtime" / "host.mjs", "host");
        write(resources() / "agent-runtime" / "runtime-manifest.json", R"({"version":"0.82.1"})");
        for (auto name : {"docx", "xlsx", "pptx", "pdf"})
            write(resources() / "office-skills" / name / "SKILL.md", std::string("---\nname: ") + name + "\ndescription: the office " + name + "\n---\nx");
        fs::create_directories(data());
        nodes_.push_back(node("cap.a", tools::CapabilityAvailabilityV1::available()));
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path resources() const { return root_ / "res"; }
    fs::path data() const { return root_ / "data"; }

    static tools::ExecutableToolNodeV1 node(std::string id, tools::CapabilityAvailabilityV1 availability)
    {
        tools::ExecutableToolNodeV1 n;
        n.capability_id = std::move(id);
        n.capability_version = "1";
        n.schema_hash = "h";
        n.prompt_guidelines = {"say \"hi\"\n"};
        n.direct_intent_examples = {{"p", {}}, {"q", {"r"}}};
        n.availability = std::move(availability);
        return n;
    }

    SnapshotSources sources() const
    {
        return {data(), resources(), root_ / "home", generation_,
                [this] { return Result<std::vector<tools::ExecutableToolNodeV1>>(nodes_); }, profile_skills_};
    }

    Result<ResourceSnapshot> stage(std::vector<std::string> const& ids = {}) const
    {
        return stage_resource_snapshot(sources(), ids);
    }

    fs::path root_;
    std::optional<fs::path> profile_skills_;
    std::uint64_t generation_ = 0;
    std::vector<tools::ExecutableToolNodeV1> nodes_;
};

TEST_F(Snapshot, StableForEqualInputsAndShapedAsDocumented)
{
    auto first = stage();
    ASSERT_TRUE(first) << first.error().message();
    auto second = stage();
    EXPECT_EQ(first->snapshot_sha256, second->snapshot_sha256);
    EXPECT_EQ(first->snapshot_id.size(), 21u);
    EXPECT_EQ(first->snapshot_id, "snapshot:" + first->snapshot_sha256.substr(0, 12));
    EXPECT_EQ(first->preferred_tool_sources, PreferredToolSources{"mcp_install"});
    // The office skills are staged twice (office step and installed step) and listed once.
    ASSERT_EQ(first->skill_dirs.size(), 4u);
    EXPECT_EQ(first->skill_dirs[0], fs::canonical(resources() / "office-skills" / "docx"));
}

TEST_F(Snapshot, EveryDocumentedInputChangesTheHash)
{
    auto base = stage()->snapshot_sha256;
    struct Case {
        char const* name;
        std::function<void(Snapshot&)> change;
        std::vector<std::string> ids;
    };
    std::vector<Case> const cases = {
        {"manifest", [](Snapshot& s) { write(s.resources() / "agent-runtime" / "runtime-manifest.json", "{}"); }, {}},
        {"package generation", [](Snapshot& s) { s.generation_ = 1; }, {}},
        {"skill file", [](Snapshot& s) { write(s.resources() / "office-skills" / "pdf" / "extra", "e"); }, {}},
        {"tool availability",
         [](Snapshot& s) { s.nodes_[0].availability = tools::CapabilityAvailabilityV1::needs_review("r"); }, {}},
        {"tool guideline", [](Snapshot& s) { s.nodes_[0].prompt_guidelines.clear(); }, {}},
        {"installed skill", [](Snapshot& s) { write(s.data() / "skills" / "mine" / "SKILL.md", "m"); }, {}},
        {"preferred mcp id", [](Snapshot&) {}, {"mcp:github"}},
        {"bundle id of no plugin", [](Snapshot&) {}, {"bundle:x"}},
        {"skill selection without match", [](Snapshot&) {}, {"skill:none"}},
    };
    for (auto const& c : cases) {
        TearDown();
        generation_ = 0;
        nodes_.clear();
        SetUp();
        ASSERT_EQ(stage()->snapshot_sha256, base);
        c.change(*this);
        auto changed = stage(c.ids);
        ASSERT_TRUE(changed) << c.name << ": " << changed.error().message();
        EXPECT_NE(changed->snapshot_sha256, base) << c.name;
    }
}

TEST_F(Snapshot, PreferredIdsOrderRepeatsAndSources)
{
    auto ab = stage({"mcp:a", "mcp: b :c"});
    auto ba = stage({"mcp: b :c", "mcp:a"});
    ASSERT_TRUE(ab && ba);
    EXPECT_NE(ab->snapshot_sha256, ba->snapshot_sha256);
    EXPECT_EQ(ab->preferred_tool_sources, (PreferredToolSources{"mcp: b :c", "mcp:a", "mcp_install"}));
    auto twice = stage({"mcp:a", "mcp:a"});
    auto once = stage({"mcp:a"});
    EXPECT_EQ(twice->preferred_tool_sources, once->preferred_tool_sources);
    EXPECT_NE(twice->snapshot_sha256, once->snapshot_sha256);

    struct Refusal {
        char const* id;
        char const* message;
    };
    Refusal const refusals[] = {
        {"", "Agent plugin ids must use bundle:, mcp:, or skill: namespaces"},
        {"github", "Agent plugin ids must use bundle:, mcp:, or skill: namespaces"},
        {"mcp:  ", "Agent plugin id is empty"},
        {"other:", "Agent plugin id is empty"},
        {"MCP:x", "unsupported Agent plugin namespace"},
        {"mcps:x", "unsupported Agent plugin namespace"},
    };
    for (auto const& r : refusals) {
        auto refused = stage({r.id});
        ASSERT_FALSE(refused) << r.id;
        EXPECT_EQ(refused.error().kind(), AppErrorKind::InvalidInput);
        EXPECT_EQ(refused.error().message(), r.message) << r.id;
    }
}

// The run is offered, of each skill name, the copy the user's listing shows: the session
// profile's own over the shared one, and of the shared folder's copies the one the program
// recorded last, whichever SKILL.md changed last.
TEST_F(Snapshot, TheRunIsOfferedTheCopyOfEachNameTheListingShows)
{
    profile_skills_ = root_ / "profile-skills";
    auto const copy = [](fs::path const& folder, std::string const& description, std::int64_t recorded_ms) {
        write(folder / "SKILL.md", "---\nname: Tool\ndescription: " + description + "\n---\nBody");
        if (recorded_ms > 0)
            write(folder / ".tarvex-skill.json", R"({"origin":"external_installed","revision":"r","createdAtMs":1,"updatedAtMs":)" +
                                                     std::to_string(recorded_ms) + "}");
    };
    auto const offered = [this] {
        auto staged = stage();
        EXPECT_TRUE(staged) << staged.error().message();
        std::vector<fs::path> tools;
        for (auto const& dir : staged ? staged->skill_dirs : std::vector<fs::path>{})
            if (dir.filename() != "docx" && dir.filename() != "xlsx" && dir.filename() != "pptx" && dir.filename() != "pdf")
                tools.push_back(dir);
        return tools;
    };
    copy(data() / "skills" / "tool", "recorded last", 2000);
    copy(data() / "skills" / "tool-1", "recorded first", 1000);
    write(data() / "skills" / "tool-1" / "SKILL.md", "---\nname: Tool\ndescription: changed last\n---\nBody");
    EXPECT_EQ(offered(), std::vector<fs::path>{fs::canonical(data() / "skills" / "tool")});
    copy(*profile_skills_ / "mine", "the profile's", 0);
    EXPECT_EQ(offered(), std::vector<fs::path>{fs::canonical(*profile_skills_ / "mine")});
}

TEST_F(Snapshot, RefusalsOfTheSources)
{
    fs::remove(resources() / "office-skills" / "xlsx" / "SKILL.md");
    auto office = stage();
    ASSERT_FALSE(office);
    EXPECT_EQ(office.error().kind(), AppErrorKind::RuntimeIntegrity);
    EXPECT_EQ(office.error().message(), "Office Skill 缺失: xlsx");

    auto no_data = sources();
    no_data.app_data_dir.reset();
    EXPECT_EQ(stage_resource_snapshot(no_data, {}).error().message(), "plugin data directory is unavailable");

    // A skill the staging cannot take costs itself, never the binding.
    write(data() / "skills" / "bad" / "SKILL.md", "---\nname: bad\ndescription: d\n---\nb");
    fs::create_directory_symlink(".", data() / "skills" / "bad" / "again");
    write(resources() / "office-skills" / "xlsx" / "SKILL.md", "x");
    auto faulty = stage();
    ASSERT_TRUE(faulty) << faulty.error().message();
    EXPECT_EQ(std::ranges::count(faulty->skill_dirs, fs::canonical(data() / "skills" / "bad")), 0);
}

TEST_F(Snapshot, InstalledPluginsEnterTheAutomaticSnapshot)
{
    // Installed as the installation leaves them, so that the snapshot's checks of the files pass.
    auto plugin = [](std::string id, std::string name, bool enabled, std::string policy = "") {
        return test::FixturePlugin{.id = std::move(id), .name = std::move(name),
                                   .files = {{"a", "a"}, {"b", "bb"}}, .authentication_policy = std::move(policy),
                                   .enabled = enabled};
    };
    test::install_fixture_plugin(data(), plugin("p.on", "on", true));
    test::install_fixture_plugin(data(), plugin("p.off", "off", false));
    test::install_fixture_plugin(data(), plugin("p.auth", "auth", true, "ON_INSTALL"));
    test::install_fixture_plugin(data(), plugin("p.hidden", ".hidden", true));
    auto locks = installed_plugins::list_installed_plugin_locks(data());
    EXPECT_EQ(locks.size(), 3u);
    auto admitted = select_auto_snapshot_plugins(locks);
    EXPECT_EQ(admitted, std::vector<std::string>{"p.on"});

    auto snapshot = installed_plugins::build_agent_plugin_snapshot(data(), {"p.on", "p.on"});
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    ASSERT_EQ(snapshot->plugins.size(), 1u);
    EXPECT_EQ(snapshot->plugins[0].commit, "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(installed_plugins::build_agent_plugin_snapshot(data(), {"p.off"}).error().message(), "Agent 选择了未启用的插件: p.off");
    EXPECT_EQ(installed_plugins::build_agent_plugin_snapshot(data(), {"P.on"}).error().message(), "Agent 选择了未安装的插件: P.on");
    EXPECT_EQ(installed_plugins::build_agent_plugin_snapshot(data(), {"p.auth"}).error().message(), "插件尚未完成安装时认证: p.auth");
    auto empty = installed_plugins::build_agent_plugin_snapshot(root_ / "nowhere", {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->digest, hex_lower(sha256(std::string_view(R"([[],{},{},[]])"))));

    auto with_plugin = stage({"bundle:p.on"});
    auto without = stage({"bundle:p.off"});
    ASSERT_TRUE(with_plugin) << with_plugin.error().message();
    ASSERT_TRUE(without) << without.error().message();

    // One changed byte of an admitted plugin fails every binding: the automatic snapshot holds it.
    write(data() / "plugins" / "on" / "a", "x");
    auto broken = stage();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), AppErrorKind::RuntimeIntegrity);
    EXPECT_EQ(broken.error().message(), "插件文件完整性校验失败: a");
}

TEST_F(Snapshot, ASelectedBundleGivesItsProjectedSkillsAndItsServers)
{
    test::FixturePlugin plugin{
        .id = "p.notes",
        .name = "notes",
        .files = {{".claude-plugin/plugin.json", R"({"name":"notes"})"},
                  {"skills/notes/SKILL.md", "---\nname: notes\ndescription: Notes.\n---\nNotes."},
                  {"extensions/tool.ts", "export {}"},
                  {".mcp.json", R"({"mcpServers":{"search":{"command":"node","args":["search.js"]}}})"}},
        .components = {{installed_plugins::PluginComponentKind::Mcp, "./.mcp.json", 1, true}}};
    test::install_fixture_plugin(data(), plugin);
    auto const source = "mcp:" + test::expected_bundle_id("p.notes", "search");

    auto automatic_only = stage();
    auto selected = stage({"bundle:p.notes"});
    ASSERT_TRUE(automatic_only) << automatic_only.error().message();
    ASSERT_TRUE(selected) << selected.error().message();
    // The automatic snapshot gives the extensions; only the selected one prefers the servers.
    auto const runtime = installed_plugins::plugin_runtime_dir(data()) / "notes";
    ASSERT_EQ(selected->extension_dirs.size(), 1u);
    EXPECT_EQ(selected->extension_dirs[0].parent_path().parent_path(), runtime);
    EXPECT_EQ(automatic_only->extension_dirs, selected->extension_dirs);
    EXPECT_TRUE(selected->preferred_tool_sources.contains(source));
    EXPECT_FALSE(automatic_only->preferred_tool_sources.contains(source));
    // The run reads the plugin's skill from its projection, once, as the skill's own folder.
    auto projected = [&](ResourceSnapshot const& s) {
        return std::count(s.skill_dirs.begin(), s.skill_dirs.end(), fs::canonical(projection(runtime) / "skills" / "notes"));
    };
    EXPECT_EQ(projected(*selected), 1);
    EXPECT_EQ(projected(*automatic_only), 1);
}

// One name in several of the listing's folders: the run is handed the copy the listing counts
// (the office folder, the shared one, a plugin's, the profile's, in that order) and no other, so
// that the runtime is never left to choose between two copies of one name.
TEST_F(Snapshot, ARunIsHandedOneCopyOfANameHeldInSeveralFolders)
{
    auto const skill = [](std::string const& name, std::string const& description) {
        return "---\nname: " + name + "\ndescription: " + description + "\n---\nBody";
    };
    // A plugin whose skills folder is a folder of skills, and one that declares one skill's folder.
    test::FixturePlugin folder_of_skills{
        .id = "p.notes",
        .name = "notes",
        .files = {{".claude-plugin/plugin.json", R"({"name":"notes"})"},
                  {"skills/notes/SKILL.md", skill("notes", "the plugin's")},
                  {"skills/pdf/SKILL.md", skill("pdf", "the plugin's pdf")}}};
    test::FixturePlugin one_skill{
        .id = "p.brief",
        .name = "brief",
        .files = {{".claude-plugin/plugin.json", R"({"name":"brief"})"},
                  {"package.json", R"({"pi":{"skills":["./skills/brief"]}})"},
                  {"skills/brief/SKILL.md", skill("brief", "the plugin's")}}};
    // And one that names a skill's file, by a pattern.
    test::FixturePlugin skill_files{
        .id = "p.memo",
        .name = "memo",
        .files = {{".claude-plugin/plugin.json", R"({"name":"memo"})"},
                  {"package.json", R"({"pi":{"skills":["skills/*/SKILL.md"]}})"},
                  {"skills/memo/SKILL.md", skill("memo", "the plugin's memo")}}};
    test::install_fixture_plugin(data(), folder_of_skills);
    test::install_fixture_plugin(data(), one_skill);
    test::install_fixture_plugin(data(), skill_files);
    profile_skills_ = root_ / "profile-skills";
    write(data() / "skills" / "notes" / "SKILL.md", skill("notes", "the shared copy"));
    write(data() / "skills" / "docx-mine" / "SKILL.md", skill("docx", "the shared docx"));
    write(*profile_skills_ / "brief" / "SKILL.md", skill("brief", "the profile's"));

    auto staged = stage();
    ASSERT_TRUE(staged) << staged.error().message();
    std::map<std::string, std::vector<std::string>> offered; // name: descriptions of the copies handed
    for (auto const& dir : staged->skill_dirs) {
        auto parsed = skills::parse_skill_front_matter(dir);
        ASSERT_TRUE(parsed) << dir;
        offered[parsed->name].push_back(parsed->description);
    }
    auto const runtime = installed_plugins::plugin_runtime_dir(data()) / "notes";
    std::map<std::string, std::vector<std::string>> const expected{
        {"brief", {"the profile's"}},   // the profile's over a plugin's declared skill
        {"docx", {"the shared docx"}},  // the shared folder's over the office skill
        {"memo", {"the plugin's memo"}},
        {"notes", {"the plugin's"}},    // a plugin's over the shared folder
        {"pdf", {"the plugin's pdf"}},  // a plugin's over the office skill
        {"pptx", {"the office pptx"}},
        {"xlsx", {"the office xlsx"}},
    };
    EXPECT_EQ(offered, expected);
    auto const notes = std::ranges::find(staged->skill_dirs, fs::canonical(projection(runtime) / "skills" / "notes"));
    EXPECT_NE(notes, staged->skill_dirs.end()) << "a plugin's copy is read from its projection";
}

// What the runtime's own loader reads of the folders a run is handed: each skill's name and
// description, the skills it keeps from its model, and the skills part of the prompt it writes
// from them.
struct RuntimeSkills {
    std::map<std::string, std::string> described;
    std::set<std::string> kept_from_model;
    std::string prompt;
};
RuntimeSkills runtime_reading(std::vector<fs::path> const& skill_dirs, fs::path const& scratch)
{
    nlohmann::json paths = nlohmann::json::array();
    for (auto const& dir : skill_dirs)
        paths.push_back(dir.string());
    // The package is named where the host imports it, so the check reads the loader a run loads.
    constexpr std::string_view script = R"js(
import { readFileSync } from "node:fs";
const name = readFileSync("host.mjs", "utf8").match(/const PACKAGE_NAME = "([^"]+)"/)[1];
const agent = await import(name);
const [paths, scratch] = process.argv.slice(1);
const { skills } = agent.loadSkills({ cwd: scratch, agentDir: scratch, skillPaths: JSON.parse(paths), includeDefaults: false });
process.stdout.write(JSON.stringify({ skills: skills.map((s) => [s.name, s.description, s.disableModelInvocation]), prompt: agent.formatSkillsForPrompt(skills) }));
)js";
    Runtime runtime(1, 1);
    child::ChildSpec child_spec;
    child_spec.program = TARVEX_TEST_NODE;
    child_spec.arguments = {"--input-type=module", "-e", std::string(script), paths.dump(), scratch.string()};
    child_spec.environment = child::allow_listed_environment(child::runtime_environment_allow_list);
    child_spec.working_directory = fs::path(TARVEX_TEST_AGENT_RUNTIME_DIR);
    auto ran = boost::asio::co_spawn(
                   runtime.io(),
                   platform::run_captured(child_spec, tarvex::test::time_net(std::chrono::seconds(120)),
                                          tarvex::testing::ample_capture),
                   boost::asio::use_future)
                   .get();
    EXPECT_TRUE(ran) << ran.error().message();
    RuntimeSkills out;
    if (!ran)
        return out;
    auto const answer = nlohmann::json::parse(ran->standard_output, nullptr, false);
    EXPECT_TRUE(answer.is_object()) << ran->standard_output << ran->standard_error;
    if (!answer.is_object())
        return out;
    for (auto const& skill : answer.at("skills")) {
        out.described.emplace(skill.at(0).get<std::string>(), skill.at(1).get<std::string>());
        if (skill.at(2).get<bool>())
            out.kept_from_model.insert(skill.at(0).get<std::string>());
    }
    out.prompt = answer.at("prompt").get<std::string>();
    return out;
}

// The run is offered the skills the lists show, as they show them: a front matter a strict YAML
// reader refuses, folded and block descriptions, a plugin's skill its package names alone and a
// plugin's copy of a shared name reach the runtime's loader with the program's name and
// description, and a skill without a description is shown as not offered and not handed.
TEST_F(Snapshot, TheRunIsOfferedTheSkillsTheListsShowAsTheyShowThem)
{
    auto const shared = data() / "skills";
    write(shared / "statement" / "SKILL.md",
          "---\nname: statement\ndescription: 整理银行流水\nargument-hint: \"例如\"6月银行流水\"\"\n---\nRun scripts/run.sh");
    write(shared / "statement" / "scripts" / "run.sh", "echo run");
    write(shared / "bare" / "SKILL.md", "---\nname: bare\n---\nNo description");
    // Saved by a Windows editor, with quotes inside another value's quotes: still kept from the model.
    write(shared / "kept" / "SKILL.md", "\xEF\xBB\xBF---\r\nname: kept\r\ndescription: the user's own\r\n"
                                      "argument-hint: \"例如\"6月\"\"\r\ndisable-model-invocation: true\r\n---\r\nBody");
    write(shared / "folded" / "SKILL.md", "---\nname: folded\ndescription: >\n  Folds these\n  two lines\n---\nBody");
    write(shared / "block" / "SKILL.md", "---\nname: block\ndescription: |\n  Keeps <these>\n  lines & \"quotes\"\n---\nBody");
    write(shared / "plain" / "SKILL.md", "---\nname: plain\ndescription: A plain one\n---\nBody");
    write(shared / "brief" / "SKILL.md", "---\nname: brief\ndescription: the shared brief\n---\nShared body");
    // A cloned repository's skill reaches its shared folder through a link; one that links back to
    // itself is no skill any run can take, and no list offers it.
    write(shared / "common" / "guide.md", "shared");
    write(shared / "cloned" / "SKILL.md", "---\nname: cloned\ndescription: Reads references/guide.md\n---\nBody");
    fs::create_directory_symlink("../common", shared / "cloned" / "references");
    write(shared / "looped" / "SKILL.md", "---\nname: looped\ndescription: Links back to itself\n---\nBody");
    fs::create_directory_symlink(".", shared / "looped" / "again");
    test::install_fixture_plugin(data(), {.id = "p.brief",
                                          .name = "brief",
                                          .files = {{"package.json", R"({"pi":{"skills":["./extra/brief"]}})"},
                                                    {"extra/brief/SKILL.md",
                                                     "---\nname: brief\ndescription: the plugin's brief\n---\nPlugin body"}}});

    auto staged = stage();
    ASSERT_TRUE(staged) << staged.error().message();
    auto const again = stage();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->skill_dirs, staged->skill_dirs) << "a staged copy is reused while its skill stands";

    skills::ProceduralSkillStore const store{skills::skills_root_dirs(resources(), root_ / "home", data()),
                                             root_ / "profile", root_ / "review"};
    auto const listed = skills::list_profile_skills(store, std::nullopt);
    ASSERT_TRUE(listed) << listed.error().message();
    std::map<std::string, std::string> tool_offered;
    for (auto const& summary : *listed) {
        auto const shown = skills::serialize_managed_skill_summary(summary);
        std::map<std::string, std::string_view> const not_offered{
            {"bare", skills::not_offered_without_description}, {"kept", skills::not_offered_model_invocation_disabled}};
        auto const reason = not_offered.find(summary.name);
        EXPECT_EQ(shown.at("offered").get<bool>(), reason == not_offered.end()) << summary.name;
        if (reason != not_offered.end()) {
            EXPECT_EQ(shown.at("notOfferedReason"), reason->second) << summary.name;
            continue;
        }
        tool_offered.emplace(summary.name, summary.description);
        auto const viewed = skills::read_skill_content(store, summary.name, std::nullopt);
        ASSERT_TRUE(viewed) << viewed.error().message();
        EXPECT_EQ(viewed->summary.description, summary.description);
    }
    std::map<std::string, std::string> user_offered;
    for (auto const& info : skills::list_installed_skill_summaries(store.roots))
        if (!skills::skill_not_offered_reason(info))
            user_offered.emplace(info.name, info.description);

    std::map<std::string, std::string> const expected{
        {"block", "Keeps <these>\nlines & \"quotes\"\n"},
        {"brief", "the plugin's brief"},
        {"cloned", "Reads references/guide.md"},
        {"docx", "the office docx"},
        {"folded", "Folds these two lines\n"},
        {"pdf", "the office pdf"},
        {"plain", "A plain one"},
        {"pptx", "the office pptx"},
        {"statement", "整理银行流水"},
        {"xlsx", "the office xlsx"},
    };
    EXPECT_EQ(tool_offered, expected);
    EXPECT_EQ(user_offered, expected);
    auto const runtime = runtime_reading(staged->skill_dirs, root_ / "scratch");
    auto with_kept = expected;
    with_kept.emplace("kept", "the user's own");
    EXPECT_EQ(runtime.described, with_kept);
    EXPECT_EQ(runtime.kept_from_model, std::set<std::string>{"kept"});
    EXPECT_EQ(runtime.prompt.find("<name>kept</name>"), std::string::npos) << runtime.prompt;
    EXPECT_NE(runtime.prompt.find("<name>plain</name>"), std::string::npos) << runtime.prompt;
    EXPECT_NE(runtime.prompt.find("<description>Keeps &lt;these&gt;\nlines &amp; &quot;quotes&quot;\n</description>"),
              std::string::npos)
        << runtime.prompt;
    EXPECT_EQ(skills::read_skill_content(store, "brief", std::nullopt)->body, "Plugin body");

    // The copy in a folder's place reaches the folder's other files, and its body is the skill's.
    auto const statement = std::ranges::find_if(staged->skill_dirs, [](fs::path const& dir) {
        auto const text = read_regular_file(dir / "SKILL.md", 1 << 20);
        return text && text->ends_with("Run scripts/run.sh");
    });
    ASSERT_NE(statement, staged->skill_dirs.end());
    EXPECT_TRUE(statement->string().starts_with(offered_skills_dir(data()).string())) << *statement;
    EXPECT_EQ(read_regular_file(*statement / "scripts" / "run.sh", 1 << 10).value_or(""), "echo run");
    EXPECT_TRUE(read_regular_file(*statement / "SKILL.md", 1 << 20).value_or("").ends_with("\n---\nRun scripts/run.sh"));
    // A folder the runtime reads as the program does is handed as it stands.
    EXPECT_NE(std::ranges::find(staged->skill_dirs, fs::canonical(shared / "plain")), staged->skill_dirs.end());
}

// Each skill reaches the runtime's loader with the program's name, description and model
// invocation: a folder the program trusts the runtime to read is handed as it stands, every
// doubtful one as a copy, and one the runtime would pass over not at all.
TEST_F(Snapshot, EverySkillHandedReadsInTheRuntimeAsInTheProgram)
{
    enum class Handed { AsItStands, AsACopy, Not };
    struct Case {
        std::string folder;
        std::string skill_md;
        Handed handed;
    };
    std::vector<Case> const cases{
        {"a1", "---\nname: a1\ndescription: Simple text\n---\nB", Handed::AsItStands},
        {"a2", "---\nname: a2\ndescription: It's fine, really\nlicense: MIT\n---\nB", Handed::AsItStands},
        {"a3", "---\r\nname: a3\r\ndescription: CRLF lines\r\n---\r\nB", Handed::AsItStands},
        {"a4", "---\n# a comment\nname: a4\ndescription: After a comment\n\n---\nB", Handed::AsItStands},
        {"a5", "---\ndescription: Named by its folder\n---\nB", Handed::AsItStands},
        {"b1", "\xEF\xBB\xBF---\nname: b1\ndescription: marked\n---\nB", Handed::AsACopy},
        {"b2", "---\nname: b2\ndescription: one\ndescription: two\n---\nB", Handed::AsACopy},
        {"b3", "---\nname: b3\ndescription: 2024\n---\nB", Handed::AsACopy},
        {"b4", "---\nname: b4\ndescription: true\n---\nB", Handed::AsACopy},
        {"b5", "---\nname: b5\ndescription: note: this\n---\nB", Handed::AsACopy},
        {"b6", "---\nname: b6\ndescription: text # tail\n---\nB", Handed::AsACopy},
        {"b7", "---\nname: b7\ndescription: d\nmetadata:\n  k: v\n---\nB", Handed::AsACopy},
        {"b8", "---\nname: b8\ndescription: 'quoted'\nhint: \"a \"b\"\"\n---\nB", Handed::AsACopy},
        {"b9", "--- \nname: b9\ndescription: blanks after the fence\n---\nB", Handed::AsACopy},
        {"b10", "---\nname: 12\ndescription: a number for a name\n---\nB", Handed::AsACopy},
        // Only the name and the description name and describe, each as YAML reads it.
        {"b11", "---\nname: b11\ndescription: d\nversion: &v 1.0\n---\nB", Handed::AsACopy},
        {"b12", "---\nname: b12\ndescription: d\nmeta: &m {owner: ops}\n---\nB", Handed::AsACopy},
        {"b13", "---\nname: b13\ndescription: \"Ships it \\ud83d\\ude80\"\n---\nB", Handed::AsACopy},
        {"b14", "---\nname: b14\ndescription: Use when the user says \"hello\"\n---\nB", Handed::AsItStands},
        // The runtime passes over a skill without a description itself; no folder handed holds one.
        {"c1", "---\nname: c1\n---\nNo description", Handed::Not},
        {"c2", "---\nname: c2\ndescription: \"  \"\ndisable-model-invocation: true\n---\nB", Handed::Not},
        // Kept from the model, however the file is written; a key the runtime does not act on keeps nothing.
        {"d1", "---\nname: d1\ndescription: kept\ndisable-model-invocation: true\n---\nB", Handed::AsItStands},
        {"d2", "\xEF\xBB\xBF---\nname: d2\ndescription: marked\ndisable-model-invocation: true\n---\nB", Handed::AsACopy},
        {"d3", "---\r\nname: d3\r\ndescription: CRLF\r\ndisable-model-invocation: True\r\n---\r\nB", Handed::AsItStands},
        {"d4", "---\nname: d4\ndescription: 'He said \"hi\"'\ndisable-model-invocation: TRUE\n---\nB", Handed::AsACopy},
        {"d5", "---\nname: d5\ndescription: \"it's\"\nargument-hint: \"例如\"6月\"\"\ndisable-model-invocation: true\n---\nB",
         Handed::AsACopy},
        {"d6", "---\nname: d6\ndescription: >\n  folded\n  lines\ndisable-model-invocation: true # the user's own\n---\nB",
         Handed::AsACopy},
        {"d7", "---\nname: d7\ndescription: |\n  block\ndisable-model-invocation:\n  true\n---\nB", Handed::AsACopy},
        {"e1", "---\nname: e1\ndescription: quoted\ndisable-model-invocation: \"true\"\n---\nB", Handed::AsACopy},
        {"e2", "---\nname: e2\ndescription: key case\nDisable-Model-Invocation: true\n---\nB", Handed::AsItStands},
        {"e3", "---\nname: e3\ndescription: yes is text\ndisable-model-invocation: yes\n---\nB", Handed::AsItStands},
        {"e4", "---\nname: e4\ndescription: false\ndisable-model-invocation: false\n---\nB", Handed::AsACopy},
        {"e5", "---\nname: e5\ndescription: nested\nmetadata:\n  disable-model-invocation: true\n---\nB", Handed::AsACopy},
        // Kept as YAML reads the key and its value: indented as a whole, quoted, anchored, aliased,
        // in a flow mapping, below a comment line.
        {"f1", "---\n name: f1\n description: indented\n disable-model-invocation: true\n---\nB", Handed::AsACopy},
        {"f2", "---\nname: f2\ndescription: quoted key\n\"disable-model-invocation\": true\n---\nB", Handed::AsACopy},
        {"f3", "---\nname: f3\ndescription: quoted key\n'disable-model-invocation' : True\n---\nB", Handed::AsACopy},
        {"f4", "---\nname: f4\ndescription: anchored\ndisable-model-invocation: &kept true\n---\nB", Handed::AsACopy},
        {"f5", "---\nhide: &h true\nname: f5\ndescription: aliased\ndisable-model-invocation: *h\n---\nB", Handed::AsACopy},
        {"f6", "---\n{name: f6, description: \"flow, mapping\", disable-model-invocation: true}\n---\nB", Handed::AsACopy},
        {"f7", "---\nname: f7\ndescription: d\ndisable-model-invocation:\n# the user's own\n  true\n---\nB", Handed::AsACopy},
        {"f8", "---\nname: f8\ndescription: d\ndisable-model-invocation:\n  # the user's own\n  true\n---\nB", Handed::AsACopy},
        {"f9", "--- # a skill\nname: f9\ndescription: d\ndisable-model-invocation: true\n---\nB", Handed::AsACopy},
        {"f10", "---\nname: f10\ndescription: d\ndisable-model-invocation: # the user's own\n  true\n---\nB", Handed::AsACopy},
        {"f11", "---\nname: f11\ndescription: d\ndisable-model-invocation: &k # kept\n  true\n---\nB", Handed::AsACopy},
        {"f12", "---\nname: f12\ndescription: d\nkey: &k disable-model-invocation\n*k : true\n---\nB", Handed::AsACopy},
        // Where the two YAML readers part or the program cannot tell, the flag is the user's: a
        // tag the runtime's reader drops, a merge only one reader makes, an alias of nothing.
        {"g1", "---\nname: g1\ndescription: d\ndisable-model-invocation: ! true\n---\nB", Handed::AsACopy},
        {"g2", "---\nbase: &b\n  disable-model-invocation: true\n<<: *b\nname: g2\ndescription: d\n---\nB", Handed::AsACopy},
        {"g3", "---\nname: g3\ndescription: d\ndisable-model-invocation: *nowhere\n---\nB", Handed::AsACopy},
        {"g4", "---\nname: g4\ndescription: d\n? disable-model-invocation\n: true\n---\nB", Handed::AsACopy},
        // The key given twice over, and an alias that one reader ends at its colon.
        {"g5", "---\nname: g5\ndescription: d\ndisable-model-invocation: true\ndisable-model-invocation: false\n---\nB",
         Handed::AsACopy},
        {"g6", "---\nname: g6\ndescription: d\nkey: &k disable-model-invocation\n*k: true\n---\nB", Handed::AsACopy},
        {"h1", "---\nname: h1\ndescription: d\ndisable-model-invocation: !!str true\n---\nB", Handed::AsACopy},
        {"h2", "---\nname: h2\ndescription: d\ndisable-model-invocation: &f false\n---\nB", Handed::AsACopy},
    };
    auto const skills_root = root_ / "many";
    for (auto const& c : cases)
        write(skills_root / c.folder / "SKILL.md", c.skill_md);
    auto const installed = skills::discover_installed_skills({skills_root});
    ASSERT_EQ(installed.size(), cases.size());
    std::vector<fs::path> handed;
    std::map<std::string, std::string> program;
    std::set<std::string> program_kept;
    std::map<std::string, std::string> name_of_folder;
    for (auto const& skill : installed) {
        handed.push_back(fs::canonical(skill.path));
        name_of_folder.emplace(skill.path.filename().string(), skill.name);
        if (!skills::runtime_takes_skill(skill.description))
            continue;
        program.emplace(skill.name, skill.description);
        if (skill.model_invocation == skills::ModelInvocation::Disabled)
            program_kept.insert(skill.name);
    }
    EXPECT_EQ(program_kept, (std::set<std::string>{"d1", "d2", "d3", "d4", "d5", "d6", "d7", "f1", "f2", "f3", "f4", "f5",
                                                  "f6", "f7", "f8", "f9", "f10", "f11", "f12", "g1", "g2", "g3", "g4",
                                                  "g5", "g6"}));
    // Each file the runtime's loader reads as it stands gives the name and description the program
    // read (but for a value on its key's line, which reads to the line's end as the store's own
    // template writes it); its flag too, but where the program doubts, which keeps the skill the more.
    std::set<std::string> const read_to_the_line_end{"b6"};
    std::set<std::string> const doubted{"g1", "g2", "g3", "g4", "g5", "g6"};
    auto const as_written = runtime_reading(handed, root_ / "scratch");
    for (auto const& [name, description] : as_written.described) {
        if (!read_to_the_line_end.contains(name)) {
            EXPECT_EQ(program.contains(name) ? program.at(name) : "(not offered)", description) << name;
        }
        if (!doubted.contains(name)) {
            EXPECT_EQ(program_kept.contains(name), as_written.kept_from_model.contains(name)) << name;
        }
    }
    auto const offered_root = root_ / "offered";
    ASSERT_TRUE(offer_skill_directories(handed, installed, offered_root));
    for (auto const& c : cases) {
        auto const stands = std::ranges::find(handed, fs::canonical(skills_root / c.folder)) != handed.end();
        EXPECT_EQ(stands, c.handed == Handed::AsItStands) << c.folder;
    }
    // A copy stands for each skill handed so: every folder handed holds one skill the program offers.
    std::map<std::string, std::size_t> holders;
    for (auto const& dir : handed)
        if (auto const skill = skills::parse_skill_front_matter(dir))
            ++holders[skill->name];
    for (auto const& c : cases)
        EXPECT_EQ(holders[name_of_folder.at(c.folder)], c.handed == Handed::Not ? 0u : 1u) << c.folder;
    auto const runtime = runtime_reading(handed, root_ / "scratch");
    EXPECT_EQ(runtime.described, program);
    EXPECT_EQ(runtime.kept_from_model, program_kept);
    for (auto const& name : program_kept)
        EXPECT_EQ(runtime.prompt.find("<name>" + name + "</name>"), std::string::npos) << name;
}

// A copy offered in a skill's place is written without a sync: one a crash left with a SKILL.md
// that is not whole is made again at the next binding, and a whole one is reused as it stands.
TEST_F(Snapshot, AnOfferedCopyACrashLeftNotWholeIsMadeAgain)
{
    auto const skills_root = root_ / "crash";
    write(skills_root / "doubtful" / "SKILL.md", "---\nname: doubtful\ndescription: d\nmetadata:\n  k: v\n---\nBody");
    write(skills_root / "doubtful" / "scripts" / "run.sh", "echo");
    auto const installed = skills::discover_installed_skills({skills_root});
    auto const offered_root = root_ / "offered";
    auto const offer = [&] {
        std::vector<fs::path> handed{fs::canonical(skills_root / "doubtful")};
        EXPECT_TRUE(offer_skill_directories(handed, installed, offered_root));
        return handed;
    };
    auto const first = offer();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(first[0].string().starts_with(offered_root.string())) << first[0];
    auto const whole = read_regular_file(first[0] / "SKILL.md", 1 << 20).value();
    auto const inode = [](fs::path const& file) {
        struct stat info {};
        return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
    };
    auto const staged_inode = inode(first[0] / "SKILL.md");
    EXPECT_EQ(offer(), first);
    EXPECT_EQ(inode(first[0] / "SKILL.md"), staged_inode) << "a whole copy is reused";
    for (auto const& cut : {std::string(), whole.substr(0, whole.size() / 2)}) {
        std::ofstream(first[0] / "SKILL.md", std::ios::binary | std::ios::trunc) << cut;
        EXPECT_EQ(offer(), first);
        EXPECT_EQ(read_regular_file(first[0] / "SKILL.md", 1 << 20).value_or(""), whole);
        EXPECT_EQ(read_regular_file(first[0] / "scripts" / "run.sh", 1 << 10).value_or(""), "echo");
    }
}

TEST(PluginAvailability, EntriesOfInstalledPlugins)
{
    auto mcp_plugin = [](std::string id, mcp::McpPluginInstallStatus status) {
        mcp::McpCatalogEntry e;
        e.id = std::move(id);
        e.description = "desc";
        e.install_status = status;
        return e;
    };
    PreferredToolSources preferred{"mcp:git.hub-x", "tarvex:package:p_1"};
    struct Case {
        mcp::McpPluginInstallStatus status;
        std::optional<std::string> availability;
    };
    for (auto const& c : {Case{mcp::McpPluginInstallStatus::Draft, "disabled"},
                          Case{mcp::McpPluginInstallStatus::NeedsConfig, "needs_auth"},
                          Case{mcp::McpPluginInstallStatus::Failed, "needs_review"},
                          Case{mcp::McpPluginInstallStatus::Enabled, std::nullopt}}) {
        auto entry = installed_plugin_availability(preferred, mcp_plugin("git.hub-x", c.status));
        ASSERT_EQ(entry.has_value(), c.availability.has_value());
        if (!entry)
            continue;
        EXPECT_EQ(entry->availability, *c.availability);
        EXPECT_EQ(entry->name, "mcp_plugin_git_hub_x");
        EXPECT_EQ(entry->capability_id, "mcp-plugin:git.hub-x");
        EXPECT_EQ(entry->schema_hash, "disabled-mcp:git.hub-x");
        EXPECT_EQ(entry->source, "mcp:git.hub-x");
        EXPECT_TRUE(entry->preferred);
        EXPECT_TRUE(entry->requires_approval);
        EXPECT_EQ(entry->action_class, "irreversible");
    }
    EXPECT_EQ(mcp::parse_mcp_plugin_status("enabled", 0), mcp::McpPluginInstallStatus::Failed);
    EXPECT_FALSE(installed_plugin_availability(preferred, mcp_plugin("", mcp::McpPluginInstallStatus::Draft)));

    auto agent = installed_plugin_availability(preferred, std::pair<std::string, std::string>{"p-1", "Pretty"});
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->name, "plugin_p_1");
    EXPECT_EQ(agent->source, "tarvex:package:p_1");
    EXPECT_TRUE(agent->preferred);
    EXPECT_EQ(agent->description, "Pretty is installed but disabled. Enable it in Plugins to use its capabilities.");
    EXPECT_EQ(agent->unavailable_reason, "Enable this installed plugin in Plugins.");
    EXPECT_EQ(sanitize_capability_name_part("插件a"), "__a");
    auto json = tools::serialize_capability_catalog_entry(*agent);
    EXPECT_EQ(json.at("inputSchema").dump(), R"({"additionalProperties":false,"properties":{},"type":"object"})");
}

TEST(PluginAvailability, DisabledAgentPluginsOncePerPair)
{
    tarvex::testing::TempDirectory folder("tarvex-disabled");
    auto const& dir = folder.path();
    write(dir / "plugins" / "a" / "tarvex.lock.json", lock_text("p", "Same", false));
    write(dir / "plugins" / "b" / "tarvex.lock.json", lock_text("p", "Same", false));
    write(dir / "plugins" / "c" / "tarvex.lock.json", lock_text("p", "Other", false));
    write(dir / "plugins" / "d" / "tarvex.lock.json", lock_text("q", "On", true));
    auto pairs = list_disabled_agent_plugins(dir);
    EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"p", "Other"}, {"p", "Same"}}));
}

TEST(RuntimeResources, ResourceFolderCandidates)
{
    tarvex::testing::TempDirectory folder("tarvex-resources");
    auto const& dir = folder.path();
    write(dir / "agent-runtime" / "host.mjs", "h");
    fs::create_directories(dir / "resources" / "agent-runtime" / "host.mjs");
    write(dir / "resources" / "agent-runtime" / "runtime-manifest.json", "{}");
    auto none = resolve_agent_runtime_resource_dir(dir);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), AppErrorKind::RuntimeUnavailable);
    EXPECT_EQ(none.error().message(), "bundled agent-runtime resource is unavailable");
    fs::remove(dir / "resources" / "agent-runtime" / "host.mjs");
    write(dir / "resources" / "agent-runtime" / "host.mjs", "h");
    EXPECT_EQ(*resolve_agent_runtime_resource_dir(dir), dir / "resources" / "agent-runtime");
    EXPECT_EQ(resolve_agent_runtime_resource_dir(std::nullopt).error().message(),
              "agent resource directory is unavailable");
    EXPECT_EQ(agent_runtime_data_dir("/data"), fs::path("/data/agent-runtime"));
}

TEST(SessionWorkspace, ProjectRootOrTheSharedFallback)
{
    tarvex::testing::TempDirectory folder("tarvex-workspace");
    auto const& dir = folder.path();
    write(dir / "file", "f");
    fs::create_directories(dir / "project");
    testing::CaptureLog log;
    struct Case {
        std::optional<std::string> root;
        bool falls_back;
    };
    auto const fallback = (dir / "data" / "agent-runtime" / "workspaces" / "legacy").string();
    for (auto const& c : {Case{std::nullopt, true}, Case{"relative/project", true}, Case{(dir / "file").string(), true},
                          Case{(dir / "missing").string(), true}, Case{(dir / "project").string() + "/", false}}) {
        std::optional<nlohmann::json> emitted;
        auto chosen = choose_session_workspace(dir / "data", "s1", c.root, [&](auto const& p) { emitted = p; });
        ASSERT_TRUE(chosen);
        if (!c.falls_back) {
            EXPECT_EQ(*chosen, *c.root); // exactly as stored
            EXPECT_FALSE(emitted);
            continue;
        }
        EXPECT_EQ(*chosen, fallback);
        EXPECT_TRUE(fs::is_directory(fallback));
        ASSERT_TRUE(emitted);
        nlohmann::json expected{{"configuredRoot", c.root ? nlohmann::json(*c.root) : nlohmann::json(nullptr)},
                                {"fallbackPath", fallback},
                                {"sessionId", "s1"},
                                {"version", "agent.workspace_fallback.v1"}};
        EXPECT_EQ(emitted->dump(), expected.dump());
    }
    auto warnings = log.with_target("tarvex::agent_runtime::service");
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_EQ(warnings[0].fields.at("configured_root"), "(none)");
    EXPECT_EQ(warnings[0].fields.at("operation"), "agent.runtime.workspace_fallback");
}

} // namespace
} // namespace tarvex::agent_runtime
