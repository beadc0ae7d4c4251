// Every write the actor acknowledged survives a SIGKILL of the writing process.

#include <csignal>
#include <cstdio>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "storage_fixture.hpp"

// Starts the crash writer as a child process with its standard output on a pipe, collects the row
// numbers it reports as answered, and kills it once 400 have arrived. The parent then opens the
// same directory with a new engine and looks for every reported row, so whatever recovery the
// database needs happens in that open. Rows that were written but not yet reported may be present
// or absent.
extern char** environ;

namespace tarvex::testing {
namespace {

TEST(CrashSafetyTest, AcknowledgedWritesSurviveAKill)
{
    TempDirectory directory;
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    std::string program = TARVEX_STORAGE_CRASH_WRITER;
    std::string folder = directory.path().string();
    char* argv[] = {program.data(), folder.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);

    // Kill it well into the storm, then read what it had acknowledged by then.
    FILE* output = ::fdopen(pipe_ends[0], "r");
    ASSERT_NE(output, nullptr);
    std::set<long> acknowledged;
    char line[128];
    while (std::fgets(line, sizeof line, output) != nullptr) {
        long n = 0;
        if (std::sscanf(line, "ack %ld", &n) == 1)
            acknowledged.insert(n);
        if (acknowledged.size() == 400) {
            ::kill(child, SIGKILL);
            break;
        }
    }
    // Reports already in the pipe when the kill landed count as well. The loop ends at end of
    // file, which comes only when no process holds the write end, so the parent has to close its
    // own copy first.
    while (std::fgets(line, sizeof line, output) != nullptr) {
        long n = 0;
        if (std::sscanf(line, "ack %ld", &n) == 1)
            acknowledged.insert(n);
    }
    std::fclose(output);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A writer that stopped by itself, on a failed write for instance, would have exited normally
    // and proved nothing about a kill.
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(acknowledged.size() >= 400, true);

    Runtime runtime(1, 2);
    auto engine = storage::StorageEngine::open_in_directory(runtime, directory.path());
    ASSERT_TRUE(engine) << format_app_error(engine.error());
    auto found = run(runtime, (*engine)->read<std::set<long>>([](storage::Connection& c) -> Result<std::set<long>> {
        auto rows = TRY(c.query("SELECT node_id FROM node_config WHERE node_id LIKE 'crash-%'"));
        std::set<long> ids;
        // "crash-" is six characters long, so "crash-17" gives 17.
        for (auto const& row : rows)
            ids.insert(std::stol(std::get<std::string>(row.at(0)).substr(6)));
        return ids;
    }));
    ASSERT_TRUE(found);
    for (long n : acknowledged)
        EXPECT_TRUE(found->contains(n)) << "acknowledged write " << n << " was lost";
    auto integrity = run(runtime, (*engine)->read<std::string>([](storage::Connection& c) -> Result<std::string> {
        auto row = TRY(c.query_row("PRAGMA integrity_check"));
        return row ? std::get<std::string>(row->at(0)) : std::string("no answer");
    }));
    EXPECT_EQ(integrity, "ok");
}

} // namespace
} // namespace tarvex::testing
