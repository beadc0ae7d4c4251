/*
 * Shows message boxes and file choosers with GTK and turns the user's choice into plain values.
 * message, open and save each pass a closure to the host's main thread and use its result; the
 * closure builds the dialog over the "main" window, runs it, reads the choice and then releases
 * the dialog. When the closure yields no answer, message falls back to the last button and the
 * file dialogs to a cancel. message_async posts a task that goes through message itself.
 */
#include "platform/gtk/dialogs.hpp"

#include <gtk/gtk.h>

#include "core/log.hpp"
#include "platform/gtk/window_host.hpp"

namespace tarvex::gtk {

namespace {

constexpr std::string_view log_target = "tarvex::platform::gtk::dialogs";

GtkMessageType message_type(platform::MessageKind kind)
{
    switch (kind) {
    case platform::MessageKind::Warning:
        return GTK_MESSAGE_WARNING;
    case platform::MessageKind::Error:
        return GTK_MESSAGE_ERROR;
    case platform::MessageKind::Info:
        // Leaves the switch so that a value outside the enumerators also gets the info type.
        break;
    }
    return GTK_MESSAGE_INFO;
}

void add_filters(GtkFileChooser* chooser, std::vector<platform::FileFilter> const& filters)
{
    for (auto const& filter : filters) {
        auto* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        // Extensions come without a dot, so "png" becomes "*.png"; a file matching one of a
        // filter's patterns is shown.
        for (auto const& extension : filter.extensions)
            gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
        gtk_file_chooser_add_filter(chooser, gtk_filter); // takes the floating reference
    }
}

std::vector<std::filesystem::path> chosen_paths(GtkFileChooser* chooser)
{
    std::vector<std::filesystem::path> paths;
    // The caller owns both the list and its strings, so each name is freed once copied into a
    // path, and the list nodes after the loop.
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* item = files; item; item = item->next) {
        paths.emplace_back(static_cast<char const*>(item->data));
        g_free(item->data);
    }
    g_slist_free(files);
    return paths;
}

} // namespace

std::size_t GtkDialogs::message(platform::MessageDialog const& dialog)
{
    // The closure holds its own reference to the host and a copy of the dialog, so it depends on
    // neither this object nor the caller's argument.
    auto host = host_;
    auto answer = host->main_thread().call<std::size_t>(
        [host, dialog]() -> std::size_t {
            auto* parent = static_cast<GtkWindow*>(host->native_window("main"));
            // The text goes in as an argument to "%s", so a percent sign in a message is shown and
            // not read as a format.
            auto* widget = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, message_type(dialog.kind), GTK_BUTTONS_NONE,
                                                  "%s", dialog.message.c_str());
            gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
            // Copied because the implied "OK" may have to be added. Each button's response is its
            // index, which cannot clash with GTK's own responses, as those are negative.
            std::vector<std::string> buttons = dialog.buttons;
            if (buttons.empty())
                buttons.emplace_back("OK");
            for (std::size_t i = 0; i < buttons.size(); ++i)
                gtk_dialog_add_button(GTK_DIALOG(widget), buttons[i].c_str(), static_cast<gint>(i));
            gint const response = gtk_dialog_run(GTK_DIALOG(widget));
            // Running the dialog does not destroy it, whichever way it ended.
            gtk_widget_destroy(widget);
            if (response >= 0 && static_cast<std::size_t>(response) < buttons.size())
                return static_cast<std::size_t>(response);
            // Closing the box of three buttons gives a negative response and so answers 2. The
            // list has at least one entry here, so the subtraction cannot wrap.
            return buttons.size() - 1;
        },
        std::nullopt);
    if (!answer)
        log::warn(log_target, "message dialog not shown: the window system has stopped", {{"title", dialog.title}});
    // dialog.buttons lacks the implied "OK", so an empty list needs its own case: 0 - 1 would wrap
    // to a huge index.
    return answer.value_or(dialog.buttons.empty() ? 0 : dialog.buttons.size() - 1);
}

