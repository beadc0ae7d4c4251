// The staged switch every installer uses: each way a switch can end, with what it leaves on
// disk, and the repair of what interrupted switches left (a crash between the two renames, a
// crash while a finished switch removed its backup); the same for a pointer file.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/scope_guard.hpp"
#include "core/staged_folder.hpp"

namespace tarvex::install {
namespace {

namespace fs = std::filesystem;

class StagedFolderTest : public ::testing::Test {
protected:
    StagedFolderTest()
    {
        static int counter = 0;
        root_ = fs::temp_directory_path() /
                ("tarvex-staged-folder-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(root_);
        fs::create_directories(root_);
        live_ = root_ / "pack";
        staging_ = root_ / "pack.staging";
        backup_ = root_ / "pack.backup";
    }
    ~StagedFolderTest() override
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    static void write(fs::path const& file, std::string const& text)
    {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    static std::string read(fs::path const& file)
    {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static Result<void> fill_with(fs::path const& staging, std::string const& text)
    {
        write(staging / "version", text);
        return {};
    }
    // The names in the root, sorted.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (auto const& entry : fs::directory_iterator(root_))
            out.push_back(entry.path().filename().string());
        std::ranges::sort(out);
        return out;
    }

    fs::path root_, live_, staging_, backup_;
};

TEST_F(StagedFolderTest, EachEndOfASwitchLeavesOneFolder)
{
    enum class End { Stands, FillFails, StagingVanishes, SomethingAppears, WithdrawnAfterTheSwap };
    struct Case {
        char const* name;
        End end;
        std::string live_version; // what the live folder holds afterwards
        std::vector<std::string> left;
    };
    Case const cases[] = {
        {"the switch stands", End::Stands, "2", {"pack"}},
        {"the fill fails", End::FillFails, "1", {"pack"}},
        // The second rename fails after the live folder was moved aside: it comes back.
        {"the second rename fails", End::StagingVanishes, "1", {"pack"}},
        // A folder that appeared under the live name is neither replaced nor removed.
        {"a folder appears meanwhile", End::SomethingAppears, "other", {"pack", "pack.backup"}},
        {"withdrawn after the swap", End::WithdrawnAfterTheSwap, "1", {"pack"}},
    };
    for (auto const& c : cases) {
        fs::remove_all(root_);
        write(live_ / "version", "1");
        write(backup_ / "version", "a leftover of an earlier switch");
        StagedFolder folder(live_, staging_, backup_);
        if (c.end == End::FillFails) {
            auto filled = folder.prepare([](fs::path const& staging) -> Result<void> {
                write(staging / "half", "x");
                return std::unexpected(AppError::io_from_errno(ENOSPC));
            });
            ASSERT_FALSE(filled) << c.name;
        } else {
            ASSERT_TRUE(folder.prepare([](fs::path const& staging) { return fill_with(staging, "2"); })) << c.name;
            ASSERT_TRUE(folder.move_aside()) << c.name;
            EXPECT_FALSE(fs::exists(live_)) << c.name;
            if (c.end == End::StagingVanishes)
                fs::remove_all(staging_);
            if (c.end == End::SomethingAppears)
                write(live_ / "version", "other");
            auto swapped = folder.swap_in();
            bool const fails = c.end == End::StagingVanishes || c.end == End::SomethingAppears;
            ASSERT_EQ(swapped.has_value(), !fails) << c.name;
            if (fails) {
                EXPECT_EQ(swapped.error().kind(), AppErrorKind::Io) << c.name;
            }
            if (c.end == End::Stands) {
                EXPECT_TRUE(folder.commit()) << c.name;
            }
            if (c.end == End::WithdrawnAfterTheSwap)
                folder.roll_back();
        }
        EXPECT_EQ(read(live_ / "version"), c.live_version) << c.name;
        if (c.end == End::FillFails)
            EXPECT_EQ(names(), (std::vector<std::string>{"pack", "pack.backup"})) << c.name; // nothing moved yet
        else
            EXPECT_EQ(names(), c.left) << c.name;
    }
}

TEST_F(StagedFolderTest, ARepairRestoresTheLastBackupAndRemovesTheRest)
{
    using namespace std::chrono_literals;
    auto const now = fs::file_time_type::clock::now();
    struct Case {
        char const* name;
        bool live_missing;
        std::vector<std::pair<std::string, std::chrono::minutes>> backups; // name, age
        std::optional<std::string> restored;
        std::vector<std::string> left;
    };
    Case const cases[] = {
        {"a crash between the renames", true, {{"pack.rollback-a", 5min}}, "pack.rollback-a", {"pack"}},
        {"two crashes", true, {{"pack.rollback-a", 90min}, {"pack.rollback-b", 5min}}, "pack.rollback-b", {"pack"}},
        {"a crash while the backup was removed", false, {{"pack.rollback-a", 5min}, {"pack.rollback-b", 1min}},
         std::nullopt, {"pack"}},
        {"nothing left behind", false, {}, std::nullopt, {"pack"}},
        {"nothing to restore", true, {}, std::nullopt, {}},
    };
    for (auto const& c : cases) {
        fs::remove_all(root_);
        fs::create_directories(root_);
        if (!c.live_missing)
            write(live_ / "version", "live");
        std::vector<fs::path> backups;
        for (auto const& [name, age] : c.backups) {
            write(root_ / name / "version", name);
            fs::last_write_time(root_ / name, now - age);
            backups.push_back(root_ / name);
        }
        auto repaired = repair_interrupted_switch(live_, backups);
        ASSERT_TRUE(repaired) << c.name << ": " << repaired.error().message();
        EXPECT_EQ(repaired->restored.has_value(), c.restored.has_value()) << c.name;
        if (c.restored) {
            EXPECT_EQ(repaired->restored->filename(), *c.restored) << c.name;
            EXPECT_EQ(read(live_ / "version"), *c.restored) << c.name;
        } else if (!c.live_missing) {
            EXPECT_EQ(read(live_ / "version"), "live") << c.name;
        }
        EXPECT_EQ(repaired->removed.size() + (c.restored ? 1 : 0), c.backups.size()) << c.name;
        EXPECT_EQ(names(), c.left) << c.name;
    }
}

// A pointer switch killed before, between and after its two renames, as the disk is then: the
// repair leaves a live pointer (the old one until the switch is done again), the switch done
// again ends with the new one, and no backup is left either way.
TEST_F(StagedFolderTest, APointerSwitchKilledAtEachStepIsSetRight)
{
    auto const pointer = root_ / "current.json";
    auto const staged = root_ / "pending.json";
    auto const backup = root_ / "current.json.backup";
    struct Case {
        char const* name;
        bool live, staged, backup; // what stands, the live pointer "old", the staged "new", the backup "old"
        char const* after_repair;  // the live pointer's content
        std::vector<std::string> left;
    };
    Case const cases[] = {
        {"before the first rename", true, true, false, "old", {"current.json", "pending.json"}},
        {"between the renames", false, true, true, "old", {"current.json", "pending.json"}},
        {"before the backup went", true, false, true, "new", {"current.json"}},
        {"a first switch before its rename", false, true, false, nullptr, {"pending.json"}},
    };
    for (auto const& c : cases) {
        fs::remove_all(root_);
        fs::create_directories(root_);
        if (c.live)
            write(pointer, c.staged ? "old" : "new");
        if (c.staged)
            write(staged, "new");
        if (c.backup)
            write(backup, "old");
        auto repaired = repair_interrupted_switch(pointer, {backup});
        ASSERT_TRUE(repaired) << c.name << ": " << repaired.error().message();
        if (c.after_repair) {
            EXPECT_EQ(read(pointer), c.after_repair) << c.name;
        }
        EXPECT_EQ(names(), c.left) << c.name;
        if (c.staged) {
            ASSERT_TRUE(switch_file_in(staged, pointer, backup)) << c.name;
        }
        EXPECT_EQ(read(pointer), "new") << c.name;
        EXPECT_EQ(names(), std::vector<std::string>{"current.json"}) << c.name;
    }
}

TEST_F(StagedFolderTest, AFailedPointerSwitchKeepsTheOldPointer)
{
    auto const pointer = root_ / "current.json";
    auto const staged = root_ / "pending.json";
    struct Case {
        char const* name;
        bool live, staged;
        fs::path backup;
        FileSwitchStep step;
        bool replacing;
        std::vector<std::string> left;
    };
    Case const cases[] = {
        {"no room for the backup", true, true, root_ / "missing" / "backup", FileSwitchStep::MoveAside, true,
         {"current.json", "pending.json"}},
        {"the staged pointer vanished", true, false, root_ / "backup", FileSwitchStep::SwapIn, true, {"current.json"}},
        {"a first switch without its file", false, false, root_ / "backup", FileSwitchStep::SwapIn, false, {}},
    };
    for (auto const& c : cases) {
        fs::remove_all(root_);
        fs::create_directories(root_);
        if (c.live)
            write(pointer, "old");
        if (c.staged)
            write(staged, "new");
        auto switched = switch_file_in(staged, pointer, c.backup);
        ASSERT_FALSE(switched) << c.name;
        EXPECT_EQ(switched.error().step, c.step) << c.name;
        EXPECT_EQ(switched.error().replacing, c.replacing) << c.name;
        EXPECT_EQ(switched.error().error, std::errc::no_such_file_or_directory) << c.name;
        if (c.live) {
            EXPECT_EQ(read(pointer), "old") << c.name;
        }
        EXPECT_EQ(names(), c.left) << c.name;
    }
}

// Only the prefix, a whole UUID and the suffix make a name of a switch's own: anything else
// between the two is another entry's, however much of the name it shares.
TEST_F(StagedFolderTest, BackupsNamedByAUuidAreFoundByTheirWholeName)
{
    auto const uuid = std::string("0b7c6d3e-51f4-4c8a-9a57-3c2f1e0d9b8a");
    struct Case {
        std::string name;
        bool taken;
    };
    std::vector<Case> const cases{
        {".current-" + uuid + ".backup", true},
        {".current-notes.backup", false},
        {".current-.backup", false},
        {".current-" + std::string(36, 'n') + ".backup", false},
        {".current-0b7c6d3e-51f4-4c8a-9a57-3c2f1e0d9bzz.backup", false},
        {".current-0b7c6d3e51f4-4c8a-9a57-3c2f1e0d9b8a-.backup", false},
        {".current-" + uuid + ".json", false},
        {".current-x" + uuid + ".backup", false},
        {".current-" + uuid.substr(1) + ".backup", false},
        {".current-" + uuid + ".backup.old", false},
    };
    std::vector<fs::path> wanted;
    for (auto const& c : cases) {
        write(root_ / c.name, "x");
        if (c.taken)
            wanted.push_back(root_ / c.name);
    }
    EXPECT_EQ(entries_named_by_uuid(root_, ".current-", ".backup"), wanted);
}

// What a killed switch left under a name of its own goes whole, a folder with files in it too
// (a staging folder killed while it was filled); look-alikes stay.
TEST_F(StagedFolderTest, TheSweepRemovesEveryLeftoverNamedByAUuidWithWhatItHolds)
{
    auto const folder = root_ / ".pack-0b7c6d3e-51f4-4c8a-9a57-3c2f1e0d9b8a.staging";
    auto const file = root_ / ".pack-1c8d7e4f-62a5-4d9b-8b68-4d3a2f1e0cab.staging";
    auto const look_alike = root_ / ".pack-notes.staging";
    write(folder / "bin" / "python3", "elf");
    write(file, "x");
    write(look_alike / "keep", "x");
    EXPECT_EQ(remove_entries_named_by_uuid(root_, ".pack-", ".staging"), 2u);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(look_alike / "keep"));
}

// The work folder of one write: named by core, locked while its write holds it, so a sweep takes
// only what a killed write left, never a running write's folder, not even one just made.
TEST_F(StagedFolderTest, AStagingFolderIsSweptOnlyOnceNoWriteHoldsIt)
{
    auto const killed = root_ / ".work-job-0b7c6d3e-51f4-4c8a-9a57-3c2f1e0d9b8a";
    auto const look_alike = root_ / ".work-notes";
    write(killed / "deep" / "file", "x");
    write(look_alike / "keep", "x");
    auto held = StagingFolder::make(root_, ".work-", "job-");
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_TRUE(held->path().filename().string().starts_with(".work-job-"));
    write(held->path() / "file", "x");
    write(live_ / "old", "x");
    auto moved_aside = StagingFolder::move_aside(live_, ".work-", "aside-");
    ASSERT_TRUE(moved_aside) << moved_aside.error().message();
    std::optional<StagingFolder> aside(std::move(*moved_aside));
    EXPECT_FALSE(fs::exists(live_));

    EXPECT_EQ(sweep_staging_folders(root_, ".work-"), 1u);
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(held->path() / "file"));
    EXPECT_TRUE(fs::exists(aside->path()));
    EXPECT_TRUE(fs::exists(look_alike / "keep"));

