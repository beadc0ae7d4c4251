#pragma once
// A child that prints the port it listens on as its first line and ends when its standard input
// closes: the Node fixture servers of the tests and benchmarks.

#include <cerrno>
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

#include "support/time_net.hpp"

extern char** environ;

namespace tarvex::testing {

class PortChild {
public:
    // Far above any start: only a child that hangs without printing meets it.
    static constexpr std::chrono::minutes start_net{10};

    // Runs `argv` (the program first) and waits for its port line, or for its end without one;
    // port() is 0 when it printed none. A busy machine may take long to start a Node server: the
    // wait's limit is only a net for a child that hangs without a word.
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
        auto const until = std::chrono::steady_clock::now() + tarvex::test::time_net(start_net);
        pollfd wait{out[0], POLLIN, 0};
        while (pid_ > 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            // A child that ended leaves its output readable at its end, unless something it
            // started holds it open: then its end is what answers the wait.
            int const ready = ::poll(&wait, 1, 100);
            if (ready < 0 && errno != EINTR)
                break;
            if (ready <= 0) {
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                continue;
            }
            char buffer[64];
            auto got = ::read(out[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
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
