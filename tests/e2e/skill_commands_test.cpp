// The skill commands end to end through tarvex-invoke: the catalogue, authoring, the list, the
// installer's refusal of unknown ids, an official install from a local code host, the folder
// import, the review of a pending candidate, the agent's skill tools as capabilities, and bad
// input refused with nothing left behind.

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/tar_fixture.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

void write_text(fs::path const& path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

bool is_fault(json const& answer)
{
    return answer.contains("err") && answer.at("err").is_object() &&
           answer.at("err").value("code", "") == "TVX-CORE-9001";
}

std::vector<std::string> entries_of(fs::path const& folder)
{
    std::vector<std::string> out;
    std::error_code error;
    for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class SkillCommandsTest : public ::testing::Test {
protected:
    InvokeRun run(std::vector<json> const& commands)
    {
        auto result = invoke(dir.path(), commands, env);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.answers.size(), commands.size()) << result.err;
        return result;
    }

    TempDir dir;
    std::map<std::string, std::string> env{{"HOME", (dir.path() / "home").string()},
                                           {"XDG_CONFIG_HOME", (dir.path() / "xdg-config").string()},
                                           {"XDG_DATA_HOME", (dir.path() / "xdg-data").string()}};
    // The folder of "__local__"/"default".
    fs::path profile = dir.path() / "memory-profiles" / "0cb73d4875ea31713fc45f40" / "37a8eec1ce19687d132fe290";
};

TEST_F(SkillCommandsTest, CatalogueAuthoringListAndImport)
{
    // Public skills write long descriptions as YAML blocks.
    write_text(dir.path() / "src" / "My Skill" / "SKILL.md",
               "---\nname: Imported\ndescription: >-\n  Use when: the user\n  imports one.\n---\nBody\n");
    write_text(dir.path() / "src" / "My Skill" / ".tarvex-official-skill.json",
               R"({"skillId":"meeting-notes","repository":"x","commit":"y","path":"meeting-notes"})");
    auto const source = (dir.path() / "src" / "My Skill").string();
    // Saved by a Windows editor and kept from the model by its author.
    write_text(dir.path() / "skills" / "kept" / "SKILL.md",
               "\xEF\xBB\xBF---\r\nname: kept\r\ndescription: the user's own\r\ndisable-model-invocation: true\r\n---\r\nBody");
    auto result = run({
        command("skill_catalog_list"),
        command("skill_create_template", {{"name", "  Weekly   Sales\tReport "}}),
        command("skill_create_template", {{"name", "  Weekly   Sales\tReport "}}),
        command("skill_list"),
        command("skill_install_official", {{"request", {{"skillId", "nope"}}}}),
        command("skill_import_from_path", {{"sourcePath", source}}),
        command("skill_import_from_path", {{"sourcePath", source}}),
        command("skill_generate_from_description",
                {{"name", "Notes"}, {"description", "meeting notes"}, {"instructions", "Write them down."}}),
        command("skill_uninstall", {{"skillId", "Imported"}}),
        command("skill_create_template", {{"name", "plainname"}}),
        command("skill_uninstall", {{"skillId", "plainname"}}),
        command("skill_list"),
    });
    auto const catalogue = result.answers.at(0).at("ok");
    ASSERT_EQ(catalogue.size(), 23u);
    for (auto const& entry : catalogue) {
        EXPECT_EQ(entry.at("installed"), false);
        std::vector<std::string> keys;
        for (auto const& item : entry.items())
            keys.push_back(item.key());
        // The answer's own order, as the line printed it.
        EXPECT_EQ(keys.size(), 7u);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "skills" / "meeting-notes"));

    EXPECT_EQ(result.answers.at(1), json::parse(R"({"ok":{"name":"Weekly Sales Report","description":""}})"));
    auto const skill_md = read_file(profile / "skills" / "weekly-sales-report" / "SKILL.md");
    EXPECT_TRUE(skill_md.starts_with("---\nname: \"Weekly Sales Report\"\ndescription: \"\"\n---\n")) << skill_md;
    EXPECT_EQ(json::parse(read_file(profile / "skills" / "weekly-sales-report" / ".tarvex-skill.json")).at("origin"),
              "user_created");
    EXPECT_EQ(result.answers.at(2), json::parse(R"({"err":"技能已存在：Weekly Sales Report"})"));
    auto const listed = result.answers.at(3).at("ok");
    // A skill without a description is listed as one no run is offered, and why.
    EXPECT_NE(std::find(listed.begin(), listed.end(),
                        json::parse(R"({"name":"Weekly Sales Report","description":"","offered":false,)"
                                    R"("notOfferedReason":"SKILL.md 缺少 description，Agent 运行不会获得此 Skill"})")),
              listed.end())
        << listed.dump();
    EXPECT_NE(std::find(listed.begin(), listed.end(),
                        json::parse(R"({"name":"kept","description":"the user's own","offered":false,)"
                                    R"("notOfferedReason":"SKILL.md 设置了 disable-model-invocation，Agent 运行不会把此 Skill 提供给模型"})")),
              listed.end())
        << listed.dump();
    EXPECT_EQ(result.answers.at(4), json::parse(R"({"err":"未知官方技能：nope"})"));

    EXPECT_EQ(result.answers.at(5), json::parse(R"({"ok":{"name":"Imported","description":"Use when: the user imports one."}})"));
    auto const after = result.answers.at(11).at("ok");
    EXPECT_NE(std::find(after.begin(), after.end(),
                        json::parse(R"({"name":"Imported","description":"Use when: the user imports one.","offered":true,)"
                                    R"("notOfferedReason":null})")),
              after.end())
        << after.dump();
    EXPECT_TRUE(result.answers.at(6).contains("ok")) << result.answers.at(6).dump();
    // The second copy, "my-skill-1", is gone with the uninstall below.
    auto const imported = dir.path() / "skills" / "my-skill";
    EXPECT_EQ(json::parse(read_file(imported / ".tarvex-skill.json")).at("origin"), "external_installed");
    EXPECT_FALSE(fs::exists(imported / ".tarvex-official-skill.json"));
    EXPECT_EQ(result.answers.at(7), json::parse(R"({"ok":{"name":"Notes","description":"meeting notes"}})"));
    // Two folders carry the name "Imported": the uninstall removes the copy imported last, and
    // the listing shows the other.
    EXPECT_EQ(result.answers.at(8), json::parse(R"({"ok":{"name":"Imported","description":"Use when: the user imports one."}})"));
    EXPECT_FALSE(fs::exists(dir.path() / "skills" / "my-skill-1"));
    EXPECT_TRUE(fs::exists(dir.path() / "skills" / "my-skill"));

    // A skill made from a template lives in the profile's folder, and is uninstalled from there.
    EXPECT_EQ(result.answers.at(9), json::parse(R"({"ok":{"name":"plainname","description":""}})"));
    EXPECT_EQ(result.answers.at(10), json::parse(R"({"ok":{"name":"plainname","description":""}})"));
    EXPECT_FALSE(fs::exists(profile / "skills" / "plainname"));
    for (auto const& skill : result.answers.at(11).at("ok"))
        EXPECT_NE(skill.at("name"), "plainname");
}

