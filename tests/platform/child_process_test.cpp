// The child frame with real children: environment, descriptors, lines, write deadlines, tree
// ending, death with the parent and reaping.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/ids.hpp"
#include "platform/child_process.hpp"
#include "platform/paths.hpp"
#include "platform/process_limits.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/capture_bounds.hpp"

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
    auto until = std::chrono::steady_clock::now() + tarvex::test::time_net(limit);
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
    return ::poll(&watch, 1, static_cast<int>(tarvex::test::time_net(limit).count())) == 1;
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

TEST(ChildProcess, AChildStartsWithTheDescriptorLimitTheProgramStartedWith)
{
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 512)
        GTEST_SKIP() << "the hard limit leaves no room to raise the soft one";
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    ASSERT_TRUE(raise_descriptor_limit());
    asio::io_context io;
    auto limit = start_child(io.get_executor(), shell("ulimit -n"));
    ASSERT_TRUE(limit) << format_app_error(limit.error());
    auto lines = run(io, read_all(**limit));
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(lines, std::vector<std::string>{"256"}) << "only the program itself needs the raised limit";
}

// Long CPU work runs on a thread of its own at low priority; the caller's thread keeps its
// priority, and what the work throws reaches the caller.
TEST(LowPriority, WorkRunsOnAThreadOfItsOwnAndTheCallerKeepsItsPriority)
{
    auto nice_here = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); };
    int const caller = nice_here();
    auto const caller_thread = std::this_thread::get_id();
    auto probe = [&] { return std::pair{nice_here(), std::this_thread::get_id() != caller_thread}; };
    auto const [nice, elsewhere] = run_at_low_priority(probe);
    EXPECT_EQ(nice, std::max(caller, low_priority_nice));
    EXPECT_TRUE(elsewhere);
    EXPECT_EQ(nice_here(), caller);

    auto failing = []() -> int { throw std::runtime_error("unpacking failed"); };
    try {
        (void)run_at_low_priority(failing);
        ADD_FAILURE() << "the work's exception did not reach the caller";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "unpacking failed");
    }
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

// The frame blocks every signal around the clone and the keeper blocks the ones it waits for:
// neither mask may reach the program, which would then outlive every attempt to end it.
TEST(ChildProcess, AChildBeginsWithNoSignalBlockedAloneOrUnderItsKeeper)
{
    asio::io_context io;
    for (bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "under the keeper" : "alone");
        // Not through /bin/sh: dash clears its mask when it starts.
        ChildSpec child_spec;
        child_spec.program = "/bin/grep";
        child_spec.arguments = {"SigBlk", "/proc/self/status"};
        child_spec.standard_output = StreamMode::Pipe;
        if (kept)
            child_spec.keeper = KEEPER_PATH;
        auto probe = start_child(io.get_executor(), child_spec);
        ASSERT_TRUE(probe) << format_app_error(probe.error());
        EXPECT_EQ(run(io, read_all(**probe)), (std::vector<std::string>{"SigBlk:\t0000000000000000"}));
    }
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

// A line over the limit fails its read alone: the next read gives the line after it, however
// many reads the long line took, so a reader that goes on keeps the child's pipe flowing.
TEST(ChildProcess, ALineOverTheLimitFailsAloneAndTheNextLineIsRead)
{
    struct Case {
        std::string script;
        std::size_t limit;
        std::vector<std::string> reads; // "!" for a failed read
    };
    Case const cases[] = {
        {"printf '12345678\\nok\\n'", 4, {"!", "ok"}},
        {"printf 'a\\n12345678\\nb\\n123456789'", 4, {"a", "!", "b", "!"}},
        {"head -c 300000 /dev/zero | tr '\\0' x; printf '\\nafter\\nlast'", 1000, {"!", "after", "last"}},
        {"printf '1234\\r\\n12345\\r\\nx\\n'", 4, {"1234", "!", "x"}},
    };
    for (auto const& c : cases) {
        asio::io_context io;
        auto started = start_child(io.get_executor(), shell(c.script));
        ASSERT_TRUE(started);
        auto& child = **started;
        auto reads = run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> out;
            while (out.size() < 10) {
                auto line = co_await child.read_line(OutputStream::Standard, c.limit);
                if (line && !*line)
                    break;
                out.push_back(line ? **line : "!");
            }
            co_return out;
        }());
        EXPECT_EQ(reads, c.reads) << c.script;
    }
}

TEST(ChildProcess, ReadsAStreamToItsEndByteForByte)
{
    // CRLF, a lone CR, a NUL and a missing final newline come back as written.
    asio::io_context io;
    auto started = start_child(io.get_executor(), shell("printf 'first\\nA\\r\\nB\\rC\\000D'"));
    ASSERT_TRUE(started);
    auto read = run(io, child::read_to_end_capped(**started, OutputStream::Standard, 1000));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->bytes, std::string("first\nA\r\nB\rC\0D", 14));
    EXPECT_FALSE(read->over_limit);

    // Ten mebibytes without a line break: no line limit applies to the whole stream.
    asio::io_context big_io;
    auto big = start_child(big_io.get_executor(), shell("head -c 10485760 /dev/zero"));
    ASSERT_TRUE(big);
    auto whole = run(big_io, child::read_to_end_capped(**big, OutputStream::Standard, 10485760));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->bytes.size(), 10485760u);
    EXPECT_FALSE(whole->over_limit);
}

