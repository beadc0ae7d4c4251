// Installing the connector from the bundle among the program's resources: the bundle's records
// are checked against the pinned release, the eight files are copied into a fresh staging folder
// and switched in as "runtime" by renames.
//
// (1) One install at a time (install_lock): two would switch the same "runtime" folder.
// (2) Staging folders of failed installs are removed, by the failing install and by the next.
// (3) The stop before an install records the stopped state only; its status read would check the
//     very bundle the install is about to check, and fail before 'error' could be stored.

#include <system_error>

#include "core/archive.hpp"
#include "core/async.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/install_verify.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/staged_folder.hpp"
#include "im_runtime/manager/im_bundle.hpp"
#include "im_runtime/manager/im_connector_install.hpp"
#include "im_runtime/manager/im_manager_log.hpp"
#include "im_runtime/manager/im_runtime_manager.hpp"
#include "platform/shell/app_handle.hpp"

namespace tarvex::im_runtime {

namespace fs = std::filesystem;

namespace {

AppError integrity(std::string code) { return AppError::runtime_integrity(std::move(code)); }

Result<json> read_json_file(fs::path const& path)
{
    auto bytes = read_file_bytes(path);
    if (!bytes)
        return std::unexpected(AppError::io_from_errno(bytes.error().value()));
    auto parsed = parse_json(*bytes);
    if (!parsed)
        return std::unexpected(AppError::serialization(path.filename().string() + " is not JSON"));
    return std::move(*parsed);
}

bool is_regular(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// A member of a record, null when absent.
json member(json const& record, std::string_view key)
{
    if (!record.is_object())
        return nullptr;
    auto found = record.find(key);
    return found == record.end() ? json(nullptr) : *found;
}

bool is_text(json const& value, std::string_view expected)
{
    return value.is_string() && value.get_ref<std::string const&>() == expected;
}

Result<bool> same_bytes(fs::path const& a, fs::path const& b)
{
    if (!is_regular(a))
        return false;
    auto left = read_file_bytes(a);
    if (!left)
        return std::unexpected(AppError::io_from_errno(left.error().value()));
    auto right = read_file_bytes(b);
    if (!right)
        return std::unexpected(AppError::io_from_errno(right.error().value()));
    return *left == *right;
}

Result<void> remove_staging_folders(fs::path const& home)
{
    std::error_code error;
    if (!fs::is_directory(home, error))
        return {};
    for (auto const& entry : fs::directory_iterator(home, error)) {
        if (entry.path().filename().string().starts_with("runtime.staging-")) {
            fs::remove_all(entry.path(), error);
            if (error)
                return std::unexpected(AppError::io_from_errno(error.value()));
        }
    }
    return {};
}

Result<fs::path> resolve_bundle_dir(ImRuntimeManager& manager)
{
    auto app = manager.app();
    auto resources = app ? app->resource_dir() : std::nullopt;
    if (!resources)
        return std::unexpected(AppError::runtime_unavailable("resource_dir_unavailable"));
    return find_im_runtime_bundle(*resources);
}

} // namespace

bool is_safe_bundle_path(std::string_view path) { return is_safe_relative_path(path); }

Result<fs::path> find_im_runtime_bundle(fs::path const& resource_dir)
{
    for (auto const& candidate : {resource_dir / "im-runtime", resource_dir / "resources" / "im-runtime"})
        if (is_regular(candidate / "cc-connect-upstream.json"))
            return candidate;
    return std::unexpected(AppError::runtime_unavailable("im_runtime_resource_missing"));
}

Result<void> verify_im_runtime_manifest(fs::path const& bundle)
{
    auto manifest = TRY(read_json_file(bundle / "runtime-manifest.json"));
    if (!is_text(member(manifest, "upstreamCommit"), pinned_upstream_commit()) ||
        !is_text(member(manifest, "runtimeVersion"), pinned_runtime_version) || member(manifest, "localOnly") != true)
        return std::unexpected(integrity("im_runtime_manifest_identity_invalid"));
    auto const files = member(manifest, "files");
    if (!files.is_object())
        return std::unexpected(integrity("im_runtime_manifest_files_missing"));
    for (auto const& [name, hash] : files.items()) {
        if (!hash.is_string())
            return std::unexpected(integrity("im_runtime_manifest_hash_invalid"));
        auto const path = bundle / name;
        // A listed path stays inside the bundle.
        if (!is_safe_bundle_path(name) || !is_regular(path))
            return std::unexpected(integrity("im_runtime_manifest_file_missing"));
        if (TRY(install::file_sha256_hex(path)) != hash.get_ref<std::string const&>())
            return std::unexpected(integrity("im_runtime_manifest_hash_mismatch"));
    }
    return {};
}

Result<std::string> verify_official_cc_connect(fs::path const& bundle, fs::path const& executable,
                                               fs::path const& provenance_path)
{
    if (!is_regular(executable) || !is_regular(provenance_path))
        return std::unexpected(AppError::runtime_unavailable("im_runtime_official_binary_missing"));
    auto upstream = TRY(read_json_file(bundle / "cc-connect-upstream.json"));
    if (!is_text(member(upstream, "version"), pinned_runtime_version) ||
        !is_text(member(upstream, "commit"), pinned_upstream_commit()))
        return std::unexpected(integrity("im_runtime_upstream_identity_invalid"));
    auto const contract = member(upstream, "buildContract");
    if (member(contract, "sourceRebuildAllowed") != false || member(contract, "fullAgentRegistryRequired") != true ||
        member(contract, "fullPlatformRegistryRequired") != true)
        return std::unexpected(integrity("im_runtime_upstream_full_build_required"));
    auto provenance = TRY(read_json_file(provenance_path));
    auto const target_dir = provenance_path.parent_path();
    if (target_dir.empty())
        return std::unexpected(integrity("im_runtime_provenance_path_invalid"));
    auto evidence = TRY(read_json_file(target_dir / "runtime-manifest.json"));
    auto const target_entry = member(member(upstream, "targets"), connector_target);
    if (!is_regular(target_dir / "runtime-sbom.cdx.json") ||
        !is_text(member(evidence, "upstreamVersion"), pinned_runtime_version) ||
        !is_text(member(evidence, "upstreamCommit"), pinned_upstream_commit()) ||
        !is_text(member(evidence, "target"), connector_target) ||
        !json_same_value(member(evidence, "officialArchiveSha256"), member(target_entry, "archiveSha256")))
        return std::unexpected(integrity("im_runtime_target_evidence_invalid"));
    auto const binary_hash = member(target_entry, "binarySha256");
    if (!binary_hash.is_string())
        return std::unexpected(integrity("im_runtime_binary_hash_missing"));
    if (!json_same_value(member(provenance, "preSignBinarySha256"), binary_hash))
        return std::unexpected(integrity("im_runtime_provenance_invalid"));
    auto const actual = TRY(install::file_sha256_hex(executable));
    if (!json_same_value(member(evidence, "preSignBinarySha256"), binary_hash) ||
        !json_same_value(member(evidence, "postSignBinarySha256"), member(provenance, "postSignBinarySha256")))
        return std::unexpected(integrity("im_runtime_target_hash_evidence_invalid"));
    auto const signed_hash = member(provenance, "postSignBinarySha256");
    if (actual != binary_hash.get_ref<std::string const&>() &&
        !(signed_hash.is_string() && actual == signed_hash.get_ref<std::string const&>()))
        return std::unexpected(integrity("im_runtime_binary_hash_mismatch"));
    return binary_hash.get<std::string>();
}

Result<bool> is_im_runtime_installed(ImRuntimeManager& manager)
{
    auto bundle = TRY(resolve_bundle_dir(manager));
    TRY(verify_im_runtime_manifest(bundle));
    auto const runtime = manager.runtime_dir();
    for (auto const& file : installed_file_names)
        if (!is_regular(runtime / file))
            return false;
    auto const target = bundle / "bin" / connector_target;
    std::pair<fs::path, fs::path> const copies[] = {
        {bundle / "runtime-manifest.json", runtime / "runtime-manifest.json"},
        {bundle / "runtime-sbom.cdx.json", runtime / "runtime-sbom.cdx.json"},
        {target / "provenance.json", runtime / "provenance.json"},
        {target / "runtime-manifest.json", runtime / "upstream-runtime-manifest.json"},
        {target / "runtime-sbom.cdx.json", runtime / "upstream-runtime-sbom.cdx.json"},
    };
    for (auto const& [source, installed] : copies)
        if (!TRY(same_bytes(source, installed)))
            return false;
    auto manifest = TRY(read_json_file(bundle / "runtime-manifest.json"));
    auto const files = member(manifest, "files");
    if (!files.is_object())
        return std::unexpected(integrity("im_runtime_manifest_files_missing"));
    for (auto const name : {"cc-connect-upstream.json", "tarvex-acp-bridge.mjs"}) {
        auto const hash = member(files, name);
        if (!hash.is_string())
            return std::unexpected(integrity("im_runtime_manifest_hash_invalid"));
        if (TRY(install::file_sha256_hex(runtime / name)) != hash.get_ref<std::string const&>())
            return false;
    }
    return true;
}

Result<void> activate_im_runtime_files(ActivationPlan const& plan)
{
    TRY(remove_staging_folders(plan.staging.parent_path())); // (2)
    install::StagedFolder folder(plan.runtime, plan.staging, plan.previous);
    TRY(folder.prepare([&plan](fs::path const& staging) -> Result<void> {
        std::error_code error;
        for (auto const& [source, name] : plan.files) {
            auto const target = staging / name;
            fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
            if (!error) {
                auto const mode = name == executable_file_name ? fs::perms(0755) : fs::perms(0644);
                fs::permissions(target, mode, fs::perm_options::replace, error);
            }
            if (error)
                return std::unexpected(AppError::io_from_errno(error.value()));
        }
        return {};
    }));
    TRY(folder.move_aside());
    TRY(folder.swap_in());
    // The new copy is in place: a leftover previous copy is no reason to call the install failed.
    if (auto removed = folder.commit(); !removed)
        log::warn(manager_log_target, "cc-connect 旧运行目录清理失败",
                  {{"operation", "im.runtime.cc_connect.install"}, {"error_category", "io"}});
    return {};
}

namespace {

// Steps 3 to 9 of the install: the checks and the file switch.
asio::awaitable<Result<void>> check_and_activate(ImRuntimeManager& manager)
{
    auto bundle_found = resolve_bundle_dir(manager);
    auto bundle = CO_TRY(std::move(bundle_found));
    auto checked = co_await run_blocking(manager.runtime(), [&bundle]() -> Result<void> {
        TRY(verify_im_runtime_manifest(bundle));
        auto const target = bundle / "bin" / connector_target;
        TRY(verify_official_cc_connect(bundle, target / executable_file_name, target / "provenance.json"));
        return {};
    });
    CO_TRY(checked);
    auto const target = bundle / "bin" / connector_target;
    ActivationPlan plan;
    plan.runtime = manager.runtime_dir();
    plan.previous = manager.home_dir() / "runtime.previous";
    auto id = new_uuid_v4();
    std::erase(id, '-');
    plan.staging = manager.home_dir() / ("runtime.staging-" + id);
    plan.files = {
        {target / executable_file_name, std::string(executable_file_name)},
        {bundle / "tarvex-acp-bridge.mjs", "tarvex-acp-bridge.mjs"},
        {bundle / "cc-connect-upstream.json", "cc-connect-upstream.json"},
        {bundle / "runtime-manifest.json", "runtime-manifest.json"},
        {bundle / "runtime-sbom.cdx.json", "runtime-sbom.cdx.json"},
        {target / "provenance.json", "provenance.json"},
        {target / "runtime-manifest.json", "upstream-runtime-manifest.json"},
        {target / "runtime-sbom.cdx.json", "upstream-runtime-sbom.cdx.json"},
    };
    auto home_ready = ensure_private_directory(manager.home_dir());
    CO_TRY(home_ready);
    auto activated = co_await run_blocking(manager.runtime(), [&plan]() -> Result<void> {
        auto done = activate_im_runtime_files(plan);
        if (!done) {
            std::error_code ignored;
            fs::remove_all(plan.staging, ignored); // (2)
        }
        return done;
    });
    co_return activated;
}

// The install under the lock (1), after the stop.
asio::awaitable<Result<void>> install_files(ImRuntimeManager& manager)
{
    auto started = co_await upsert_im_runtime_state(manager, "installing", "stopped", std::nullopt);
    CO_TRY(started);
    auto activated = co_await check_and_activate(manager);
    if (!activated) {
        auto failure = std::move(activated).error();
        auto stored = co_await upsert_im_runtime_state(manager, "error", "stopped",
                                                       std::string(app_error_kind_name(failure)));
        CO_TRY(stored);
        co_return std::unexpected(std::move(failure));
    }
    std::vector<json> marked_params{std::string(connector_provider)};
    auto marked = co_await execute_im_statement(manager, "UPDATE im_accounts SET status = 'needs_reconnect', last_error_code = 'im_runtime_reconnect_required', "
        "updated_at = datetime('now') WHERE provider <> ?", std::move(marked_params));
    CO_TRY(marked);
    auto finished = co_await upsert_im_runtime_state(manager, "installed", "stopped", std::nullopt);
    co_return finished;
}

asio::awaitable<Result<void>> stop_and_install(ImRuntimeManager& manager)
{
    auto locked = co_await manager.install_lock.lock();
    auto guard = CO_TRY(std::move(locked));
    auto stopped = co_await stop_im_processes(manager); // (3)
    CO_TRY(stopped);
    auto installed = co_await install_files(manager);
    co_return installed;
}

} // namespace

asio::awaitable<Result<ImRuntimeStatus>> install_im_runtime(ImRuntimeManager& manager)
{
    auto installed = co_await stop_and_install(manager);
    CO_TRY(installed);
    auto status = co_await read_im_runtime_status(manager);
    co_return status;
}

asio::awaitable<Result<void>> ensure_im_runtime_installed(ImRuntimeManager& manager)
{
    auto checked = co_await run_blocking(manager.runtime(), [&manager]() -> Result<bool> {
        if (!TRY(is_im_runtime_installed(manager)))
            return false;
        // The executable is what runs: an installed copy whose executable no longer hashes as the
        // pinned build is installed again.
        auto bundle = TRY(resolve_bundle_dir(manager));
        auto upstream = TRY(read_json_file(bundle / "cc-connect-upstream.json"));
        auto const binary_hash = member(member(member(upstream, "targets"), connector_target), "binarySha256");
        auto const provenance = read_json_file(manager.runtime_dir() / "provenance.json");
        auto const signed_hash = provenance ? member(*provenance, "postSignBinarySha256") : json(nullptr);
        auto const actual = TRY(install::file_sha256_hex(manager.executable_path()));
        return (binary_hash.is_string() && actual == binary_hash.get_ref<std::string const&>()) ||
               (signed_hash.is_string() && actual == signed_hash.get_ref<std::string const&>());
    });
    if (CO_TRY(checked))
        co_return Result<void>{};
    auto installed = co_await stop_and_install(manager);
    co_return installed;
}

} // namespace tarvex::im_runtime