void GtkDialogs::message_async(platform::MessageDialog const& dialog, std::function<void(std::size_t)> done)
{
    // The dialog and done are stored in the task because this call returns before the box appears.
    // message then runs on the GTK thread, so call must also work from that thread. done runs
    // there too, after the box has closed.
    host_->main_thread().post([this, dialog, done = std::move(done)] { done(message(dialog)); });
}

std::optional<std::vector<std::filesystem::path>> GtkDialogs::open(platform::FileDialog const& dialog)
{
    auto host = host_;
    auto answer = host->main_thread().call<std::optional<std::vector<std::filesystem::path>>>(
        [host, dialog]() -> std::optional<std::vector<std::filesystem::path>> {
            auto* parent = static_cast<GtkWindow*>(host->native_window("main"));
            auto const action = dialog.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
            // Null labels select GTK's default accept and cancel texts. The native chooser is a
            // plain GObject, not a widget, hence g_object_unref at the end.
            auto* native = gtk_file_chooser_native_new(dialog.title.c_str(), parent, action, nullptr, nullptr);
            auto* chooser = GTK_FILE_CHOOSER(native);
            gtk_file_chooser_set_select_multiple(chooser, dialog.multiple);
            add_filters(chooser, dialog.filters);
            if (dialog.default_path) {
                std::error_code error;
                // With the error_code overload, a path that cannot be examined counts as no
                // directory instead of throwing. A directory is opened; anything else is
                // preselected as a file.
                if (std::filesystem::is_directory(*dialog.default_path, error))
                    gtk_file_chooser_set_current_folder(chooser, dialog.default_path->c_str());
                else
                    gtk_file_chooser_set_filename(chooser, dialog.default_path->c_str());
            }
            std::optional<std::vector<std::filesystem::path>> result;
            if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT)
                result = chosen_paths(chooser);
            g_object_unref(native);
            return result;
        },
        std::nullopt);
    // Merges two kinds of empty: no answer from the main thread, and a chooser that was cancelled.
    // Callers see both as nullopt.
    return answer.value_or(std::nullopt);
}

std::optional<std::filesystem::path> GtkDialogs::save(platform::FileDialog const& dialog)
{
    auto host = host_;
    auto answer = host->main_thread().call<std::optional<std::filesystem::path>>(
        [host, dialog]() -> std::optional<std::filesystem::path> {
            auto* parent = static_cast<GtkWindow*>(host->native_window("main"));
            auto* native = gtk_file_chooser_native_new(dialog.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                       nullptr, nullptr);
            auto* chooser = GTK_FILE_CHOOSER(native);
            // GTK asks before an existing file is chosen, so an accepted name has already been
            // confirmed.
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            add_filters(chooser, dialog.filters);
            if (dialog.default_path) {
                std::error_code error;
                if (std::filesystem::is_directory(*dialog.default_path, error)) {
                    gtk_file_chooser_set_current_folder(chooser, dialog.default_path->c_str());
                } else {
                    // The file may not exist yet, so folder and name are set separately:
                    // "out/report.txt" opens "out" and proposes "report.txt". A bare "report.txt"
                    // has no parent, and the chooser keeps its own folder.
                    if (dialog.default_path->has_parent_path())
                        gtk_file_chooser_set_current_folder(chooser, dialog.default_path->parent_path().c_str());
                    gtk_file_chooser_set_current_name(chooser, dialog.default_path->filename().c_str());
                }
            }
            std::optional<std::filesystem::path> result;
            if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
                gchar* name = gtk_file_chooser_get_filename(chooser);
                // GTK gives null when the choice has no local path; the result then stays empty,
                // like a cancel.
                if (name) {
                    result = std::filesystem::path(name);
                    g_free(name);
                }
            }
            g_object_unref(native);
            return result;
        },
        std::nullopt);
    return answer.value_or(std::nullopt);
}

} // namespace tarvex::gtk
