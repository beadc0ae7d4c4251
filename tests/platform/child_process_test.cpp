// The child frame with real children: environment, descriptors, lines, write deadlines, tree
// ending, death with the parent and reaping.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/child_process.hpp"

namespace tarvex::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using child::ChildSpec;
using child::OutputStream;
using child::StreamMode;

// Runs one coroutine to its end on a private runtime.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task)
{
    auto done = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run();
    return done.get();
}

ChildSpec shell(std::string script)
{
    ChildSpec child_spec;
    child_spec.program = "/bin/sh";
    child_spec.arguments = {"-c", std::move(script)};
    child_spec.environment = {"PATH=/usr/bin:/bin"};
    child_spec.standard_output = StreamMode::Pipe;
    return child_spec;
}

asio::awaitable<std::vector<std::string>> read_all(child::Child& child, std::size_t max = child::max_child_line_bytes)
{
    std::vector<std::string> lines;
    while (true) {
        auto line = co_await child.read_line(OutputStream::Standard, max);
        if (!line || !*line)
            break;
        lines.push_back(**line);
    }
    co_return lines;
}

// True once `pid` no longer exists, not even as a zombie, within `limit`.
bool gone_within(pid_t pid, std::chrono::milliseconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (!std::filesystem::exists("/proc/" + std::to_string(pid)))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// True once the process behind `pidfd` has ended (a zombie counts), within `limit`.
bool ended_within(int pidfd, std::chrono::milliseconds limit)
{
    pollfd watch{pidfd, POLLIN, 0};
    return ::poll(&watch, 1, static_cast<int>(limit.count())) == 1;
}

TEST(AllowListedEnvironment, PicksListedNamesAndPrefixesOnly)
{
    char const* source[] = {"HOME=/home/a", "LC_ALL=C", "LC_TIME=de_DE", "SECRET_TOKEN=x", "HOMEDIR=/no",
                            "=broken",      "PATH=/bin", "LANG",         nullptr};
    std::string_view const names[] = {"PATH", "HOME", "LC_*", "MISSING", "HOME", "LANG"};
    auto picked = child::allow_listed_environment(names, source);
    EXPECT_EQ(picked, (std::vector<std::string>{"PATH=/bin", "HOME=/home/a", "LC_ALL=C", "LC_TIME=de_DE"}));
}

TEST(FindProgram, TakesTheFirstExecutableInAnAbsoluteDirectory)
{
    EXPECT_EQ(child::find_program("sh", "relative:/nonexistent:/bin:/usr/bin"), std::filesystem::path("/bin/sh"));
    EXPECT_EQ(child::find_program("sh", "relative:"), std::nullopt);
    EXPECT_EQ(child::find_program("../bin/sh", "/bin"), std::nullopt);
    EXPECT_EQ(child::find_program("no-such-program-here", "/bin:/usr/bin"), std::nullopt);
}

TEST(ChildProcess, EnvironmentIsExactlyTheListAndTheWorkingDirectoryIsSet)
{
    asio::io_context io;
    ::setenv("TARVEX_CHILD_TEST_LEAK", "must not reach the child", 1);
    ChildSpec child_spec;
    child_spec.program = "/usr/bin/env";
    child_spec.environment = {"ONE=1", "TWO=two words"};
    child_spec.standard_output = StreamMode::Pipe;
    auto env = start_child(io.get_executor(), child_spec);
    ASSERT_TRUE(env) << format_app_error(env.error());
    EXPECT_EQ(run(io, read_all(**env)), (std::vector<std::string>{"ONE=1", "TWO=two words"}));

    auto where = shell("pwd");
    where.working_directory = "/usr/share";
    auto pwd = start_child(io.get_executor(), where);
    ASSERT_TRUE(pwd);
    EXPECT_EQ(run(io, read_all(**pwd)), (std::vector<std::string>{"/usr/share"}));
}

TEST(ChildProcess, OnlyTheStandardStreamsReachTheChild)
{
    asio::io_context io;
    // Not close-on-exec: the frame must close it all the same.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(::dup2(leaked, 57), 57);
    auto probe = start_child(io.get_executor(),
                             shell("for fd in 0 1 2 57; do if [ -e /proc/self/fd/$fd ]; then echo $fd; fi; done"));
    ASSERT_TRUE(probe);
    EXPECT_EQ(run(io, read_all(**probe)), (std::vector<std::string>{"0", "1", "2"}));
    ::close(57);
    ::close(leaked);
}

TEST(ChildProcess, ReadsLinesWithinTheLimit)
{
    struct Case {
        std::string output;
        std::size_t limit;
        std::vector<std::string> lines;
        bool fails;
    };
    Case const cases[] = {
        {"a\\r\\nb\\n\\nlast", 100, {"a", "b", "", "last"}, false},
        {"", 100, {}, false},
        {"1234\\n", 4, {"1234"}, false},
        {"12345\\n", 4, {}, true},
        {"123456789", 4, {}, true},
    };
    for (auto const& c : cases) {
        asio::io_context io;
        auto started = start_child(io.get_executor(), shell("printf '" + c.output + "'"));
        ASSERT_TRUE(started);
        auto& child = **started;
        auto outcome = run(io, [&]() -> asio::awaitable<std::pair<std::vector<std::string>, bool>> {
            std::vector<std::string> lines;
            while (true) {
                auto line = co_await child.read_line(OutputStream::Standard, c.limit);
                if (!line)
                    co_return std::pair{lines, true};
                if (!*line)
                    co_return std::pair{lines, false};
                lines.push_back(**line);
            }
        }());
        EXPECT_EQ(outcome.first, c.lines) << c.output;
        EXPECT_EQ(outcome.second, c.fails) << c.output;
    }
}

TEST(ChildProcess, ReadsAStreamToItsEndByteForByte)
{
    // CRLF, a lone CR, a NUL and a missing final newline come back as written; a line already
    // taken by the line reader is not read again, and the rest follows.
    asio::io_context io;
    auto started = start_child(io.get_executor(), shell("printf 'first\\nA\\r\\nB\\rC\\000D'"));
    ASSERT_TRUE(started);
    auto& child = **started;
    auto outcome = run(io, [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
        auto line = co_await child.read_line(OutputStream::Standard);
        auto rest = co_await child.read_to_end(OutputStream::Standard);
        co_return std::pair{line && *line ? **line : "?", rest ? *rest : "failed"};
    }());
    EXPECT_EQ(outcome.first, "first");
    EXPECT_EQ(outcome.second, std::string("A\r\nB\rC\0D", 8));

    // Ten mebibytes without a line break: no line limit applies to the whole stream.
    asio::io_context big_io;
    auto big = start_child(big_io.get_executor(), shell("head -c 10485760 /dev/zero"));
    ASSERT_TRUE(big);
    auto whole = run(big_io, (*big)->read_to_end(OutputStream::Standard));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 10485760u);
}

