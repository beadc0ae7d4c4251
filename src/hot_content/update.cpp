#include "hot_content/update.hpp"

#include <limits>
#include <system_error>

#include "core/async.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"

namespace tarvex::hot_content {

namespace fs = std::filesystem;

namespace {

// Each manifest request, from connecting to the end of its body.
constexpr std::chrono::milliseconds manifest_timeout{30'000};
constexpr std::uint64_t max_manifest_bytes = 1 << 20;

nlohmann::ordered_json status_list(std::vector<HotContentPackageStatus> const& list)
{
    auto out = nlohmann::ordered_json::array();
    for (auto const& status : list)
        out.push_back(to_json(status));
    return out;
}

Result<void> check_manifest(HotContentManifest const& manifest, std::string_view app_version)
{
    if (manifest.schema_version != 1)
        return std::unexpected(AppError::other("热内容 manifest schema 版本不支持"));
    if (!is_safe_hot_content_segment(manifest.channel))
        return std::unexpected(AppError::other("热内容 channel 不安全"));
    if (!install::version_at_least(app_version, manifest.min_app_version))
        return std::unexpected(AppError::other("热内容需要 Tarvex " + manifest.min_app_version + " 或更新版本"));
    return {};
}

// Whether a candidate's body was ended at the cap one byte past the declared size (the HTTP
// client's text for a body over its cap): the address served more than the package holds, which
// is the size check's failure, not a download fault.
bool passed_declared_size(std::string_view failure, std::uint64_t cap)
{
    return failure.find("failed: response body exceeds " + std::to_string(cap) + " bytes") != std::string_view::npos;
}

} // namespace

asio::awaitable<Result<HotContentUpdateResult>> hot_content_update(Runtime& runtime, fs::path data_dir,
                                                                   HotContentUpdateSettings settings)
{
    auto candidates = install::update_host_candidates(manifest_variable, manifest_path, settings.hosts);
    HotContentManifest manifest;
    install::ManifestReader read = [&manifest](std::string const& body) -> std::optional<std::string> {
        auto decoded = decode_hot_content_manifest(body);
        if (!decoded)
            return std::move(decoded).error();
        manifest = std::move(*decoded);
        return std::nullopt;
    };
    install::ManifestLimits limits{max_manifest_bytes, manifest_timeout};
    auto fetched = co_await install::fetch_json_with_mirrors(runtime, std::move(candidates), std::move(read),
                                                                    limits);
    if (!fetched)
        co_return std::unexpected(AppError::other("热内容 manifest 下载失败: " + fetched.error()));
    auto checked = check_manifest(manifest, settings.app_version);
    CO_TRY(checked);

    // File work (the pointer, hashing and unpacking packages) runs on the blocking pool.
    auto read_pointer = [&data_dir] { return read_current_hot_content(data_dir); };
    auto pointer = co_await run_blocking(runtime, read_pointer);
    auto const current = pointer.value_or(CurrentHotContent{manifest.channel, {}});
    auto next = current;
    next.channel = manifest.channel;
    HotContentUpdateResult result;
    // What an update that was killed left; this one, under the update lock, makes its own.
    remove_hot_content_leftovers(data_dir);
    for (auto const& [name, entry] : manifest.packages) {
        auto valid = validate_hot_content_package(name, entry);
        CO_TRY(valid);
        auto found = current.packages.find(name);
        if (found != current.packages.end()) {
            if (found->second.version == entry.version && is_hot_content_installed(data_dir, found->second.dir_name)) {
                result.skipped.push_back(hot_content_package_status(name, found->second));
                continue;
            }
            // The manifest is unsigned: an older signed package must not replace a newer one.
            if (!install::version_at_least(entry.version, found->second.version)) {
                log::warn("tarvex::commands::hot_content", "热内容包版本低于已安装版本，已跳过",
                          {{"package", name}, {"version", entry.version}, {"installed_version", found->second.version}});
                continue;
            }
        }
        // One byte past the declared size ends the transfer and lets the size check say why.
        install::DownloadLimits download_limits;
        download_limits.expected_size =
            entry.size == std::numeric_limits<std::uint64_t>::max() ? entry.size : entry.size + 1;
        auto partial = hot_content_root(data_dir) / (name + "-" + entry.version + ".download");
        std::error_code error;
        fs::create_directories(partial.parent_path(), error);
        if (error)
            co_return std::unexpected(AppError::io_from_errno(error.value()));
        auto mirrors = install::mirror_candidates_for_url(entry.url, settings.hosts);
        auto downloaded = co_await install::download_with_mirrors(runtime, std::move(mirrors), partial, download_limits);
        if (!downloaded && downloaded.error().storage)
            co_return std::unexpected(std::move(*downloaded.error().storage));
        if (!downloaded && passed_declared_size(downloaded.error().text, download_limits.expected_size))
            co_return std::unexpected(AppError::other("热内容包大小校验失败"));
        if (!downloaded)
            co_return std::unexpected(AppError::other("热内容包下载失败 " + name + ": " + downloaded.error().text));
        auto const& received = *downloaded;
        auto install = [&]() -> Result<CurrentHotContentPackage> {
            auto digests = received.all_digests();
            auto installed = digests ? install_hot_content_download(data_dir, name, entry, partial, *digests,
                                                                    settings.public_key)
                                     : Result<CurrentHotContentPackage>(std::unexpected(digests.error()));
            std::error_code ignored;
            fs::remove(partial, ignored);
            return installed;
        };
        auto installed = co_await run_blocking(runtime, install);
        auto package = CO_TRY(std::move(installed));
        result.installed.push_back(hot_content_package_status(name, package));
        next.packages.insert_or_assign(name, std::move(package));
    }
    auto write_pointer = [&] { return write_current_hot_content(data_dir, next); };
    auto written = co_await run_blocking(runtime, write_pointer);
    CO_TRY(written);
    result.channel = next.channel;
    co_return result;
}

void remove_hot_content_leftovers(fs::path const& data_dir)
{
    (void)install::sweep_partial_downloads(hot_content_root(data_dir));
    (void)remove_atomic_write_leftovers(hot_content_root(data_dir) / "current.json");
}

HotContentStatus read_hot_content_status(fs::path const& data_dir)
{
    HotContentStatus status;
    auto pointer = read_current_hot_content(data_dir);
    if (!pointer)
        return status;
    status.channel = pointer->channel;
    // The pointer's map is ordered by name, bytewise.
    for (auto const& [name, entry] : pointer->packages)
        status.packages.push_back(hot_content_package_status(name, entry));
    return status;
}

nlohmann::ordered_json to_json(HotContentUpdateResult const& result)
{
    return {{"channel", result.channel}, {"installed", status_list(result.installed)},
            {"skipped", status_list(result.skipped)}};
}

nlohmann::ordered_json to_json(HotContentStatus const& status)
{
    return {{"channel", status.channel}, {"packages", status_list(status.packages)}};
}

} // namespace tarvex::hot_content
