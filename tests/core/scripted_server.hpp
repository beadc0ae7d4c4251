#pragma once
// A local TCP server whose every connection follows a script (a coroutine given the socket):
// it stalls, dribbles, streams or proxies exactly as a test needs. It runs on its own thread
// and io_context, so it stays responsive whatever the client under test does.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarvex::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class ScriptedServer {
public:
    using Script = std::function<asio::awaitable<void>(tcp::socket&)>;

    explicit ScriptedServer(Script script, unsigned threads = 1) : script_(std::move(script))
    {
        acceptor_.open(tcp::v4());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        acceptor_.listen(asio::socket_base::max_listen_connections);
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, accept_loop(), asio::detached);
        for (unsigned i = 0; i < threads; ++i)
            threads_.emplace_back([this] { io_.run(); });
    }
    ~ScriptedServer()
    {
        io_.stop();
        for (auto& thread : threads_)
            thread.join();
    }

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string url(std::string const& path = "/") const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    [[nodiscard]] int accepted() const { return accepted_.load(); }

private:
    asio::awaitable<void> accept_loop()
    {
        while (true) {
            auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (error)
                co_return;
            ++accepted_;
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> serve(tcp::socket socket)
    {
        auto running = script_(socket);
        co_await std::move(running);
    }

    Script script_;
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::vector<std::thread> threads_;
};

// Reads a request head (up to the blank line); empty when the client went away.
inline asio::awaitable<std::string> read_head(tcp::socket& socket)
{
    asio::streambuf buffer;
    auto [error, bytes] = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (error)
        co_return std::string();
    std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(bytes));
    co_return head;
}

inline asio::awaitable<bool> write_text(tcp::socket& socket, std::string text)
{
    auto [error, bytes] = co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)bytes;
    co_return !error;
}

inline asio::awaitable<void> pause_for(tcp::socket& socket, std::chrono::milliseconds delay)
{
    asio::steady_timer timer(socket.get_executor(), delay);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Waits until the client closes (or resets) the connection.
inline asio::awaitable<void> until_closed(tcp::socket& socket)
{
    char sink[1024];
    while (true) {
        auto [error, bytes] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        (void)bytes;
        if (error)
            co_return;
    }
}

// The events of one SSE test stream: "id: N" and "data: event N" for N in [0, count).
inline std::string sse_events(int first, int count)
{
    std::string text;
    for (int i = first; i < first + count; ++i)
        text += "id: " + std::to_string(i) + "\ndata: event " + std::to_string(i) + "\n\n";
    return text;
}

} // namespace tarvex::testing
