// The updater plugin: check, download, install and download_and_install.
//
// An update found by `check` gets a resource id (rid) and moves through
//   Found -> Downloading -> Downloaded -> Installing -> Installed
// (1) Only the updater's mutex guards stages; network and file work run outside it, so the
//     Downloading and Installing stages stand for the work in flight and refuse a second start.
// (2) A failed download returns to Found and a failed install to Downloaded: both can be retried.
// (3) Nothing is installed whose bytes did not verify against the configured key: the download
//     is hashed as it streams, the signature is checked on that digest, and the install copies
//     the staged file only if it still hashes to the same digest.
// (4) Nothing is installed that is not newer than the running program, judged by the version
//     stamped inside the verified bytes (never by the unsigned channel JSON).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "core/file_descriptor.hpp"
#include "core/file_io.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/scope_guard.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/plugins/plugin_support.hpp"
#include "platform/shell/plugins/plugins.hpp"
#include "platform/shell/plugins/updater.hpp"
#include "platform/shell/shell.hpp"

namespace tarvex::shell::plugins {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::string_view log_target = "tarvex::shell::updater";

// A channel JSON is a few hundred bytes; the cap only stops a misbehaving server.
inline constexpr std::uint64_t max_release_json_bytes = 1 << 20;
inline constexpr auto release_json_timeout = 30s;
inline constexpr auto release_json_stall = 15s;
// The program is one file of a few hundred MiB at most.
inline constexpr std::uint64_t max_artefact_bytes = std::uint64_t{1} << 30;
inline constexpr auto artefact_connect_timeout = 30s;
inline constexpr auto artefact_stall = 60s;
inline constexpr auto artefact_timeout = 2h;

enum class Stage { Found, Downloading, Downloaded, Installing, Installed };

struct PendingUpdate {
    std::string version;
    updater::PlatformRelease platform;
    Stage stage = Stage::Found;
    fs::path staged;
    updater::Digest digest{};
};

struct StagedDownload {
    fs::path path;
    updater::Digest digest{};
};

class Updater {
public:
    explicit Updater(PluginSettings const& settings)
        : settings_(settings.updater),
          current_text_(settings.current_version),
          current_(SemVer::parse(settings.current_version)),
          key_(updater::parse_public_key(settings.updater.pubkey))
    {
    }

    ~Updater()
    {
        for (auto const& [rid, update] : pending_)
            if (!update.staged.empty())
                ::unlink(update.staged.c_str());
    }

    PluginAnswer check();
    // Downloading an update that is already downloaded answers at once.
    PluginAnswer download(std::uint32_t rid, Runtime& runtime);
    PluginAnswer install(std::uint32_t rid);

private:
    [[nodiscard]] http::Schemes schemes() const
    {
        return settings_.dangerous_insecure_transport_protocol ? http::Schemes::HttpOrHttps : http::Schemes::HttpsOnly;
    }
    Result<updater::Release> fetch_release();
    Result<StagedDownload> fetch_artefact(updater::PlatformRelease const& platform, Runtime& runtime);
    // Moves an update from one stage to the next; the error says why it cannot.
    Result<PendingUpdate> begin(std::uint32_t rid, Stage from, Stage to);
    void finish(std::uint32_t rid, Stage stage, StagedDownload const* staged = nullptr);

    UpdaterSettings settings_;
    std::string current_text_;
    Result<SemVer> current_;
    Result<updater::PublicKey> key_;

