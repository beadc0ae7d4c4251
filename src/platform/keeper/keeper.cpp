// tarvex-keeper: holds a child tree whose top can end first, so that nothing of it outlives the
// program (see keeper.hpp for how it is started).
//
// (1) It is a child subreaper: every process of the tree that loses its parent (a setsid or
//     detached grandchild whose parent ended) becomes its child, so the tree stays below it.
// (2) Its parent-death signal is one it waits for (SIGTERM), not SIGKILL: when the program dies,
//     even by SIGKILL, it ends the tree before it exits. A signal counts as the parent's death
//     when our parent changed.
// (3) When the program it started ends, it ends every process it still holds and exits with
//     that program's status: its code, or by the same signal.
// (4) The program gets our streams and descriptors as they are: nothing of ours sits between it
//     and the pipes, and we keep no copy of them once it runs.
// (5) A tree is ended as the child frame ends one (process_tree.hpp): every descendant stopped
//     through a pidfd after its parent and start time were checked, then killed. We lead the
//     tree's process group, so signalling the group would stop us too: the parent chain finds
//     its members instead, and the frame's own group kill still reaches all of it.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include "platform/keeper/keeper.hpp"
#include "platform/process_tree.hpp"

namespace {

using namespace tarvex::platform;

// How long ending the tree waits for the killed processes to be reaped before we exit anyway
// (init then reaps what is left).
constexpr auto reap_bound = std::chrono::seconds(2);

// The signals we wait for: a child's end, the parent's death (2) and those passed on to the program.
constexpr int forwarded_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

void write_report(int report_fd, KeeperReport report)
{
    [[maybe_unused]] auto written = ::write(report_fd, &report, sizeof report);
    ::close(report_fd);
}

// Ends every process we hold (5) and reaps them, within reap_bound.
void end_tree()
{
    auto root = tarvex::platform::read_identity(::getpid());
    auto descendants = stop_descendants(::getpid(), root ? root->start_time : 0);
    for (auto const& descendant : descendants)
        pidfd_send_signal(descendant.pidfd.get(), SIGKILL);
    auto until = std::chrono::steady_clock::now() + reap_bound;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        pid_t reaped = ::waitpid(-1, &status, WNOHANG);
        if (reaped < 0 && errno == ECHILD)
            return;
        if (reaped <= 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Ends as the program ended (3).
[[noreturn]] void exit_like(int status)
{
    if (WIFEXITED(status))
        ::_exit(WEXITSTATUS(status));
    int signal = WTERMSIG(status);
    // A signal that dumps core would write one of ours: none.
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(signal, SIG_DFL);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), signal);
    ::_exit(128 + signal);
}

// Starts the program (4); returns its pid, or -1 with errno set when it could not start.
pid_t start_program(char** argv, sigset_t const& original_mask)
{
    int exec_report[2];
    if (::pipe2(exec_report, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid < 0) {
        int error_number = errno;
        ::close(exec_report[0]);
        ::close(exec_report[1]);
        errno = error_number;
        return -1;
    }
    if (pid == 0) {
        ::close(exec_report[0]);
        ::sigprocmask(SIG_SETMASK, &original_mask, nullptr);
        ::execv(argv[0], argv);
        int error_number = errno;
        [[maybe_unused]] auto written = ::write(exec_report[1], &error_number, sizeof error_number);
        ::_exit(127);
    }
    ::close(exec_report[1]);
    int child_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(exec_report[0], &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    ::close(exec_report[0]);
    if (got > 0) {
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        errno = child_error;
        return -1;
    }
    return pid;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 127;
    int report_fd = -1;
    std::string_view report_text(argv[1]);
    auto [end, parse_error] = std::from_chars(report_text.data(), report_text.data() + report_text.size(), report_fd);
    if (parse_error != std::errc() || end != report_text.data() + report_text.size() || report_fd < 3)
        return 127;
    ::fcntl(report_fd, F_SETFD, FD_CLOEXEC);

    // Until the prctl below, the frame's parent-death signal (SIGKILL) holds: had the program
    // died already, we would not be running (2).
    pid_t const parent = ::getppid();
    sigset_t waited;
    ::sigemptyset(&waited);
    ::sigaddset(&waited, SIGCHLD);
    for (int signal : forwarded_signals)
        ::sigaddset(&waited, signal);
    sigset_t blocked = waited;
    // A write to a pipe whose reader is gone fails with EPIPE instead of ending us.
    ::sigaddset(&blocked, SIGPIPE);
    sigset_t original_mask;
    ::sigprocmask(SIG_BLOCK, &blocked, &original_mask);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        write_report(report_fd, {errno, -1});
        return 127;
    }
    if (::getppid() != parent)
        return 127;

    pid_t program = start_program(argv + 2, original_mask);
    if (program < 0) {
        write_report(report_fd, {errno, -1});
        return 127;
    }
    // Keep no copy of the program's streams or descriptors (4), before the start is told: a
    // write the frame makes once it knows could otherwise land in a pipe only we still read,
    // where the program has closed its end. 0, 1 and 2 stay taken.
    int null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int target = 0; target < 3 && null_device >= 0; ++target)
        ::dup2(null_device, target);
    auto const report = static_cast<unsigned>(report_fd);
    ::syscall(SYS_close_range, 3U, report - 1, 0);
    ::syscall(SYS_close_range, report + 1, ~0U, 0);
    write_report(report_fd, {0, program});

    bool program_running = true;
    while (true) {
        siginfo_t info{};
        int signal = ::sigwaitinfo(&waited, &info);
        if (signal < 0)
            continue;
        if (::getppid() != parent) {
            end_tree();
            ::_exit(127);
        }
        if (signal != SIGCHLD) {
            if (program_running)
                ::kill(program, signal);
            continue;
        }
        // Reap every child that ended: the program, or an orphan that came to us (1).
        int status = 0;
        pid_t reaped = 0;
        while ((reaped = ::waitpid(-1, &status, WNOHANG)) > 0) {
            if (reaped != program)
                continue;
            program_running = false;
            end_tree();
            exit_like(status);
        }
    }
}
