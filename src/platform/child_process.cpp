#include "platform/child_process.hpp"

// Guarantees and the rules that keep them:
// (1) Every child is forked by the spawner thread, which lives as long as the program:
//     PR_SET_PDEATHSIG follows the thread that forked, not the process, so a child forked by a
//     pool thread that later ends would be killed with it, or one forked by a thread that the
//     program outlives would not die with the program.
// (2) Between clone and exec the child calls only async-signal-safe functions and writes no
//     memory but its own stack: it shares our memory (CLONE_VM), the program is multi-threaded
//     and another thread may have held the allocator's lock at the clone.
// (3) A child is reaped only through waitid on its pidfd, by its handle or by the background
//     reaper, and never by pid. Until it is reaped its pid (and so its process group id) cannot
//     be reused, so signalling the group before the reaping can never hit a stranger; after the
//     reaping nothing is sent by pid any more (reaped_ is checked under mutex_).
// (4) Descendants outside the group are signalled through pidfds opened after their identity
//     (parent and start time from /proc) was checked again, so a reused pid is never hit.
// (5) For a tree under the keeper, the process we start, signal by group and reap is the keeper;
//     the program is the keeper's child, and its pid is only reported to the caller (pid()).
// (6) Every tied child starts under a keeper: the one the caller names, else the one shipped
//     beside the running program. A tree whose top ended would otherwise lose its orphans to
//     init, out of reach of every tree end.
// (7) The group is killed once its leader has ended, just before the leader is reaped: its
//     zombie still holds the group's id, so nothing but what is left of the tree is hit, and
//     nothing of the group outlives its leader's reaping.
// (8) A child's own scratch folder (Scratch::OwnFolder) is removed at its reaping, by its handle
//     or by the background reaper, never before: the keeper is reaped only once its tree has
//     ended, so nothing of the tree can still write there. The program's end waits a moment for
//     the reaper's (its handle was dropped, as a cut command drops it); what a killed program
//     left, the next start's sweep takes (platform/paths.hpp).

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/async.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/keeper/keeper.hpp"
#include "platform/paths.hpp"
#include "platform/process_limits.hpp"
#include "platform/process_tree.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace tarvex::platform {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using child::ChildSpec;
using child::ExitStatus;
using child::StreamMode;

namespace {

constexpr std::string_view child_target = "tarvex::platform::child";

ExitStatus status_from(siginfo_t const& info)
{
    ExitStatus status;
    if (info.si_code == CLD_EXITED)
        status.code = info.si_status;
    else
        status.signal = info.si_status;
    return status;
}

// A child's scratch folder: dropped once its tree has ended, which removes it (links inside are
// removed, never followed).
using ScratchFolder = std::unique_ptr<install::StagingFolder>;

// How long the program's end waits for the reaper to remove the scratch folders of trees whose
// handles were dropped: they were killed then, so this is a net, not the work.
constexpr auto dropped_scratch_exit_bound = std::chrono::seconds(2);

// ---- The spawner thread and the background reaper -------------------------------------------

// One thread forks every child (1) and reaps the children nobody waits for: detached programs
// and children whose handle was dropped. Intentionally never destroyed: its thread must outlive
// every child it started, up to the program's exit. It holds no runtime resource.
class Spawner {
public:
    static Spawner& instance()
    {
        static Spawner* spawner = new Spawner();
        return *spawner;
    }

    template <class F>
    auto run(F job) -> decltype(job())
    {
        std::packaged_task<decltype(job())()> task(std::move(job));
        auto done = task.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.emplace_back([&task] { task(); });
        }
        wake();
        return done.get();
    }

    // Reaps the process behind `pidfd` when it ends, then removes its scratch folder; takes the
    // descriptor.
    void adopt(int pidfd, std::string program, bool report_failure, ScratchFolder scratch)
    {
        {
            std::lock_guard lock(mutex_);
            if (scratch)
                ++scratch_pending_;
            adopted_.push_back({FileDescriptor(pidfd), std::move(program), report_failure, std::move(scratch)});
        }
        wake();
    }

    // Waits at most `bound` until every adopted tree's scratch folder is gone.
    bool wait_for_adopted_scratch(std::chrono::milliseconds bound)
    {
        std::unique_lock lock(mutex_);
        return scratch_removed_.wait_for(lock, bound, [this] { return scratch_pending_ == 0; });
    }

private:
    struct Adopted {
        FileDescriptor pidfd;
        std::string program;
        bool report_failure = false;
        ScratchFolder scratch;
    };