// The catalogue's real pin of one row, its folder served by a local code host the way the pinned
// commit's archive holds it (tests/fixtures/official_skills keeps it byte for byte) beside files
// the install leaves out. The same folder with one byte more, or one file more, is refused.
TEST_F(SkillCommandsTest, InstallsAnOfficialSkillOnlyFromItsPinnedFolder)
{
    auto const fixture = fs::path(TARVEX_SOURCE_DIR) / "tests/fixtures/official_skills/claude-office-skills";
    auto const skill_md = read_file(fixture / "report-generator/SKILL.md");
    ASSERT_FALSE(skill_md.empty());
    auto const commit = std::string("9c4c7d5cd2813a8936bf2c9fdb174ea883b85a11");
    auto archive = [&](std::vector<test::TarEntry> folder) {
        std::string const top = "claude-office-skills-skills-9c4c7d5/";
        std::vector<test::TarEntry> entries{{.path = top, .kind = test::TarKind::Directory},
                                            {.path = top + "LICENSE", .data = read_file(fixture / "LICENSE")},
                                            {.path = top + "report-generator/", .kind = test::TarKind::Directory}};
        for (auto& entry : folder) {
            entry.path = top + "report-generator/" + entry.path;
            entries.push_back(std::move(entry));
        }
        auto bytes = test::make_tar_gz(entries);
        return CloudAnswer{200, std::string(reinterpret_cast<char const*>(bytes.data()), bytes.size()), {}, {},
                           "application/gzip"};
    };
    std::mutex mutex;
    std::deque<CloudAnswer> answers{
        archive({{.path = "SKILL.md", .data = skill_md + " "}}),
        archive({{.path = "SKILL.md", .data = skill_md}, {.path = "notes.md", .data = "n"}}),
        archive({{.path = "SKILL.md", .data = skill_md}}),
    };
    FakeCloud host([&](CloudRequest const& request) {
        std::lock_guard lock(mutex);
        if (request.target != "/repos/claude-office-skills/skills/tarball/" + commit || answers.empty())
            return CloudAnswer{404, "{}"};
        auto answer = std::move(answers.front());
        answers.pop_front();
        return answer;
    });
    config::MarketSettings markets;
    markets.code_hosting_api_base = host.base();
    point_markets_at(dir.path() / "tarvex.db", markets);

    auto const install = command("skill_install_official", {{"request", {{"skillId", "report-generator"}}}});
    auto result = run({install, install, install, command("skill_catalog_list")});
    auto const refused = json::parse(R"({"err":"官方技能包校验失败：report-generator"})");
    EXPECT_EQ(result.answers.at(0), refused);
    EXPECT_EQ(result.answers.at(1), refused);
    EXPECT_EQ(result.answers.at(2),
              json::parse(R"({"ok":{"name":"report-generator","description":)"
                          R"("Generate professional data reports with charts, tables, and visualizations"}})"));
    auto const folder = dir.path() / "skills" / "report-generator";
    EXPECT_EQ(read_file(folder / "SKILL.md"), skill_md);
    EXPECT_EQ(entries_of(folder),
              (std::vector<std::string>{".tarvex-official-skill.json", ".tarvex-skill.json", "SKILL.md"}));
    EXPECT_EQ(json::parse(read_file(folder / ".tarvex-official-skill.json")).at("commit"), commit);
    for (auto const& entry : result.answers.at(3).at("ok"))
        EXPECT_EQ(entry.at("installed"), entry.at("id") == "report-generator") << entry.at("id");
    EXPECT_EQ(entries_of(dir.path() / "skills"), std::vector<std::string>{"report-generator"});
    EXPECT_EQ(host.count("/repos/claude-office-skills/skills/tarball/"), 3u);
}

