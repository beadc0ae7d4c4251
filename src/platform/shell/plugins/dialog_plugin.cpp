// The dialog plugin: message boxes and file choosers. Dialogs wait for the user, so they run
// on the blocking pool and the call is answered from there.

#include <fmt/format.h>

#include "platform/dialogs.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/plugins/plugin_support.hpp"
#include "platform/shell/shell.hpp"

namespace tarvex::shell::plugins {

namespace {

ArgResult<platform::MessageKind> message_kind(PluginArgs const& args)
{
    auto kind = TRY(args.optional<std::string>("kind"));
    if (!kind || *kind == "info")
        return platform::MessageKind::Info;
    if (*kind == "warning")
        return platform::MessageKind::Warning;
    if (*kind == "error")
        return platform::MessageKind::Error;
    return std::unexpected(
        args.invalid("kind", fmt::format("unknown variant `{}`, expected one of `info`, `warning`, `error`", *kind)));
}

ArgResult<std::vector<platform::FileFilter>> file_filters(PluginArgs const& args)
{
    auto value = TRY(args.optional<json>("filters"));
    std::vector<platform::FileFilter> filters;
    if (!value)
        return filters;
    if (!value->is_array())
        return std::unexpected(args.invalid("filters", invalid_type_text(*value, "a sequence")));
    for (auto const& entry : *value) {
        if (!entry.is_object())
            return std::unexpected(args.invalid("filters", invalid_type_text(entry, "a filter object")));
        auto name = entry.find("name");
        auto extensions = entry.find("extensions");
        if (name == entry.end())
            return std::unexpected(args.invalid("filters", "missing field `name`"));
        if (extensions == entry.end())
            return std::unexpected(args.invalid("filters", "missing field `extensions`"));
        auto read_name = read_json<std::string>(*name);
        if (!read_name)
            return std::unexpected(args.invalid("filters", read_name.error()));
        auto read_extensions = read_json<std::vector<std::string>>(*extensions);
        if (!read_extensions)
            return std::unexpected(args.invalid("filters", read_extensions.error()));
        filters.push_back({std::move(*read_name), std::move(*read_extensions)});
    }
    return filters;
}

ArgResult<platform::FileDialog> file_dialog(PluginArgs const& args)
{
    platform::FileDialog dialog;
    dialog.title = TRY(args.optional<std::string>("title")).value_or("");
    if (auto default_path = TRY(args.optional<std::filesystem::path>("defaultPath")))
        dialog.default_path = std::move(*default_path);
    dialog.filters = TRY(file_filters(args));
    return dialog;
}

} // namespace

void register_dialog_plugin(Shell& shell)
{
    // Answers the label of the chosen button, or null when the dialog was closed without one.
    shell.add_plugin_command(command_key("dialog", "message"), [](AppHandle& app, Call call) {
        PluginArgs args(call);
        auto read = [&]() -> ArgResult<platform::MessageDialog> {
            platform::MessageDialog dialog;
            dialog.message = TRY(args.required<std::string>("message"));
            dialog.title = TRY(args.optional<std::string>("title")).value_or("");
            dialog.kind = TRY(message_kind(args));
            dialog.buttons = TRY(args.optional<std::vector<std::string>>("buttons")).value_or(std::vector<std::string>{});
            return dialog;
        }();
        if (!read) {
            answer_error(call, read.error());
            return;
        }
        answer_from_blocking_pool(app, std::move(call),
                                  [&app, dialog = std::move(*read)]() -> PluginAnswer {
                                      auto chosen = app.dialogs().message(dialog);
                                      auto labels = dialog.buttons.empty() ? std::vector<std::string>{"OK"}
                                                                           : dialog.buttons;
                                      if (chosen >= labels.size())
                                          return nullptr;
                                      return labels[chosen];
                                  });
    });

    // Answers null when cancelled, a path, or a list of paths when `multiple` is set.
    shell.add_plugin_command(command_key("dialog", "open"), [](AppHandle& app, Call call) {
        PluginArgs args(call);
        auto read = [&]() -> ArgResult<platform::FileDialog> {
            auto dialog = TRY(file_dialog(args));
            dialog.directory = TRY(args.optional<bool>("directory")).value_or(false);
            dialog.multiple = TRY(args.optional<bool>("multiple")).value_or(false);
            return dialog;
        }();
        if (!read) {
            answer_error(call, read.error());
            return;
        }
        answer_from_blocking_pool(app, std::move(call),
                                  [&app, dialog = std::move(*read)]() -> PluginAnswer {
                                      auto chosen = app.dialogs().open(dialog);
                                      if (!chosen || chosen->empty())
                                          return nullptr;
                                      if (!dialog.multiple)
                                          return chosen->front().string();
                                      json paths = json::array();
                                      for (auto const& path : *chosen)
                                          paths.push_back(path.string());
                                      return paths;
                                  });
    });

    shell.add_plugin_command(command_key("dialog", "save"), [](AppHandle& app, Call call) {
        PluginArgs args(call);
        auto read = file_dialog(args);
        if (!read) {
            answer_error(call, read.error());
            return;
        }
        answer_from_blocking_pool(app, std::move(call),
                                  [&app, dialog = std::move(*read)]() -> PluginAnswer {
                                      auto chosen = app.dialogs().save(dialog);
                                      if (!chosen)
                                          return nullptr;
                                      return chosen->string();
                                  });
    });
}

} // namespace tarvex::shell::plugins
