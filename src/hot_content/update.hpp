#pragma once
// The hot-content update (manifest from the update hosts, each new package downloaded,
// verified and installed, then the pointer) and the status read from the pointer.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async_mutex.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/version.hpp"
#include "hot_content/package.hpp"
#include "hot_content/records.hpp"
#include "core/install_download.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::hot_content {

inline constexpr std::string_view manifest_variable = "TARVEX_HOT_CONTENT_MANIFEST";
inline constexpr std::string_view manifest_path = "/hot-content/latest.json";

// One update at a time: two would share a package's staging, target and backup folders.
struct HotContentLock {
    explicit HotContentLock(Runtime& runtime) : update(runtime) {}
    AsyncMutex update;
};

struct HotContentUpdateSettings {
    std::string_view app_version = tarvex::app_version;
    std::string_view public_key = built_in_hot_content_key();
    install::UpdateHosts hosts = install::built_in_update_hosts();
};

struct HotContentUpdateResult {
    std::string channel;
    std::vector<HotContentPackageStatus> installed;
    std::vector<HotContentPackageStatus> skipped;
};

struct HotContentStatus {
    std::string channel;
    std::vector<HotContentPackageStatus> packages; // by name, bytewise
};

[[nodiscard]] boost::asio::awaitable<Result<HotContentUpdateResult>>
hot_content_update(Runtime& runtime, std::filesystem::path data_dir, HotContentUpdateSettings settings);

[[nodiscard]] HotContentStatus read_hot_content_status(std::filesystem::path const& data_dir);

// Removes what killed updates left in the hot-content folder: partial downloads and the hidden
// siblings of the pointer's writes. Run under the update lock, or at start before any command
// can take it.
void remove_hot_content_leftovers(std::filesystem::path const& data_dir);

// {"channel", "installed", "skipped"} and {"channel", "packages"}.
[[nodiscard]] nlohmann::ordered_json to_json(HotContentUpdateResult const& result);
[[nodiscard]] nlohmann::ordered_json to_json(HotContentStatus const& status);

} // namespace tarvex::hot_content
