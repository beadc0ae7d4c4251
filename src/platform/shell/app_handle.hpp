#pragma once
// The application handle that command handlers receive: windows, events, the opener and
// dialogs, the path resolver, managed state and the shared runtime.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/shell/state_registry.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::platform {
class Opener;
class Dialogs;
class CredentialStore;
} // namespace tarvex::platform

namespace tarvex::shell {

class WindowHost;

struct AppServices {
    Runtime* runtime = nullptr;
    std::shared_ptr<WindowHost> windows;
    std::shared_ptr<platform::Opener> opener;
    std::shared_ptr<platform::Dialogs> dialogs;
    // Ends the event loop with this exit code.
    std::function<void(int)> exit;
    // Starts a new instance of the program and ends this one.
    std::function<void()> restart;
    // Replaces the path resolver's data directory (tarvex-invoke runs on a given directory).
    std::optional<std::filesystem::path> data_dir;
    // Replaces the resource directory (the program's own folder otherwise).
    std::optional<std::filesystem::path> resource_dir;
    // Replaces the system credential store (tarvex-invoke wraps it to hold a test at one call).
    std::shared_ptr<platform::CredentialStore> credentials;
};

class AppHandle {
public:
    explicit AppHandle(AppServices services) : services_(std::move(services)) {}

    [[nodiscard]] Runtime& runtime() const { return *services_.runtime; }
    [[nodiscard]] WindowHost& windows() const { return *services_.windows; }
    [[nodiscard]] platform::Opener& opener() const { return *services_.opener; }
    [[nodiscard]] platform::Dialogs& dialogs() const { return *services_.dialogs; }
    [[nodiscard]] StateRegistry& state() { return state_; }

    // The application data directory (the path resolver's answer; not created here).
    [[nodiscard]] std::optional<std::filesystem::path> app_data_dir() const;
    // The local data directory, for what can be made again (not created here).
    [[nodiscard]] std::optional<std::filesystem::path> app_local_data_dir() const;
    // The resources that ship with the program: the folder of its executable.
    [[nodiscard]] std::optional<std::filesystem::path> resource_dir() const;

    // Pushes an event to the pages of every window.
    void emit(std::string_view event, nlohmann::json const& payload) const;

    void exit(int code) const
    {
        if (services_.exit)
            services_.exit(code);
    }
    void restart() const
    {
        if (services_.restart)
            services_.restart();
    }

private:
    AppServices services_;
    StateRegistry state_;
};

} // namespace tarvex::shell
