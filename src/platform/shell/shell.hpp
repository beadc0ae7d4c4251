#pragma once
// The shell's call router: every front-end call passes the access authority, then goes to a
// plugin command ("plugin:NAME|command") or to the program's command dispatcher. A name that
// nobody knows is answered "Command <name> not found".

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shell/call.hpp"

namespace tarvex::shell {

class AccessAuthority;
class AppHandle;

// The program's command dispatcher: takes the call and answers it, or gives it back (false)
// when the name is not in its table.
using CommandHandler = std::function<bool(Call&)>;
// A plugin command: answers the call (now, or later from a task).
using PluginHandler = std::function<void(AppHandle& app, Call call)>;

class Shell {
public:
    Shell(std::shared_ptr<AccessAuthority const> authority, std::shared_ptr<AppHandle> app);

    void add_plugin_command(std::string key, PluginHandler handler);
    void set_command_handler(CommandHandler handler);

    // Routes one call; the call is answered exactly once, now or later.
    void handle(Call call);

    [[nodiscard]] AppHandle& app() { return *app_; }
    [[nodiscard]] std::shared_ptr<AppHandle> const& app_ptr() const { return app_; }

private:
    std::shared_ptr<AccessAuthority const> authority_;
    std::shared_ptr<AppHandle> app_;
    std::map<std::string, PluginHandler, std::less<>> plugins_;
    CommandHandler commands_;
};

[[nodiscard]] std::string command_not_found_text(std::string_view name);

} // namespace tarvex::shell
