// The profile's skills inside a memory backup, end to end: what the backup carries, what it leaves
// out (staging folders, links, oversized trees, special files, the shipped office skills) and a
// broken review record that fails the backup without touching the earlier file.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"
#include "support/files.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

void write_text(fs::path const& path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> backed_up_folders(fs::path const& backup)
{
    std::vector<std::string> folders;
    auto const document = json::parse(read_file(backup));
    for (auto const& skill : document.at("skills").at("activeSkills"))
        folders.push_back(skill.at("folder"));
    return folders;
}

TEST(SkillBackupTest, CarriesTheProfilesSkillsAndFailsOnABrokenRecord)
{
    TempDir dir;
    std::map<std::string, std::string> const env{{"HOME", (dir.path() / "home").string()},
                                                 {"XDG_CONFIG_HOME", (dir.path() / "xdg-config").string()},
                                                 {"XDG_DATA_HOME", (dir.path() / "xdg-data").string()}};
    // The folder of "__local__"/"default".
    auto const profile = dir.path() / "memory-profiles" / "0cb73d4875ea31713fc45f40" / "37a8eec1ce19687d132fe290";
    auto const backup = dir.path() / "b.json";
    auto const create = [&] {
        return invoke(dir.path(), {command("memory_v2_create_backup", {{"path", backup.string()}})}, env);
    };
    write_text(profile / "skills" / "my-tool" / "SKILL.md", "---\nname: My Tool\ndescription: d\n---\nbody\n");

    auto run = create();
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_TRUE(run.answers.at(0).contains("ok")) << run.answers.at(0).dump();
    auto const skills = json::parse(read_file(backup)).at("skills");
    EXPECT_EQ(skills.at("formatVersion"), 1);
    EXPECT_EQ(skills.at("activeSkills"),
              json::parse(R"([{"folder":"my-tool","origin":"user_created","files":)"
                          R"({"SKILL.md":"---\nname: My Tool\ndescription: d\n---\nbody\n"}}])"));
    EXPECT_EQ(skills.at("candidates"), json::array());
    EXPECT_EQ(skills.at("auditEvents"), json::array());
    EXPECT_EQ(skills.at("tombstones"), json::array());

    // A staging folder, a link to a skill, a tree over its limits and a FIFO are all left out.
    write_text(profile / "skills" / ".skill-restore-x" / "SKILL.md", "x");
    fs::create_directory_symlink(profile / "skills" / "my-tool", profile / "skills" / "linked");
    write_text(profile / "skills" / "big" / "SKILL.md", "x");
    write_text(profile / "skills" / "big" / "references" / "f", std::string(2'097'153, 'a'));
    write_text(profile / "skills" / "fine" / "SKILL.md", "x");
    run = create();
    ASSERT_TRUE(run.answers.at(0).contains("ok")) << run.answers.at(0).dump();
    EXPECT_EQ(backed_up_folders(backup), (std::vector<std::string>{"fine", "my-tool"}));

    fs::create_directories(profile / "skills" / "my-tool" / "references");
    ASSERT_EQ(::mkfifo((profile / "skills" / "my-tool" / "references" / "p").c_str(), 0600), 0);
    run = create();
    ASSERT_TRUE(run.answers.at(0).contains("ok")) << run.answers.at(0).dump();
    auto const before = read_file(backup);
    EXPECT_EQ(backed_up_folders(backup), (std::vector<std::string>{"fine"}));

    write_text(profile / "skill-review" / "audit" / "x.json", "{");
    run = create();
    ASSERT_EQ(run.answers.size(), 1u);
    ASSERT_TRUE(run.answers[0].contains("err")) << run.answers[0].dump();
    EXPECT_EQ(run.answers[0].at("err").at("code"), "TVX-CORE-9001");
    EXPECT_EQ(read_file(backup), before);
}

} // namespace
} // namespace tarvex::testing