    Spawner() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        // A child that exits while we write to its pipe must fail that write with EPIPE, not end
        // the program with SIGPIPE. Children get the default disposition back before exec.
        ::signal(SIGPIPE, SIG_IGN);
        std::thread([this] { loop(); }).detach();
        // The trees a cut command dropped on the way out end within moments: the program's end
        // waits for their scratch folders to go (8).
        std::atexit(wait_at_exit);
        std::at_quick_exit(wait_at_exit);
    }

    static void wait_at_exit() { (void)instance().wait_for_adopted_scratch(dropped_scratch_exit_bound); }

    void wake()
    {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_fd_.get(), &one, sizeof one);
    }

    void loop()
    {
        std::vector<Adopted> watched;
        while (true) {
            std::vector<pollfd> fds;
            fds.push_back({wake_fd_.get(), POLLIN, 0});
            for (auto const& entry : watched)
                fds.push_back({entry.pidfd.get(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
                continue;
            if (fds[0].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto read = ::read(wake_fd_.get(), &count, sizeof count);
            }
            std::deque<std::function<void()>> jobs;
            {
                std::lock_guard lock(mutex_);
                jobs.swap(jobs_);
                for (auto& entry : adopted_)
                    watched.push_back(std::move(entry));
                adopted_.clear();
            }
            for (auto& job : jobs)
                job();
            std::erase_if(watched, [this](Adopted& entry) {
                if (!reap_if_ended(entry))
                    return false;
                if (entry.scratch) {
                    entry.scratch.reset(); // (8)
                    std::lock_guard lock(mutex_);
                    --scratch_pending_;
                    scratch_removed_.notify_all();
                }
                return true;
            });
        }
    }

    static bool reap_if_ended(Adopted& entry)
    {
        siginfo_t info{};
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(entry.pidfd.get()), &info, WEXITED | WNOHANG) != 0)
            return errno == ECHILD; // already reaped by someone: nothing left to watch
        if (info.si_pid == 0)
            return false;
        auto status = status_from(info);
        if (entry.report_failure && !status.success())
            log::warn(child_target, "a detached program ended with a failure",
                      {{"program", entry.program},
                       {"exit_code", status.code.value_or(-1)},
                       {"signal", status.signal.value_or(0)}});
        return true;
    }

    FileDescriptor wake_fd_;
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    std::vector<Adopted> adopted_;
    std::size_t scratch_pending_ = 0; // adopted trees whose scratch folder is not removed yet
    std::condition_variable scratch_removed_;
};

// ---- Starting ---------------------------------------------------------------------------------

enum class Tie { ToProgram, Detached };

struct Launched {
    pid_t pid = -1;         // the process we started: the program, or its keeper
    pid_t program_pid = -1; // the program's own
    FileDescriptor pidfd;
    FileDescriptor input;  // our end of the child's standard input, when piped
    FileDescriptor output; // our end of its standard output, when piped
    FileDescriptor error;  // our end of its standard error, when piped
};

bool has_nul(std::string const& text) { return !is_system_text(text); }

// The keeper shipped beside the running program (6), found once.
std::filesystem::path const& keeper_beside_program()
{
    static std::filesystem::path const keeper = [] {
        std::error_code error;
        auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        return (error ? std::filesystem::path("/") : self.parent_path()) / child::keeper_program_name;
    }();
    return keeper;
}

Result<void> check_child_spec(ChildSpec const& child_spec)
{
    if (!child_spec.program.is_absolute() || has_nul(child_spec.program.string()))
        return std::unexpected(AppError::invalid_input("a child program needs an absolute path"));
    if (child_spec.keeper && (!child_spec.keeper->is_absolute() || has_nul(child_spec.keeper->string())))
        return std::unexpected(AppError::invalid_input("a child keeper needs an absolute path"));
    // Each string costs its bytes and its NUL; the program's path is argv[0].
    std::size_t exec_bytes = child_spec.program.native().size() + 1;
    for (auto const& argument : child_spec.arguments) {
        if (has_nul(argument))
            return std::unexpected(AppError::invalid_input("a child argument holds a NUL byte"));
        if (argument.size() > child::max_exec_string_bytes)
            return std::unexpected(AppError::invalid_input("a child argument of " + std::to_string(argument.size()) +
                                                           " bytes is longer than a start hands a child"));
        exec_bytes += argument.size() + 1;
    }
    for (auto const& entry : child_spec.environment) {
        if (has_nul(entry) || entry.find('=') == std::string::npos || entry.front() == '=')
            return std::unexpected(AppError::invalid_input("a child environment entry is not NAME=value"));
        if (entry.size() > child::max_exec_string_bytes)
            return std::unexpected(AppError::invalid_input("the child environment variable " +
                                                           utf8_lossy(entry.substr(0, entry.find('='))) + " of " +
                                                           std::to_string(entry.size()) +
                                                           " bytes is longer than a start hands a child"));
        exec_bytes += entry.size() + 1;
    }
    if (exec_bytes > child::max_exec_bytes)
        return std::unexpected(AppError::invalid_input("a child's arguments and environment of " +
                                                       std::to_string(exec_bytes) +
                                                       " bytes are more than a start hands a child"));
    if (child_spec.working_directory && has_nul(child_spec.working_directory->string()))
        return std::unexpected(AppError::invalid_input("a child working directory holds a NUL byte"));
    if (child_spec.inherited_data.size() > child::max_inherited_data)
        return std::unexpected(AppError::invalid_input("a child is handed too many descriptors"));
    for (auto const& data : child_spec.inherited_data)
        if (data.size() > child::max_inherited_file_bytes)
            return std::unexpected(AppError::invalid_input("a child is handed more bytes than a start hands a child"));
    return {};
}

