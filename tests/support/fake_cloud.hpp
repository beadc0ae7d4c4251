#pragma once
// A stand-in for the maker's cloud (and for any HTTP peer a test plays) on 127.0.0.1: an HTTP/1.1
// server that answers each connection on a thread of its own through a handler and remembers
// every request. An answer is a whole body, or a body streamed as chunks with pauses between them
// that ends normally, is cut mid-way, or hangs until the server stops.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "core/crypto.hpp"
#include "core/json.hpp"

namespace tarvex::testing {

struct CloudRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;

    [[nodiscard]] nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
    [[nodiscard]] std::string header(std::string const& name) const
    {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// One chunk of a streamed body, sent after its pause.
struct BodyPiece {
    std::string bytes;
    std::chrono::milliseconds pause{0};
};

// How a streamed body ends: its last chunk (normal), the connection closed without it (a cut), or
// nothing more until the server stops (a peer gone silent).
enum class StreamEnding { Finish, Cut, Hang };

struct CloudAnswer {
    int status = 200;
    std::string body = "{}";
    std::chrono::milliseconds delay{0};       // before the head
    std::chrono::milliseconds body_delay{0};  // after the head, before the body
    std::string content_type = "application/json";
    std::vector<std::string> headers{}; // further "Name: value" lines, e.g. a redirect's Location
    // When set, the body is sent chunked from these pieces instead of `body`.
    std::vector<BodyPiece> pieces{};
    StreamEnding ending = StreamEnding::Finish;
    // When set, the Content-Length the head declares, whatever the body's real length.
    std::optional<std::uint64_t> declared_length{};
    // When set, the connection is closed after the delay without any answer.
    bool close_without_answer = false;
};

[[nodiscard]] inline CloudAnswer json_answer(int status, nlohmann::json const& body)
{
    return CloudAnswer{status, body.dump()};
}

class FakeCloud {
public:
    using Handler = std::function<CloudAnswer(CloudRequest const&)>;

    explicit FakeCloud(Handler handler) : handler_(std::move(handler)), acceptor_(io_)
    {
        namespace ip = boost::asio::ip;
        acceptor_.open(ip::tcp::v4());
        acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
        acceptor_.bind({ip::make_address_v4("127.0.0.1"), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeCloud()
    {
        stopping_ = true;
        boost::system::error_code ignored;
        // Wake the accept with a connection of our own.
        boost::asio::ip::tcp::socket poke(io_);
        poke.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port_}, ignored);
        thread_.join();
        std::vector<std::thread> connections;
        {
            std::lock_guard lock(mutex_);
            connections.swap(connections_);
        }
        for (auto& connection : connections)
            connection.join();
    }

    [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] std::vector<CloudRequest> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    [[nodiscard]] std::size_t count(std::string const& path_prefix) const
    {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (auto const& request : requests_)
            n += request.target.starts_with(path_prefix) ? 1 : 0;
        return n;
    }
    void set_handler(Handler handler)
    {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

private:
    void serve()
    {
        while (!stopping_) {
            auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
            boost::system::error_code error;
            acceptor_.accept(*socket, error);
            if (error || stopping_)
                continue;
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, socket] { handle(*socket); });
        }
    }

    // Sleeps in short steps so that a stopping server never waits out a long pause.
    void pause(std::chrono::milliseconds length) const
    {
        auto until = std::chrono::steady_clock::now() + length;
        while (!stopping_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(5), until - std::chrono::steady_clock::now()));
    }

    void stream_body(boost::asio::ip::tcp::socket& socket, CloudAnswer const& answer)
    {
        boost::system::error_code error;
        for (auto const& piece : answer.pieces) {
            pause(piece.pause);
            if (piece.bytes.empty())
                continue;
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.bytes.size());
            std::array<boost::asio::const_buffer, 3> chunk{boost::asio::buffer(size, std::strlen(size)),
                                                           boost::asio::buffer(piece.bytes),
                                                           boost::asio::buffer("\r\n", 2)};
            boost::asio::write(socket, chunk, error);
            if (error)
                return;
        }
        if (answer.ending == StreamEnding::Finish)
            boost::asio::write(socket, boost::asio::buffer("0\r\n\r\n", 5), error);
        else if (answer.ending == StreamEnding::Hang)
            pause(std::chrono::hours(1));
    }