// An archive of about 16 MiB hiding 16 GiB of zeros outside the skill's folder is refused before
// the zeros are decoded, and the program answers the next command and exits at once.
TEST_F(SkillCommandsTest, AnOfficialArchiveHidingGigabytesOutsideTheFolderIsRefusedAtOnce)
{
    auto const fixture = fs::path(TARVEX_SOURCE_DIR) / "tests/fixtures/official_skills/claude-office-skills";
    std::string const top = "claude-office-skills-skills-9c4c7d5/";
    auto const bytes = test::make_tar_gz_hiding_zeros(
        top + "LICENSE", std::uint64_t{16} << 30,
        {{.path = top + "report-generator/SKILL.md", .data = read_file(fixture / "report-generator/SKILL.md")}});
    ASSERT_LT(bytes.size(), std::size_t{50} << 20) << "within the download's bound";
    FakeCloud host([&](CloudRequest const&) {
        return CloudAnswer{200, std::string(reinterpret_cast<char const*>(bytes.data()), bytes.size()), {}, {},
                           "application/gzip"};
    });
    config::MarketSettings markets;
    markets.code_hosting_api_base = host.base();
    point_markets_at(dir.path() / "tarvex.db", markets);

    auto const started = std::chrono::steady_clock::now();
    auto result = run({command("skill_install_official", {{"request", {{"skillId", "report-generator"}}}}),
                       command("skill_catalog_list")});
    auto const took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.answers.at(0), json::parse(R"({"err":"技能文件总大小超过上限 20 MB。"})"));
    EXPECT_TRUE(result.answers.at(1).contains("ok")) << result.answers.at(1).dump();
    EXPECT_EQ(entries_of(dir.path() / "skills"), std::vector<std::string>{}) << "the staging folder is gone";
    // Decoding the zeros took 43 s; start-up and the download take a few.
    EXPECT_LT(took, test::time_net(std::chrono::seconds(20)));
}

