#include "platform/shell/shell.hpp"

#include <fmt/format.h>

#include "platform/shell/access_authority.hpp"
#include "platform/shell/app_handle.hpp"

namespace tarvex::shell {

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

Shell::Shell(std::shared_ptr<AccessAuthority const> authority, std::shared_ptr<AppHandle> app)
    : authority_(std::move(authority)), app_(std::move(app))
{
}

void Shell::add_plugin_command(std::string key, PluginHandler handler) { plugins_[std::move(key)] = std::move(handler); }

void Shell::set_command_handler(CommandHandler handler) { commands_ = std::move(handler); }

void Shell::handle(Call call)
{
    auto admission = authority_->admit(call.name, call.source);
    if (!admission) {
        call.respond.answer(CallAnswer::failure_text(admission.error().message()));
        return;
    }
    call.grants = std::move(*admission);

    if (call.name.starts_with("plugin:")) {
        auto plugin = plugins_.find(call.name);
        if (plugin == plugins_.end()) {
            call.respond.answer(CallAnswer::failure_text(command_not_found_text(call.name)));
            return;
        }
        plugin->second(*app_, std::move(call));
        return;
    }

    if (commands_ && commands_(call))
        return;
    call.respond.answer(CallAnswer::failure_text(command_not_found_text(call.name)));
}

} // namespace tarvex::shell