TEST(ChildProcess, ACappedReadDropsKeepsOrStopsPastItsCap)
{
    // 1 MiB written in full, or "yes" that never stops: Stop must return without draining it.
    struct Case {
        std::string script;
        child::PastLimit past;
        std::size_t kept;
        bool over;
    };
    Case const cases[] = {
        {"head -c 1048576 /dev/zero", child::PastLimit::Drop, 0, true},
        {"head -c 1048576 /dev/zero", child::PastLimit::KeepHead, 1000, true},
        {"head -c 1000 /dev/zero", child::PastLimit::KeepHead, 1000, false},
        {"exec yes", child::PastLimit::Stop, 1000, true},
    };
    for (auto const& c : cases) {
        asio::io_context io;
        auto started = start_child(io.get_executor(), shell(c.script));
        ASSERT_TRUE(started) << c.script;
        auto read = run(io, child::read_to_end_capped(**started, OutputStream::Standard, 1000, c.past));
        ASSERT_TRUE(read) << c.script;
        EXPECT_EQ(read->bytes.size(), c.kept) << c.script;
        EXPECT_EQ(read->over_limit, c.over) << c.script;
    }

    // Run to the end: the time limit and a stopped output each end the tree at once.
    struct Collect {
        std::string script;
        std::chrono::milliseconds time;
        bool timed_out;
        bool stopped;
    };
    Collect const collects[] = {
        {"printf out; printf err >&2; exit 3", 10s, false, false},
        {"/bin/sleep 100 & wait", 300ms, true, false},
        {"exec yes", 10s, false, true},
    };
    for (auto const& c : collects) {
        asio::io_context io;
        auto shell_child = shell(c.script);
        shell_child.standard_error = StreamMode::Pipe;
        auto started = start_child(io.get_executor(), shell_child);
        ASSERT_TRUE(started) << c.script;
        child::CollectLimits limits{.time = c.time, .output_cap = 1000, .error_cap = 1000, .end_bound = 5s};
        auto const began = std::chrono::steady_clock::now();
        auto collected = run(io, child::collect_to_end(**started, limits));
        EXPECT_LT(std::chrono::steady_clock::now() - began, tarvex::test::time_net(5s)) << c.script;
        EXPECT_EQ(collected.timed_out, c.timed_out) << c.script;
        EXPECT_EQ(collected.output_stopped, c.stopped) << c.script;
        if (!c.timed_out && !c.stopped) {
            ASSERT_TRUE(collected.output && collected.error && collected.status) << c.script;
            EXPECT_EQ(collected.output->bytes, "out");
            EXPECT_EQ(collected.error->bytes, "err");
            EXPECT_EQ(collected.status->code, 3);
        }
    }
}

// A child's output collected under a bound, as every caller that parses one reads it: below and at
// the bound it is whole; past it, however the child writes (a byte more, an incompressible stream,
// for ever, on standard error too), the child is ended at once and the head comes back flagged.
// Each child touches `finished` after writing: the flag must come before that, so what was held
// is the bound, not what the child wrote.
TEST(ChildProcess, OutputPastItsBoundEndsTheChildAndKeepsItsHead)
{
    constexpr std::size_t bound = 1 << 20;
    tarvex::testing::TempDirectory folder;
    auto const finished = folder.path() / "finished";
    struct Case {
        std::string name;
        std::string script; // "$F" is the finished file
        bool exchange;      // through exchange_once, with a request on standard input
        bool stopped;
        bool cut_short;         // stopped before the child could have finished writing
        std::size_t kept;       // bytes of standard output handed back
        std::size_t error_kept; // bytes of standard error handed back, when not stopped
    };
    auto const bytes = [](std::size_t count) { return std::to_string(count); };
    std::string const then_finish = "; touch \"$F\"";
    Case const cases[] = {
        {"below", "head -c " + bytes(bound - 1) + " /dev/zero" + then_finish, false, false, false, bound - 1, 0},
        {"at", "head -c " + bytes(bound) + " /dev/zero" + then_finish, false, false, false, bound, 0},
        {"one past", "head -c " + bytes(bound + 1) + " /dev/zero" + then_finish, false, true, false, bound, 0},
        {"incompressible", "head -c 268435456 /dev/urandom" + then_finish, false, true, true, bound, 0},
        {"for ever", "yes", false, true, true, bound, 0},
        {"past on both streams", "head -c 268435456 /dev/urandom >&2 & head -c 268435456 /dev/zero" + then_finish,
         false, true, true, bound, 0},
        {"past on standard error only", "head -c 8388608 /dev/zero >&2; printf ok" + then_finish, false, false,
         false, 2, bound},
        {"exchange at", "cat >/dev/null; head -c " + bytes(bound) + " /dev/zero" + then_finish, true, false, false,
         bound, 0},
        {"exchange for ever", "cat >/dev/null; yes", true, true, true, bound, 0},
    };
    for (auto const& c : cases) {
        std::filesystem::remove(finished);
        asio::io_context io;
        auto child_spec = shell(c.script);
        child_spec.environment.push_back("F=" + finished.string());
        child_spec.standard_error = StreamMode::Pipe;
        if (c.exchange)
            child_spec.standard_input = StreamMode::Pipe;
        auto started = start_child(io.get_executor(), child_spec);
        ASSERT_TRUE(started) << c.name;
        // The time limit is only a net: each case ends by its output or its exit.
        child::CollectLimits const limits{
            .time = tarvex::test::time_net(60s), .output_cap = bound, .error_cap = bound, .end_bound = 5s};
        auto const began = std::chrono::steady_clock::now();
        bool timed_out = false;
        bool stopped = false;
        Result<child::CappedOutput> output;
        Result<child::CappedOutput> error;
        if (c.exchange) {
            auto exchanged = run(io, child::exchange_once(**started, "request\n", limits));
            ASSERT_TRUE(exchanged.written) << c.name;
            timed_out = exchanged.timed_out;
            stopped = exchanged.output_stopped;
            output = std::move(exchanged.output);
            error = std::move(exchanged.error);
        } else {
            auto collected = run(io, child::collect_to_end(**started, limits));
            timed_out = collected.timed_out;
            stopped = collected.output_stopped;
            output = std::move(collected.output);
            error = std::move(collected.error);
            if (!c.stopped) {
                ASSERT_TRUE(collected.status) << c.name;
                EXPECT_EQ(collected.status->code, 0) << c.name;
            }
        }
        EXPECT_LT(std::chrono::steady_clock::now() - began, tarvex::test::time_net(30s)) << c.name;
        EXPECT_FALSE(timed_out) << c.name;
        EXPECT_EQ(stopped, c.stopped) << c.name;
        ASSERT_TRUE(output) << c.name;
        EXPECT_EQ(output->bytes.size(), c.kept) << c.name;
        EXPECT_EQ(output->over_limit, c.stopped) << c.name;
        if (c.cut_short) {
            EXPECT_FALSE(std::filesystem::exists(finished)) << c.name << ": the child finished writing first";
        }
        if (!c.stopped) {
            ASSERT_TRUE(error) << c.name;
            EXPECT_EQ(error->bytes.size(), c.error_kept) << c.name;
            EXPECT_EQ(error->over_limit, c.error_kept == bound) << c.name;
        }
    }
}

