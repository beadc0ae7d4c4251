#pragma once
// Component packs: the manifest on the update hosts, the installation of one pack (fetch,
// checks, download, verification, staged unpacking, swap) and the record it leaves,
// "component.json". Readers of installed packs are in components.hpp.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/archive.hpp"
#include "core/result.hpp"
#include "core/install_download.hpp"

namespace tarvex {
class AsyncMutex;
class Runtime;
} // namespace tarvex

namespace tarvex::python_runtime {

struct ComponentPlatform {
    std::string url;
    std::string sha256;
    std::string signature; // base64 of a minisign signature file
    std::uint64_t size = 0;
    std::string python_path = "python";
    std::string module = "tarvex_doc_ai";
};

struct ComponentEntry {
    std::string version;
    std::string min_app_version;
    std::map<std::string, ComponentPlatform, std::less<>> platforms;
};

struct ComponentManifest {
    std::map<std::string, ComponentEntry, std::less<>> components;
};

// Strict records (a known key twice fails, unknown keys are ignored); a repeated component id
// or target keeps the later one. The failure is the reader's text, quoted whole in the
// download's manifest failure.
[[nodiscard]] TextResult<ComponentManifest> decode_component_manifest(std::string_view text);

struct InstalledPythonComponent {
    std::string component;
    std::string version;
    std::string target;
    bool installed = false; // false: the same version was installed and complete
};

// {"component", "version", "target", "installed"}.
[[nodiscard]] nlohmann::ordered_json to_json(InstalledPythonComponent const& result);

// The built-in verification key: base64 of a minisign public key file (a build setting).
[[nodiscard]] std::string_view built_in_signing_key();

struct ComponentInstallSettings {
    std::string_view app_version;       // the program's own unless a test says otherwise
    std::string_view signing_key;       // built_in_signing_key() unless a test says otherwise
    install::UpdateHosts hosts = install::built_in_update_hosts();
    // Bounds of what a verified pack may unpack to.
    ArchiveLimits limits{.max_entries = 400'000, .max_total_bytes = std::uint64_t{12} << 30};
};

// runtimes/python/components/<id>/<target>.
[[nodiscard]] std::filesystem::path component_dir(std::filesystem::path const& data_dir, std::string_view id,
                                                  std::string_view target);

// Puts right what a killed pack installation left: a "<target>.backup" whose folder is missing
// comes back under its name, one beside its folder goes, and so does a partial download. Run
// where no installation is under way (at start).
[[nodiscard]] Result<void> repair_python_component_switches(std::filesystem::path const& data_dir);

// The installed record, none when missing or not a valid record.
struct InstalledComponentMetadata {
    std::string component, version, target, python_path, module, sha256, signature;
};
[[nodiscard]] std::optional<InstalledComponentMetadata>
read_component_metadata(std::filesystem::path const& data_dir, std::string_view id, std::string_view target);

// Checks the downloaded archive (size, SHA-256, signature, then the platform's python_path and
// module), unpacks it into the staging folder with component.json and swaps it in. Nothing on
// disk changes before the checks pass; a failed swap keeps the previous installation.
[[nodiscard]] Result<void> verify_and_install_component(std::filesystem::path const& data_dir, std::string const& id,
                                                        std::string const& version, std::string_view target,
                                                        ComponentPlatform const& platform,
                                                        std::filesystem::path const& archive,
                                                        install::FileDigests const& received,
                                                        ComponentInstallSettings const& settings);

// The whole installation of one pack under `lock` (component_install_lock): one manifest
// request; nothing downloaded when the same version is installed and complete.
[[nodiscard]] boost::asio::awaitable<Result<InstalledPythonComponent>>
install_python_component(Runtime& runtime, AsyncMutex& lock, std::filesystem::path data_dir, std::string id,
                         ComponentInstallSettings settings);
// The same with settings at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<Result<InstalledPythonComponent>>
install_python_component(Runtime& runtime, AsyncMutex& lock, std::filesystem::path data_dir, std::string id)
{
    return install_python_component(runtime, lock, std::move(data_dir), std::move(id), {});
}

} // namespace tarvex::python_runtime
