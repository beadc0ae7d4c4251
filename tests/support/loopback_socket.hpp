#pragma once
// Raw bytes to a server on 127.0.0.1 over a fresh connection, and all it writes back until it
// closes: for tests of framing that a client library would not let through.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/time_net.hpp"

namespace tarvex::testing {

// Whether the client ends its sending side once the bytes are out, as a peer that has nothing more
// to say does.
enum class AfterSending { KeepOpen, HalfClose };

struct LoopbackExchange {
    std::string reply; // empty when refused or closed unanswered
    bool refused = false;
};

// A connected socket to 127.0.0.1 on the port; -1 when refused.
inline int connect_on_loopback(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits at most `quiet`, stretched by the time scale, for each piece of the reply: a net for a
// reply that never comes, since a server that answers closes the connection.
inline LoopbackExchange exchange_on_loopback(std::uint16_t port, std::string const& bytes,
                                             std::chrono::milliseconds quiet = std::chrono::seconds(40),
                                             AfterSending after = AfterSending::KeepOpen)
{
    LoopbackExchange result;
    int fd = connect_on_loopback(port);
    if (fd < 0) {
        result.refused = true;
        return result;
    }
    for (std::size_t sent = 0; sent < bytes.size();) {
        auto wrote = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0)
            break;
        sent += static_cast<std::size_t>(wrote);
    }
    if (after == AfterSending::HalfClose)
        ::shutdown(fd, SHUT_WR);
    auto const net = test::time_net(quiet);
    char chunk[8192];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(net.count())) <= 0)
            break;
        auto got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            break;
        result.reply.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return result;
}

} // namespace tarvex::testing