__attribute__((no_sanitize_address)) void close_from(unsigned first, unsigned last) // async-signal-safe
{
    if (first <= last)
        ::syscall(SYS_close_range, first, last, 0);
}

// The child runs on a stack of our own before exec: AddressSanitizer's bookkeeping for calls
// that never return (_exit, exec) would take that stack for a corrupted one of ours.
#define TARVEX_CHILD_SIDE __attribute__((no_sanitize_address))

[[noreturn]] TARVEX_CHILD_SIDE void fail_child(int report_fd, int error_number) // async-signal-safe
{
    [[maybe_unused]] auto written = ::write(report_fd, &error_number, sizeof error_number);
    ::_exit(127);
}

// The standard streams and the handed data.
constexpr int max_placed_descriptors = 3 + static_cast<int>(child::max_inherited_data);

struct ChildStart {
    Tie tie;
    pid_t parent;
    int sources[max_placed_descriptors]; // our descriptors, placed at `targets` in the child
    int targets[max_placed_descriptors];
    int placed;
    int report_fd;
    int report_target;     // above every target: where the report pipe goes in the child
    bool report_inherited; // the keeper reports through it, so it stays open across exec
    char const* program;
    char* const* argv;
    char* const* envp;
    char const* directory;
    rlim_t descriptor_limit; // the soft limit the program started with; 0 leaves ours
};

// Runs in the child before exec: async-signal-safe calls only, and writes only to its own stack
// (2). Never returns.
[[noreturn]] TARVEX_CHILD_SIDE void become_child(ChildStart const& start)
{
    int report = start.report_fd;
    if (start.tie == Tie::ToProgram) {
        if (::setpgid(0, 0) != 0)
            fail_child(report, errno);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            fail_child(report, errno);
        // The program may have died between the fork and the prctl: then nobody would kill us.
        if (::getppid() != start.parent)
            ::_exit(127);
    } else if (::setsid() < 0) {
        fail_child(report, errno);
    }
    // Dispositions and the mask cross exec: give the program the defaults (SIGPIPE is ignored here).
    struct sigaction defaults{};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP)
            ::sigaction(signal, &defaults, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Every source moves above the highest target first, so that placing one descriptor never
    // overwrites a source still to be placed.
    int const above = start.report_target + 1;
    int moved[max_placed_descriptors];
    for (int i = 0; i < start.placed; ++i)
        if ((moved[i] = ::fcntl(start.sources[i], F_DUPFD_CLOEXEC, above)) < 0)
            fail_child(report, errno);
    int moved_report = ::fcntl(report, F_DUPFD_CLOEXEC, above);
    if (moved_report < 0)
        fail_child(report, errno);
    report = moved_report;
    for (int i = 0; i < start.placed; ++i)
        if (::dup2(moved[i], start.targets[i]) < 0)
            fail_child(report, errno);
    // The report pipe is close-on-exec, so that a successful exec tells the parent it worked,
    // unless the keeper reports through it.
    if (::dup3(report, start.report_target, start.report_inherited ? 0 : O_CLOEXEC) < 0)
        fail_child(report, errno);
    report = start.report_target;
    // Every other descriptor closes, whether or not its owner asked for close-on-exec.
    close_from(static_cast<unsigned>(start.report_target) + 1, ~0U);
    if (start.directory != nullptr && ::chdir(start.directory) != 0)
        fail_child(report, errno);
    if (start.descriptor_limit != 0) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > start.descriptor_limit) {
            limit.rlim_cur = start.descriptor_limit;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    }
    ::execve(start.program, start.argv, start.envp);
    fail_child(report, errno);
}

// Large enough for the few libc calls the child makes before exec.
constexpr std::size_t child_stack_bytes = 256 << 10;

TARVEX_CHILD_SIDE int child_entry(void* argument)
{
    become_child(*static_cast<ChildStart const*>(argument));
}

