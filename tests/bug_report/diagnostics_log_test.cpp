// The diagnostics log and its directory are the owner's alone, whatever the umask; an older
// run's looser modes are tightened when the log opens.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/file_mode.hpp"

#include "bug_report/diagnostics_log.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;

class DiagnosticsLogModesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = fs::temp_directory_path() / ("tarvex-diagnostics-modes-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        ::setenv("TARVEX_DIAGNOSTIC_LOG_DIR", (folder_ / "state" / "logs").c_str(), 1);
    }
    void TearDown() override
    {
        ::umask(saved_);
        ::unsetenv("TARVEX_DIAGNOSTIC_LOG_DIR");
        fs::remove_all(folder_);
    }

    static void write_one_line(bug_report::DiagnosticsLogWriter& writer)
    {
        log::Field const fields[] = {{"operation", "test"}};
        writer.write(log::Event{log::Level::Info, "tarvex::test", "line", fields});
    }

    fs::path folder_;
    mode_t saved_ = ::umask(022);
};

TEST_F(DiagnosticsLogModesTest, NewLogIsOwnerOnlyWhateverTheUmask)
{
    for (mode_t mask : {0000, 0022}) {
        fs::remove_all(folder_);
        ::umask(mask);
        auto writer = bug_report::open_diagnostics_log();
        ASSERT_TRUE(writer->path()) << mask;
        write_one_line(*writer);
        EXPECT_EQ(mode_of(folder_ / "state"), 0700u) << mask;
        EXPECT_EQ(mode_of(folder_ / "state" / "logs"), 0700u) << mask;
        EXPECT_EQ(mode_of(*writer->path()), 0600u) << mask;
        EXPECT_GT(fs::file_size(*writer->path()), 0u) << mask;
    }
}

TEST_F(DiagnosticsLogModesTest, LooserModesOfAnEarlierRunAreTightened)
{
    auto logs = folder_ / "state" / "logs";
    fs::create_directories(logs);
    fs::permissions(logs, fs::perms(0755));
    std::ofstream(logs / "tarvex-diagnostics.log") << "{}\n";
    std::ofstream(logs / "tarvex-diagnostics.1.log") << "{}\n";
    fs::permissions(logs / "tarvex-diagnostics.log", fs::perms(0644));
    fs::permissions(logs / "tarvex-diagnostics.1.log", fs::perms(0666));

    auto writer = bug_report::open_diagnostics_log();
    write_one_line(*writer);
    EXPECT_EQ(mode_of(logs), 0700u);
    EXPECT_EQ(mode_of(logs / "tarvex-diagnostics.log"), 0600u);
    EXPECT_EQ(mode_of(logs / "tarvex-diagnostics.1.log"), 0600u);
    // Appended, not replaced.
    std::ifstream in(logs / "tarvex-diagnostics.log");
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "{}");
}

} // namespace
} // namespace tarvex::testing