TEST_F(SkillCommandsTest, CandidateReviewAndTheAgentsTools)
{
    auto const hermes = dir.path() / "hermes";
    write_text(hermes / "skills" / "new-one" / "SKILL.md", "---\nname: New One\ndescription: d\n---\nbody\n");
    write_text(hermes / "USER.md", "");
    write_text(hermes / "MEMORY.md", "");
    auto imported = run({command("memory_v2_import_hermes", {{"path", hermes.string()}}),
                         command("skill_candidate_list"), command("skill_candidate_list", {{"status", "approved"}})});
    ASSERT_TRUE(imported.answers.at(0).contains("ok")) << imported.answers.at(0).dump();
    auto const pending = imported.answers.at(1).at("ok");
    ASSERT_EQ(pending.size(), 1u) << pending.dump();
    EXPECT_EQ(imported.answers.at(2).at("ok"), json::array());
    auto const id = pending[0].at("id").get<std::string>();

    auto result = run({
        command("skill_candidate_approve", {{"candidateId", id}}),
        command("skill_candidate_approve", {{"candidateId", id}}),
        command("skill_candidate_revert", {{"candidateId", id}}),
        command("skill_candidate_reject", {{"candidateId", id}}),
        command("skill_candidate_approve", {{"candidateId", "../x"}}),
        command("skill_candidate_list", {{"status", "bogus"}}),
        command("capability_node_get", {{"capabilityId", "skills_list"}}),
        command("capability_node_get", {{"capabilityId", "skill_view"}}),
        command("capability_node_get", {{"capabilityId", "skill_manage"}}),
    });
    auto const approved = result.answers.at(0).at("ok");
    EXPECT_EQ(approved.at("status"), "approved");
    EXPECT_EQ(result.answers.at(1).at("ok"), approved);
    EXPECT_EQ(result.answers.at(2).at("ok").at("status"), "reverted");
    EXPECT_FALSE(fs::exists(profile / "skills" / "new-one"));
    EXPECT_TRUE(fs::exists(profile / "skill-review" / "rollbacks" / id / "reverted-approved-skill"));
    EXPECT_TRUE(entries_of(profile / "skill-review" / "transactions").empty());
    EXPECT_TRUE(is_fault(result.answers.at(3))) << result.answers.at(3).dump();
    EXPECT_TRUE(is_fault(result.answers.at(4))) << result.answers.at(4).dump();
    // The id with a path step named no file: no lease beside or above the leases folder.
    EXPECT_FALSE(fs::exists(profile / "skill-review" / "x.lease"));
    EXPECT_FALSE(fs::exists(profile / "skill-review" / "leases" / "..x.lease"));
    EXPECT_TRUE(result.answers.at(5).at("err").is_string()) << result.answers.at(5).dump();
    for (std::size_t i = 6; i <= 8; ++i) {
        auto const node = result.answers.at(i).at("ok");
        EXPECT_EQ(node.at("safety").at("requiresApproval"), false) << i;
        EXPECT_EQ(node.at("source"), json({{"category", "builtin"}, {"providerId", "tarvex.skills"}})) << i;
    }
    EXPECT_NE(result.err.find("程序性记忆工具已注册（skills_list + skill_view + skill_manage）"), std::string::npos);
}