// A captured run keeps the lines it reads joined as before, and past its output bound the child is
// ended and the run says so, rather than growing for as long as the child writes.
TEST(ChildProcess, ACapturedRunPastItsOutputBoundIsEndedAndSaysSo)
{
    struct Case {
        std::string script;
        std::string output; // empty: past the bound
        child::OutputUse use = child::OutputUse::Held;
    };
    Case const cases[] = {
        {"printf 'a\\r\\nb'; printf 'e' >&2", "a\nb\n"},
        {"exec yes", ""},
        {"yes >&2 & exec yes", ""},
        // Output nobody reads is drained, however much: the run ends by its exit.
        {"head -c 1048576 /dev/zero; printf 'e' >&2", "", child::OutputUse::Drained},
    };
    for (auto const& c : cases) {
        asio::io_context io;
        auto ran = run(io, run_captured(shell(c.script), tarvex::test::time_net(60s), CaptureBounds{1000, 1000, c.use}));
        if (c.use == child::OutputUse::Drained) {
            ASSERT_TRUE(ran) << ran.error().message();
            EXPECT_FALSE(ran->output_over);
            EXPECT_TRUE(ran->status.success());
            EXPECT_EQ(ran->standard_output, "");
            EXPECT_EQ(ran->standard_error, "e\n");
            continue;
        }
        ASSERT_TRUE(ran) << c.script << ": " << ran.error().message();
        EXPECT_EQ(ran->output_over, c.output.empty()) << c.script;
        if (c.output.empty()) {
            EXPECT_EQ(ran->standard_output.size(), 1000u) << c.script;
            EXPECT_FALSE(ran->status.success()) << c.script;
        } else {
            EXPECT_EQ(ran->standard_output, c.output);
            EXPECT_EQ(ran->standard_error, "e\n");
            EXPECT_TRUE(ran->status.success());
        }
    }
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
    EXPECT_LT(took, tarvex::test::time_net(3s));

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
    tarvex::testing::eventually([&] { return ::getsid(grandchild) == grandchild; });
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

// A child given a folder of its own keeps its copies there, and they go with its tree however
// the tree ends: by itself, at a time limit, at an output bound, or with a dropped handle.
TEST(ChildProcess, AChildsOwnScratchFolderGoesWithItsTree)
{
    enum class End { Exits, TimeLimit, OutputBound, Dropped };
    struct Case {
        char const* name;
        End end;
        std::string then; // after the copy is written and the folder named
    };
    Case const cases[] = {
        {"exits", End::Exits, "exit 0"},
        {"ended at its time limit, a grandchild still writing", End::TimeLimit,
         "(while :; do echo x >> \"$TMPDIR/late\"; sleep 1; done) & exec sleep 100"},
        {"ended at its output bound", End::OutputBound, "exec yes"},
        {"its handle dropped", End::Dropped, "exec sleep 100"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        // The variables as the shell read them, and how many of the names its environment holds.
        auto child_spec = shell("head -c 100000 /dev/zero > \"$TMPDIR/copy\"; echo \"$TMPDIR $TMP $TEMP "
                                "$(grep -zcE '^(TMPDIR|TMP|TEMP)=' /proc/$$/environ)\"; " + c.then);
        // Every name a program looks its temporary folder up by is listed: the child's own wins.
        for (auto const* listed : {"TMPDIR=/the/programs/own", "TMP=/the/programs/tmp", "TEMP=/the/programs/temp"})
            child_spec.environment.push_back(listed);
        child_spec.scratch = child::Scratch::OwnFolder;
        auto started = start_child(io.get_executor(), child_spec);
        ASSERT_TRUE(started) << format_app_error(started.error());
        std::string named;
        if (c.end == End::OutputBound) {
            child::CollectLimits const limits{
                .time = tarvex::test::time_net(60s), .output_cap = 64 << 10, .error_cap = 1024, .end_bound = 5s};
            auto collected = run(io, child::collect_to_end(**started, limits));
            ASSERT_TRUE(collected.output_stopped);
            named = collected.output->bytes.substr(0, collected.output->bytes.find('\n'));
        } else {
            auto line = run(io, (*started)->read_line(OutputStream::Standard));
            ASSERT_TRUE(line && *line);
            named = **line;
        }
        std::istringstream words(named);
        std::string tmpdir, tmp, temp;
        int listed = 0;
        words >> tmpdir >> tmp >> temp >> listed;
        EXPECT_EQ(tmp, tmpdir);
        EXPECT_EQ(temp, tmpdir);
        EXPECT_EQ(listed, 3) << "each name once, the child's own folder";
        ASSERT_NE(tmpdir, "/the/programs/own");
        auto const folder = std::filesystem::path(tmpdir);
        EXPECT_EQ(folder.parent_path(), temporary_dir());
        EXPECT_TRUE(folder.filename().string().starts_with(scratch_folder_start)) << folder;
        if (c.end != End::OutputBound) {
            EXPECT_TRUE(std::filesystem::exists(folder / "copy")) << "the folder is the child's while it runs";
            // The child keeps copies of the user's documents there: ours alone, whatever the umask.
            struct stat made {};
            ASSERT_EQ(::stat(folder.c_str(), &made), 0);
            EXPECT_EQ(made.st_mode & 07777, 0700u);
            EXPECT_EQ(made.st_uid, ::geteuid());
        }
        if (c.end == End::Exits) {
            ASSERT_TRUE(run(io, (*started)->wait()));
        } else if (c.end == End::TimeLimit) {
            ASSERT_TRUE(run(io, (*started)->end_tree(5s)));
        } else if (c.end == End::Dropped) {
            started->reset();
            EXPECT_TRUE(tarvex::testing::eventually([&] { return !std::filesystem::exists(folder); }));
            continue;
        }
        EXPECT_FALSE(std::filesystem::exists(folder)) << "left: " << folder;
    }
}

// A program that ends with its children's scratch folders still to go waits for them; one that is
// killed leaves them, and the next start takes those and nothing a running program holds: not a
// running program's folder, nor a link, a file or a folder of another form that only looks alike.
TEST(ChildProcess, NoScratchFolderOutlivesItsProgram)
{
    asio::io_context io;
    tarvex::testing::TempDirectory temporary("scratch-sweep");
    auto launch = [&](std::string mode, std::string script) {
        ChildSpec child_spec;
        child_spec.program = CHILD_LAUNCHER_PATH;
        child_spec.arguments = {std::move(mode), std::move(script)};
        child_spec.environment = {"TMPDIR=" + temporary.path().string()};
        child_spec.standard_output = StreamMode::Pipe;
        auto started = start_child(io.get_executor(), child_spec);
        EXPECT_TRUE(started) << format_app_error(started.error());
        return started ? std::move(*started) : nullptr;
    };
    // The scratch folder the launcher's child was given and the child's pid, from its first line.
    auto named = [&](child::Child& launcher) {
        auto line = run(io, launcher.read_line(OutputStream::Standard));
        std::istringstream words(line && *line ? **line : std::string());
        std::string folder;
        pid_t pid = 0;
        words >> folder >> pid;
        return std::pair{std::filesystem::path(folder), pid};
    };
    std::string const names_itself = "echo \"$TMPDIR $$\"; exec /bin/sleep 600";

    auto ending = launch("--own-scratch-then-end", names_itself);
    ASSERT_TRUE(ending);
    auto [left_at_end, ended_child] = named(*ending);
    ASSERT_TRUE(run(io, ending->wait()));
    EXPECT_FALSE(std::filesystem::exists(left_at_end)) << "the program ended before its child's folder went";

    auto killed = launch("--own-scratch", names_itself);
    auto running = launch("--own-scratch", names_itself);
    ASSERT_TRUE(killed && running);
    auto [left_by_kill, killed_child] = named(*killed);
    auto [held, running_child] = named(*running);
    ASSERT_TRUE(std::filesystem::is_directory(left_by_kill) && std::filesystem::is_directory(held));
    ::kill(killed->pid(), SIGKILL);
    ASSERT_TRUE(run(io, killed->wait()));
    EXPECT_TRUE(gone_within(killed_child, 5s));
    EXPECT_TRUE(std::filesystem::exists(left_by_kill)) << "nothing removes what a killed program held";

    auto const of_the_form = [&](std::string kind) {
        return temporary.path() / (std::string(scratch_folder_start) + kind + new_uuid_v4());
    };
    auto const unheld = of_the_form("child-");
    auto const link = of_the_form("child-");
    auto const file = of_the_form("child-");
    auto const older_form = temporary.path() / "tarvex-child-a1b2c3";
    // The system's temporary folder is everyone's: another user's folder of the form is theirs.
    auto const anothers = of_the_form("child-");
    std::filesystem::create_directories(unheld / "inside");
    std::filesystem::create_directories(anothers / "inside");
    bool const anothers_made = ::chown(anothers.c_str(), 65534, 65534) == 0;
    if (!anothers_made)
        std::cout << "only root makes a folder of another user here: that case is left out\n";
    std::filesystem::create_directories(temporary.path() / "linked");
    std::filesystem::create_directory_symlink(temporary.path() / "linked", link);
    tarvex::testing::write_file(file, "x");
    std::filesystem::create_directories(older_form);

    EXPECT_EQ(sweep_scratch_folders(temporary.path()), 2u);
    EXPECT_FALSE(std::filesystem::exists(left_by_kill));
    EXPECT_FALSE(std::filesystem::exists(unheld));
    EXPECT_TRUE(std::filesystem::exists(held)) << "a running program holds it";
    EXPECT_TRUE(std::filesystem::is_symlink(link) && std::filesystem::exists(temporary.path() / "linked"));
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    EXPECT_TRUE(std::filesystem::exists(older_form));
    if (anothers_made) {
        EXPECT_TRUE(std::filesystem::exists(anothers / "inside")) << "another user's folder";
    }

    ASSERT_TRUE(run(io, running->end_tree(5s)));
    EXPECT_TRUE(gone_within(running_child, 5s));
    EXPECT_EQ(sweep_scratch_folders(temporary.path()), 1u) << "its program is gone now";
    EXPECT_FALSE(std::filesystem::exists(held));
}

TEST(ChildProcess, HandedDataIsReadFromItsDescriptorsAndNothingElseLeaks)
{
    asio::io_context io;
    // Not close-on-exec, at a number that a handed descriptor takes: the frame closes ours.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(::dup2(leaked, 5), 5);
    for (bool under_keeper : {false, true}) {
        SCOPED_TRACE(under_keeper ? "under the keeper named" : "under the keeper beside the program");
        // The datum past a pipe's size comes in a memory file that nothing can change: a write
        // through it fails, and so would one by another process that found it.
        auto child_spec = shell("cat <&3; echo; cat <&4; echo; { printf y >> /proc/self/fd/4; } 2>/dev/null && "
                                "echo writable || echo sealed; ls /proc/self/fd; cat /proc/self/environ /proc/self/cmdline");
        // A datum longer than a pipe holds comes whole all the same.
        child_spec.inherited_data = {"first secret", std::string(child::max_inherited_data_bytes * 64 + 1, 'x')};
        if (under_keeper)
            child_spec.keeper = KEEPER_PATH;
        auto started = start_child(io.get_executor(), child_spec);
        ASSERT_TRUE(started) << format_app_error(started.error());
        auto lines = run(io, read_all(**started));
        ASSERT_GE(lines.size(), 3U);
        EXPECT_EQ(lines[0], "first secret");
        EXPECT_EQ(lines[1], child_spec.inherited_data[1]);
        EXPECT_EQ(lines[2], "sealed");
        std::vector<std::string> const descriptors(lines.begin() + 3, lines.begin() + std::min<std::size_t>(lines.size(), 9));
        EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}))
            << "the standard streams, the two handed data and ls's own directory";
        for (auto it = lines.begin() + 3; it != lines.end(); ++it)
            EXPECT_EQ(it->find("first secret"), std::string::npos) << *it;
        EXPECT_TRUE(run(io, (*started)->wait()));
    }
    ::close(5);
    ::close(leaked);

    auto too_many = shell("true");
    too_many.inherited_data.assign(child::max_inherited_data + 1, "x");
    EXPECT_FALSE(start_child(io.get_executor(), too_many));
    auto too_large = shell("true");
    too_large.inherited_data = {std::string(child::max_inherited_file_bytes + 1, 'x')};
    EXPECT_FALSE(start_child(io.get_executor(), too_large));
}

