#include "platform/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/http_client.hpp"
#include "core/log.hpp"

extern char** environ;

namespace tarvex::platform {

namespace {

// xdg-open returns once the handler has been started; its exit status tells whether one was.
Result<void> run_xdg_open(std::string const& target)
{
    char const* argv[] = {"xdg-open", target.c_str(), nullptr};
    pid_t pid = 0;
    int status = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
    if (status != 0)
        return std::unexpected(AppError::io_from_errno(status));
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR)
            return std::unexpected(AppError::io_from_errno(errno));
    }
    if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0)
        return std::unexpected(AppError::other("xdg-open found no handler"));
    return {};
}

class XdgOpener final : public Opener {
public:
    Result<void> open_path(std::filesystem::path const& path) override { return run_xdg_open(path.string()); }
    Result<void> open_url(std::string_view url) override { return run_xdg_open(std::string(url)); }
};

std::string_view scheme_of(std::string_view url)
{
    auto colon = url.find(':');
    return colon == std::string_view::npos ? std::string_view{} : url.substr(0, colon);
}

} // namespace

std::shared_ptr<Opener> make_xdg_opener() { return std::make_shared<XdgOpener>(); }

Result<void> RecordingOpener::open_path(std::filesystem::path const& path)
{
    std::lock_guard lock(mutex_);
    if (fail_paths_)
        return std::unexpected(AppError::other("no handler for path"));
    opened_.push_back(path.string());
    return {};
}

Result<void> RecordingOpener::open_url(std::string_view url)
{
    std::lock_guard lock(mutex_);
    for (auto const& scheme : failing_schemes_)
        if (scheme_of(url) == scheme)
            return std::unexpected(AppError::other("no handler for scheme"));
    opened_.emplace_back(url);
    return {};
}

void RecordingOpener::fail_schemes(std::vector<std::string> schemes)
{
    std::lock_guard lock(mutex_);
    failing_schemes_ = std::move(schemes);
}

void RecordingOpener::fail_paths(bool fail)
{
    std::lock_guard lock(mutex_);
    fail_paths_ = fail;
}

std::vector<std::string> RecordingOpener::opened() const
{
    std::lock_guard lock(mutex_);
    return opened_;
}

LoopbackBrowserOpener::~LoopbackBrowserOpener()
{
    std::vector<std::jthread> visits;
    {
        std::lock_guard lock(mutex_);
        visits.swap(visits_);
    }
    // jthread joins on destruction.
}

Result<void> LoopbackBrowserOpener::open_path(std::filesystem::path const& path)
{
    std::lock_guard lock(mutex_);
    opened_.push_back(path.string());
    return {};
}

Result<void> LoopbackBrowserOpener::open_url(std::string_view url)
{
    std::lock_guard lock(mutex_);
    opened_.emplace_back(url);
    if (!url.starts_with("http://127.0.0.1:") && !url.starts_with("http://127.0.0.1/"))
        return {};
    // The caller is waiting for this visit on its own listener: it must not run on the
    // caller's thread.
    visits_.emplace_back([target = std::string(url)] {
        http::Request request;
        request.url = target;
        request.headers.emplace_back("Accept: text/html");
        request.redirects = http::Redirects::Follow; // as a browser does
        auto answer = http::send(request);
        if (!answer)
            log::warn("tarvex::platform", "browser double could not visit the address", {{"error", log::Formatted{format_app_error(answer.error())}}});
    });
    return {};
}

std::vector<std::string> LoopbackBrowserOpener::opened() const
{
    std::lock_guard lock(mutex_);
    return opened_;
}

} // namespace tarvex::platform
