#pragma once
// The shell's own plugin commands ("plugin:NAME|command"): event, window, dialog, opener,
// shell, process, path, app and updater, and the answer "<key> is not supported on this
// platform" for the menu, tray, image, resources and webview commands that Linux does not
// serve. Argument shapes and answers are described in docs/shell-plugins.md.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvex::shell {

class Shell;

struct UpdaterSettings {
    // Channel JSON URLs, asked in order; the first that answers wins.
    std::vector<std::string> endpoints;
    // The verification key: base64 text of the two-line key file.
    std::string pubkey;
    // Lets endpoints and downloads use plain http (off in the shipped configuration).
    bool dangerous_insecure_transport_protocol = false;
    // The platform entry of the channel JSON that applies to this build.
    std::string target = default_update_target();
    // The file that an install replaces; when absent, $APPIMAGE, else the running executable.
    std::optional<std::filesystem::path> install_path;
    // Where downloads wait between download and install; when absent, the temporary directory.
    std::optional<std::filesystem::path> staging_dir;

    // "linux-x86_64", "linux-aarch64", ... for the architecture this program was built for.
    [[nodiscard]] static std::string default_update_target();
};

struct PluginSettings {
    std::string current_version; // the program's version (SemVer)
    UpdaterSettings updater;
};

// Adds every plugin command to the shell's router. The shell's AppHandle (and its runtime)
// must outlive every call: long work answers later from the runtime's blocking pool.
void register_plugin_commands(Shell& shell, PluginSettings const& settings);

} // namespace tarvex::shell
