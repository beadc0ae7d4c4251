#pragma once
// What the MCP client tests share: a runtime, a temporary folder, the fixture servers and the
// reference servers installed for the tests, and a look under /proc for processes still alive.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/child_process.hpp"
#include "core/runtime.hpp"
#include "mcp/client/mcp_client_connection.hpp"
#include "mcp/mcp_server_config.hpp"
#include "storage/storage_fixture.hpp"
#include "support/port_child.hpp"
#include "support/eventually.hpp"
#include "support/processes.hpp"

namespace tarvex::mcp::testing {

namespace asio = boost::asio;
using tarvex::testing::run;
using tarvex::testing::TempDirectory;

inline std::filesystem::path const fixtures_dir = TARVEX_MCP_FIXTURES;
inline std::filesystem::path const peers_dir = TARVEX_MCP_PEERS;

inline std::string python()
{
    // The system's interpreter starts at once; a version manager's shim costs a second a start.
    if (std::filesystem::exists("/usr/bin/python3"))
        return "/usr/bin/python3";
    auto found = child::find_program("python3", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    return found ? found->string() : "python3";
}

// A server entry that starts the scripted fixture server in `mode`.
inline McpServerConfig scripted_server(std::string mode, std::vector<std::string> extra = {})
{
    McpStdioTransport stdio{python(), {(fixtures_dir / "scripted_server.py").string(), std::move(mode)}, std::nullopt};
    for (auto& argument : extra)
        stdio.args.push_back(std::move(argument));
    return McpServerConfig{"scripted", std::move(stdio), false, {}, McpToolSecurityPolicy::AllAsk};
}

inline std::filesystem::path peer_entry(std::string const& package)
{
    return peers_dir / "@modelcontextprotocol" / package / "dist" / "index.js";
}

// The folder of the Node the reference servers need (a link to the pinned toolchain's; the
// machine's own may be too old). Put first on PATH, "node" finds it as a server's command would.
inline std::filesystem::path peer_node_dir() { return peers_dir.parent_path() / "bin"; }
// The npm of that toolchain ("bin/node" and "npm/bin/npm-cli.js" sit side by side in it).
inline std::filesystem::path peer_npm_dir()
{
    return std::filesystem::canonical(peer_node_dir() / "node").parent_path().parent_path() / "npm" / "bin";
}

// Whether a process of that pid still runs (a zombie counts as gone).
inline bool process_alive(int pid) { return tarvex::testing::process_alive(pid); }

// Waits up to `bound`, stretched by the time scale, for every pid to be gone.
inline bool all_gone(std::vector<int> const& pids, std::chrono::milliseconds bound = std::chrono::seconds(5))
{
    auto until = std::chrono::steady_clock::now() + tarvex::test::time_net(bound);
    while (true) {
        bool any = false;
        for (int pid : pids)
            any = any || process_alive(pid);
        if (!any)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A real peer that is to answer gets the program's own limits (a default McpTimingPolicy): a
// loaded machine may take seconds to start one. A test of a time-out shortens only the limit
// that its peer is made never to meet (a silent mode), on that peer's connection alone.

// A tool call given up by its caller, as a caller does whose own limit ended first: a terminal
// cancellation of the call's task. abandon() waits until the task has ended.
class AbandonedCall {
public:
    AbandonedCall(Runtime& runtime, client::McpClientConnection const& connection, std::string tool)
        : strand_(asio::make_strand(runtime.io())), cancel_(std::make_shared<asio::cancellation_signal>())
    {
        call_ = asio::co_spawn(strand_, connection.call_mcp_tool(std::move(tool), nlohmann::json::object()),
                               asio::bind_cancellation_slot(cancel_->slot(), asio::use_future));
    }
    AbandonedCall(AbandonedCall const&) = delete;
    AbandonedCall& operator=(AbandonedCall const&) = delete;
    ~AbandonedCall() { abandon(); }

    void abandon()
    {
        if (!call_.valid())
            return;
        asio::post(strand_, [cancel = cancel_] { cancel->emit(asio::cancellation_type::terminal); });
        try {
            (void)call_.get();
        } catch (std::exception const&) {
            // A task may end by the exception of its cancelled wait.
        }
    }

private:
    asio::strand<asio::io_context::executor_type> strand_;
    std::shared_ptr<asio::cancellation_signal> cancel_;
    std::future<Result<client::McpToolCallResult>> call_;
};

// Waits up to `bound` (a net: at least the suite's patience) for `done()`.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds bound = tarvex::testing::event_patience)
{
    return tarvex::testing::eventually_within(bound, std::move(done), std::chrono::milliseconds(20));
}

// Reads the JSON lines the scripted server recorded.
inline std::vector<nlohmann::json> recorded(std::filesystem::path const& log)
{
    std::vector<nlohmann::json> messages;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        messages.push_back(nlohmann::json::parse(line));
    return messages;
}

// A fixture server of tests/fixtures/mcp run on the reference servers' Node, in one mode; it
// prints its port and ends when its standard input closes.
class HttpFixture {
public:
    explicit HttpFixture(std::string mode, std::string script_name = "everything_http.mjs")
        : mode_(std::move(mode)), script_(fixtures_dir / script_name)
    {
        log_ = folder_.path() / "requests.log";
        start();
    }
    // Ends the server, which closes every connection it had; its port is then unanswered.
    void stop() { child_.reset(); }
    // A server of the same mode on the same port, as a server restarted on its port is; it knows
    // none of the sessions of the one before (everything_http.mjs alone takes a port).
    void start()
    {
        std::vector<std::string> argv{(peer_node_dir() / "node").string(), script_.string(), peers_dir.string(), mode_,
                                      log_.string()};
        if (port_ != 0)
            argv.push_back(std::to_string(port_));
        child_ = std::make_unique<tarvex::testing::PortChild>(std::move(argv));
        EXPECT_TRUE(child_->port() != 0 && (port_ == 0 || child_->port() == port_)) << "the fixture server did not start";
        port_ = child_->port();
    }
    void restart()
    {
        stop();
        start();
    }
    [[nodiscard]] std::string url(std::string const& path) const
    {
        return "http://127.0.0.1:" + std::to_string(port()) + path;
    }
    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::filesystem::path const& log() const { return log_; }
    [[nodiscard]] std::vector<nlohmann::json> requests() const
    {
        std::vector<nlohmann::json> requests;
        for (auto& entry : recorded(log_))
            if (entry.contains("method"))
                requests.push_back(std::move(entry));
        return requests;
    }
    // What the server noticed besides requests, such as a stream the client closed.
    [[nodiscard]] bool noticed(std::string const& event) const
    {
        for (auto const& entry : recorded(log_))
            if (entry.value("event", "") == event)
                return true;
        return false;
    }
    [[nodiscard]] std::vector<nlohmann::json> requests_for(std::string const& rpc) const
    {
        std::vector<nlohmann::json> matching;
        for (auto& entry : requests())
            if (entry.value("rpc", nlohmann::json()) == rpc)
                matching.push_back(entry);
        return matching;
    }

private:
    std::string mode_;
    std::filesystem::path script_;
    int port_ = 0;
    TempDirectory folder_;
    std::filesystem::path log_;
    std::unique_ptr<tarvex::testing::PortChild> child_;
};

} // namespace tarvex::mcp::testing
