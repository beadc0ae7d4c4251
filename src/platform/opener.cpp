#include "platform/opener.hpp"

#include <chrono>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"
#include "core/child_process.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/child_process.hpp"

namespace tarvex::platform {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// What a desktop opener and the program it starts need from our environment: the display, the
// session bus, the XDG directories and desktop name, home, search path, locale, and the
// variables by which xdg-utils recognise the desktop.
constexpr std::string_view desktop_environment[] = {
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_*", "DBUS_SESSION_BUS_ADDRESS", "HOME", "PATH", "USER",
    "LOGNAME", "LANG", "LANGUAGE", "LC_*", "DESKTOP_SESSION", "KDE_FULL_SESSION", "KDE_SESSION_VERSION",
    "GNOME_DESKTOP_SESSION_ID", "BROWSER"};

// xdg-mime reads a few small files; a lookup that takes longer than this has hung.
constexpr auto scheme_lookup_deadline = std::chrono::seconds(5);
constexpr auto helper_end_bound = std::chrono::seconds(1);
// A desktop file name.
constexpr std::size_t max_handler_line_bytes = 4096;

std::optional<std::filesystem::path> find_tool(std::string_view name)
{
    char const* search_path = std::getenv("PATH");
    return child::find_program(name, search_path != nullptr ? search_path : "/usr/local/bin:/usr/bin:/bin");
}

// URI scheme characters only: the scheme becomes part of a MIME type name for xdg-mime.
bool is_scheme(std::string_view scheme)
{
    if (scheme.empty() || !((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z')))
        return false;
    for (char c : scheme)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.'))
            return false;
    return true;
}

class XdgOpener final : public Opener {
public:
    // Found once: what runs later does not depend on a PATH changed meanwhile.
    XdgOpener() : xdg_open_(find_tool("xdg-open")), xdg_mime_(find_tool("xdg-mime")) {}

    Result<void> open_path(std::filesystem::path const& path) override { return start(path.string()); }
    Result<void> open_url(std::string_view url) override { return start(std::string(url)); }

    asio::awaitable<bool> has_scheme_handler(std::string_view scheme) override
    {
        if (!xdg_mime_ || !is_scheme(scheme))
            co_return false;
        child::ChildSpec child_spec;
        child_spec.program = *xdg_mime_;
        child_spec.arguments = {"query", "default", "x-scheme-handler/" + std::string(scheme)};
        child_spec.environment = child::allow_listed_environment(desktop_environment);
        child_spec.standard_output = child::StreamMode::Pipe;
        auto executor = co_await asio::this_coro::executor;
        auto started = start_child(executor, child_spec);
        if (!started)
            co_return false;
        auto& query = **started;
        asio::steady_timer timer(executor, scheme_lookup_deadline);
        auto answer = co_await serialized(query.read_line(child::OutputStream::Standard, max_handler_line_bytes) ||
                                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        bool found = false;
        if (answer.index() == 0) {
            auto const& line = std::get<0>(answer);
            found = line && *line && !trim_unicode_whitespace(**line).empty();
        }
        auto ended = co_await query.end_tree(helper_end_bound);
        if (!ended)
            log::warn("tarvex::platform", "xdg-mime did not end", {{"error", log::Formatted{format_app_error(ended.error())}}});
        co_return found;
    }

private:
    Result<void> start(std::string target)
    {
        if (!xdg_open_)
            return std::unexpected(AppError::other("xdg-open is not installed"));
        child::ChildSpec child_spec;
        child_spec.program = *xdg_open_;
        child_spec.arguments = {std::move(target)};
        child_spec.environment = child::allow_listed_environment(desktop_environment);
        // Streams stay closed: a handler that lives on must not hold our output open (whoever
        // reads our output would wait for the viewer to close).
        auto started = start_detached(child_spec);
        if (!started)
            return std::unexpected(std::move(started).error());
        return {};
    }

    std::optional<std::filesystem::path> xdg_open_;
    std::optional<std::filesystem::path> xdg_mime_;
};

std::string_view scheme_of(std::string_view url)
{
    auto colon = url.find(':');
    return colon == std::string_view::npos ? std::string_view{} : url.substr(0, colon);
}

} // namespace

asio::awaitable<bool> Opener::has_scheme_handler(std::string_view) { co_return true; }

std::shared_ptr<Opener> make_xdg_opener() { return std::make_shared<XdgOpener>(); }

asio::awaitable<Result<void>> open_link_or_file(Opener& opener, std::vector<std::string> links,
                                                std::filesystem::path file)
{
    for (auto const& link : links) {
        auto scheme = scheme_of(link);
        bool handled = co_await opener.has_scheme_handler(scheme);
        // A link nobody handles, or whose handler fails to start, is not a fault: try the next.
        if (handled && opener.open_url(link))
            co_return Result<void>{};
    }
    co_return opener.open_path(file);
}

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

asio::awaitable<bool> RecordingOpener::has_scheme_handler(std::string_view scheme)
{
    std::lock_guard lock(mutex_);
    for (auto const& failing : failing_schemes_)
        if (failing == scheme)
            co_return false;
    co_return true;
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
