/*
 * Writes a small skill store to disk, exports it with export_skills_backup and compares parts of
 * the bundle with exact JSON text, which pins key order and list order too. Folders are written
 * first and the export runs afterwards, since the store value is built from paths and the bundle
 * reflects what is on disk. An oversized skill is skipped and reported, while a record file that
 * cannot be parsed fails the export as a whole.
 */
#include "skills/procedural/skill_backup_export.hpp"

#include <gtest/gtest.h>

#include "skill_fixture.hpp"
#include "skills/procedural/skill_records.hpp"

namespace tarvex::skills {
namespace {

namespace fs = std::filesystem;
using testing::SkillFolderTest;

class SkillBackupExportTest : public SkillFolderTest {
protected:
    // Built anew from the same paths on each call, so a test can use it both to place files and to
    // export them.
    ProceduralSkillStore store() const
    {
        return {{directory / "office", directory / "profile" / "skills"}, directory / "profile" / "skills",
                directory / "profile" / "skill-review"};
    }
};

TEST_F(SkillBackupExportTest, AnEmptyStoreExportsFourEmptyLists)
{
    auto const bundle = export_skills_backup(store());
    ASSERT_TRUE(bundle) << bundle.error().message();
    EXPECT_EQ(skill_backup_bundle_json(*bundle).dump(),
              R"({"formatVersion":1,"activeSkills":[],"candidates":[],"auditEvents":[],"tombstones":[]})");
}

TEST_F(SkillBackupExportTest, CarriesTheProfilesSkillsAndRecordsOnly)
{
    write(directory / "office" / "docx" / "SKILL.md", "---\nname: docx\n---\nb");
    write(directory / "office" / "my-tool" / "SKILL.md", "shared copy");
    write(store().skills_dir / "my-tool" / "SKILL.md", "---\nname: My Tool\ndescription: d\n---\nbody\n");
    write(store().skills_dir / "agent" / "SKILL.md", "x");
    write(store().skills_dir / "agent" / ".tarvex-skill.json",
          R"({"origin":"agent_created","revision":"r","createdAtMs":1,"updatedAtMs":1})");
    write(store().skills_dir / ".skill-restore-x" / "SKILL.md", "staging");
    write(store().skills_dir / "no-skill" / "references" / "a", "x");
    write(store().skills_dir / "big" / "SKILL.md", "x");
    // 2,097,153 bytes is one more than 2 MiB, so this single file leaves out all of "big",
    // SKILL.md included.
    write(store().skills_dir / "big" / "references" / "f", std::string(2'097'153, 'a'));
    // A link to a folder that is exported: were it followed, the same skill would appear a second
    // time as "linked".
    fs::create_directory_symlink(store().skills_dir / "my-tool", store().skills_dir / "linked");
    ASSERT_TRUE(write_skill_tombstone(store().review_dir, {"gone", "c", std::nullopt, 3}));

    auto const bundle = export_skills_backup(store());
    ASSERT_TRUE(bundle) << bundle.error().message();
    EXPECT_EQ(bundle->active_skills.dump(),
              R"([{"folder":"agent","origin":"agent_created","files":{"SKILL.md":"x"}},)"
              R"({"folder":"my-tool","origin":"user_created","files":{"SKILL.md":"---\nname: My Tool\ndescription: d\n---\nbody\n"}}])");
    EXPECT_EQ(bundle->tombstones.dump(), R"([{"folder":"gone","candidateId":"c","deletedRevision":null,"deletedAtMs":3}])");
    // A skill folder left out is named for the backup's audit row.
    EXPECT_EQ(bundle->skipped, (std::vector<SkippedItem>{{"big", "Skill 文件数量或单文件大小超过上限。"}}));
}

TEST_F(SkillBackupExportTest, ABrokenRecordFileFailsTheExportNamingIt)
{
    write(store().review_dir / "audit" / "x.json", "{");
    auto const bundle = export_skills_backup(store());
    ASSERT_FALSE(bundle);
    EXPECT_TRUE(bundle.error().message().starts_with("解析 Skill 审计失败: x.json: ")) << bundle.error().message();
}

} // namespace
} // namespace tarvex::skills
