#pragma once
// Message and file dialogs shown with GTK, on the GTK thread, above the main window.

#include <memory>

#include "platform/dialogs.hpp"

namespace tarvex::gtk {

class GtkWindowHost;

class GtkDialogs final : public platform::Dialogs {
public:
    explicit GtkDialogs(std::shared_ptr<GtkWindowHost> host) : host_(std::move(host)) {}

    // A dialog dismissed without a button (Escape, the close button) answers the last
    // button: dialogs put their cancelling choice last, and dismissing must never confirm.
    std::size_t message(platform::MessageDialog const& dialog) override;
    // Queued on the GTK thread: it appears once the thread is free (after set-up, for one
    // requested during set-up).
    void message_async(platform::MessageDialog const& dialog, std::function<void(std::size_t)> done) override;
    std::optional<std::vector<std::filesystem::path>> open(platform::FileDialog const& dialog) override;
    std::optional<std::filesystem::path> save(platform::FileDialog const& dialog) override;

private:
    std::shared_ptr<GtkWindowHost> host_;
};

} // namespace tarvex::gtk
