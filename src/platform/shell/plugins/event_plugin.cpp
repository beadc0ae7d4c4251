// The event plugin: pages listen to and emit events. A listener belongs to the window whose
// page registered it; the page bridge delivers events to the page's own callbacks, so the
// registry here only hands out ids and forgets them again.

#include <memory>

#include <fmt/format.h>

#include "platform/shell/app_handle.hpp"
#include "platform/shell/plugins/plugin_support.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/window.hpp"

namespace tarvex::shell::plugins {

namespace {

ArgResult<std::string> event_name(PluginArgs const& args)
{
    auto event = args.required<std::string>("event");
    if (!event)
        return event;
    if (!is_valid_event_name(*event))
        return std::unexpected(args.invalid("event", invalid_event_name_text()));
    return event;
}

ArgResult<json> payload(PluginArgs const& args)
{
    auto value = args.optional<json>("payload");
    if (!value)
        return std::unexpected(std::move(value).error());
    return value->value_or(json(nullptr));
}

} // namespace

void register_event_plugin(Shell& shell)
{
    auto registry = std::make_shared<ListenerRegistry>();

    shell.add_plugin_command(command_key("event", "listen"),
                             answer_now([registry](AppHandle&, Call const& call) -> PluginAnswer {
                                 PluginArgs args(call);
                                 auto event = TRY(event_name(args));
                                 return registry->add(call.source.window_label, std::move(event));
                             }));

    shell.add_plugin_command(command_key("event", "unlisten"),
                             answer_now([registry](AppHandle&, Call const& call) -> PluginAnswer {
                                 PluginArgs args(call);
                                 auto event = TRY(event_name(args));
                                 auto id = TRY(args.required<std::uint32_t>("eventId"));
                                 registry->remove(call.source.window_label, event, id);
                                 return nullptr;
                             }));

    shell.add_plugin_command(command_key("event", "emit"),
                             answer_now([](AppHandle& app, Call const& call) -> PluginAnswer {
                                 PluginArgs args(call);
                                 auto event = TRY(event_name(args));
                                 auto body = TRY(payload(args));
                                 app.emit(event, body);
                                 return nullptr;
                             }));

    shell.add_plugin_command(command_key("event", "emit_to"),
                             answer_now([](AppHandle& app, Call const& call) -> PluginAnswer {
                                 PluginArgs args(call);
                                 auto target = TRY(args.required<std::string>("target"));
                                 auto event = TRY(event_name(args));
                                 auto body = TRY(payload(args));
                                 auto* window = app.windows().find(target);
                                 if (window == nullptr)
                                     return std::unexpected(fmt::format("window `{}` not found", target));
                                 window->emit(event, body);
                                 return nullptr;
                             }));
}

} // namespace tarvex::shell::plugins
