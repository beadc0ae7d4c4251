#pragma once
// A Node fixture server of tests/fixtures/mcp for the benchmarks: started on the pinned Node with
// the test peers, it prints its port and ends when its standard input closes.

#include <filesystem>
#include <string>
#include <vector>

#include "support/port_child.hpp"

class FixtureServer {
public:
    FixtureServer(std::filesystem::path const& peers, std::filesystem::path const& script, std::string mode = "normal")
        : child_({(peers.parent_path() / "bin" / "node").string(), script.string(), peers.string(), std::move(mode)})
    {
    }

    [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(child_.port()); }
    [[nodiscard]] std::string url() const { return origin() + "/mcp"; }
    [[nodiscard]] bool started() const { return child_.port() != 0; }

private:
    tarvex::testing::PortChild child_;
};
