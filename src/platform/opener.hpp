#pragma once
// Opening paths and URLs with the system's default handler.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace tarvex::platform {

// Opening starts the handler and returns: nobody waits for the program that shows the file or
// the page, which may stay open as long as the user likes. A failure is one to start it.
class Opener {
public:
    virtual ~Opener() = default;
    [[nodiscard]] virtual Result<void> open_path(std::filesystem::path const& path) = 0;
    [[nodiscard]] virtual Result<void> open_url(std::string_view url) = 0;
    // Whether some program handles links of `scheme` (without the ':'). The system's opener asks
    // a helper program: await it on the runtime, never on the window thread. An opener that
    // opens every link (a test double) keeps this default.
    [[nodiscard]] virtual boost::asio::awaitable<bool> has_scheme_handler(std::string_view scheme);
};

// xdg-open, found once on PATH, started by its absolute path with an argument vector and the
// desktop's part of our environment, detached and reaped in the background.
[[nodiscard]] std::shared_ptr<Opener> make_xdg_opener();

// Opens the first of `links` whose scheme has a handler, else `file` itself. An editor link
// handed to no editor would land in a browser (or nowhere) and the file would never open.
[[nodiscard]] boost::asio::awaitable<Result<void>> open_link_or_file(Opener& opener, std::vector<std::string> links,
                                                                     std::filesystem::path file);

// Test double: records what it was asked to open; URLs whose scheme is listed fail.
class RecordingOpener final : public Opener {
public:
    Result<void> open_path(std::filesystem::path const& path) override;
    Result<void> open_url(std::string_view url) override;
    // False for the schemes given to fail_schemes.
    boost::asio::awaitable<bool> has_scheme_handler(std::string_view scheme) override;

    void fail_schemes(std::vector<std::string> schemes);
    void fail_paths(bool fail);
    [[nodiscard]] std::vector<std::string> opened() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    std::vector<std::string> failing_schemes_;
    bool fail_paths_ = false;
};

// Test double for the system browser: records like RecordingOpener, and visits each URL on the
// loopback interface (http://127.0.0.1) with a GET that follows redirects, as a browser would,
// on a thread of its own so that the program can answer the visit. Other URLs are only
// recorded. Destruction waits for the visits under way.
class LoopbackBrowserOpener final : public Opener {
public:
    ~LoopbackBrowserOpener() override;
    Result<void> open_path(std::filesystem::path const& path) override;
    Result<void> open_url(std::string_view url) override;

    [[nodiscard]] std::vector<std::string> opened() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    std::vector<std::jthread> visits_;
};

} // namespace tarvex::platform
