#include "plugin_market/repository_archive.hpp"

#include <algorithm>
#include <system_error>

#include "core/archive.hpp"
#include "core/crypto.hpp"
#include "core/error_retell.hpp"
#include "core/file_io.hpp"
#include "core/http_async.hpp"
#include "core/runtime.hpp"
#include "installed_plugins/plugin_paths.hpp"

namespace tarvex::plugin_market {

using namespace installed_plugins;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view download_user_agent = "Tarvex Codex plugin installer";
constexpr std::string_view over_download_limit = "官方插件仓库超过下载安全上限";

// The members of the Codex manifest that the compatibility descriptor keeps.
constexpr std::string_view descriptor_members[] = {"name",     "version", "description", "author",
                                                   "homepage", "repository", "license", "keywords",
                                                   "skills",   "hooks",   "mcpServers"};

std::string repository_archive_failure(ArchiveFailure const& failure)
{
    switch (failure.fault) {
    case ArchiveFault::EntryTypeUnsafe: return "插件市场归档包含符号链接或硬链接";
    case ArchiveFault::SizeOverflow:
    case ArchiveFault::ExtractedSizeExceeded: return "插件市场解压后内容超过 200MB 安全上限";
    case ArchiveFault::EntrySizeMismatch: return "插件市场归档条目大小与实际内容不一致";
    case ArchiveFault::EntryLimitExceeded: return "插件市场文件数量超过安全上限";
    case ArchiveFault::PathInvalid: return "读取插件市场路径失败: " + failure.cause;
    case ArchiveFault::PathTraversal:
    case ArchiveFault::DuplicatePath: return "插件路径越界: " + failure.relative;
    case ArchiveFault::UnpackFailed: return "读取插件市场内容失败: " + failure.cause;
    case ArchiveFault::LinkTargetMissing:
    case ArchiveFault::LinkUnsafe:
    case ArchiveFault::ThroughLink: return "插件市场归档包含符号链接或硬链接";
    case ArchiveFault::Unreadable:
    case ArchiveFault::EntryInvalid:
    case ArchiveFault::EntrySizeInvalid:
    case ArchiveFault::DirectoryCreateFailed:
    case ArchiveFault::ParentCreateFailed: break;
    }
    return "读取插件市场归档失败: " + failure.cause;
}

std::string plugin_archive_failure(ArchiveFailure const& failure)
{
    switch (failure.fault) {
    case ArchiveFault::EntryTypeUnsafe: return failure.link ? "插件包含符号链接或硬链接" : "插件包含不支持的归档条目";
    case ArchiveFault::SizeOverflow:
    case ArchiveFault::ExtractedSizeExceeded:
    case ArchiveFault::EntryLimitExceeded: return "插件超过文件数量或 100MB 安全上限";
    case ArchiveFault::PathInvalid: return "读取插件路径失败: " + failure.cause;
    case ArchiveFault::PathTraversal:
    case ArchiveFault::DuplicatePath: return "插件路径越界: " + failure.relative;
    case ArchiveFault::DirectoryCreateFailed:
    case ArchiveFault::ParentCreateFailed: return "创建插件目录失败: " + failure.cause;
    case ArchiveFault::UnpackFailed: return "写入插件文件失败: " + failure.cause;
    case ArchiveFault::EntrySizeMismatch: return "插件归档条目大小与实际内容不一致";
    case ArchiveFault::LinkTargetMissing:
    case ArchiveFault::LinkUnsafe:
    case ArchiveFault::ThroughLink: return "插件包含符号链接或硬链接";
    case ArchiveFault::Unreadable:
    case ArchiveFault::EntryInvalid:
    case ArchiveFault::EntrySizeInvalid: break;
    }
    return "读取插件归档失败: " + failure.cause;
}

// Every regular file below `folder`, relative to it with "/" separators.
void collect_files(fs::path const& folder, fs::path const& base, std::vector<PluginOwnedFile>& out)
{
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code kind_error;
        if (!it->is_regular_file(kind_error))
            continue;
        auto bytes = read_file_bytes(it->path(), FinalLink::Refuse);
        if (!bytes)
            continue;
        out.push_back({it->path().lexically_relative(base).generic_string(), hex_lower(sha256(*bytes)), bytes->size()});
    }
}

} // namespace

boost::asio::awaitable<Result<std::string>>
download_plugin_repository_archive(Runtime& runtime, RepositoryArchiveSource source, std::string commit,
                                   std::chrono::milliseconds time_limit)
{
    auto request = http::repository_tarball_request(source.api_base, source.repository, commit, download_user_agent,
                                                    time_limit, max_repository_archive_bytes);
    auto fetched = co_await http::get(runtime, std::move(request));
    if (!fetched) {
        auto const& error = fetched.error();
        if (error.kind() == AppErrorKind::Validation)
            co_return std::unexpected(AppError::validation(std::string(over_download_limit)));
        co_return std::unexpected(with_message_prefix("下载官方插件仓库失败: ", error));
    }
    co_return std::move(fetched->body);
}