// Variables added to `c` until its program's path, arguments and environment, each string with its
// NUL, take `total` bytes.
void fill_exec_strings_to(ChildSpec& c, std::size_t total)
{
    std::size_t taken = c.program.native().size() + 1;
    for (auto const& text : c.arguments)
        taken += text.size() + 1;
    for (auto const& text : c.environment)
        taken += text.size() + 1;
    for (int i = 0; taken < total; ++i) {
        std::string entry = "V" + std::to_string(i) + "=";
        auto const room = std::min(child::max_exec_string_bytes, total - taken - 1);
        entry.resize(std::max(room, entry.size()), 'v');
        taken += entry.size() + 1;
        c.environment.push_back(std::move(entry));
    }
}

// What exec would refuse, so that the child never runs, is refused in words before the start:
// one string, or all of them together, past the bounds. Up to them the child runs.
TEST(ChildProcess, AStartHandsAChildNoMoreThanExecTakes)
{
    asio::io_context io;
    std::string const longest(child::max_exec_string_bytes, 'x');
    struct Case {
        char const* why;
        std::function<void(ChildSpec&)> change;
        std::optional<std::string_view> refusal; // none: it starts
    };
    std::vector<Case> const cases{
        {"an argument at the bound", [&](ChildSpec& c) { c.arguments.push_back(longest); }, std::nullopt},
        {"an argument past it", [&](ChildSpec& c) { c.arguments.push_back(longest + "x"); }, "argument of"},
        {"a variable at the bound", [&](ChildSpec& c) { c.environment.push_back("LIST=" + longest.substr(5)); },
         std::nullopt},
        {"a variable past it", [&](ChildSpec& c) { c.environment.push_back("LIST=" + longest); }, "variable LIST of"},
        {"short variables past the bound together",
         [](ChildSpec& c) {
             for (std::size_t i = 0; i * 1024 <= child::max_exec_bytes; ++i)
                 c.environment.push_back("V" + std::to_string(i) + "=" + std::string(1024, 'v'));
         },
         "arguments and environment of"},
        // exec counts each string's NUL and the program's path as argv[0].
        {"strings at the bound with their NULs and the program's path",
         [](ChildSpec& c) { fill_exec_strings_to(c, child::max_exec_bytes); }, std::nullopt},
        {"strings past the bound only with their NULs and the program's path",
         [](ChildSpec& c) { fill_exec_strings_to(c, child::max_exec_bytes + 1); }, "arguments and environment of"},
    };
    for (auto const& c : cases) {
        auto child_spec = shell("true");
        c.change(child_spec);
        auto started = start_child(io.get_executor(), child_spec);
        EXPECT_EQ(started.has_value(), !c.refusal) << c.why;
        if (started) {
            EXPECT_TRUE(run(io, (*started)->wait())) << c.why;
            continue;
        }
        if (c.refusal) {
            EXPECT_NE(started.error().message().find(*c.refusal), std::string::npos) << started.error().message();
        }
    }
}

