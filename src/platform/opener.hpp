#pragma once
// Opening paths and URLs with the system's default handler.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.hpp"

namespace tarvex::platform {

class Opener {
public:
    virtual ~Opener() = default;
    [[nodiscard]] virtual Result<void> open_path(std::filesystem::path const& path) = 0;
    [[nodiscard]] virtual Result<void> open_url(std::string_view url) = 0;
};

// xdg-open with an argument vector, never through a shell.
[[nodiscard]] std::shared_ptr<Opener> make_xdg_opener();

// Test double: records what it was asked to open; URLs whose scheme is listed fail.
class RecordingOpener final : public Opener {
public:
    Result<void> open_path(std::filesystem::path const& path) override;
    Result<void> open_url(std::string_view url) override;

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