TEST(ChildProcess, ReportsExitStatusAndLaunchFailures)
{
    asio::io_context io;
    auto three = start_child(io.get_executor(), shell("exit 3"));
    ASSERT_TRUE(three);
    auto status = run(io, (*three)->wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 3);
    EXPECT_FALSE(status->signal);

    ChildSpec missing;
    missing.program = "/nonexistent/program";
    EXPECT_FALSE(start_child(io.get_executor(), missing));
    ChildSpec relative;
    relative.program = "sh";
    EXPECT_FALSE(start_child(io.get_executor(), relative));
    ChildSpec bad_directory = shell("true");
    bad_directory.working_directory = "/nonexistent/directory";
    EXPECT_FALSE(start_child(io.get_executor(), bad_directory));
    EXPECT_FALSE(start_detached(missing));
}

TEST(ChildProcess, WriteToAChildThatStopsReadingFailsAtItsDeadline)
{
    asio::io_context io;
    ChildSpec child_spec;
    child_spec.program = "/bin/sleep";
    child_spec.arguments = {"100"};
    child_spec.standard_input = StreamMode::Pipe;
    auto started = start_child(io.get_executor(), child_spec);
    ASSERT_TRUE(started);
    auto& child = **started;
    std::string block(4 << 20, 'x'); // far more than a pipe holds
    auto before = std::chrono::steady_clock::now();
    auto written = run(io, child.write(block, 300ms));
    auto took = std::chrono::steady_clock::now() - before;
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), AppError::timeout("").kind());
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);

    // A child that reads takes its input whole.
    auto cat = shell("wc -c");
    cat.standard_input = StreamMode::Pipe;
    auto counter = start_child(io.get_executor(), cat);
    ASSERT_TRUE(counter);
    ASSERT_TRUE(run(io, (*counter)->write(block, 10s)));
    (*counter)->close_input();
    EXPECT_EQ(run(io, read_all(**counter)), (std::vector<std::string>{std::to_string(block.size())}));
    ASSERT_TRUE(run(io, child.end_tree(1s)));
}