// What the program names from what the user typed ("数据 分析" lives in "数据-分析") is listed as
// typed, exported to Hermes, and restored from a backup into a fresh data directory.
TEST_F(SkillCommandsTest, SkillsTheProgramNamedBackUpRestoreAndExport)
{
    auto const backup = dir.path() / "B.json";
    auto const hermes = dir.path() / "E";
    auto made = run({
        command("skill_create_template", {{"name", "数据 分析"}}),
        command("skill_create_template", {{"name", "plain skill"}}),
        command("skill_create_template", {{"name", "Café helper 2"}}),
        command("skill_list"),
        command("memory_v2_create_backup", {{"path", backup.string()}}),
        command("memory_v2_export_hermes", {{"path", hermes.string()}}),
    });
    for (std::size_t i = 0; i < made.answers.size(); ++i)
        ASSERT_TRUE(made.answers.at(i).contains("ok")) << i << ": " << made.answers.at(i).dump();
    EXPECT_EQ(made.answers.at(2).at("ok").at("name"), "Café helper 2");
    std::vector<std::string> listed;
    for (auto const& skill : made.answers.at(3).at("ok"))
        listed.push_back(skill.at("name").get<std::string>());
    for (auto const* name : {"数据 分析", "plain skill", "Café helper 2"})
        EXPECT_NE(std::ranges::find(listed, name), listed.end()) << name;
    auto const exported = entries_of(hermes / "skills");
    for (auto const* folder : {"数据-分析", "plain-skill", "café-helper-2"})
        EXPECT_NE(std::ranges::find(exported, folder), exported.end()) << folder;

    TempDir fresh;
    auto restored = invoke(fresh.path(), {command("memory_v2_restore_backup", {{"path", backup.string()}}),
                                          command("skill_candidate_list", {{"status", "pending"}})},
                           env);
    ASSERT_EQ(restored.exit_code, 0) << restored.err;
    ASSERT_TRUE(restored.answers.at(0).contains("ok")) << restored.answers.at(0).dump();
    std::map<std::string, std::string> pending; // folder to candidate id
    for (auto const& candidate : restored.answers.at(1).at("ok"))
        pending[candidate.at("skillFolder").get<std::string>()] = candidate.at("id").get<std::string>();
    ASSERT_EQ(pending.size(), 3u) << restored.answers.at(1).dump();
    ASSERT_TRUE(pending.contains("数据-分析"));
    EXPECT_TRUE(pending.contains("plain-skill"));
    EXPECT_TRUE(pending.contains("café-helper-2"));

    auto approved = invoke(fresh.path(), {command("skill_candidate_approve", {{"candidateId", pending["数据-分析"]}})}, env);
    ASSERT_EQ(approved.exit_code, 0) << approved.err;
    EXPECT_EQ(approved.answers.at(0).at("ok").at("status"), "approved") << approved.answers.at(0).dump();
    auto const fresh_profile = fresh.path() / profile.lexically_relative(dir.path());
    EXPECT_TRUE(fs::exists(fresh_profile / "skills" / "数据-分析" / "SKILL.md"));
}

// A lease that a killed program held stops nothing after a restart: start-up frees it.
TEST_F(SkillCommandsTest, StartUpFreesTheLeasesOfAKilledProgram)
{
    auto const now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    write_text(profile / "skill-review" / "leases" / "0d6f8b52-3c1e-4a7b-9f1d-2e5c8a9b0c11.lease", std::to_string(now));
    run({});
    EXPECT_TRUE(entries_of(profile / "skill-review" / "leases").empty());
}