// ---- A tree under the keeper ------------------------------------------------------------------

ChildSpec kept(std::string script)
{
    auto child_spec = shell(std::move(script));
    child_spec.keeper = KEEPER_PATH;
    return child_spec;
}


// Pidfds of the pids that a child prints, one a line, up to a line "started".
std::vector<int> watch_printed_pids(asio::io_context& io, child::Child& child)
{
    std::vector<int> watches;
    while (true) {
        auto line = run(io, child.read_line(OutputStream::Standard, 64));
        if (!line || !*line || **line == "started")
            break;
        watches.push_back(static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(**line), 0)));
    }
    return watches;
}

// The program's tree: a sleeper, and a sleeper in a session of its own whose parent has already
// ended, so that neither the group nor the parent chain reaches it from the program any more.
constexpr char const* orphaning_tree = "/bin/sleep 304 & echo $!\n"
                                       "/bin/sh -c 'setsid /bin/sleep 305 & echo $!'\n"
                                       "echo started\n"
                                       "wait";

TEST(KeptTree, NothingOfTheTreeOutlivesAKilledProgram)
{
    asio::io_context io;
    // The driver stands for the program: it starts the tree through the frame and is SIGKILLed.
    ChildSpec driver_spec;
    driver_spec.program = CHILD_LAUNCHER_PATH;
    driver_spec.arguments = {KEEPER_PATH, orphaning_tree};
    driver_spec.standard_output = StreamMode::Pipe;
    auto driver = start_child(io.get_executor(), driver_spec);
    ASSERT_TRUE(driver);
    auto watches = watch_printed_pids(io, **driver);
    ASSERT_EQ(watches.size(), 2U);
    for (int watch : watches)
        ASSERT_GE(watch, 0);

    ::kill((*driver)->pid(), SIGKILL);
    EXPECT_TRUE(ended_within(watches[0], 1s)) << "the sleeper outlived the killed program";
    EXPECT_TRUE(ended_within(watches[1], 1s)) << "the orphaned setsid sleeper outlived the killed program";
    for (int watch : watches)
        ::close(watch);
    ASSERT_TRUE(run(io, (*driver)->wait()));
}

