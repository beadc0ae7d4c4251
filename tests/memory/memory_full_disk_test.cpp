// A memory edit on a full disk: the database's verdict survives the store and the command frame,
// so the answer is the storage code and the log holds the cause beside the incident id. The same
// for the profile's skills written out by the Hermes export onto a full disk.

#include <algorithm>
#include <fstream>

#include "core/fault.hpp"
#include "memory/commands/memory_command_frame.hpp"
#include "memory/memory_hermes.hpp"
#include "memory/memory_writes.hpp"
#include "memory_fixture.hpp"
#include "support/capture_log.hpp"
#include "support/private_tmpfs.hpp"

namespace tarvex::memory::testing {
namespace {

class MemoryFullDiskTest : public MemoryTest {};

TEST_F(MemoryFullDiskTest, AnEditOnAFullDiskAnswersTheStorageCodeWithItsCauseLogged)
{
    seed({.id = "e1", .content = "tea", .status = "pending"});
    // The database may not grow: the longer text needs new pages, so the edit meets SQLITE_FULL
    // through the store's real write path, as on a full disk.
    exec("VACUUM"); // no free pages left to take
    exec("PRAGMA max_page_count = " + std::to_string(integer("PRAGMA page_count")));
    std::string longer;
    for (int i = 0; i < 9000; ++i)
        longer += "记";
    auto updated = run(runtime, update_memory_entry(*core, "__local__", "default",
                                                    {.id = "e1", .content = longer, .expected_revision = 1}));
    exec("PRAGMA max_page_count = 1073741823");
    ASSERT_FALSE(updated);
    EXPECT_TRUE(is_storage_full(updated.error())) << format_app_error_debug(updated.error());

    tarvex::testing::CaptureLog capture;
    auto fault = commands::memory_fault(std::move(updated).error(), "memory.entry.update");
    EXPECT_EQ(desktop_error_code_text(fault.code), "TVX-STORAGE-4103");
    auto events = capture.with_target(std::string(desktop_fault_target));
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].fields.at("incident_id"), fault.incident_id);
    EXPECT_EQ(events[0].fields.at("operation"), "memory.entry.update");
    auto const& cause = events[0].fields.at("cause");
    EXPECT_NE(cause.find("code: 13"), std::string::npos) << cause;
    EXPECT_NE(cause.find("full"), std::string::npos) << cause;

    // Nothing written before is lost.
    EXPECT_EQ(entry("e1").content, "tea");
    EXPECT_EQ(entry("e1").revision, 1);
}

// The export's target on a small disk of its own, made before the fixture's runtime starts so that
// the runtime's blocking threads write into it.
struct FullExportTarget {
    tarvex::testing::TempDirectory target{"tarvex-hermes-target"};
    tarvex::testing::PrivateTmpfs disk{target.path(), "1m"};
};

class HermesFullDiskTest : protected FullExportTarget, public MemoryTest {
protected:
    HermesFullDiskTest()
    {
        skills::SkillStoreConfig config;
        config.data_dir = directory;
        auto const store = skills::profile_skill_store_paths(config, "__local__", "default");
        std::filesystem::create_directories(store.skills_dir / "my-tool");
        std::ofstream(store.skills_dir / "my-tool" / "SKILL.md") << "---\nname: Mine\ndescription: d\n---\nbody\n";
        auto set = run(runtime, core->set_skill_store(std::move(config)));
        EXPECT_TRUE(set);
    }
};

TEST_F(HermesFullDiskTest, SkillFilesThatMeetAFullDiskAnswerTheStorageCode)
{
    if (!disk.skipped().empty())
        GTEST_SKIP() << disk.skipped();
    ASSERT_TRUE(disk.mounted());
    // No memory yet: the two memory files are empty and still fit; the skill's file does not.
    disk.fill();
    auto exported = run(runtime, export_hermes_memory(*core, "", "", target.path() / "H"));
    disk.free_space();
    ASSERT_FALSE(exported);
    EXPECT_TRUE(is_storage_full(exported.error())) << format_app_error_debug(exported.error());
    auto fault = commands::memory_fault(std::move(exported).error(), "memory.hermes.export");
    EXPECT_EQ(desktop_error_code_text(fault.code), "TVX-STORAGE-4103");
    EXPECT_FALSE(std::filesystem::exists(target.path() / "H" / "skills"));
}

// A disk that fills while the skills are copied: 256 KiB, a 400 KiB skill reference. The two
// memory files fit; what they held before must still be there after the failed export.
struct SmallExportTarget {
    tarvex::testing::TempDirectory target{"tarvex-hermes-small"};
    tarvex::testing::PrivateTmpfs disk{target.path(), "256k"};
};

class HermesSmallDiskTest : protected SmallExportTarget, public MemoryTest {
protected:
    HermesSmallDiskTest()
    {
        skills::SkillStoreConfig config;
        config.data_dir = directory;
        auto const store = skills::profile_skill_store_paths(config, "__local__", "default");
        std::filesystem::create_directories(store.skills_dir / "my-tool" / "references");
        std::ofstream(store.skills_dir / "my-tool" / "SKILL.md") << "---\nname: Mine\ndescription: d\n---\nbody\n";
        std::ofstream(store.skills_dir / "my-tool" / "references" / "big.md") << std::string(400 * 1024, 'a');
        auto set = run(runtime, core->set_skill_store(std::move(config)));
        EXPECT_TRUE(set);
    }
};

TEST_F(HermesSmallDiskTest, SkillsThatDoNotFitLeaveTheMemoryFilesAsTheyWere)
{
    if (!disk.skipped().empty())
        GTEST_SKIP() << disk.skipped();
    ASSERT_TRUE(disk.mounted());
    seed({.id = "u", .content = "new fact", .kind = "user"});
    seed({.id = "m", .content = "new note"});
    auto const folder = target.path() / "H";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "USER.md") << "old user";
    std::ofstream(folder / "MEMORY.md") << "old memory";
    auto exported = run(runtime, export_hermes_memory(*core, "", "", folder));
    ASSERT_FALSE(exported);
    EXPECT_TRUE(is_storage_full(exported.error())) << format_app_error_debug(exported.error());
    std::vector<std::string> left;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        left.push_back(entry.path().filename().string());
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{"MEMORY.md", "USER.md"}));
    EXPECT_EQ(tarvex::testing::read_file(folder / "USER.md"), "old user");
    EXPECT_EQ(tarvex::testing::read_file(folder / "MEMORY.md"), "old memory");

    // Into a folder that did not exist, the failed export takes back the folder it made.
    auto fresh = run(runtime, export_hermes_memory(*core, "", "", target.path() / "new" / "H"));
    ASSERT_FALSE(fresh);
    EXPECT_FALSE(std::filesystem::exists(target.path() / "new"));
}

} // namespace
} // namespace tarvex::memory::testing
