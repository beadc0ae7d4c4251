#pragma once
// The reference of the streaming benchmarks: one request sent on a blocking socket to a local
// server and its whole answer read, unparsed, until the server closes.

#include <cstdint>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvex::benchmarks {

// The bytes of the answer.
inline std::size_t read_whole_answer(std::uint16_t port, std::string const& request)
{
    static thread_local std::vector<char> buffer(64 << 10);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    (void)::send(fd, request.data(), request.size(), 0);
    std::size_t total = 0;
    while (true) {
        auto got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0)
            break;
        total += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return total;
}

} // namespace tarvex::benchmarks