Result<RepositoryFiles> read_plugin_repository_archive(std::span<std::byte const> archive)
{
    if (archive.size() > max_repository_archive_bytes)
        return std::unexpected(AppError::validation("插件市场归档超过 200MB 安全上限"));
    ArchiveLimits const limits{.max_entries = UINT64_MAX,
                               .max_total_bytes = max_repository_archive_bytes,
                               .max_files = max_repository_files};
    auto files = read_tar_gz_files(archive, 1, limits);
    if (!files)
        return std::unexpected(AppError::validation(repository_archive_failure(files.error())));
    return std::move(*files);
}

Result<std::vector<PluginOwnedFile>>
validate_plugin_archive(std::span<std::byte const> archive, PluginMarketEntry const& entry, fs::path const& destination)
{
    auto root = normalize_plugin_relative_path(entry.source.plugin_path);
    if (!root)
        return std::unexpected(std::move(root).error());
    auto prefix = plugin_path_segments(*root);
    if (prefix.empty())
        return std::unexpected(AppError::validation("插件路径无效: " + entry.source.plugin_path));
    std::error_code error;
    fs::create_directories(destination, error);
    if (error)
        return std::unexpected(with_message_prefix("创建插件目录失败: ", AppError::io_from_errno(error.value())));
    // Folders come only from the files' paths, so the file limit bounds them too; a later file of
    // a path replaces the earlier one. A link anywhere in the repository refuses every plugin of it.
    ArchiveRules const rules{.table = {.directories = EntryAction::Ignore, .other = EntryAction::Refuse},
                             .repeats = RepeatedPaths::Replace};
    ArchiveLimits const limits{.max_total_bytes = max_plugin_bytes, .max_files = max_plugin_files};
    auto extracted = extract_tar_gz_selected(archive, destination, ArchiveSelection{1, prefix, EntryAction::Refuse}, rules, limits);
    if (!extracted) {
        return std::unexpected(AppError::validation(plugin_archive_failure(extracted.error())));
    }
    std::vector<PluginOwnedFile> owned;
    collect_files(destination, destination, owned);
    if (owned.empty())
        return std::unexpected(AppError::validation("插件归档中没有可安装文件"));
    auto const codex = destination / ".codex-plugin" / "plugin.json";
    std::error_code kind_error;
    if (!fs::is_regular_file(fs::symlink_status(codex, kind_error)))
        return std::unexpected(AppError::validation("插件缺少 .codex-plugin/plugin.json"));
    auto const claude = destination / ".claude-plugin" / "plugin.json";
    if (fs::symlink_status(claude, kind_error).type() == fs::file_type::not_found) {
        auto text = read_file_bytes(codex, FinalLink::Refuse);
        if (!text)
            return std::unexpected(AppError::io(io_error_kind_from_errno(text.error().value()),
                                                "读取 Codex 插件 manifest 失败: " + text.error().message()));
        auto parsed = parse_json_text(*text);
        if (!parsed)
            return std::unexpected(AppError::serialization("解析 Codex 插件 manifest 失败: " + parsed.error().message));
        if (!parsed->is_object())
            return std::unexpected(AppError::validation("Codex 插件 manifest 必须是对象"));
        json descriptor = json::object(); // nlohmann's object keeps its members in byte order
        for (auto name : descriptor_members)
            if (auto found = parsed->find(std::string(name)); found != parsed->end())
                descriptor[std::string(name)] = *found;
        std::string bytes;
        try {
            bytes = descriptor.dump(2);
        } catch (json::exception const& thrown) {
            return std::unexpected(AppError::serialization(std::string("生成 Agent 插件兼容描述失败: ") + thrown.what()));
        }
        fs::create_directories(claude.parent_path(), error);
        if (error)
            return std::unexpected(
                with_message_prefix("创建 Agent 插件兼容目录失败: ", AppError::io_from_errno(error.value())));
        // The repository filled the folder: nothing in it is followed.
        if (auto written = write_file_atomically(FileInFilledFolder{destination, claude_manifest_path}, bytes); !written)
            return std::unexpected(with_message_prefix("写入 Agent 插件兼容描述失败: ", written.error()));
        owned.push_back({std::string(claude_manifest_path), hex_lower(sha256(bytes)), bytes.size()});
    }
    std::stable_sort(owned.begin(), owned.end(), [](auto const& a, auto const& b) { return a.path < b.path; });
    return owned;
}

} // namespace tarvex::plugin_market