    std::mutex mutex_;
    std::map<std::uint32_t, PendingUpdate> pending_;
    std::uint32_t next_rid_ = 1;
};

Result<updater::Release> Updater::fetch_release()
{
    if (settings_.endpoints.empty())
        return std::unexpected(AppError::config("no update endpoints are configured"));
    std::string last_error;
    for (auto const& endpoint : settings_.endpoints) {
        http::GetRequest request;
        request.url = endpoint;
        request.schemes = schemes();
        request.headers = {"Accept: application/json"};
        request.total_timeout = release_json_timeout;
        request.stall_timeout = release_json_stall;
        request.max_body_bytes = max_release_json_bytes;
        auto response = http::get(request);
        if (!response) {
            last_error = response.error().message();
            log::warn(log_target, "update endpoint did not answer", {{"endpoint", endpoint}, {"error", last_error}});
            continue;
        }
        auto release = updater::parse_release(response->body, settings_.target);
        if (!release) {
            last_error = release.error().message();
            log::warn(log_target, "update endpoint answered an invalid release JSON",
                      {{"endpoint", endpoint}, {"error", last_error}});
            continue;
        }
        return std::move(*release);
    }
    return std::unexpected(AppError::cloud_api(
        fmt::format("could not fetch a valid release JSON from the update endpoints: {}", last_error)));
}

PluginAnswer Updater::check()
{
    if (!key_)
        return std::unexpected(fmt::format("the updater's public key is invalid: {}", key_.error().message()));
    if (!current_)
        return std::unexpected(fmt::format("the program's version is invalid: {}", current_.error().message()));
    auto release = TRY(plugin_result(fetch_release()));
    if (release.version <= *current_) {
        log::info(log_target, "no newer version", {{"current", current_text_}, {"latest", release.version_text}});
        return nullptr;
    }
    if (!release.platform)
        return std::unexpected(
            fmt::format("the release JSON has no entry for the platform `{}` under `platforms`", settings_.target));

    std::uint32_t rid = 0;
    {
        std::lock_guard lock(mutex_);
        rid = next_rid_++;
        pending_[rid] = PendingUpdate{release.version_text, *release.platform};
    }
    log::info(log_target, "update available", {{"current", current_text_}, {"version", release.version_text}});
    return json{{"rid", rid},
                {"currentVersion", current_text_},
                {"version", release.version_text},
                {"date", release.pub_date ? json(*release.pub_date) : json(nullptr)},
                {"body", release.notes ? json(*release.notes) : json(nullptr)},
                {"rawJson", release.raw}};
}

Result<PendingUpdate> Updater::begin(std::uint32_t rid, Stage from, Stage to)
{
    std::lock_guard lock(mutex_);
    auto found = pending_.find(rid);
    if (found == pending_.end())
        return std::unexpected(AppError::invalid_input(fmt::format("no update with the resource id {}", rid)));
    auto& update = found->second;
    if (update.stage == from) {
        update.stage = to;
        return update;
    }
    auto refused = [](std::string text) { return std::unexpected(AppError::invalid_input(std::move(text))); };
    switch (update.stage) {
    case Stage::Downloading:
    case Stage::Installing:
        return refused(fmt::format("the update {} is busy: a download or install is running", update.version));
    case Stage::Installed: return refused(fmt::format("the update {} is already installed", update.version));
    case Stage::Found: return refused(fmt::format("the update {} has not been downloaded", update.version));
    case Stage::Downloaded: return refused(fmt::format("the update {} is already downloaded", update.version));
    }
    return std::unexpected(AppError::internal("unknown update stage"));
}

void Updater::finish(std::uint32_t rid, Stage stage, StagedDownload const* staged)
{
    std::lock_guard lock(mutex_);
    auto& update = pending_.at(rid);
    update.stage = stage;
    if (staged) {
        update.staged = staged->path;
        update.digest = staged->digest;
    }
    if (stage == Stage::Installed) {
        ::unlink(update.staged.c_str());
        update.staged.clear();
    }
}

Result<StagedDownload> Updater::fetch_artefact(updater::PlatformRelease const& platform, Runtime& runtime)
{
    // The signature is read first: an update that cannot be verified is not worth downloading.
    auto signature = TRY(updater::parse_signature(platform.signature));

    std::error_code error;
    auto directory = settings_.staging_dir ? *settings_.staging_dir : fs::temp_directory_path(error);
    if (error)
        return std::unexpected(AppError::io_from_errno(error.value()));
    auto pattern = (directory / "tarvex-update-XXXXXX").string();
    FileDescriptor file(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!file.valid())
        return std::unexpected(AppError::io_from_errno(errno));
    fs::path staged(pattern);
    ScopeGuard remove_staged([&] { ::unlink(staged.c_str()); });

    updater::Blake2b hash;
    http::BodySink sink = [&](std::span<std::uint8_t const> chunk) -> Result<void> {
        // A download in flight must not hold up the program's exit.
        if (runtime.io().stopped())
            return std::unexpected(AppError::io(IoErrorKind::Interrupted, "the program is shutting down"));
        hash.update(chunk);
        return write_all(file.get(), chunk);
    };

    http::GetRequest request;
    request.url = platform.url;
    request.schemes = schemes();
    request.headers = {"Accept: application/octet-stream"};
    request.connect_timeout = artefact_connect_timeout;
    request.total_timeout = artefact_timeout;
    request.stall_timeout = artefact_stall;
    request.max_body_bytes = max_artefact_bytes;
    TRY(http::get_streaming(request, sink));

    if (int const error = file.close(); error != 0)
        return std::unexpected(AppError::io_from_errno(error));
    auto digest = hash.finish();
    TRY(updater::verify(*key_, signature, digest));
    // Verified bytes can still be an old build: the version inside them decides.
    TRY(updater::check_artefact_is_newer(staged, *current_));
    remove_staged.release();
    return StagedDownload{staged, digest};
}

PluginAnswer Updater::download(std::uint32_t rid, Runtime& runtime)
{
    {
        std::lock_guard lock(mutex_);
        auto found = pending_.find(rid);
        if (found != pending_.end() && found->second.stage == Stage::Downloaded)
            return nullptr;
    }
    auto update = TRY(plugin_result(begin(rid, Stage::Found, Stage::Downloading)));
    auto staged = fetch_artefact(update.platform, runtime);
    if (!staged) {
        finish(rid, Stage::Found);
        log::warn(log_target, "update download refused",
                  {{"version", update.version}, {"error", staged.error().message()}});
        return std::unexpected(fmt::format("failed to download the update {}: {}", update.version,
                                           staged.error().message()));
    }
    finish(rid, Stage::Downloaded, &*staged);
    log::info(log_target, "update downloaded and verified", {{"version", update.version}});
    return nullptr;
}

PluginAnswer Updater::install(std::uint32_t rid)
{
    auto update = TRY(plugin_result(begin(rid, Stage::Downloaded, Stage::Installing)));
    auto target = settings_.install_path ? Result<fs::path>(*settings_.install_path) : updater::default_install_path();
    auto installed = target ? updater::replace_file(*target, update.staged, update.digest)
                            : Result<void>(std::unexpected(target.error()));
    if (!installed) {
        finish(rid, Stage::Downloaded);
        log::warn(log_target, "update install failed",
                  {{"version", update.version}, {"error", installed.error().message()}});
        return std::unexpected(fmt::format("failed to install the update {}: {}", update.version,
                                           installed.error().message()));
    }
    finish(rid, Stage::Installed);
    log::info(log_target, "update installed", {{"version", update.version}, {"path", target->string()}});
    return nullptr;
}

using UpdaterCommand = PluginAnswer (*)(Updater& updater, std::uint32_t rid, Runtime& runtime);

} // namespace

