#pragma once
// A child that prints the port it listens on as its first line and ends when its standard input
// closes: the Node fixture servers of the tests and benchmarks.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarvex::testing {

class PortChild {
public:
    // Runs `argv` (the program first) and waits up to 20 s for its port; port() is 0 when it
    // printed none.
    explicit PortChild(std::vector<std::string> argv)
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> pointers;
        for (auto& item : argv)
            pointers.push_back(item.data());
        pointers.push_back(nullptr);
        if (::posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ) != 0)
            pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        std::string line;
        pollfd wait{out[0], POLLIN, 0};
        while (pid_ > 0 && line.find('\n') == std::string::npos && ::poll(&wait, 1, 20'000) > 0) {
            char buffer[64];
            auto got = ::read(out[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            line.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(out[0]);
        try {
            port_ = line.empty() ? 0 : std::stoi(line);
        } catch (std::exception const&) {
            port_ = 0;
        }
    }
    // Closes its input and gives it two seconds to end before it is killed.
    ~PortChild()
    {
        ::close(stdin_);
        if (pid_ <= 0)
            return;
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    PortChild(PortChild const&) = delete;
    PortChild& operator=(PortChild const&) = delete;

    [[nodiscard]] int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

} // namespace tarvex::testing