    // Moved into place it is no longer staged; dropped unmoved it goes.
    ASSERT_EQ(held->move_to(live_), 0);
    EXPECT_TRUE(fs::exists(live_ / "file"));
    auto const dropped = aside->path();
    aside.reset();
    EXPECT_FALSE(fs::exists(dropped));
}

// A sweep that runs in the moment between a folder's making and its lock (the place is every
// write's, and the system's temporary folder everyone's) leaves the folder to its write.
TEST_F(StagedFolderTest, ASweepBetweenAFoldersMakingAndItsLockLeavesItToItsWrite)
{
    static fs::path const* place = nullptr;
    static std::vector<std::size_t> swept;
    place = &root_;
    swept.clear();
    detail::between_staging_make_and_lock = [](fs::path const& made_in) {
        if (made_in == *place)
            swept.push_back(sweep_staging_folders(made_in, ".work-"));
    };
    ScopeGuard const unhook([] { detail::between_staging_make_and_lock = nullptr; });
    auto made = StagingFolder::make(root_, ".work-");
    ASSERT_TRUE(made) << made.error().message();
    std::ofstream(made->path() / "file") << "x";
    EXPECT_TRUE(fs::exists(made->path() / "file"));
    EXPECT_EQ(swept, std::vector<std::size_t>{0}) << "the first folder made was kept";
}

} // namespace
} // namespace tarvex::install
