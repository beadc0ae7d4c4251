#pragma once
// The upstream repository's archive at one commit: its download, its reading into memory for
// the market, and the extraction and validation of one plugin's folder for installation.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "installed_plugins/plugin_records.hpp"
#include "plugin_market/plugin_manifest.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::plugin_market {

inline constexpr std::uint64_t max_repository_archive_bytes = 209'715'200;   // 200 MiB
inline constexpr std::uint64_t max_repository_files = 20'000;
// What a repository archive may decode to, headers, folders and the plugins passed over
// included: its 200 MiB of files and as much again.
inline constexpr std::uint64_t max_repository_decoded_bytes = 2 * max_repository_archive_bytes;

// Where the archive comes from: the code-hosting API and the repository's owner/name.
struct RepositoryArchiveSource {
    std::string api_base;
    std::string repository;
};

// The archive bytes at the commit, or "下载官方插件仓库失败: " + cause, "官方插件仓库超过下载安全上限"
// (declared or received over 200 MiB, a validation), "读取官方插件仓库失败: " + cause; a cause
// keeps its kind. The time limit bounds the request as the caller's client would.
[[nodiscard]] boost::asio::awaitable<Result<std::string>>
download_plugin_repository_archive(Runtime& runtime, RepositoryArchiveSource source, std::string commit,
                                   std::chrono::milliseconds time_limit);

// Every regular file of the repository, keyed by its path below the archive's top folder, or
// the limit or fault met, as validation.
[[nodiscard]] Result<RepositoryFiles> read_plugin_repository_archive(std::span<std::byte const> archive);

// Extracts the plugin's folder (the entry's source pluginPath) into `destination`, checks it and
// gives its owned files sorted by path; writes the agent plugin compatibility descriptor when
// the plugin brings no ".claude-plugin/plugin.json".
[[nodiscard]] Result<std::vector<installed_plugins::PluginOwnedFile>>
validate_plugin_archive(std::span<std::byte const> archive, installed_plugins::PluginMarketEntry const& entry,
                        std::filesystem::path const& destination);

} // namespace tarvex::plugin_market