// The child shares our memory and we wait until it has called exec (as posix_spawn does): no
// page tables are copied, which a fork of a large program would spend most of its time on.
// Every signal is blocked meanwhile, so that no handler of ours runs on the child's stack
// before it restored the defaults.
pid_t clone_child(ChildStart& start)
{
    static std::unique_ptr<char[]> stack(new char[child_stack_bytes]); // the spawner thread's only (1)
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = ::clone(&child_entry, stack.get() + child_stack_bytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    int error_number = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error_number;
    return pid;
}

// What the child executes, built before the fork (2): the argument and environment vectors
// point into the strings, so the record is filled where it stands and never moved.
struct ExecImage {
    std::string program;  // what the caller named
    std::string executed; // what runs: the program, or the keeper that starts it (6)
    std::string report_target_text;
    std::string directory;
    std::vector<char*> argv;
    std::vector<char*> envp;

    ExecImage() = default;
    ExecImage(ExecImage const&) = delete;
    ExecImage& operator=(ExecImage const&) = delete;
};

// A kept tree starts the keeper, which starts the program with the rest of the argument vector.
[[nodiscard]] Result<void> prepare_exec_image(ChildSpec const& child_spec, bool kept, int report_target,
                                              ExecImage& image)
{
    image.report_target_text = std::to_string(report_target);
    image.program = child_spec.program.string();
    image.executed = kept ? child_spec.keeper.value_or(keeper_beside_program()).string() : image.program;
    // A keeper that is missing must not read as a missing program.
    if (kept && ::access(image.executed.c_str(), X_OK) != 0) {
        int const error_number = errno;
        return std::unexpected(AppError::io(io_error_kind_from_errno(error_number),
                                            "the keeper " + image.executed + " cannot run: " +
                                                AppError::io_from_errno(error_number).message()));
    }
    image.argv.push_back(image.executed.data());
    if (kept) {
        image.argv.push_back(image.report_target_text.data());
        image.argv.push_back(image.program.data());
    }
    for (auto const& argument : child_spec.arguments)
        image.argv.push_back(const_cast<char*>(argument.c_str()));
    image.argv.push_back(nullptr);
    for (auto const& entry : child_spec.environment)
        image.envp.push_back(const_cast<char*>(entry.c_str()));
    image.envp.push_back(nullptr);
    image.directory = child_spec.working_directory ? child_spec.working_directory->string() : std::string();
    return {};
}

// The descriptors placed in the child, each closed on our side once the child has them.
struct ChildEnds {
    FileDescriptor standard[3];
    FileDescriptor null_device;
    std::vector<FileDescriptor> handed;
};

void place(ChildStart& start, int source, int target)
{
    start.sources[start.placed] = source;
    start.targets[start.placed] = target;
    ++start.placed;
}

// Standard input, output and error: a pipe whose other end is ours, /dev/null, or inherited.
[[nodiscard]] Result<void> open_standard_streams(ChildSpec const& child_spec, Launched& launched, ChildEnds& ends,
                                                 ChildStart& start)
{
    StreamMode const modes[3] = {child_spec.standard_input, child_spec.standard_output, child_spec.standard_error};
    FileDescriptor* ours[3] = {&launched.input, &launched.output, &launched.error};
    for (int target = 0; target < 3; ++target) {
        int source = -1;
        if (modes[target] == StreamMode::Pipe) {
            int pipe_ends[2];
            if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
                return std::unexpected(AppError::io_from_errno(errno));
            // The child reads its standard input from the read end and writes the others.
            bool child_reads = target == 0;
            ends.standard[target].reset(child_reads ? pipe_ends[0] : pipe_ends[1]);
            ours[target]->reset(child_reads ? pipe_ends[1] : pipe_ends[0]);
            source = ends.standard[target].get();
        } else if (modes[target] == StreamMode::Closed) {
            if (ends.null_device.get() < 0)
                ends.null_device.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
            if (ends.null_device.get() < 0)
                return std::unexpected(AppError::io_from_errno(errno));
            source = ends.null_device.get();
        }
        if (source >= 0)
            place(start, source, target);
    }
    return {};
}

// A datum longer than a pipe holds: a memory file holding it, sealed so that nothing changes it,
// read from its start.
[[nodiscard]] Result<FileDescriptor> sealed_memory_file(std::string const& data)
{
    FileDescriptor file(::memfd_create("tarvex-handed", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (file.get() < 0)
        return std::unexpected(AppError::io_from_errno(errno));
    TRY(write_all(file.get(), data));
    if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
        ::lseek(file.get(), 0, SEEK_SET) != 0)
        return std::unexpected(AppError::io_from_errno(errno));
    return file;
}

// Each handed datum waits in a pipe of its own, written whole and closed: the pipe holds it
// (a longer one goes in a memory file), so the write never waits for the child.
[[nodiscard]] Result<void> hand_inherited_data(ChildSpec const& child_spec, ChildEnds& ends, ChildStart& start)
{
    for (auto const& data : child_spec.inherited_data) {
        if (data.size() > child::max_inherited_data_bytes) {
            ends.handed.push_back(TRY(sealed_memory_file(data)));
            place(start, ends.handed.back().get(), 3 + static_cast<int>(ends.handed.size()) - 1);
            continue;
        }
        int pipe_ends[2];
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
            return std::unexpected(AppError::io_from_errno(errno));
        FileDescriptor write_end(pipe_ends[1]);
        ends.handed.emplace_back(pipe_ends[0]);
        ::fcntl(write_end.get(), F_SETFL, O_NONBLOCK);
        TRY(write_all(write_end.get(), data));
        place(start, ends.handed.back().get(), 3 + static_cast<int>(ends.handed.size()) - 1);
    }
    return {};
}

// What the child said through the report pipe before its exec closed it.
struct StartReport {
    int error = 0;             // 0: the exec went through
    bool from_keeper = false;  // the keeper wrote a whole KeeperReport
    KeeperReport keeper{};
};

// Nothing (the exec closed the pipe), an errno from the child before its exec, or, from a keeper,
// its KeeperReport.
StartReport read_start_report(int report_fd, bool kept)
{
    char received[sizeof(KeeperReport)];
    std::size_t got = 0;
    while (got < sizeof received) {
        auto count = ::read(report_fd, received + got, sizeof received - got);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        got += static_cast<std::size_t>(count);
    }
    StartReport report;
    if (kept && got == sizeof report.keeper) {
        std::memcpy(&report.keeper, received, sizeof report.keeper);
        report.from_keeper = true;
        report.error = report.keeper.error;
    } else if (got >= sizeof report.error) {
        std::memcpy(&report.error, received, sizeof report.error);
    } else if (kept) {
        // The keeper ended before it said anything: killed, or it could not run at all.
        report.error = ECHILD;
    }
    return report;
}

// Only for a child that nobody else knows yet: its handle was never made.
void reap_unpublished(pid_t pid)
{
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
}

// Runs on the spawner thread (1).
Result<Launched> launch(ChildSpec const& child_spec, Tie tie)
{
    if (auto checked = check_child_spec(child_spec); !checked)
        return std::unexpected(checked.error());

    bool const kept = tie == Tie::ToProgram;
    int const report_target = 3 + static_cast<int>(child_spec.inherited_data.size());
    ExecImage image;
    TRY(prepare_exec_image(child_spec, kept, report_target, image));

    Launched launched;
    ChildEnds ends;
    ChildStart start{};
    TRY(open_standard_streams(child_spec, launched, ends, start));
    TRY(hand_inherited_data(child_spec, ends, start));
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return std::unexpected(AppError::io_from_errno(errno));
    FileDescriptor report_read(report[0]);
    FileDescriptor report_write(report[1]);

    start.tie = tie;
    start.parent = ::getpid();
    start.report_fd = report_write.get();
    start.report_target = report_target;
    start.report_inherited = kept;
    start.program = image.executed.c_str();
    start.argv = image.argv.data();
    start.envp = image.envp.data();
    start.directory = image.directory.empty() ? nullptr : image.directory.c_str();
    start.descriptor_limit = static_cast<rlim_t>(original_descriptor_limit());
    pid_t pid = clone_child(start);
    if (pid < 0)
        return std::unexpected(AppError::io_from_errno(errno));

    report_write.reset();
    ends = ChildEnds{};
    auto const started = read_start_report(report_read.get(), kept);
    if (started.error != 0) {
        // The child ended itself before exec (or the keeper ends, having started nothing that
        // still runs); nobody else knows its pid yet.
        if (kept)
            ::kill(-pid, SIGKILL);
        reap_unpublished(pid);
        auto failure = AppError::io_from_errno(started.error);
        log::warn(child_target, "a child program could not start",
                  {{"program", started.from_keeper ? image.program : image.executed},
                   {"error", log::Formatted{format_app_error(failure)}}});
        return std::unexpected(std::move(failure));
    }
    launched.pid = pid;
    launched.program_pid = kept ? started.keeper.pid : pid;
    launched.pidfd.reset(pidfd_open(pid));
    if (launched.pidfd.get() < 0) {
        int error_number = errno;
        ::kill(kept ? -pid : pid, SIGKILL);
        reap_unpublished(pid);
        return std::unexpected(AppError::io_from_errno(error_number));
    }
    return launched;
}

// ---- The handle -------------------------------------------------------------------------------

class LinuxChild final : public child::Child {
public:
    LinuxChild(asio::any_io_executor executor, std::string program, Launched launched, ScratchFolder scratch)
        : executor_(executor), program_(std::move(program)), pid_(launched.pid),
          program_pid_(launched.program_pid),
          pidfd_(executor, launched.pidfd.release()), scratch_(std::move(scratch))
    {
        if (launched.input.get() >= 0)
            input_.emplace(executor, launched.input.release());
        if (launched.output.get() >= 0)
            output_.emplace(executor, launched.output.release());
        if (launched.error.get() >= 0)
            error_.emplace(executor, launched.error.release());
        start_time_ = read_identity(pid_).value_or(ProcessIdentity{}).start_time;
    }

    ~LinuxChild() override
    {
        std::lock_guard lock(mutex_);
        if (reaped_)
            return;
        // The whole tree, not the group only: killing the keeper alone would hand what it holds
        // to init. Nothing is waited for; the background reaper collects the child.
        (void)kill_tree_locked(); // (3): not reaped yet
        Spawner::instance().adopt(pidfd_.release(), program_, false, std::move(scratch_));
    }

    int pid() const override { return program_pid_; }

    asio::awaitable<Result<std::optional<std::string>>> read_line(child::OutputStream stream,
                                                                  std::size_t max_bytes) override
    {
        auto& descriptor = stream == child::OutputStream::Standard ? output_ : error_;
        auto& held = stream == child::OutputStream::Standard ? output_held_ : error_held_;
        if (!descriptor)
            co_return std::unexpected(AppError::invalid_input("the child's stream is not piped"));
        // Room for the line, a "\r" and the "\n".
        auto const room = max_bytes + 2;
        while (true) {
            auto const newline = held.bytes.find('\n', std::max(held.start, held.searched));
            if (newline != std::string::npos) {
                auto const begin = std::exchange(held.start, newline + 1);
                if (held.skipping) {
                    // The end of a line that was over the limit: the next line follows it.
                    held.skipping = false;
                    continue;
                }
                std::string line = held.bytes.substr(begin, newline - begin);
                if (held.start == held.bytes.size())
                    held.clear();
                if (line.ends_with('\r'))
                    line.pop_back();
                if (line.size() > max_bytes)
                    co_return std::unexpected(child::line_over_limit(max_bytes));
                co_return std::optional<std::string>(std::move(line));
            }
            // No whole line is held. What is left moves to the front once a read, never once a line:
            // a chunk of many short lines costs its bytes.
            held.bytes.erase(0, held.start);
            held.start = 0;
            if (held.skipping)
                held.bytes.clear();
            // What is held has no line break: the next search starts where this one ended.
            held.searched = held.bytes.size();
            if (held.bytes.size() >= room) {
                // The rest of this line is passed over, so that the next read gives the next line.
                held.clear();
                held.skipping = true;
                co_return std::unexpected(child::line_over_limit(max_bytes));
            }
            if (held.chunk.empty())
                held.chunk.resize(read_chunk_bytes);
            auto const wanted = std::min(held.chunk.size(), room - held.bytes.size());
            auto [error, length] = co_await descriptor->async_read_some(asio::buffer(held.chunk.data(), wanted),
                                                                        asio::as_tuple(asio::use_awaitable));
            if (!error)
                held.bytes.append(held.chunk.data(), length);
            if (error == asio::error::eof) {
                bool const skipped = std::exchange(held.skipping, false);
                if (held.bytes.empty() || skipped) {
                    held.clear();
                    co_return std::optional<std::string>{};
                }
                auto last = std::exchange(held.bytes, {});
                held.clear();
                co_return std::optional<std::string>(std::move(last));
            }
            if (error)
                co_return std::unexpected(AppError::io_from_errno(error.value()));
        }
    }

    asio::awaitable<Result<std::size_t>> read_some(child::OutputStream stream, std::span<char> target) override
    {
        auto& descriptor = stream == child::OutputStream::Standard ? output_ : error_;
        if (!descriptor)
            co_return std::unexpected(AppError::invalid_input("the child's stream is not piped"));
        if (target.empty())
            co_return std::size_t{0};
        auto [error, length] = co_await descriptor->async_read_some(asio::buffer(target.data(), target.size()),
                                                                    asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::eof)
            co_return std::size_t{0};
        if (error)
            co_return std::unexpected(AppError::io_from_errno(error.value()));
        co_return length;
    }

    asio::awaitable<Result<void>> write(std::string_view data, std::chrono::milliseconds deadline) override
    {
        if (!input_)
            co_return std::unexpected(AppError::invalid_input("the child's standard input is not piped"));
        asio::steady_timer timer(executor_, deadline);
        auto writing = asio::async_write(*input_, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
        auto outcome = co_await serialized(std::move(writing) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (outcome.index() == 1)
            co_return std::unexpected(AppError::timeout("the child did not read its input in time"));
        auto [error, written] = std::get<0>(outcome);
        if (error)
            co_return std::unexpected(AppError::io_from_errno(error.value()));
        co_return Result<void>{};
    }

    void close_input() override { input_.reset(); }

    asio::awaitable<Result<ExitStatus>> wait() override
    {
        while (true) {
            auto status = try_reap();
            if (!status)
                co_return std::unexpected(std::move(status).error());
            if (*status)
                co_return **status;
            auto [error] = co_await pidfd_.async_wait(asio::posix::descriptor_base::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
            if (error && error != asio::error::interrupted)
                co_return std::unexpected(AppError::io_from_errno(error.value()));
        }
    }

    Result<std::optional<ExitStatus>> try_wait() override { return try_reap(); }

    Result<void> terminate() override
    {
        std::lock_guard lock(mutex_);
        if (reaped_) // (3)
            return std::unexpected(AppError::invalid_input("the child has already ended"));
        if (::kill(pid_, SIGTERM) != 0)
            return std::unexpected(AppError::io_from_errno(errno));
        return {};
    }

    asio::awaitable<Result<ExitStatus>> end_tree(std::chrono::milliseconds bound) override
    {
        std::vector<Descendant> descendants;
        {
            std::lock_guard lock(mutex_);
            // Once reaped, the group was killed with it (7) and no parent chain leads anywhere.
            if (!reaped_)
                descendants = kill_tree_locked();
        }

        bool survived = false;
        for (auto& descendant : descendants) {
            asio::posix::stream_descriptor watch(executor_, descendant.pidfd.release());
            asio::steady_timer timer(executor_, bound);
            auto readable = watch.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
            auto ended = co_await serialized(std::move(readable) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            survived = survived || ended.index() == 1;
        }
        asio::steady_timer timer(executor_, bound);
        auto reaped = co_await serialized(wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (reaped.index() == 1) {
            // A keeper that did not end with its program is ended all the same.
            signal_unreaped(SIGKILL);
            asio::steady_timer last(executor_, bound);
            reaped = co_await serialized(wait() || last.async_wait(asio::as_tuple(asio::use_awaitable)));
        }
        if (reaped.index() == 1 || survived)
            co_return std::unexpected(AppError::timeout("a child's tree did not end in time"));
        co_return std::get<0>(std::move(reaped));
    }

private:
    void signal_unreaped(int signal)
    {
        std::lock_guard lock(mutex_);
        if (!reaped_) // (3)
            ::kill(-pid_, signal);
    }

    // Stops the group and every descendant, then kills the descendants; they come back for the
    // caller to wait on. Stop first, collect, then kill: killing the child first would hand its
    // children to init, and their parent chain (the only way to find a setsid escapee) would be
    // lost. The keeper itself is let go again rather than killed: it reaps what it held (init
    // may not, in a container) and exits as its program did. Under mutex_, before the reaping (3).
    std::vector<Descendant> kill_tree_locked()
    {
        ::kill(-pid_, SIGSTOP);
        auto descendants = stop_descendants(pid_, start_time_);
        for (auto const& descendant : descendants)
            pidfd_send_signal(descendant.pidfd.get(), SIGKILL);
        ::kill(pid_, SIGCONT);
        return descendants;
    }

    // The status once the child was reaped, none while it runs.
    Result<std::optional<ExitStatus>> try_reap()
    {
        std::lock_guard lock(mutex_);
        if (reaped_)
            return status_;
        auto const pidfd = static_cast<id_t>(pidfd_.native_handle());
        siginfo_t info{};
        // Looked at first without reaping, so that the group can still be killed by its id (7).
        if (::waitid(static_cast<idtype_t>(P_PIDFD), pidfd, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR)
                return std::nullopt;
            // Reaped behind our back (a waitpid(-1) elsewhere): it is gone, and its pid with it.
            auto const error_number = errno;
            reaped_ = true;
            scratch_.reset(); // (8)
            return std::unexpected(AppError::io_from_errno(error_number));
        }
        if (info.si_pid == 0)
            return std::nullopt;
        ::kill(-pid_, SIGKILL); // (7)
        siginfo_t reaped{};
        while (::waitid(static_cast<idtype_t>(P_PIDFD), pidfd, &reaped, WEXITED) != 0 && errno == EINTR) {
        }
        reaped_ = true;
        status_ = status_from(info);
        scratch_.reset(); // (8)
        return status_;
    }

    asio::any_io_executor executor_;
    std::string program_;
    pid_t pid_;         // what we started and reap: the program, or its keeper
    pid_t program_pid_; // the program's own, for callers
    unsigned long long start_time_ = 0;
    asio::posix::stream_descriptor pidfd_;
    std::optional<asio::posix::stream_descriptor> input_;
    std::optional<asio::posix::stream_descriptor> output_;
    std::optional<asio::posix::stream_descriptor> error_;
    // What a stream's reads brought that read_line has not handed out yet: the bytes from `start`,
    // and whether they continue a line that was over the limit; `chunk` takes each read.
    struct HeldOutput {
        std::string bytes;
        std::size_t start = 0;
        std::size_t searched = 0; // `bytes` holds no line break before this
        bool skipping = false;
        std::string chunk;
        void clear()
        {
            bytes.clear();
            start = 0;
            searched = 0;
        }
    };
    // The most one read takes.
    static constexpr std::size_t read_chunk_bytes = 65536;
    HeldOutput output_held_;
    HeldOutput error_held_;
    std::mutex mutex_;
    bool reaped_ = false; // (3), under mutex_
    ExitStatus status_;
    ScratchFolder scratch_; // removed at the reaping, under mutex_
};

} // namespace

Result<std::unique_ptr<child::Child>> start_child(asio::any_io_executor executor, ChildSpec const& child_spec)
{
    if (child_spec.scratch == child::Scratch::System) {
        auto launched = Spawner::instance().run([&child_spec] { return launch(child_spec, Tie::ToProgram); });
        if (!launched)
            return std::unexpected(std::move(launched).error());
        return std::make_unique<LinuxChild>(executor, child_spec.program.string(), std::move(*launched), nullptr);
    }
    // Dropped unused when the start fails, which removes it.
    auto scratch = std::make_unique<install::StagingFolder>(TRY(make_scratch_folder("child-")));
    ChildSpec own = child_spec;
    std::erase_if(own.environment, [](std::string const& entry) {
        return entry.starts_with("TMPDIR=") || entry.starts_with("TMP=") || entry.starts_with("TEMP=");
    });
    for (auto name : {"TMPDIR=", "TMP=", "TEMP="})
        own.environment.push_back(name + scratch->path().string());
    auto launched = Spawner::instance().run([&own] { return launch(own, Tie::ToProgram); });
    if (!launched)
        return std::unexpected(std::move(launched).error());
    return std::make_unique<LinuxChild>(executor, own.program.string(), std::move(*launched), std::move(scratch));
}

Result<int> start_detached(ChildSpec const& child_spec)
{
    auto& spawner = Spawner::instance();
    auto launched = spawner.run([&child_spec] { return launch(child_spec, Tie::Detached); });
    if (!launched)
        return std::unexpected(std::move(launched).error());
    spawner.adopt(launched->pidfd.release(), child_spec.program.string(), true, nullptr);
    return launched->pid;
}

namespace {

// A stream's bytes as lines joined by "\n": a "\r\n" end reads as "\n", a last line gains one.
std::string joined_lines(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size() + 1);
    for (std::size_t at = 0; at < bytes.size();) {
        auto end = bytes.find('\n', at);
        auto line = bytes.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        text += line;
        text += '\n';
        if (end == std::string_view::npos)
            break;
        at = end + 1;
    }
    return text;
}

} // namespace

asio::awaitable<Result<CapturedRun>> run_captured(child::ChildSpec child_spec, std::chrono::milliseconds deadline,
                                                  CaptureBounds bounds)
{
    child_spec.standard_output = child::StreamMode::Pipe;
    child_spec.standard_error = child::StreamMode::Pipe;
    auto executor = co_await asio::this_coro::executor;
    auto started = start_child(executor, child_spec);
    if (!started)
        co_return std::unexpected(std::move(started).error());
    child::CollectLimits const limits{.time = deadline,
                                      .output_cap = bounds.output,
                                      .error_cap = bounds.error,
                                      .end_bound = captured_end_bound,
                                      .output_use = bounds.output_use};
    auto collected = co_await child::collect_to_end(**started, limits);
    if (collected.timed_out)
        co_return std::unexpected(AppError::timeout("the child did not end within its deadline"));
    CapturedRun run;
    if (collected.output_stopped) {
        run.output_over = true;
        run.standard_output = joined_lines(collected.output->bytes);
        co_return run;
    }
    if (!collected.output)
        co_return std::unexpected(std::move(collected.output).error());
    if (!collected.error)
        co_return std::unexpected(std::move(collected.error).error());
    if (!collected.status)
        co_return std::unexpected(std::move(collected.status).error());
    run.status = *collected.status;
    run.standard_output = joined_lines(collected.output->bytes);
    run.standard_error = joined_lines(collected.error->bytes);
    co_return run;
}

} // namespace tarvex::platform
