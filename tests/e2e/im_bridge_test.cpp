// The IM agent bridge of a running program: start-up opens it on the loopback address, it refuses
// what has no token, no loopback Host or no length, and the exit handling closes it.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <set>
#include <sstream>

#include "e2e/process_runner.hpp"
#include "support/loopback_socket.hpp"
#include "support/processes.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Finds the bridge's port from outside through `/proc`, sends it hand-written HTTP requests and
// checks the replies, the log and the closed port. The port is not known beforehand, so the test
// tries each loopback listener of the program until one answers as the bridge does. This happens
// inside the callback that decides when to send the ending signal, because the program must still
// be running then; the replies are kept in locals and judged after the exit.
std::string raw_exchange(std::uint16_t port, std::string const& bytes)
{
    return exchange_on_loopback(port, bytes, std::chrono::seconds(5)).reply;
}

// Sends no token unless `extra` brings one; each header line in `extra` needs its own CRLF.
std::string post(std::uint16_t port, std::string const& host, std::string const& extra = "")
{
    return raw_exchange(port, "POST /v1/acp/session/list HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
                              "Content-Length: 2\r\n\r\n{}");
}

// The loopback ports the program with this data directory listens on.
std::vector<std::uint16_t> listening_ports(fs::path const& data_dir)
{
    std::vector<std::uint16_t> ports;
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // The data directory must match as well as the program's name, or a program started by
        // another test would be taken for this one.
        auto const text = proc_file(std::stoi(name), "cmdline");
        if (text.find("tarvex-invoke") == std::string::npos || text.find(data_dir.string()) == std::string::npos)
            continue;
        std::set<std::string> sockets;
        std::error_code error;
        for (auto const& fd : fs::directory_iterator(entry.path() / "fd", error)) {
            auto target = fs::read_symlink(fd.path(), error).string();
            if (target.starts_with("socket:["))
                sockets.insert(target.substr(8, target.size() - 9));
        }
        // This table covers the process's whole network namespace, so the inodes gathered above
        // pick out its own sockets.
        std::ifstream table(entry.path() / "net" / "tcp");
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && local.starts_with("0100007F:") && sockets.contains(inode))
                ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(9), nullptr, 16)));
        }
    }
    return ports;
}

TEST(ImBridgeEndToEnd, StartUpOpensTheBridgeOnLoopbackAndTheExitClosesIt)
{
    TempDir dir;
    auto data = dir.path() / "data";
    std::uint16_t port = 0;
    std::string unauthorized, foreign_host, no_length;
    // Returning false keeps the program running and the callback is asked again with the output so
    // far; true lets SIGTERM go out.
    ProcessOptions::Signal ending{SIGTERM, [&](std::string const& out) {
        if (out.find("\"ok\"") == std::string::npos)
            return false; // still starting
        for (auto candidate : listening_ports(data)) {
            auto host = "127.0.0.1:" + std::to_string(candidate);
            auto reply = post(candidate, host);
            if (reply.find("\"unauthorized\"") == std::string::npos)
                continue; // another loopback server of the program
            port = candidate;
            unauthorized = reply;
            // This request has no token either, yet 403 is expected instead of 401: the Host is
            // checked before the token.
            foreign_host = post(candidate, "evil.test:" + std::to_string(candidate));
            // The token is made up, and its fixed "im_000000" start is what the log is searched
            // for later.
            no_length = raw_exchange(candidate, "POST /v1/acp/session/list HTTP/1.1\r\nHost: " + host +
                                                "\r\nAuthorization: Bearer im_" + std::string(32, '0') + "\r\n\r\n");
        }
        return port != 0;
    }};
    auto run = invoke(data, {command("get_settings")}, {}, ending);
    // Zero means the program handled SIGTERM and exited by itself instead of being killed by it.
    EXPECT_EQ(run.end_signal, 0) << run.err;
    ASSERT_NE(port, 0) << "no bridge answered on a loopback port";
    EXPECT_TRUE(unauthorized.starts_with("HTTP/1.1 401")) << unauthorized;
    EXPECT_TRUE(unauthorized.ends_with(R"({"error":{"code":"unauthorized","message":"unauthorized"},"ok":false})"))
        << unauthorized;
    EXPECT_TRUE(foreign_host.starts_with("HTTP/1.1 403")) << foreign_host;
    EXPECT_EQ(no_length, "");

    // The log names the request that got no answer; the token never reaches it.
    std::ifstream log(data / "logs" / "tarvex-diagnostics.log");
    std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(text.find("本地 IM ACP bridge 请求失败"), std::string::npos);
    EXPECT_EQ(text.find("im_000000"), std::string::npos);

    EXPECT_TRUE(exchange_on_loopback(port, "x").refused) << "the listener outlived the program";
}

} // namespace
} // namespace tarvex::testing
