// The private socket directories a killed program leaves behind: removed at the next start when
// nobody listens, kept when a server is alive, young, or not of our making.

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/private_socket.hpp"
#include "platform/process_limits.hpp"

namespace tarvex::platform {
namespace {

namespace fs = std::filesystem;

// Repeats one digit twenty times, so 'a' gives "tarvex-agent-" and twenty a's, the shape
// is_program_socket_name accepts. The digit must be lowercase hex, and a different digit gives a
// different directory under the same parent.
std::string name_of(char digit) { return "tarvex-agent-" + std::string(20, digit); }

// Gives each test an empty parent directory of its own, so the sweep's return value can be
// compared with an exact count.
class StaleSocketTest : public ::testing::Test {
public:
    StaleSocketTest()
    {
        // Short: the socket path must fit a socket address, or it would move to /tmp.
        static int made = 0;
        // The process id separates test programs running at once, the counter separates fixtures
        // within one: the first fixture of process 4242 uses tvx-s-4242-1.
        parent = fs::temp_directory_path() / ("tvx-s-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
        // Process ids are reused, so an earlier run may have left this path behind, and its
        // contents would upset the counts.
        fs::remove_all(parent);
        fs::create_directories(parent);
        ::chmod(parent.c_str(), 0700);
    }
    ~StaleSocketTest() override
    {
        std::error_code ignored;
        // The overload with an error code reports failure without throwing; an exception leaving a
        // destructor would end the program.
        fs::remove_all(parent, ignored);
    }

    // A server whose process was killed: its directory and socket stay, nobody listens.
    fs::path killed_server(std::string const& name) { return killed_server_in(parent, name); }
    // Forks a child that listens and then kills itself with SIGKILL, so no destructor runs there
    // to tidy up. The parent reaps it before returning, by which time the kernel has closed its
    // descriptors and nobody listens.
    static fs::path killed_server_in(fs::path const& where, std::string const& name)
    {
        pid_t pid = ::fork();
        if (pid == 0) {
            // The child kills itself even when listening failed, so its status cannot show that
            // failure; the check for the socket file below does.
            auto listener = listen_private_socket_in(where, name);
            ::kill(::getpid(), SIGKILL);
            ::_exit(listener ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        auto directory = where / name;
        EXPECT_TRUE(fs::exists(directory / (name + ".sock")));
        return directory;
    }
    // Moves a directory's change time an hour back, past the grace period.
    static void age(fs::path const& path)
    {
        timespec times[2];
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= 3600;
        // The first entry is the access time, the second the modification time; both get the same
        // hour-old value.
        times[1] = times[0];
        // A failed ASSERT returns from this function only: the test is marked failed, but its body
        // runs on.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }

    // Public because the case table's lambdas reach it through a StaleSocketTest reference, which
    // protected access would not allow.
    fs::path parent;
};

TEST_F(StaleSocketTest, AKilledServersDirectoryGoesAndALiveOneStays)
{
    auto stale = killed_server(name_of('a'));
    age(stale);
    auto live = listen_private_socket_in(parent, name_of('b'));
    ASSERT_TRUE(live) << live.error().message();
    // Aged like the stale one, so that youth cannot be what keeps it; the listener itself stays in
    // scope until the test ends.
    age(live->directory());
    auto empty = parent / name_of('c'); // killed between mkdir and bind
    fs::create_directory(empty);
    ::chmod(empty.c_str(), 0700);
    age(empty);

    EXPECT_EQ(remove_stale_private_sockets_in(parent, ""), 2u);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_TRUE(fs::exists(live->socket_path())) << "a server that listens keeps its directory";
}

TEST_F(StaleSocketTest, OnlyOldDirectoriesOfOurMakingAreRemoved)
{
    // One directory the sweep must leave alone: `make` builds it and returns its path, `what`
    // labels a failure.
    struct Case {
        std::string what;
        std::function<fs::path(StaleSocketTest&)> make;
    };
    // The inner lambda copies the name, since the outer parameter is gone by the time the table
    // runs it.
    auto killed_aged = [](std::string name) {
        return [name](StaleSocketTest& test) {
            auto directory = test.killed_server(name);
            age(directory);
            return directory;
        };
    };
    Case const cases[] = {
        {"young: a server may be between mkdir and listen", [](StaleSocketTest& test) { return test.killed_server(name_of('1')); }},
        {"a name of somebody else's", killed_aged("tarvex-agent-XYZ")},
        {"a name with too few digits", killed_aged("tarvex-agent-0123")},
        {"open to others",
         [&](StaleSocketTest& test) {
             auto directory = killed_aged(name_of('2'))(test);
             ::chmod(directory.c_str(), 0755);
             age(directory);
             return directory;
         }},
        {"holding more than its socket",
         [&](StaleSocketTest& test) {
             auto directory = killed_aged(name_of('3'))(test);
             std::ofstream(directory / "note") << "x";
             // Creating the note set the directory's modification time to now; without ageing it
             // again, it could be kept merely for being young.
             age(directory);
             return directory;
         }},
        {"a plain file in place of the socket",
         [](StaleSocketTest& test) {
             // Built by hand with a valid name and mode, so that an ordinary file can sit where
             // the socket belongs.
             auto directory = test.parent / name_of('4');
             fs::create_directory(directory);
             ::chmod(directory.c_str(), 0700);
             std::ofstream(directory / (name_of('4') + ".sock")) << "x";
             age(directory);
             return directory;
         }},
    };
    for (auto const& c : cases) {
        auto directory = c.make(*this);
        EXPECT_EQ(remove_stale_private_sockets_in(parent, ""), 0u) << c.what;
        EXPECT_TRUE(fs::exists(directory)) << c.what;
        // Clears the way for the next case, so each expected count of zero concerns one directory
        // alone.
        fs::remove_all(directory);
    }
}

TEST_F(StaleSocketTest, ALinkIsNeverFollowed)
{
    // A stale directory elsewhere, reached through a link that bears our name.
    auto elsewhere = fs::temp_directory_path() / ("tarvex-elsewhere-" + std::to_string(::getpid()));
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    auto target = killed_server_in(elsewhere, name_of('5'));
    age(target);
    fs::create_directory_symlink(target, parent / name_of('5'));

    EXPECT_EQ(remove_stale_private_sockets_in(parent, ""), 0u);
    EXPECT_TRUE(fs::exists(target / (name_of('5') + ".sock")));
    EXPECT_TRUE(fs::is_symlink(parent / name_of('5')));
    // This directory lies outside the fixture's parent, so the destructor would not remove it.
    fs::remove_all(elsewhere);
}

TEST_F(StaleSocketTest, TheStartUpSweepLooksUnderTheRuntimeDirectory)
{
    auto runtime = parent / "runtime";
    fs::create_directories(runtime / "tarvex");
    ::chmod(runtime.c_str(), 0700);
    ::chmod((runtime / "tarvex").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    auto stale = killed_server_in(runtime / "tarvex", name_of('6'));
    age(stale);
    // The call takes no directory from the test, so its count is only bounded from below; the next
    // check shows that this test's directory was among those removed.
    EXPECT_GE(remove_stale_private_sockets(), 1u);
    EXPECT_FALSE(fs::exists(stale));
    ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(ProgramSocketNames, TheShapeTheSweepRecognises)
{
    EXPECT_TRUE(is_program_socket_name("tarvex-agent-0123456789abcdef0123"));
    // Each refusal changes one thing about the accepted name: uppercase digits here, then 19
    // digits, then 21, then another prefix.
    EXPECT_FALSE(is_program_socket_name("tarvex-agent-0123456789ABCDEF0123"));
    EXPECT_FALSE(is_program_socket_name("tarvex-agent-0123456789abcdef012"));
    EXPECT_FALSE(is_program_socket_name("tarvex-agent-0123456789abcdef01234"));
    EXPECT_FALSE(is_program_socket_name("other-agent-0123456789abcdef0123"));
}

TEST(DescriptorLimit, TheSoftLimitRisesToTheHardLimit)
{
    // The limit belongs to the whole process, so it is put back at the end for the tests that
    // follow.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // setrlimit refuses a soft limit above the hard one, hence the minimum: a hard limit of 1024
    // gives 256, one of 100 gives 100.
    low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto raised = raise_descriptor_limit();
    ASSERT_TRUE(raised) << raised.error().message();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    EXPECT_EQ(*raised, static_cast<std::uint64_t>(saved.rlim_max));
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

} // namespace
} // namespace tarvex::platform