void register_updater_plugin(Shell& shell, PluginSettings const& settings)
{
    auto updater = std::make_shared<Updater>(settings);

    shell.add_plugin_command(command_key("updater", "check"), [updater](AppHandle& app, Call call) {
        answer_from_blocking_pool(app, std::move(call), [updater] { return updater->check(); });
    });

    auto with_rid = [&shell, updater](char const* command, UpdaterCommand run) {
        shell.add_plugin_command(command_key("updater", command), [updater, run](AppHandle& app, Call call) {
            auto rid = PluginArgs(call).required<std::uint32_t>("rid");
            if (!rid) {
                answer_error(call, rid.error());
                return;
            }
            answer_from_blocking_pool(app, std::move(call), [updater, run, rid = *rid, &app] {
                return run(*updater, rid, app.runtime());
            });
        });
    };
    with_rid("download",
             [](Updater& updater, std::uint32_t rid, Runtime& runtime) { return updater.download(rid, runtime); });
    with_rid("install", [](Updater& updater, std::uint32_t rid, Runtime&) { return updater.install(rid); });
    with_rid("download_and_install", [](Updater& updater, std::uint32_t rid, Runtime& runtime) -> PluginAnswer {
        TRY(updater.download(rid, runtime));
        return updater.install(rid);
    });
}

} // namespace tarvex::shell::plugins