    void handle(boost::asio::ip::tcp::socket& socket)
    {
        boost::system::error_code error;
        boost::asio::streambuf buffer;
        std::size_t head_size = boost::asio::read_until(socket, buffer, "\r\n\r\n", error);
        if (error)
            return;
        std::string data(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_end(buffer.data()));
        std::string head = data.substr(0, head_size);
        CloudRequest request;
        auto line_end = head.find("\r\n");
        std::string line = head.substr(0, line_end);
        auto first = line.find(' ');
        auto second = line.find(' ', first + 1);
        request.method = line.substr(0, first);
        request.target = line.substr(first + 1, second - first - 1);
        std::size_t at = line_end + 2;
        while (at < head.size()) {
            auto end = head.find("\r\n", at);
            if (end == std::string::npos || end == at)
                break;
            std::string header = head.substr(at, end - at);
            auto colon = header.find(':');
            if (colon != std::string::npos) {
                std::string name = header.substr(0, colon);
                for (auto& c : name)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::string value = header.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                request.headers[name] = value;
            }
            at = end + 2;
        }
        request.body = data.substr(head_size);
        std::size_t length = request.headers.contains("content-length") ? std::stoul(request.headers["content-length"]) : 0;
        if (request.body.size() < length) {
            std::string rest(length - request.body.size(), '\0');
            boost::asio::read(socket, boost::asio::buffer(rest), error);
            request.body += rest;
        }
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            handler = handler_;
        }
        CloudAnswer answer = handler(request);
        pause(answer.delay);
        if (answer.close_without_answer) {
            socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
            return;
        }
        bool const streamed = !answer.pieces.empty();
        std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Type: " + answer.content_type +
                            (streamed ? "\r\nTransfer-Encoding: chunked"
                                      : "\r\nContent-Length: " +
                                            std::to_string(answer.declared_length.value_or(answer.body.size()))) +
                            "\r\nConnection: close\r\n";
        for (auto const& header : answer.headers)
            reply += header + "\r\n";
        reply += "\r\n";
        boost::asio::write(socket, boost::asio::buffer(reply), error);
        pause(answer.body_delay);
        if (streamed)
            stream_body(socket, answer);
        else
            boost::asio::write(socket, boost::asio::buffer(answer.body), error);
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
    }

    Handler handler_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<CloudRequest> requests_;
    std::vector<std::thread> connections_;
    std::thread thread_;
};

// An unsigned token with the given claims (the program never checks signatures).
[[nodiscard]] inline std::string make_jwt(nlohmann::json const& claims)
{
    auto encode = [](std::string const& text) {
        auto encoded = base64_encode(text);
        while (!encoded.empty() && encoded.back() == '=')
            encoded.pop_back();
        for (auto& c : encoded)
            c = c == '+' ? '-' : c == '/' ? '_' : c;
        return encoded;
    };
    return encode(R"({"alg":"none"})") + "." + encode(claims.dump()) + ".sig";
}

[[nodiscard]] inline std::int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A sign-in or refresh answer for the user, with an access token valid for the given seconds.
[[nodiscard]] inline nlohmann::json session_answer(std::string const& user_id, std::int64_t valid_for,
                                                   std::string const& refresh = "refresh-1")
{
    return {{"tokens",
             {{"access_token", make_jwt({{"exp", now_seconds() + valid_for}, {"sub", user_id}})},
              {"refresh_token", refresh}}},
            {"user", {{"id", user_id}, {"email", user_id + "@example.com"}}}};
}

} // namespace tarvex::testing
