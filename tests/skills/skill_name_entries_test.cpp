// A skill's name is held to one rule at every door of the skill store: an agent's proposal to
// create a skill, a Hermes folder's import and a backup's restore refuse what a template refuses,
// with its words, and take what it takes.

#include <gtest/gtest.h>

#include "skill_store_fixture.hpp"
#include "skills/procedural/skill_backup_export.hpp"
#include "skills/procedural/skill_backup_restore.hpp"
#include "skills/procedural/skill_hermes.hpp"
#include "skills/procedural/skill_md.hpp"
#include "skills/procedural/skill_proposal.hpp"
#include "skills/procedural/skill_records.hpp"
#include "support/capture_log.hpp"

namespace tarvex::skills {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::SkillStoreTest;

struct NameCase {
    char const* label;
    std::string front_matter;           // the name as a SKILL.md gives it
    std::optional<std::string> failure; // none: taken
};

std::vector<NameCase> const name_cases = {
    {"an escaped NUL", "name: \"nul\\0x\"", "技能名称不能包含控制字符。"},
    {"a raw NUL", std::string("name: a\0b", 9), "技能名称不能包含控制字符。"},
    {"a bell", "name: \"bell\\u{7}\"", "技能名称不能包含控制字符。"},
    {"an escape character", "name: \"esc\\u{1b}[2J\"", "技能名称不能包含控制字符。"},
    {"81 characters", "name: " + std::string(81, 'm'), "技能名称不能超过 80 个字符。"},
    {"80 characters", "name: " + std::string(80, 'n'), std::nullopt},
    {"a line break", "name: |-\n  two\n  lines", std::nullopt},
};

std::string skill_md_of(NameCase const& c) { return "---\n" + c.front_matter + "\ndescription: d\n---\nBody\n"; }

class SkillNameEntries : public SkillStoreTest {
protected:
    [[nodiscard]] std::size_t candidate_files() const { return list_files(store.review_dir / "candidates").size(); }
};

TEST_F(SkillNameEntries, AnAgentsCreateProposal)
{
    std::size_t taken = 0;
    for (std::size_t i = 0; i < name_cases.size(); ++i) {
        auto const& c = name_cases[i];
        SCOPED_TRACE(c.label);
        SkillManageRequest request;
        request.operation = SkillCandidateOperation::Create;
        request.skill = "case " + std::to_string(i);
        request.idempotency_key = "k" + std::to_string(i);
        request.reason = "because";
        request.content = skill_md_of(c);
        auto const proposed = propose_skill_candidate(store, request);
        if (c.failure) {
            ASSERT_FALSE(proposed);
            EXPECT_EQ(proposed.error().message(), *c.failure);
        } else {
            ASSERT_TRUE(proposed) << proposed.error().message();
            ++taken;
        }
        EXPECT_EQ(candidate_files(), taken);
    }
    // The name the agent gives when the template writes SKILL.md.
    SkillManageRequest bell;
    bell.operation = SkillCandidateOperation::Create;
    bell.skill = "Daily\aReport";
    bell.idempotency_key = "bell";
    bell.reason = "because";
    auto const refused = propose_skill_candidate(store, bell);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "技能名称不能包含控制字符。");
    EXPECT_EQ(candidate_files(), taken);
}

TEST_F(SkillNameEntries, AHermesFoldersImport)
{
    auto const home = directory / "hermes";
    for (auto const& c : name_cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(home);
        fs::remove_all(store.review_dir);
        write(home / "skills" / "another" / "SKILL.md", "---\nname: another\ndescription: d\n---\nBody\n");
        write(home / "skills" / "named" / "SKILL.md", skill_md_of(c));
        auto const imported = import_hermes_skills(store, home);
        ASSERT_TRUE(imported) << imported.error().message();
        // A refused name costs its own folder, named with the template's words.
        if (c.failure) {
            EXPECT_EQ(imported->skipped, (std::vector<SkippedItem>{{"named", *c.failure}}));
            EXPECT_EQ(imported->candidates.size(), 1u);
        } else {
            EXPECT_TRUE(imported->skipped.empty());
            EXPECT_EQ(imported->candidates.size(), 2u);
        }
    }
}

TEST_F(SkillNameEntries, ABackupsRestore)
{
    // A source store with one pending create, whose record carries the name under test.
    ProceduralSkillStore const source{{directory / "src" / "skills"}, directory / "src" / "skills",
                                      directory / "src" / "skill-review"};
    SkillManageRequest request;
    request.operation = SkillCandidateOperation::Create;
    request.skill = "Pending";
    request.idempotency_key = "p";
    request.reason = "because";
    ASSERT_TRUE(propose_skill_candidate(source, request));
    auto const exported = export_skills_backup(source).value();

    for (std::size_t i = 0; i < name_cases.size(); ++i) {
        auto const& c = name_cases[i];
        SCOPED_TRACE(c.label);
        ProceduralSkillStore const target{{directory / ("dst" + std::to_string(i)) / "skills"},
                                          directory / ("dst" + std::to_string(i)) / "skills",
                                          directory / ("dst" + std::to_string(i)) / "skill-review"};
        // An active skill of the backup: a refused name leaves it out alone, as any entry that
        // fails its checks.
        auto bundle = exported;
        ordered_json entry;
        entry["folder"] = "named";
        entry["origin"] = "user_created";
        entry["files"] = ordered_json{{"SKILL.md", skill_md_of(c)}};
        bundle.active_skills.push_back(entry);
        tarvex::testing::CaptureLog log;
        auto const restored = restore_skills_backup(target, bundle);
        ASSERT_TRUE(restored) << restored.error().message();
        bool made = false;
        // Held in a local: a loop over a member of the temporary would outlive it.
        auto const candidates = load_skill_candidates(target.review_dir);
        ASSERT_TRUE(candidates) << candidates.error().message();
        for (auto const& candidate : *candidates)
            made = made || candidate.skill_folder == "named";
        EXPECT_EQ(made, !c.failure);
        EXPECT_EQ(log.with_target("tarvex::skills::procedural").size(), c.failure ? 1u : 0u);

        // A candidate of the backup carries its name in its record: a refused one is left out
        // alone, with the template's words.
        auto named = exported;
        auto const name = parse_skill_md(skill_md_of(c), "named").name;
        named.candidates.at(0)["skillName"] = name;
        ProceduralSkillStore const fresh{{directory / ("new" + std::to_string(i)) / "skills"},
                                         directory / ("new" + std::to_string(i)) / "skills",
                                         directory / ("new" + std::to_string(i)) / "skill-review"};
        auto const again = restore_skills_backup(fresh, named);
        ASSERT_TRUE(again) << again.error().message();
        if (c.failure) {
            EXPECT_EQ(again->skipped, (std::vector<SkippedItem>{{"candidates/0", *c.failure}}));
            EXPECT_FALSE(fs::exists(fresh.review_dir / "candidates"));
        } else {
            EXPECT_TRUE(again->skipped.empty());
            EXPECT_EQ(load_skill_candidates(fresh.review_dir).value().at(0).skill_name, name);
        }
    }
}

} // namespace
} // namespace tarvex::skills