TEST(KeptTree, TheProgramsStatusStreamsAndPidPassThrough)
{
    struct Case {
        char const* script;
        std::optional<int> code;
        std::optional<int> signal;
    };
    Case const cases[] = {
        {"exit 0", 0, std::nullopt},
        {"exit 7", 7, std::nullopt},
        {"kill -TERM $$", std::nullopt, SIGTERM},
        {"kill -KILL $$", std::nullopt, SIGKILL},
    };
    asio::io_context io;
    for (auto const& each : cases) {
        auto started = start_child(io.get_executor(), kept(each.script));
        ASSERT_TRUE(started) << each.script;
        auto status = run(io, (*started)->wait());
        ASSERT_TRUE(status) << each.script;
        EXPECT_EQ(status->code, each.code) << each.script;
        EXPECT_EQ(status->signal, each.signal) << each.script;
    }

    // The program reads and writes the frame's pipes itself, and its pid is the handle's.
    auto echo = kept("echo $$; echo to-error >&2; cat; ls /proc/self/fd");
    echo.standard_input = StreamMode::Pipe;
    echo.standard_error = StreamMode::Pipe;
    auto started = start_child(io.get_executor(), echo);
    ASSERT_TRUE(started);
    auto& child = **started;
    ASSERT_TRUE(run(io, child.write("line one\nline two\n", 1s)));
    child.close_input();
    auto lines = run(io, read_all(child));
    ASSERT_GE(lines.size(), 3U);
    EXPECT_EQ(lines[0], std::to_string(child.pid()));
    EXPECT_EQ(lines[1], "line one");
    EXPECT_EQ(lines[2], "line two");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), (std::vector<std::string>{"0", "1", "2", "3"}))
        << "only the standard streams (and ls's own directory) reach the program";
    auto error_line = run(io, child.read_line(OutputStream::Error, 64));
    ASSERT_TRUE(error_line && *error_line);
    EXPECT_EQ(**error_line, "to-error");
    auto status = run(io, child.wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
}

TEST(KeptTree, WhatTheProgramLeftEndsWhenItEndsOrItsKeeperIsTold)
{
    asio::io_context io;
    // The program ends on its own, once the test watches what it started.
    auto ending_spec = kept("setsid /bin/sleep 306 & echo $!; echo started; read word; exit 3");
    ending_spec.standard_input = StreamMode::Pipe;
    auto ending = start_child(io.get_executor(), ending_spec);
    ASSERT_TRUE(ending);
    auto watches = watch_printed_pids(io, **ending);
    ASSERT_EQ(watches.size(), 1U);
    ASSERT_GE(watches[0], 0);
    ASSERT_TRUE(run(io, (*ending)->write("go\n", 5s)));
    auto status = run(io, (*ending)->wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 3);
    EXPECT_TRUE(ended_within(watches[0], 1s)) << "a setsid child outlived the program";
    ::close(watches[0]);

    // SIGTERM to the keeper reaches the program, and its end ends the rest.
    auto told = start_child(io.get_executor(), kept(orphaning_tree));
    ASSERT_TRUE(told);
    watches = watch_printed_pids(io, **told);
    ASSERT_EQ(watches.size(), 2U);
    ::kill(tarvex::testing::parent_of((*told)->pid()), SIGTERM);
    status = run(io, (*told)->wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGTERM);
    for (int watch : watches) {
        EXPECT_TRUE(ended_within(watch, 1s));
        ::close(watch);
    }

    // The frame's own ending still reaches the whole tree.
    auto ended = start_child(io.get_executor(), kept(orphaning_tree));
    ASSERT_TRUE(ended);
    watches = watch_printed_pids(io, **ended);
    ASSERT_EQ(watches.size(), 2U);
    auto killed = run(io, (*ended)->end_tree(1s));
    ASSERT_TRUE(killed) << format_app_error(killed.error());
    for (int watch : watches) {
        EXPECT_TRUE(ended_within(watch, 1s));
        ::close(watch);
    }
}

