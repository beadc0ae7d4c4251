#pragma once
// A loopback HTTPS server whose certificate only the test authority signs (tests/fixtures/tls),
// for the tests of which authorities a child trusts: a child pointed at the authority's file as
// its certificate store (SSL_CERT_FILE, OpenSSL's default file) reaches it only when it reads
// that store. Every request is answered 404 and its path recorded.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/port_child.hpp"

namespace tarvex::testing {

// tests/fixtures/tls, where the server, its certificate and the authority lie.
[[nodiscard]] std::filesystem::path tls_fixtures_dir();

class TestAuthorityServer {
public:
    // Runs the server on `node`.
    explicit TestAuthorityServer(std::filesystem::path const& node)
        : log_(folder_.path() / "requests.log"),
          child_({node.string(), (tls_fixtures_dir() / "https_server.mjs").string(), log_.string()})
    {
    }

    [[nodiscard]] int port() const { return child_.port(); }
    [[nodiscard]] std::string url(std::string const& path) const
    {
        return "https://127.0.0.1:" + std::to_string(port()) + path;
    }
    // The paths requested so far, in order.
    [[nodiscard]] std::vector<std::string> paths() const
    {
        std::vector<std::string> paths;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);)
            paths.push_back(line);
        return paths;
    }
    // The authority's certificate, as a certificate store of its own.
    [[nodiscard]] static std::filesystem::path authority() { return tls_fixtures_dir() / "authority.pem"; }
    // A Node script that requests the URL in its first argument, or in TARVEX_TEST_URL, and
    // exits 0 once answered, else 1 with the error's code on standard error.
    [[nodiscard]] static std::filesystem::path fetch_script() { return tls_fixtures_dir() / "fetch_once.mjs"; }

private:
    TempDirectory folder_;
    std::filesystem::path log_;
    PortChild child_;
};

} // namespace tarvex::testing
