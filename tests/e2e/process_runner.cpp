/*
 * Starts a program with its standard streams on pipes, then feeds and drains them from one poll
 * loop. The loop runs until both output streams end or the deadline kills the child, and only then
 * is the child waited for. The output gathered so far drives the run, deciding when the signal is
 * sent and when later input is written. The remaining functions lay built programs and their
 * resources into a directory and tie a temporary directory to an object's lifetime.
 */
#include "e2e/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tarvex::testing {

namespace fs = std::filesystem;

ProcessResult run_process(fs::path const& program, ProcessOptions const& options)
{
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        // Only the first '=' splits, so "A=b=c" gives A the value "b=c"; an entry without '=' is
        // dropped.
        auto equals = text.find('=');
        if (equals != std::string::npos)
            environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    // Removal comes before the additions, so a name in both unset_env and env ends up set.
    for (auto const& name : options.unset_env)
        environment.erase(name);
    for (auto const& [name, value] : options.env)
        environment[name] = value;
    std::vector<std::string> env_texts;
    for (auto const& [name, value] : environment)
        env_texts.push_back(name + "=" + value);
    // envp and argv hold pointers into env_texts and arg_texts, so those vectors must be filled
    // before the pointers are taken and stay unchanged until the spawn.
    std::vector<char*> envp;
    for (auto& text : env_texts)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    std::vector<std::string> arg_texts{program.string()};
    arg_texts.insert(arg_texts.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& text : arg_texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    // O_CLOEXEC closes the original pipe ends in the child, while the dup2 copies stay open. A
    // child that kept the write end of its own standard input would never see it end.
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The child's pipe ends are closed here by now; otherwise this process would itself hold the
    // output pipes open and the loop would never read their end. posix_spawn returns its error
    // number, which is why strerror takes it directly.
    if (spawned != 0)
        throw std::runtime_error(std::string("spawn failed: ") + std::strerror(spawned));

    ::signal(SIGPIPE, SIG_IGN);
    std::size_t written = 0;
    std::string const* input = &options.input;
    std::size_t later = 0; // the next of options.later_input
    int in_fd = in_pipe[1];
    // Kept open until the child ends when a signal is to end it instead, and until the last
    // later input was written.
    int held_in_fd = -1;
    bool signalled = false;
    bool const hold_input = options.signal && !options.signal->input_closes;
    auto const input_done = [&] {
        if (hold_input || later < options.later_input.size())
            held_in_fd = in_fd;
        else
            ::close(in_fd);
        in_fd = -1;
    };
    // Nothing to write means the input is finished at once: closed, or held for a signal or later
    // input.
    if (input->empty())
        input_done();
    ProcessResult result;
    auto deadline = std::chrono::steady_clock::now() + test::time_net(options.time_limit);
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        std::array<pollfd, 3> fds{};
        int count = 0;
        int out_index = -1, err_index = -1, in_index = -1;
        if (out_open) {
            out_index = count;
            fds[count++] = {out_pipe[0], POLLIN, 0};
        }
        if (err_open) {
            err_index = count;
            fds[count++] = {err_pipe[0], POLLIN, 0};
        }
        if (in_fd >= 0) {
            in_index = count;
            fds[count++] = {in_fd, POLLOUT, 0};
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Output still in the pipes after this is not collected.
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        if (options.signal && !signalled && options.signal->when(result.out)) {
            ::kill(pid, options.signal->number);
            signalled = true;
        }
        bool const later_waits = later < options.later_input.size();
        // held_in_fd is set only once the previous input is finished, so two inputs never mix.
        if (later_waits && in_fd < 0 && held_in_fd >= 0 && options.later_input[later].when(result.out)) {
            input = &options.later_input[later++].input;
            written = 0;
            in_fd = std::exchange(held_in_fd, -1);
            // `later` has already advanced, so an empty last entry closes standard input at the
            // moment its `when` holds, unless a signal keeps it open.
            if (input->empty())
                input_done();
            continue;
        }
        // A pending `when` may turn true without new output, so the wait is capped: with 5000 ms
        // left it is 20 ms, and without a pending `when` the full 5000.
        auto wait = (options.signal && !signalled) || later_waits ? std::min<long>(left.count(), 20) : left.count();
        if (::poll(fds.data(), static_cast<nfds_t>(count), static_cast<int>(wait)) < 0)
            continue;
        char buffer[65536];
        auto drain = [&](int index, int fd, std::string& into, bool& open) {
            // A closed pipe can report POLLHUP without POLLIN; the read then returns 0 and marks
            // the stream as ended.
            if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR)))
                return;
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0)
                open = false;
            else
                into.append(buffer, static_cast<std::size_t>(got));
        };
        drain(out_index, out_pipe[0], result.out, out_open);
        drain(err_index, err_pipe[0], result.err, err_open);
        if (signalled && options.signal->after)
            options.signal->after(result.err);
        // A child that closed its input shows up as POLLERR. SIGPIPE is ignored, so the write
        // fails with -1 and ends this input instead of killing the test process.
        if (in_index >= 0 && (fds[in_index].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = ::write(in_fd, input->data() + written, input->size() - written);
            if (put > 0)
                written += static_cast<std::size_t>(put);
            if (put < 0 || written == input->size())
                input_done();
        }
    }
    if (in_fd >= 0)
        ::close(in_fd);
    if (held_in_fd >= 0)
        ::close(held_in_fd);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An exit with 3 gives exit_code 3 and end_signal 0; an end by SIGKILL gives -1 and SIGKILL's
    // number.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.end_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

fs::path tarvex_binary() { return TARVEX_BINARY_PATH; }

fs::path tarvex_invoke_binary() { return TARVEX_INVOKE_PATH; }

void place_program(fs::path const& from, fs::path const& to)
{
    // Only a link across file systems falls back to copying. Other errors throw, including a `to`
    // that already exists.
    std::error_code linked;
    fs::create_hard_link(from, to, linked);
    if (linked == std::errc::cross_device_link)
        fs::copy_file(from, to);
    else if (linked)
        throw fs::filesystem_error("cannot place the program", from, to, linked);
}

// Resource folders that don't exist are skipped, but the keeper link is made without a check. A
// second call for the same `dir` throws, since the program is already there.
fs::path place_invoke_beside_resources(fs::path const& dir, fs::path const& app_resources)
{
    fs::create_directories(dir);
    auto program = dir / "tarvex-invoke";
    place_program(tarvex_invoke_binary(), program);
    for (auto const* name : {"agent-runtime", "office-skills", "platform-node-runtime"})
        if (fs::exists(app_resources / name))
            fs::create_directory_symlink(app_resources / name, dir / name);
    fs::create_symlink(app_resources / "tarvex-keeper", dir / "tarvex-keeper");
    return program;
}

TempDir::TempDir()
{
    // mkdtemp replaces the X's in place, so `pattern` holds the real name only after the call.
    std::string pattern = (fs::temp_directory_path() / "tarvex-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The owner's rights are added back first, in case a test took them from the directory. Errors
    // go into `ignored` so that the destructor does not throw.
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

} // namespace tarvex::testing
