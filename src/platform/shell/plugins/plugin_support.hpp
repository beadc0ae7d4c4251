#pragma once
// What every plugin command shares: strict argument reading with the invalid-args text, answers,
// and moving long work onto the runtime's blocking pool. Internal to the plugins.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "platform/shell/arg_reader.hpp"
#include "platform/shell/call.hpp"

namespace tarvex::shell {
class AppHandle;
class Shell;
struct PluginSettings;
} // namespace tarvex::shell

namespace tarvex::shell::plugins {

using json = nlohmann::json;

// "plugin:NAME|command" for a plugin name and a command.
[[nodiscard]] std::string command_key(std::string_view plugin, std::string_view command);

// The arguments of one plugin call, named by the plugin's command key.
class PluginArgs : public ArgReader {
public:
    explicit PluginArgs(Call const& call);
};

// A plugin call's outcome, or the text its page's call rejects with: a text, not an error, because
// the page receives it as it stands.
template <class T>
using PluginResult = TextResult<T>;
using PluginAnswer = PluginResult<json>;

// An internal failure as the page receives it: its message, as it stands.
template <class T>
[[nodiscard]] PluginResult<T> plugin_result(Result<T> result)
{
    if (!result)
        return std::unexpected(result.error().message());
    return std::move(*result);
}

// The answers of a plugin call.
void answer_value(Call const& call, json const& value);
void answer_error(Call const& call, std::string_view text);

// Answers with the value or the error text of an outcome.
void answer(Call const& call, PluginAnswer const& outcome);

using SyncCommand = std::function<PluginAnswer(AppHandle& app, Call const& call)>;
// A plugin command that answers within the call.
[[nodiscard]] std::function<void(AppHandle&, Call)> answer_now(SyncCommand command);

// Runs work on the blocking pool and answers the call with its outcome there. A throw in the
// work answers an error instead of losing the call.
void answer_from_blocking_pool(AppHandle& app, Call call, std::function<PluginAnswer()> work);

// Listener ids by owner (a window label) and event name. Ids are unique for the life of the
// registry, so a stale id can never remove a newer listener.
class ListenerRegistry {
public:
    [[nodiscard]] std::uint32_t add(std::string owner, std::string event);
    // False when no such listener exists (removing it again is harmless).
    bool remove(std::string_view owner, std::string_view event, std::uint32_t id);
    [[nodiscard]] std::vector<std::uint32_t> listeners(std::string_view owner, std::string_view event) const;

private:
    struct Listener {
        std::string owner;
        std::string event;
        std::uint32_t id;
    };
    mutable std::mutex mutex_;
    std::vector<Listener> listeners_;
    std::uint32_t next_id_ = 1;
};

// Event names hold only ASCII letters, digits, "-", "/", ":" and "_".
[[nodiscard]] bool is_valid_event_name(std::string_view name);
[[nodiscard]] std::string invalid_event_name_text();

// "<key> is not served by this shell": the program has no menu, tray icon, image handle or second
// web view of its own.
[[nodiscard]] std::string unsupported_text(std::string_view key);

// The registration functions of each plugin.
void register_event_plugin(Shell& shell);
void register_window_plugin(Shell& shell);
void register_dialog_plugin(Shell& shell);
void register_opener_plugin(Shell& shell);
void register_shell_plugin(Shell& shell);
void register_process_plugin(Shell& shell);
void register_path_plugin(Shell& shell);
void register_app_plugin(Shell& shell, PluginSettings const& settings);
void register_updater_plugin(Shell& shell, PluginSettings const& settings);
void register_unsupported_commands(Shell& shell);

} // namespace tarvex::shell::plugins
