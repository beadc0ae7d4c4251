#pragma once
// Message and file dialogs. The GTK implementation shows real dialogs; without a display
// (headless runs, tests) the dialog is logged instead and answers as if dismissed.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvex::platform {

enum class MessageKind { Info, Warning, Error };

struct MessageDialog {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::Info;
    // Button labels; empty means a single "OK".
    std::vector<std::string> buttons;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions; // without the dot
};

struct FileDialog {
    std::string title;
    std::optional<std::filesystem::path> default_path;
    std::vector<FileFilter> filters;
    bool directory = false; // open: choose folders
    bool multiple = false;  // open: several selections
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Blocks until dismissed; gives the index of the chosen button.
    virtual std::size_t message(MessageDialog const& dialog) = 0;
    // Shows the box without waiting for it and calls done with the chosen button once it is
    // closed. Without a window loop the box is "shown" (logged) at once.
    virtual void message_async(MessageDialog const& dialog, std::function<void(std::size_t)> done)
    {
        done(message(dialog));
    }
    // None when cancelled.
    virtual std::optional<std::vector<std::filesystem::path>> open(FileDialog const& dialog) = 0;
    virtual std::optional<std::filesystem::path> save(FileDialog const& dialog) = 0;
};

// Logs every dialog; open and save answer what the test queued, else cancel.
class HeadlessDialogs final : public Dialogs {
public:
    std::size_t message(MessageDialog const& dialog) override;
    std::optional<std::vector<std::filesystem::path>> open(FileDialog const& dialog) override;
    std::optional<std::filesystem::path> save(FileDialog const& dialog) override;

    void queue_save_answer(std::optional<std::filesystem::path> answer);
    void queue_open_answer(std::optional<std::vector<std::filesystem::path>> answer);
    [[nodiscard]] std::vector<MessageDialog> shown_messages() const;

private:
    struct State;
    std::shared_ptr<State> state_ = make_state();
    static std::shared_ptr<State> make_state();
};

} // namespace tarvex::platform
