#include "platform/shell/plugins/plugin_support.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "core/async.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/version.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/plugins/plugins.hpp"
#include "platform/shell/shell.hpp"

namespace tarvex::shell {

std::string UpdaterSettings::default_update_target() { return std::string(platform_text); }

void register_plugin_commands(Shell& shell, PluginSettings const& settings)
{
    plugins::register_event_plugin(shell);
    plugins::register_window_plugin(shell);
    plugins::register_dialog_plugin(shell);
    plugins::register_opener_plugin(shell);
    plugins::register_shell_plugin(shell);
    plugins::register_process_plugin(shell);
    plugins::register_path_plugin(shell);
    plugins::register_app_plugin(shell, settings);
    plugins::register_updater_plugin(shell, settings);
    plugins::register_unsupported_commands(shell);
}

} // namespace tarvex::shell

namespace tarvex::shell::plugins {

namespace {

// The command's own name: what follows "|" in "plugin:NAME|command".
std::string command_of(std::string_view name)
{
    auto bar = name.find('|');
    return std::string(bar == std::string_view::npos ? name : name.substr(bar + 1));
}

} // namespace

std::string command_key(std::string_view plugin, std::string_view command)
{
    return fmt::format("plugin:{}|{}", plugin, command);
}

PluginArgs::PluginArgs(Call const& call) : ArgReader(command_of(call.name), call.args) {}

void answer_value(Call const& call, json const& value)
{
    // Replacement keeps a path or title with invalid UTF-8 from turning the answer into a throw.
    call.respond.answer(CallAnswer::success(value.dump(-1, ' ', false, json::error_handler_t::replace)));
}

void answer_error(Call const& call, std::string_view text)
{
    call.respond.answer(CallAnswer{false, json(text).dump(-1, ' ', false, json::error_handler_t::replace)});
}

void answer(Call const& call, PluginAnswer const& outcome)
{
    if (outcome)
        answer_value(call, *outcome);
    else
        answer_error(call, outcome.error());
}

std::function<void(AppHandle&, Call)> answer_now(SyncCommand command)
{
    return [command = std::move(command)](AppHandle& app, Call call) {
        try {
            answer(call, command(app, call));
        } catch (std::exception const& thrown) {
            log::error("tarvex::shell::plugins", "plugin command threw",
                       {{"command", call.name}, {"error", thrown.what()}});
            answer_error(call, fmt::format("{} failed: {}", call.name, thrown.what()));
        }
    };
}

void answer_from_blocking_pool(AppHandle& app, Call call, std::function<PluginAnswer()> work)
{
    post_blocking(app.runtime(), [call = std::move(call), work = std::move(work)] {
        try {
            answer(call, work());
        } catch (std::exception const& thrown) {
            log::error("tarvex::shell::plugins", "plugin command threw",
                       {{"command", call.name}, {"error", thrown.what()}});
            answer_error(call, fmt::format("{} failed: {}", call.name, thrown.what()));
        }
    });
}

} // namespace tarvex::shell::plugins

namespace tarvex::shell::plugins {

std::uint32_t ListenerRegistry::add(std::string owner, std::string event)
{
    std::lock_guard lock(mutex_);
    auto id = next_id_++;
    listeners_.push_back({std::move(owner), std::move(event), id});
    return id;
}

bool ListenerRegistry::remove(std::string_view owner, std::string_view event, std::uint32_t id)
{
    std::lock_guard lock(mutex_);
    auto found = std::find_if(listeners_.begin(), listeners_.end(), [&](Listener const& listener) {
        return listener.id == id && listener.owner == owner && listener.event == event;
    });
    if (found == listeners_.end())
        return false;
    listeners_.erase(found);
    return true;
}

std::vector<std::uint32_t> ListenerRegistry::listeners(std::string_view owner, std::string_view event) const
{
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> ids;
    for (auto const& listener : listeners_)
        if (listener.owner == owner && listener.event == event)
            ids.push_back(listener.id);
    return ids;
}

bool is_valid_event_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '/' || c == ':' || c == '_';
        if (!allowed)
            return false;
    }
    return true;
}

std::string invalid_event_name_text()
{
    return "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
}

} // namespace tarvex::shell::plugins
