#pragma once
// A Node fixture server of tests/fixtures/mcp for the benchmarks: started on the pinned Node with
// the test peers, it prints its port and ends when its standard input closes.

#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

class FixtureServer {
public:
    FixtureServer(std::filesystem::path const& peers, std::filesystem::path const& script, std::string mode = "normal")
    {
        int in[2];
        int out[2];
        (void)::pipe2(in, O_CLOEXEC);
        (void)::pipe2(out, O_CLOEXEC);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string node = (peers.parent_path() / "bin" / "node").string();
        std::string script_path = script.string();
        std::string peer_dir = peers.string();
        std::vector<char*> argv = {node.data(), script_path.data(), peer_dir.data(), mode.data(), nullptr};
        (void)::posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        std::string line;
        pollfd wait{out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && ::poll(&wait, 1, 20'000) > 0) {
            char buffer[64];
            auto got = ::read(out[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            line.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(out[0]);
        port_ = line.empty() ? 0 : std::stoi(line);
    }
    ~FixtureServer()
    {
        ::close(stdin_);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    FixtureServer(FixtureServer const&) = delete;
    FixtureServer& operator=(FixtureServer const&) = delete;

    [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] std::string url() const { return origin() + "/mcp"; }
    [[nodiscard]] bool started() const { return port_ != 0; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};