// Six clicks of one import at once take six folders under the names six imports one after the
// other take; a skill imported under a catalogue id's name is listed and uninstalled by that name.
TEST_F(SkillCommandsTest, ImportsAtOnceAndASkillNamedLikeACatalogueId)
{
    write_text(dir.path() / "src" / "Twin" / "SKILL.md", "---\nname: Twin\n---\nBody\n");
    write_text(dir.path() / "src" / "Notes" / "SKILL.md", "---\nname: meeting-notes\ndescription: mine\n---\nBody\n");
    auto const twin = (dir.path() / "src" / "Twin").string();
    std::vector<json> lines;
    for (int i = 0; i < 6; ++i) {
        auto line = command("skill_import_from_path", {{"sourcePath", twin}});
        line["detach"] = true;
        lines.push_back(std::move(line));
    }
    lines.push_back({{"wait_detached", 120'000}});
    lines.push_back(command("skill_import_from_path", {{"sourcePath", (dir.path() / "src" / "Notes").string()}}));
    lines.push_back(command("skill_list"));
    lines.push_back(command("skill_uninstall", {{"skillId", "meeting-notes"}}));
    lines.push_back(command("skill_list"));
    lines.push_back(command("skill_uninstall", {{"skillId", "meeting-notes"}}));
    auto result = invoke(dir.path(), lines, env);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    ASSERT_EQ(result.answers.size(), 11u) << result.err;
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(result.answers.at(i), json::parse(R"({"ok":{"name":"Twin","description":""},"detached":"skill_import_from_path"})"))
            << i;
    EXPECT_EQ(entries_of(dir.path() / "skills"),
              (std::vector<std::string>{"twin", "twin-1", "twin-2", "twin-3", "twin-4", "twin-5"}));
    EXPECT_EQ(result.answers.at(6), json::parse(R"({"ok":{"name":"meeting-notes","description":"mine"}})"));
    auto const listed = result.answers.at(7).at("ok");
    EXPECT_NE(std::find(listed.begin(), listed.end(),
                        json::parse(R"({"name":"meeting-notes","description":"mine","offered":true,"notOfferedReason":null})")),
              listed.end())
        << listed.dump();
    EXPECT_EQ(result.answers.at(8), json::parse(R"({"ok":{"name":"meeting-notes","description":"mine"}})"));
    auto const after = result.answers.at(9).at("ok");
    EXPECT_EQ(std::count_if(after.begin(), after.end(), [](json const& skill) { return skill.at("name") == "meeting-notes"; }),
              0)
        << after.dump();
    EXPECT_TRUE(is_fault(result.answers.at(10))) << result.answers.at(10).dump();
    EXPECT_FALSE(fs::exists(dir.path() / "skills" / "meeting-notes"));
}

TEST_F(SkillCommandsTest, BadInputIsRefusedWithNothingLeftBehind)
{
    write_text(dir.path() / "a-file", "x");
    write_text(dir.path() / "nul" / "SKILL.md", "---\nname: \"a\\0b\"\n---\nBody\n");
    auto result = run({
        command("skill_create_template", {{"name", std::string(81, 'x')}}),
        command("skill_create_template", {{"name", "    "}}),
        command("skill_create_template", {{"name", "bell\u0007"}}),
        command("skill_import_from_path", {{"sourcePath", (dir.path() / "a-file").string()}}),
        command("skill_import_from_path", {{"sourcePath", (dir.path() / "missing").string()}}),
        command("skill_install_official", {{"request", json::object()}}),
        command("skill_uninstall", {{"skillId", "meeting-notes"}}),
        command("skill_candidate_revert", {{"candidateId", "a/b"}}),
        command("skill_import_from_path", {{"sourcePath", (dir.path() / "nul").string()}}),
    });
    EXPECT_EQ(result.answers.at(0), json::parse(R"({"err":"技能名称不能超过 80 个字符。"})"));
    EXPECT_EQ(result.answers.at(1), json::parse(R"({"err":"技能名称不能为空。"})"));
    EXPECT_EQ(result.answers.at(2), json::parse(R"({"err":"技能名称不能包含控制字符。"})"));
    EXPECT_EQ(result.answers.at(3), json::parse(R"({"err":"请选择包含 SKILL.md 的技能文件夹。"})"));
    EXPECT_TRUE(result.answers.at(4).at("err").get<std::string>().starts_with("技能来源不可用: "));
    EXPECT_TRUE(result.answers.at(5).at("err").is_string());
    EXPECT_TRUE(is_fault(result.answers.at(6))) << result.answers.at(6).dump();
    EXPECT_TRUE(is_fault(result.answers.at(7))) << result.answers.at(7).dump();
    EXPECT_EQ(result.answers.at(8), json::parse(R"({"err":"技能名称不能包含控制字符。"})"));
    EXPECT_TRUE(entries_of(profile / "skills").empty());
    EXPECT_TRUE(entries_of(dir.path() / "skills").empty());
}

} // namespace
} // namespace tarvex::testing