TEST(ChildProcess, EndingATreeEndsAGrandchildThatLeftWithSetsid)
{
    asio::io_context io;
    // The grandchild starts a session of its own, so a group kill alone misses it.
    auto started = start_child(io.get_executor(), shell("setsid /bin/sleep 100 & echo $!; wait"));
    ASSERT_TRUE(started);
    auto& child = **started;
    auto line = run(io, child.read_line(OutputStream::Standard, 64));
    ASSERT_TRUE(line && *line);
    pid_t grandchild = std::stoi(**line);
    int watch = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
    ASSERT_GE(watch, 0);
    // Wait until setsid has run: the grandchild leads its own session.
    for (int i = 0; i < 200 && ::getsid(grandchild) != grandchild; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(::getsid(grandchild), grandchild);

    auto ended = run(io, child.end_tree(1s));
    ASSERT_TRUE(ended) << format_app_error(ended.error());
    EXPECT_EQ(ended->signal, SIGKILL);
    EXPECT_TRUE(ended_within(watch, 1s));
    ::close(watch);
    EXPECT_TRUE(gone_within(child.pid(), 1s)) << "reaped, no zombie";
}

TEST(ChildProcess, AChildDiesWithItsParent)
{
    asio::io_context io;
    ChildSpec child_spec;
    child_spec.program = CHILD_LAUNCHER_PATH;
    child_spec.standard_output = StreamMode::Pipe;
    auto launcher = start_child(io.get_executor(), child_spec);
    ASSERT_TRUE(launcher);
    auto line = run(io, (*launcher)->read_line(OutputStream::Standard, 64));
    ASSERT_TRUE(line && *line);
    pid_t sleeper = std::stoi(**line);
    int watch = static_cast<int>(::syscall(SYS_pidfd_open, sleeper, 0));
    ASSERT_GE(watch, 0);

    ::kill((*launcher)->pid(), SIGKILL);
    EXPECT_TRUE(ended_within(watch, 1s)) << "the sleeper outlived its killed parent";
    ::close(watch);
    auto status = run(io, (*launcher)->wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
}

TEST(ChildProcess, NoZombieIsLeftByADroppedHandleOrADetachedProgram)
{
    asio::io_context io;
    pid_t dropped = 0;
    {
        ChildSpec child_spec;
        child_spec.program = "/bin/sleep";
        child_spec.arguments = {"100"};
        auto started = start_child(io.get_executor(), child_spec);
        ASSERT_TRUE(started);
        dropped = (*started)->pid();
    }
    EXPECT_TRUE(gone_within(dropped, 2s)) << "a dropped child is killed and reaped";

    ChildSpec quick;
    quick.program = "/bin/true";
    auto detached = start_detached(quick);
    ASSERT_TRUE(detached);
    EXPECT_TRUE(gone_within(*detached, 2s)) << "a detached program is reaped when it ends";

    auto finished = start_child(io.get_executor(), shell("true"));
    ASSERT_TRUE(finished);
    ASSERT_TRUE(run(io, (*finished)->wait()));
    EXPECT_TRUE(gone_within((*finished)->pid(), 1s));
}

} // namespace
} // namespace tarvex::platform
