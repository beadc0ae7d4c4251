// The database and the files SQLite keeps beside it are the owner's alone, whatever the umask,
// and an older run's looser modes are tightened when the engine opens.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "storage/storage_fixture.hpp"
#include "support/file_mode.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;

class StorageFileModesTest : public StorageTest {
protected:
    ~StorageFileModesTest() override { ::umask(saved_); }
    mode_t saved_ = ::umask(022);

    fs::path with_suffix(char const* suffix) const { return fs::path(database().string() + suffix); }
};

TEST_F(StorageFileModesTest, DatabaseWalAndSharedMemoryAreOwnerOnlyWhateverTheUmask)
{
    for (mode_t mask : {0000, 0022}) {
        fs::remove_all(directory.path());
        ::umask(mask);
        auto engine = open_engine();
        ASSERT_TRUE(engine) << mask;
        EXPECT_GT(count(engine, "SELECT count(*) FROM sqlite_master"), 0);
        EXPECT_EQ(mode_of(directory.path()), 0700u) << mask;
        // The write connection runs in WAL mode: the log and the index exist while it is open.
        for (auto const& file : {database(), with_suffix("-wal"), with_suffix("-shm")})
            EXPECT_EQ(mode_of(file), 0600u) << file << " under umask " << mask;
        engine->close();
    }
}

TEST_F(StorageFileModesTest, LooserModesOfAnEarlierRunAreTightened)
{
    auto first = open_engine();
    ASSERT_TRUE(first);
    first->close();
    first.reset();
    // As a run under umask 000 would have left them; SQLite may have removed its side files.
    fs::permissions(directory.path(), fs::perms(0777));
    fs::permissions(database(), fs::perms(0666));
    for (auto suffix : {"-wal", "-shm"}) {
        if (!fs::exists(with_suffix(suffix)))
            std::ofstream(with_suffix(suffix)).flush();
        fs::permissions(with_suffix(suffix), fs::perms(0644));
    }

    auto again = open_engine();
    ASSERT_TRUE(again);
    EXPECT_EQ(mode_of(directory.path()), 0700u);
    for (auto const& file : {database(), with_suffix("-wal"), with_suffix("-shm")})
        EXPECT_EQ(mode_of(file), 0600u) << file;
    // Still the same database.
    EXPECT_GT(count(again, "SELECT count(*) FROM _migrations"), 0);
    again->close();
}

} // namespace
} // namespace tarvex::testing
