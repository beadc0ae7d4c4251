// The app plugin: the program's identity for the page, and application-level listeners.

#include <cstdlib>
#include <memory>

#include "core/version.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/plugins/plugin_support.hpp"
#include "platform/shell/plugins/plugins.hpp"
#include "platform/shell/shell.hpp"

namespace tarvex::shell::plugins {

namespace {

// How this copy was packaged: an AppImage sets APPIMAGE for the program it starts; other
// packagings leave no trace the program can trust.
json bundle_type()
{
    char const* appimage = std::getenv("APPIMAGE");
    if (appimage != nullptr && *appimage != '\0')
        return "appimage";
    return nullptr;
}

} // namespace

void register_app_plugin(Shell& shell, PluginSettings const& settings)
{
    auto constant = [&shell](char const* command, json value) {
        shell.add_plugin_command(command_key("app", command),
                                 answer_now([value = std::move(value)](AppHandle&, Call const&)
                                                -> PluginAnswer { return value; }));
    };
    auto version = settings.current_version.empty() ? std::string(app_version) : settings.current_version;
    constant("name", std::string(app_name));
    constant("identifier", std::string(app_identifier));
    constant("version", version);
    // This shell is part of the program, so its version is the program's.
    constant("tarvex_version", version);
    constant("supports_multiple_windows", true);

    shell.add_plugin_command(command_key("app", "bundle_type"),
                             answer_now([](AppHandle&, Call const&) -> PluginAnswer {
                                 return bundle_type();
                             }));

    auto registry = std::make_shared<ListenerRegistry>();
    shell.add_plugin_command(command_key("app", "register_listener"),
                             answer_now([registry](AppHandle&, Call const& call) -> PluginAnswer {
                                 PluginArgs args(call);
                                 auto event = TRY(args.required<std::string>("event"));
                                 if (!is_valid_event_name(event))
                                     return std::unexpected(args.invalid("event", invalid_event_name_text()));
                                 return registry->add(call.source.window_label, std::move(event));
                             }));
    shell.add_plugin_command(command_key("app", "remove_listener"),
                             answer_now([registry](AppHandle&, Call const& call) -> PluginAnswer {
                                 PluginArgs args(call);
                                 auto event = TRY(args.required<std::string>("event"));
                                 auto id = TRY(args.required<std::uint32_t>("id"));
                                 registry->remove(call.source.window_label, event, id);
                                 return nullptr;
                             }));
}

} // namespace tarvex::shell::plugins
