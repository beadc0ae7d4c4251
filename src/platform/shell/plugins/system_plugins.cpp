// The opener, shell and process plugins: opening a local path or a link with the system's
// default handler, and restarting the program.

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/opener.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/plugins/plugin_support.hpp"
#include "platform/shell/shell.hpp"

namespace tarvex::shell::plugins {

namespace {

// The schemes that the page's link-click script hands to "plugin:shell|open". Anything else
// (file:, javascript:, custom handlers) could run or reveal local things, so it is refused.
constexpr std::array<std::string_view, 4> openable_schemes{"http", "https", "mailto", "tel"};

bool is_scheme_char(char c, bool first)
{
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first)
        return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Checks a link for "plugin:shell|open" and gives its lower-case scheme.
PluginResult<std::string> check_link(std::string_view url)
{
    for (char c : url) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F)
            return std::unexpected(std::string("the link contains white space or control characters"));
    }
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::unexpected(std::string("the link has no URL scheme"));
    for (std::size_t i = 0; i < colon; ++i)
        if (!is_scheme_char(url[i], i == 0))
            return std::unexpected(std::string("the link has no URL scheme"));
    auto scheme = ascii_lowercase(url.substr(0, colon));
    if (std::find(openable_schemes.begin(), openable_schemes.end(), scheme) == openable_schemes.end())
        return std::unexpected(fmt::format(
            "links with the scheme `{}` are not opened: only http, https, mailto and tel links are allowed", scheme));
    auto rest = url.substr(colon + 1);
    if (scheme == "http" || scheme == "https") {
        if (!rest.starts_with("//"))
            return std::unexpected(fmt::format("the {} link has no host", scheme));
        auto authority = rest.substr(2);
        auto end = authority.find_first_of("/?#");
        authority = authority.substr(0, end);
        auto at = authority.rfind('@');
        auto host = at == std::string_view::npos ? authority : authority.substr(at + 1);
        if (host.empty() || host.front() == ':')
            return std::unexpected(fmt::format("the {} link has no host", scheme));
    } else if (rest.empty()) {
        return std::unexpected(fmt::format("the {} link is empty", scheme));
    }
    return scheme;
}

} // namespace

void register_opener_plugin(Shell& shell)
{
    shell.add_plugin_command(command_key("opener", "open_path"), [](AppHandle& app, Call call) {
        PluginArgs args(call);
        auto path = args.required<std::filesystem::path>("path");
        if (!path) {
            answer_error(call, path.error());
            return;
        }
        std::filesystem::path target(*path);
        if (!target.is_absolute()) {
            answer_error(call, fmt::format("the path to open must be absolute: {}", path->string()));
            return;
        }
        answer_from_blocking_pool(app, std::move(call), [&app, target]() -> PluginAnswer {
            std::error_code error;
            if (!std::filesystem::exists(target, error))
                return std::unexpected(fmt::format("the path does not exist: {}", target.string()));
            auto opened = app.opener().open_path(target);
            if (!opened)
                return std::unexpected(fmt::format("failed to open {}: {}", target.string(), opened.error().message()));
            return nullptr;
        });
    });
}

void register_shell_plugin(Shell& shell)
{
    shell.add_plugin_command(command_key("shell", "open"), [](AppHandle& app, Call call) {
        PluginArgs args(call);
        auto link = args.required<std::string>("path");
        if (!link) {
            answer_error(call, link.error());
            return;
        }
        // Choosing the program that opens the link would let a page start any program.
        auto with = args.optional<std::string>("with");
        if (!with) {
            answer_error(call, with.error());
            return;
        }
        if (*with) {
            answer_error(call, "opening a link with a chosen program is not supported");
            return;
        }
        auto checked = check_link(*link);
        if (!checked) {
            answer_error(call, checked.error());
            return;
        }
        answer_from_blocking_pool(app, std::move(call), [&app, url = *link]() -> PluginAnswer {
            auto opened = app.opener().open_url(url);
            if (!opened)
                return std::unexpected(fmt::format("failed to open the link: {}", opened.error().message()));
            return nullptr;
        });
    });
}

void register_process_plugin(Shell& shell)
{
    // Answered before the restart begins: the page may be gone by the time it ends.
    shell.add_plugin_command(command_key("process", "restart"), [](AppHandle& app, Call call) {
        answer_value(call, nullptr);
        app.restart();
    });
}

} // namespace tarvex::shell::plugins
