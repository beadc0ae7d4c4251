// The diagnostics log and its directory are the owner's alone, whatever the umask; an older
// run's looser modes are tightened when the log opens.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_mode.hpp"

#include "bug_report/diagnostics_log.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;

// Tests the diagnostics log on real files in a temporary folder: permissions, rotation, line
// format and choice of directory. The fixture points TARVEX_DIAGNOSTIC_LOG_DIR at that folder
// before a test opens the log, and afterwards restores the umask and removes the variable and the
// folder. Umask and environment belong to the whole process, so these tests cannot share it with
// threads that depend on either. DiagnosticsLogTest builds on the same fixture and adds helpers
// that prepare and read log files.
class DiagnosticsLogModesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = fs::temp_directory_path() / ("tarvex-diagnostics-modes-" + std::to_string(::getpid()));
        // Clears what an interrupted run with the same process id may have left, since old files
        // would change the modes and sizes checked here.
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
    // umask can be read only by setting it, so this one call both saves the old value and gives
    // the tests a known one. It runs when the fixture is constructed, before SetUp.
    mode_t saved_ = ::umask(022);
};

TEST_F(DiagnosticsLogModesTest, NewLogIsOwnerOnlyWhateverTheUmask)
{
    for (mode_t mask : {0000, 0022}) {
        // Removed in each round so that the second mask also meets a new directory and file, not
        // ones already tightened. A umask of 0 takes no bits away, so 0700 and 0600 must then come
        // from the code that creates them.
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
    // Set explicitly because these modes must not depend on the umask, which would reduce the 0666
    // below to 0644 at creation.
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

class DiagnosticsLogTest : public DiagnosticsLogModesTest {
protected:
    fs::path logs() const { return folder_ / "state" / "logs"; }
    void make_log_of(std::uintmax_t size)
    {
        fs::create_directories(logs());
        // Opening for output truncates, so a second call within a test resets both files. The 15
        // bytes of this older file make it easy to see whether rotation replaced it.
        std::ofstream(logs() / "tarvex-diagnostics.1.log") << "old generation\n";
        std::ofstream out(logs() / "tarvex-diagnostics.log", std::ios::binary);
        out << std::string(size, 'x');
    }
    std::vector<std::string> lines_of(fs::path const& path) const
    {
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

TEST_F(DiagnosticsLogTest, RotatesAtStartFromExactlyFiveMebibytes)
{
    // One byte below the limit, opening the log leaves the file alone. The first write carries it
    // over the limit, and the second moves it to the .1 file before writing, so the current log
    // then holds one line.
    make_log_of(bug_report::diagnostics_rotate_bytes - 1);
    auto writer = bug_report::open_diagnostics_log();
    EXPECT_EQ(fs::file_size(logs() / "tarvex-diagnostics.log"), bug_report::diagnostics_rotate_bytes - 1);
    // Below the limit it takes one more line, which carries it over; the next event rotates.
    write_one_line(*writer);
    EXPECT_GT(fs::file_size(logs() / "tarvex-diagnostics.log"), bug_report::diagnostics_rotate_bytes);
    write_one_line(*writer);
    EXPECT_EQ(lines_of(logs() / "tarvex-diagnostics.log").size(), 1u);
    EXPECT_GT(fs::file_size(logs() / "tarvex-diagnostics.1.log"), bug_report::diagnostics_rotate_bytes);

    // At exactly the limit, opening the log is enough to rotate: the .1 file takes over the full
    // size and an empty current log is left.
    make_log_of(bug_report::diagnostics_rotate_bytes);
    writer = bug_report::open_diagnostics_log();
    EXPECT_EQ(fs::file_size(logs() / "tarvex-diagnostics.1.log"), bug_report::diagnostics_rotate_bytes);
    EXPECT_EQ(fs::file_size(logs() / "tarvex-diagnostics.log"), 0u);
}

TEST_F(DiagnosticsLogTest, LinesAreCompactSortedAndRedacted)
{
    auto writer = bug_report::open_diagnostics_log();
    // The key "a" appears twice: the message text shows both values in order, while the JSON
    // fields keep the later one. file_path is redacted even though its value is a number, and flag
    // stays out of the text as numbers do.
    log::Field const fields[] = {{"a", "x"},           {"n", 7},           {"message", "bare"},
                                 {"error", "secret"},  {"flag", true},     {"a", "later"},
                                 {"ratio", log::Formatted{"0.5"}}, {"file_path", 3}};
    writer->write(log::Event{log::Level::Warn, "tarvex::test", "mail a@b.io", fields});
    log::Field const none[] = {{"n", 1}};
    writer->write(log::Event{log::Level::Info, "tarvex::test", "", none});
    auto lines = lines_of(logs() / "tarvex-diagnostics.log");
    ASSERT_EQ(lines.size(), 2u);
    auto line = nlohmann::json::parse(lines[0]);
    // nlohmann::json sorts object keys and dump() without an indent adds no spaces, so an equal
    // text proves both properties of the written line.
    EXPECT_EQ(line.dump(), lines[0]); // compact, keys in byte order
    EXPECT_TRUE(lines[0].starts_with(R"({"event_id":")"));
    EXPECT_EQ(line.at("schema_version"), "tarvex.diagnostics.v1");
    EXPECT_EQ(line.at("service"), "desktop");
    EXPECT_EQ(line.at("level"), "WARN");
    EXPECT_TRUE(line.at("timestamp").get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(line.at("message"),
              "message=mail [REDACTED_EMAIL] a=x bare error=[REDACTED_USER_DATA] a=later ratio=0.5");
    nlohmann::json const expected_fields = {{"a", "later"},
                                            {"n", 7},
                                            {"message", "bare"},
                                            {"error", "[REDACTED_USER_DATA]"},
                                            {"flag", true},
                                            {"ratio", "0.5"},
                                            {"file_path", "[REDACTED_USER_DATA]"}};
    EXPECT_EQ(line.at("fields"), expected_fields);
    // A message of its own only: "message=" and nothing more; numbers stay out of the text.
    EXPECT_EQ(nlohmann::json::parse(lines[1]).at("message"), "message=");
}

TEST_F(DiagnosticsLogTest, DirectoryComesFromTheVariableElseTheStateHome)
{
    ::setenv("TARVEX_DIAGNOSTIC_LOG_DIR", "  /srv/logs ", 1);
    // A usable value is taken as it stands, including the spaces around it.
    EXPECT_EQ(bug_report::diagnostics_log_dir(), fs::path("  /srv/logs "));
    ::setenv("XDG_STATE_HOME", (folder_ / "xdg").c_str(), 1);
    // A value of blanks alone, or one that is not valid UTF-8, counts as not set, and the
    // directory then comes from XDG_STATE_HOME with Tarvex/logs appended.
    for (char const* unusable : {"   ", "\xFF\xFE"}) {
        ::setenv("TARVEX_DIAGNOSTIC_LOG_DIR", unusable, 1);
        EXPECT_EQ(bug_report::diagnostics_log_dir(), folder_ / "xdg" / "Tarvex" / "logs");
    }
    ::unsetenv("XDG_STATE_HOME");
}

} // namespace
} // namespace tarvex::testing