// Once the start is told, the keeper holds no end of the program's streams or data: a program
// that closes its input at once makes the next write fail, never fill a pipe nobody reads.
TEST(KeptTree, TheKeeperHoldsNothingOfTheProgramOnceTheStartIsTold)
{
    asio::io_context io;
    for (int round = 0; round < 20; ++round) {
        auto child_spec = kept("exec /bin/sleep 600");
        child_spec.standard_input = StreamMode::Pipe;
        child_spec.standard_output = StreamMode::Pipe;
        child_spec.standard_error = StreamMode::Pipe;
        child_spec.inherited_data = {"secret"};
        auto started = start_child(io.get_executor(), child_spec);
        ASSERT_TRUE(started) << format_app_error(started.error());
        // The program's parent is its keeper.
        auto const program = std::to_string((*started)->pid());
        auto const keeper = std::to_string(tarvex::testing::parent_of((*started)->pid()));
        ASSERT_NE(keeper, "0");
        auto const targets = [](std::string const& pid) {
            std::set<std::string> found;
            std::error_code error;
            for (std::filesystem::directory_iterator it("/proc/" + pid + "/fd", error), end; !error && it != end;
                 it.increment(error)) {
                std::error_code unreadable;
                auto target = std::filesystem::read_symlink(it->path(), unreadable);
                if (!unreadable && target.string().starts_with("pipe:"))
                    found.insert(target.string());
            }
            return found;
        };
        auto const programs = targets(program);
        ASSERT_EQ(programs.size(), 4U); // input, output, error and the data
        std::vector<std::string> held;
        for (auto const& target : targets(keeper))
            if (programs.contains(target))
                held.push_back(target);
        EXPECT_TRUE(held.empty()) << "round " << round << ": " << ::testing::PrintToString(held);
        EXPECT_TRUE((*started)->terminate());
        (void)run(io, (*started)->wait());
    }
}

TEST(KeptTree, AProgramOrKeeperThatCannotStartIsAStartFailure)
{
    asio::io_context io;
    ChildSpec missing;
    missing.program = "/nonexistent/program";
    missing.keeper = KEEPER_PATH;
    auto started = start_child(io.get_executor(), missing);
    ASSERT_FALSE(started);
    EXPECT_NE(format_app_error(started.error()).find("No such file"), std::string::npos) << format_app_error(started.error());

    auto no_keeper = shell("true");
    no_keeper.keeper = "/nonexistent/tarvex-keeper";
    EXPECT_FALSE(start_child(io.get_executor(), no_keeper));
    auto relative_keeper = shell("true");
    relative_keeper.keeper = "tarvex-keeper";
    EXPECT_FALSE(start_child(io.get_executor(), relative_keeper));
}

// ---- Every tree ends with its top, its owner or the program --------------------------------

// The top prints its own pid, a grandchild's in its group and a setsid grandchild's, then waits
// for a line on its input and does what `then` says.
std::string tree_that(std::string const& then)
{
    return "echo $$\n"
           "/bin/sleep 320 & echo $!\n"
           "setsid /bin/sleep 321 & echo $!\n"
           "echo started\n"
           "read line\n" +
           then;
}

std::vector<std::string> const tree_members = {"the top", "its grandchild", "its setsid grandchild"};
constexpr int already_gone = -2;

