#include "platform_node_runtime/preparation.hpp"

// (1) node_runtime_lock is held from before the first blocking task to the return, across the
//     self-check's children and the activation; every way out releases it (the guard).
// (2) File work runs on the blocking pool, one task at a time; the self-check's children are
//     awaited on the caller's task.
// (3) Marker and pointer are written only after the self-check of the same run has passed; a
//     fresh installation that fails it is removed, the current one is never touched.

#include "core/async.hpp"
#include "core/async_mutex.hpp"
#include "core/log.hpp"
#include "platform/process_limits.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/window.hpp"
#include "platform_node_runtime/environment.hpp"
#include "platform_node_runtime/installation.hpp"
#include "platform_node_runtime/manifest.hpp"
#include "platform_node_runtime/report.hpp"

#include <chrono>
#include <exception>

namespace tarvex::platform_node_runtime {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The start-up watchdog shows a window that nobody showed after this long.
constexpr std::chrono::seconds first_screen_wait{15};
constexpr std::chrono::milliseconds first_screen_poll{50};

struct NodeRuntimeLock {
    explicit NodeRuntimeLock(Runtime& runtime) : mutex(runtime) {}
    AsyncMutex mutex;
};

std::uint64_t elapsed_ms(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string hash_prefix(PlatformNodeRuntimeManifest const& manifest) { return manifest.archive_sha256.substr(0, 12); }

// Runs blocking file work on the pool; a fault inside it becomes the given failure.
template <class T, class F>
asio::awaitable<std::expected<T, PlatformNodeRuntimeError>> run_file_task(Runtime& runtime, F& work,
                                                                          std::string_view code,
                                                                          std::string_view step,
                                                                          std::string_view context) {
    auto guarded = [&work, code, step, context]() -> std::expected<T, PlatformNodeRuntimeError> {
        try {
            return work();
        } catch (...) {
            return std::unexpected(node_runtime_failure(code, step, context, exception_text(std::current_exception())));
        }
    };
    co_return co_await run_blocking(runtime, guarded);
}

PlatformNodeRuntime make_runtime(fs::path const& directory, PlatformNodeRuntimeManifest const& manifest,
                                 PlatformNodeRuntimeReport report) {
    PlatformNodeRuntime runtime;
    runtime.runtime_dir = directory;
    runtime.node_executable = directory / manifest.node_executable;
    runtime.npm_cli_path = directory / manifest.npm_cli_path;
    runtime.node_modules_path = directory / manifest.node_modules_path;
    runtime.env = node_runtime_env(runtime.runtime_dir, runtime.node_executable, runtime.node_modules_path);
    runtime.report = std::move(report);
    return runtime;
}

std::expected<fs::path, PlatformNodeRuntimeError> resource_root_of(shell::AppHandle& app) {
    auto resources = app.resource_dir();
    if (!resources) {
        return std::unexpected(node_runtime_failure("resource_dir_unavailable", "resource_manifest",
                                                    "Platform Node 资源目录不可用", "the program's folder is unknown"));
    }
    return resolve_node_runtime_resource_root(*resources, platform_node_target());
}

std::expected<fs::path, PlatformNodeRuntimeError> app_data_dir_of(shell::AppHandle& app) {
    auto data_dir = app.app_data_dir();
    if (!data_dir) {
        return std::unexpected(node_runtime_failure("app_data_dir_unavailable", "app_data_writable",
                                                    "Platform Node 应用数据目录不可用",
                                                    "no application data directory (XDG_DATA_HOME and HOME unset)"));
    }
    return std::move(*data_dir);
}

struct ReuseFound {
    PlatformNodeRuntimeManifest manifest;
    std::string runtime_version;
    fs::path directory;
};

} // namespace

std::string_view platform_node_target() { return "linux-x64"; }

fs::path resolve_node_runtime_resource_root(fs::path const& resource_dir, std::string_view target) {
    auto has_manifest = [&](fs::path const& root) {
        std::error_code ec;
        return fs::is_regular_file(root / target / manifest_file_name, ec);
    };
    auto first = resource_dir / "platform-node-runtime";
    if (has_manifest(first)) {
        return first;
    }
    auto second = resource_dir / "resources" / "platform-node-runtime";
    if (has_manifest(second)) {
        return second;
    }
    return first;
}

AsyncMutex& node_runtime_lock(shell::AppHandle& app) {
    if (auto lock = app.state().get<NodeRuntimeLock>()) {
        return lock->mutex;
    }
    (void)app.state().manage(std::make_shared<NodeRuntimeLock>(app.runtime()));
    // Whoever registered first, this is the one lock.
    return app.state().get<NodeRuntimeLock>()->mutex;
}

asio::awaitable<NodeReuseResult> reuse_platform_node_runtime(shell::AppHandle& app) {
    auto data_dir = app_data_dir_of(app);
    if (!data_dir) {
        co_return std::unexpected(std::move(data_dir).error());
    }
    co_return co_await reuse_prepared_node_runtime(app, std::move(*data_dir));
}

asio::awaitable<NodeRuntimeResult> prepare_platform_node_runtime(shell::AppHandle& app) {
    // Asked for while the first screen is still on its way (the reconnections that start-up
    // begins): the archive's hashing and unpacking wait for it, or for as long as the start-up
    // watchdog gives the window, and then run below the screen's first frames.
    auto const priority = app.windows().first_screen_pending() ? ArchiveWorkPriority::BelowFirstScreen
                                                               : ArchiveWorkPriority::Normal;
    auto const until = Clock::now() + first_screen_wait;
    while (app.windows().first_screen_pending() && Clock::now() < until) {
        asio::steady_timer pause(co_await asio::this_coro::executor, first_screen_poll);
        co_await pause.async_wait(asio::use_awaitable);
    }
    auto data_dir = app_data_dir_of(app);
    if (!data_dir) {
        co_return std::unexpected(std::move(data_dir).error());
    }
    co_return co_await install_platform_node_runtime(app, std::move(*data_dir), {}, priority);
}

asio::awaitable<NodeReuseResult> reuse_prepared_node_runtime(shell::AppHandle& app, fs::path data_dir) {
    auto resource_root = resource_root_of(app);
    if (!resource_root) {
        co_return std::unexpected(std::move(resource_root).error());
    }
    auto const runtime_root = data_dir / "platform-node-runtime";
    auto const start = Clock::now();
    auto locked = co_await node_runtime_lock(app).lock();
    if (!locked) {
        co_return std::unexpected(node_runtime_failure("reuse_task_failed", "ready_marker",
                                                       "Platform Node runtime 快速复用失败", locked.error().message()));
    }
    auto work = [&]() -> std::expected<std::optional<ReuseFound>, PlatformNodeRuntimeError> {
        auto manifest = read_node_runtime_manifest(*resource_root, platform_node_target());
        if (!manifest) {
            return std::unexpected(std::move(manifest).error());
        }
        auto current = read_node_current_pointer(runtime_root, *manifest);
        if (!current) {
            return std::unexpected(std::move(current).error());
        }
        if (!*current) {
            return std::nullopt;
        }
        auto version = runtime_version_text(manifest->runtime_version);
        return ReuseFound{std::move(*manifest), std::move(version), std::move(**current)};
    };
    auto found = co_await run_file_task<std::optional<ReuseFound>>(app.runtime(), work, "reuse_task_failed",
                                                                   "ready_marker", "Platform Node runtime 快速复用失败");
    if (!found) {
        co_return std::unexpected(std::move(found).error());
    }
    if (!*found) {
        co_return std::nullopt;
    }
    auto& reuse = **found;
    auto runtime =
        make_runtime(reuse.directory, reuse.manifest, build_node_reuse_report(reuse.manifest, reuse.runtime_version));
    log::info(log_target, "Platform Node runtime reused from trusted ready marker",
              {{"event", "platform_node_runtime.reused"},
               {"target", reuse.manifest.target},
               {"runtime_version", reuse.runtime_version},
               {"elapsed_ms", elapsed_ms(start)}});
    co_return std::optional<PlatformNodeRuntime>(std::move(runtime));
}

asio::awaitable<NodeRuntimeResult> install_platform_node_runtime(shell::AppHandle& app, fs::path data_dir,
                                                                 NodeSelfCheckOptions options,
                                                                 ArchiveWorkPriority priority) {
    auto resource_root = resource_root_of(app);
    if (!resource_root) {
        co_return std::unexpected(std::move(resource_root).error());
    }
    auto const target = platform_node_target();
    auto const runtime_root = data_dir / "platform-node-runtime";
    auto const start = Clock::now();
    if (target == "unsupported") {
        co_return std::unexpected(
            node_runtime_failure("unsupported_target", "resource_manifest", "当前平台不支持 Platform Node runtime"));
    }
    auto locked = co_await node_runtime_lock(app).lock();
    if (!locked) {
        co_return std::unexpected(node_runtime_failure("prepare_task_failed", "resource_manifest",
                                                       "Platform Node runtime 准备任务失败", locked.error().message()));
    }

    // Hashing and unpacking the archive take seconds of CPU at a first start: below the first
    // screen they run at low priority and take what that leaves.
    auto const low = priority == ArchiveWorkPriority::BelowFirstScreen;
    auto const priority_name = low ? "low" : "normal";
    auto verify_archive = [&] { return verify_node_runtime_archive(*resource_root, target); };
    auto verify = [&] { return low ? platform::run_at_low_priority(verify_archive) : verify_archive(); };
    auto verified = co_await run_file_task<VerifiedNodeRuntimeArchive>(
        app.runtime(), verify, "prepare_task_failed", "resource_manifest", "Platform Node runtime 准备任务失败");
    if (!verified) {
        co_return std::unexpected(std::move(verified).error());
    }
    auto const manifest = verified->manifest;
    auto const version = verified->runtime_version;
    log::info(log_target, "Platform Node runtime bundle verified",
              {{"event", "platform_node_runtime.bundle_verified"},
               {"target", manifest.target},
               {"runtime_version", version},
               {"archive_hash_prefix", hash_prefix(manifest)},
               {"priority", priority_name},
               {"elapsed_ms", elapsed_ms(start)}});

    auto extract_archive = [&] { return extract_node_runtime_archive(runtime_root, std::move(*verified)); };
    auto extract = [&] { return low ? platform::run_at_low_priority(extract_archive) : extract_archive(); };
    auto installation = co_await run_file_task<NodeRuntimeInstallation>(
        app.runtime(), extract, "prepare_task_failed", "safe_extraction", "Platform Node runtime 解压任务失败");
    if (!installation) {
        co_return std::unexpected(std::move(installation).error());
    }
    auto const state = std::string(candidate_state(installation->origin));
    log::info(log_target, "Platform Node runtime candidate prepared",
              {{"event", "platform_node_runtime.candidate_prepared"},
               {"target", manifest.target},
               {"runtime_version", version},
               {"candidate_state", state},
               {"archive_hash_prefix", hash_prefix(manifest)},
               {"elapsed_ms", elapsed_ms(start)}});

    auto checked = co_await self_check_platform_node_runtime(installation->manifest, installation->directory, options);
    if (!checked) {
        log::warn(log_target, "Platform Node runtime process self-check failed",
                  {{"event", "platform_node_runtime.process_check_failed"},
                   {"target", manifest.target},
                   {"runtime_version", version},
                   {"candidate_state", state},
                   {"error_code", checked.error().code},
                   {"error_check", checked.error().step},
                   {"process_diagnostic", checked.error().message},
                   {"elapsed_ms", elapsed_ms(start)}});
        if (installation->origin == NodeInstallationOrigin::Extracted) {
            auto remove = [&] {
                std::error_code ignored;
                fs::remove_all(installation->directory, ignored);
            };
            co_await run_blocking(app.runtime(), remove);
        }
        co_return std::unexpected(std::move(checked).error());
    }
    log::info(log_target, "Platform Node runtime process self-check passed",
              {{"event", "platform_node_runtime.process_check_passed"},
               {"target", manifest.target},
               {"runtime_version", version},
               {"candidate_state", state},
               {"node_version", checked->node_version},
               {"npm_version", checked->npm_version},
               {"elapsed_ms", elapsed_ms(start)}});

    if (installation->origin != NodeInstallationOrigin::CurrentPointer) {
        auto activate = [&] { return write_node_runtime_pointer(runtime_root, std::move(*installation)); };
        auto activated = co_await run_file_task<NodeRuntimeInstallation>(
            app.runtime(), activate, "prepare_task_failed", "ready_marker", "Platform Node runtime 启用任务失败");
        if (!activated) {
            if (activated.error().code != "prepare_task_failed") {
                log::warn(log_target, "Platform Node runtime activation failed",
                          {{"event", "platform_node_runtime.activation_failed"},
                           {"error_code", activated.error().code},
                           {"error_check", activated.error().step},
                           {"elapsed_ms", elapsed_ms(start)}});
            }
            co_return std::unexpected(std::move(activated).error());
        }
        installation = std::move(activated);
    }

    auto runtime = make_runtime(installation->directory, installation->manifest,
                                build_node_self_check_report(*installation, checked->node_version, checked->npm_version));
    log::info(log_target, "Platform Node runtime ready",
              {{"event", "platform_node_runtime.ready"},
               {"target", manifest.target},
               {"runtime_version", version},
               {"archive_hash_prefix", hash_prefix(manifest)},
               {"elapsed_ms", elapsed_ms(start)}});
    co_return runtime;
}

} // namespace tarvex::platform_node_runtime
