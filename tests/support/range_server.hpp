#pragma once
// A loopback server of one file that answers each connection as its test scripts it: whole, from
// a Range start, cut mid-body or held silent. It records each request's head.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/scripted_server.hpp"

namespace tarvex::testing {

// What one connection answers, given its request head.
struct Reply {
    std::string bytes;
    bool hold = false; // then stays silent until the client leaves
};
using Replier = std::function<Reply(std::size_t connection, std::string const& head)>;

inline std::optional<std::uint64_t> range_start(std::string const& head)
{
    auto at = head.find("\r\nRange: bytes=");
    if (at == std::string::npos)
        return std::nullopt;
    return std::stoull(head.substr(at + 15));
}

inline std::string http_head(std::string const& status, std::uint64_t length)
{
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

// The file as a server that honours ranges would send it.
inline Reply serve_from(std::string const& file, std::string const& head)
{
    auto const start = range_start(head);
    if (!start)
        return {http_head("200 OK", file.size()) + file};
    auto const from = std::min<std::uint64_t>(*start, file.size());
    auto const rest = file.substr(from);
    auto answer = http_head("206 Partial Content", rest.size());
    answer.insert(answer.find("\r\n") + 2, "Content-Range: bytes " + std::to_string(from) + "-" +
                                            std::to_string(file.size() - 1) + "/" + std::to_string(file.size()) + "\r\n");
    return {answer + rest};
}

// The first `bytes` of a whole answer, then the connection closes mid-body.
inline Reply cut_after(std::string const& file, std::size_t bytes)
{
    return {http_head("200 OK", file.size()) + file.substr(0, bytes)};
}

class RangeServer {
public:
    RangeServer(Replier replier, std::string path)
        : replier_(std::move(replier)), path_(std::move(path)),
          server_([this](tcp::socket& socket) -> asio::awaitable<void> {
              auto head = co_await read_head(socket);
              Reply reply;
              {
                  std::lock_guard hold(lock_);
                  heads_.push_back(head);
                  reply = replier_(heads_.size() - 1, head);
              }
              if (!reply.bytes.empty())
                  (void)co_await write_text(socket, reply.bytes);
              if (reply.hold)
                  co_await until_closed(socket);
              socket.close();
          })
    {
    }
    [[nodiscard]] std::string url() const { return server_.url(path_); }
    // The Range start of each request, none for a request without one.
    [[nodiscard]] std::vector<std::optional<std::uint64_t>> ranges() const
    {
        std::lock_guard hold(lock_);
        std::vector<std::optional<std::uint64_t>> found;
        for (auto const& head : heads_)
            found.push_back(range_start(head));
        return found;
    }

private:
    Replier replier_;
    std::string path_;
    mutable std::mutex lock_;
    std::vector<std::string> heads_;
    ScriptedServer server_;
};

} // namespace tarvex::testing