TEST(EveryTree, EndsWithItsTopItsOwnerOrTheProgramWhoeverEndsFirst)
{
    enum class Ending { TopExits, TopCrashes, OwnerEndsTheTree, OwnerDropsTheHandle, ProgramKilled, CapturedRunTimesOut };
    struct Case {
        char const* name;
        Ending ending;
    };
    Case const cases[] = {
        {"the top exits", Ending::TopExits},
        {"the top crashes", Ending::TopCrashes},
        {"the owner ends the tree", Ending::OwnerEndsTheTree},
        {"the owner drops the handle", Ending::OwnerDropsTheHandle},
        {"the program is killed", Ending::ProgramKilled},
        {"a captured run outlives its deadline", Ending::CapturedRunTimesOut},
    };
    asio::io_context io;
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        // No keeper is named anywhere here: every start goes under the one beside the program.
        // The killed program gives its tree no input, so there the top must outlast its end of input.
        std::string const script = tree_that(each.ending == Ending::TopCrashes      ? "ulimit -c 0; kill -SEGV $$"
                                             : each.ending == Ending::ProgramKilled ? "exec /bin/sleep 323"
                                                                                    : "exit 0");
        std::vector<int> watches;
        if (each.ending == Ending::CapturedRunTimesOut) {
            // The captured run reads its output whole, so the pids come through a file.
            tarvex::testing::TempDirectory pids_folder("tarvex-captured");
            auto const pids = pids_folder.path() / "pids";
            auto ran = run(io, run_captured(shell("exec > " + pids.string() + "\n" + tree_that("exec /bin/sleep 322")),
                                            500ms, tarvex::testing::ample_capture));
            ASSERT_FALSE(ran);
            EXPECT_EQ(ran.error().kind(), AppErrorKind::Timeout);
            std::ifstream in(pids);
            for (std::string line; std::getline(in, line) && line != "started";) {
                // The dropped handle may have ended the tree already: a pid that is gone ended.
                auto watch = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(line), 0));
                watches.push_back(watch < 0 && errno == ESRCH ? already_gone : watch);
            }
        } else if (each.ending == Ending::ProgramKilled) {
            ChildSpec driver_spec;
            driver_spec.program = CHILD_LAUNCHER_PATH;
            driver_spec.arguments = {script};
            driver_spec.standard_output = StreamMode::Pipe;
            auto driver = start_child(io.get_executor(), driver_spec);
            ASSERT_TRUE(driver) << format_app_error(driver.error());
            watches = watch_printed_pids(io, **driver);
            ::kill((*driver)->pid(), SIGKILL);
            ASSERT_TRUE(run(io, (*driver)->wait()));
        } else {
            auto child_spec = shell(script);
            child_spec.standard_input = StreamMode::Pipe;
            auto started = start_child(io.get_executor(), child_spec);
            ASSERT_TRUE(started) << format_app_error(started.error());
            auto& top = **started;
            watches = watch_printed_pids(io, top);
            switch (each.ending) {
            case Ending::TopExits:
            case Ending::TopCrashes: {
                ASSERT_TRUE(run(io, top.write("go\n", 1s)));
                auto status = run(io, top.wait());
                ASSERT_TRUE(status) << format_app_error(status.error());
                if (each.ending == Ending::TopExits)
                    EXPECT_EQ(status->code, 0);
                else
                    EXPECT_EQ(status->signal, SIGSEGV);
                break;
            }
            case Ending::OwnerEndsTheTree:
                EXPECT_TRUE(run(io, top.end_tree(1s)));
                break;
            default:
                started->reset();
                break;
            }
        }
        ASSERT_EQ(watches.size(), tree_members.size());
        for (std::size_t i = 0; i < watches.size(); ++i) {
            if (watches[i] == already_gone)
                continue;
            ASSERT_GE(watches[i], 0) << tree_members[i];
            EXPECT_TRUE(ended_within(watches[i], 2s)) << tree_members[i] << " outlived its owner";
            ::close(watches[i]);
        }
    }
}

TEST(EveryTree, WhatIsLeftOfTheGroupEndsWhenItsLeaderIsReapedEvenIfTheKeeperWasKilled)
{
    asio::io_context io;
    auto child_spec = shell(tree_that("exit 0"));
    child_spec.standard_input = StreamMode::Pipe;
    auto started = start_child(io.get_executor(), child_spec);
    ASSERT_TRUE(started) << format_app_error(started.error());
    auto& top = **started;
    auto watches = watch_printed_pids(io, top);
    ASSERT_EQ(watches.size(), 3U);
    // Killed, the keeper ends nothing: its program and the grandchild in its group are left.
    ::kill(tarvex::testing::parent_of(top.pid()), SIGKILL);
    auto status = run(io, top.wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_TRUE(ended_within(watches[0], 2s)) << "the top outlived its keeper's reaping";
    EXPECT_TRUE(ended_within(watches[1], 2s)) << "the grandchild outlived its keeper's reaping";
    // The setsid grandchild left the group and lost its keeper: nothing can find it any more.
    ::syscall(SYS_pidfd_send_signal, watches[2], SIGKILL, nullptr, 0);
    for (int watch : watches)
        ::close(watch);
}

TEST(EveryTree, AMissingKeeperIsAStartFailureThatSaysSo)
{
    asio::io_context io;
    auto child_spec = shell("true");
    child_spec.keeper = "/nonexistent/tarvex-keeper";
    auto started = start_child(io.get_executor(), child_spec);
    ASSERT_FALSE(started);
    EXPECT_NE(format_app_error(started.error()).find("the keeper /nonexistent/tarvex-keeper cannot run"),
              std::string::npos)
        << format_app_error(started.error());
}

} // namespace
} // namespace tarvex::platform

namespace tarvex::platform {
namespace {

// The look that never waits, and the polite end that the keeper passes on to the program.
TEST(ChildProcess, TryWaitLooksWithoutWaitingAndTerminateEndsTheProgram)
{
    asio::io_context io;
    auto shell_child = shell("trap 'exit 7' TERM; echo ready; while :; do sleep 0.05; done");
    auto started = start_child(io.get_executor(), shell_child);
    ASSERT_TRUE(started) << format_app_error(started.error());
    auto& process = **started;
    EXPECT_EQ(*run(io, process.read_line(OutputStream::Standard)), std::optional<std::string>("ready"));
    auto running = process.try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);
    ASSERT_TRUE(process.terminate());
    std::optional<child::ExitStatus> ended;
    bool looked_at = true;
    tarvex::testing::eventually([&] {
        auto looked = process.try_wait();
        looked_at = looked.has_value();
        if (looked_at)
            ended = *looked;
        return !looked_at || ended.has_value();
    });
    ASSERT_TRUE(looked_at);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_code(), 7);
    // Reaped: nothing is signalled by its pid any more.
    EXPECT_FALSE(process.terminate());
    EXPECT_EQ((*process.try_wait())->exit_code(), 7);

    auto killed = start_child(io.get_executor(), shell("kill -KILL $$"));
    ASSERT_TRUE(killed);
    auto status = run(io, (*killed)->wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->exit_code(), 128 + SIGKILL);
}

} // namespace
} // namespace tarvex::platform
