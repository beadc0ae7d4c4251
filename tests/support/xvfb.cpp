#include "support/xvfb.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace tarvex::testing {

std::optional<std::string> PrivateXvfb::start()
{
    using namespace std::chrono_literals;
    int fds[2];
    if (::pipe(fds) != 0)
        return std::nullopt;
    pid_ = ::fork();
    if (pid_ < 0)
        return std::nullopt;
    if (pid_ == 0) {
        ::close(fds[0]);
        auto const fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd waiting{fds[0], POLLIN, 0};
    auto const until = std::chrono::steady_clock::now() + 20s;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        if (::poll(&waiting, 1, 200) <= 0)
            continue;
        char buffer[32];
        auto const got = ::read(fds[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        number.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos)
        return std::nullopt;
    number.resize(number.find('\n'));
    return ":" + number;
}

void PrivateXvfb::stop()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

} // namespace tarvex::testing
