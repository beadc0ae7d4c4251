#pragma once
// The IM connector manager: one shared object for the program run that installs the connector
// from the program's resources, writes its configuration, starts, watches and stops it, links
// accounts through its QR set-up and keeps the accounts, the state row and the consent. This
// header holds the object with its state row, status read and stop; each other room of the
// manager has its own header beside this one.

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async_mutex.hpp"
#include "core/child_process.hpp"
#include "core/result.hpp"
#include "im_runtime/manager/im_records.hpp"

namespace tarvex {
class Runtime;
}
namespace tarvex::shell {
class AppHandle;
}
namespace tarvex::storage {
class StorageEngine;
}
namespace tarvex::platform {
class CredentialStore;
}

namespace tarvex::im_runtime {

struct ImAgentBridge;

// Every wait of the manager, in one place so that tests can shorten them.
struct ImRuntimeTimings {
    std::chrono::milliseconds watch_period{5000};        // the process check of the watcher
    std::chrono::milliseconds start_confirmation{750};   // a connector alive this long has started
    std::chrono::milliseconds stop_wait{5000};           // SIGTERM, then this long before the tree is ended
    std::chrono::milliseconds tree_end_bound{2000};      // end_tree's wait for each process
    std::chrono::milliseconds setup_poll{350};           // the linking task's look at its process
    std::chrono::milliseconds setup_stale{150'000};      // a set-up older than this may be replaced
    std::chrono::milliseconds setup_limit{600'000};      // a set-up still running after this is ended
    std::chrono::milliseconds authorization_window{300'000};
};

// One open authorization window; two are the same only when both fields are.
struct ImAuthorizationWindow {
    ImPlatform platform = ImPlatform::Wechat;
    std::string window_id;
    friend bool operator==(ImAuthorizationWindow const&, ImAuthorizationWindow const&) = default;
};

struct RunningConnector {
    std::shared_ptr<child::Child> process;
    std::optional<ImAuthorizationWindow> window;
};

struct ImRuntimeParts {
    std::shared_ptr<shell::AppHandle> app;
    std::shared_ptr<storage::StorageEngine> storage;
    std::shared_ptr<ImAgentBridge> bridge; // none until the bridge runs: the connector gets empty values
    std::shared_ptr<platform::CredentialStore> credentials;
    ImRuntimeTimings timings = {};
};

// Lock rules:
// (1) `connector_lock` guards `connector_process`; the launch holds it through its start
//     confirmation, the stop through its wait, so the two take turns.
// (2) `linking_lock` spans a linking command from its look at the running set-ups to the
//     registration of its own: two commands cannot both start a set-up.
// (3) `install_lock` serialises installs: both would switch the same "runtime" folder.
// (4) The plain mutexes guard their own map only and are never held across an await.
class ImRuntimeManager : public std::enable_shared_from_this<ImRuntimeManager> {
public:
    explicit ImRuntimeManager(ImRuntimeParts parts, std::filesystem::path data_dir);

    [[nodiscard]] Runtime& runtime() const { return runtime_; }
    [[nodiscard]] std::shared_ptr<shell::AppHandle> app() const { return app_.lock(); }
    [[nodiscard]] storage::StorageEngine& storage() const { return *storage_; }
    [[nodiscard]] platform::CredentialStore& credentials() const { return *credentials_; }
    [[nodiscard]] ImAgentBridge* bridge() const { return bridge_.get(); }
    [[nodiscard]] ImRuntimeTimings const& timings() const { return timings_; }

    // "im-runtime" under the application data directory, and what lies in it.
    [[nodiscard]] std::filesystem::path home_dir() const { return data_dir_ / "im-runtime"; }
    [[nodiscard]] std::filesystem::path runtime_dir() const { return home_dir() / "runtime"; }
    [[nodiscard]] std::filesystem::path executable_path() const { return runtime_dir() / "cc-connect"; }
    // Created (0700) when missing.
    [[nodiscard]] Result<std::filesystem::path> data_dir() const;
    [[nodiscard]] Result<std::filesystem::path> config_path() const;

    AsyncMutex connector_lock;
    std::optional<RunningConnector> connector_process; // (1)
    AsyncMutex linking_lock;                           // (2)
    AsyncMutex install_lock;                           // (3)

    std::mutex platform_processes_mutex; // (4)
    std::map<ImPlatform, std::shared_ptr<child::Child>> platform_processes;
    std::mutex setup_started_mutex; // (4)
    std::map<ImPlatform, std::chrono::steady_clock::time_point> setup_started_at;
    std::mutex setup_statuses_mutex; // (4)
    std::map<ImPlatform, ImConnectionStatus> setup_statuses;
    std::mutex missing_credentials_mutex; // (4)
    std::optional<std::set<std::string>> missing_credential_refs;
    // The start-up's resume, which exit waits for: it may be preparing the managed Node on the
    // blocking pool, whose work must not outlive the runtime it reports to.
    std::future<void> resume_done;

private:
    Runtime& runtime_;
    std::weak_ptr<shell::AppHandle> app_;
    std::shared_ptr<storage::StorageEngine> storage_;
    std::shared_ptr<ImAgentBridge> bridge_;
    std::shared_ptr<platform::CredentialStore> credentials_;
    ImRuntimeTimings timings_;
    std::filesystem::path data_dir_;
};

using Manager = std::shared_ptr<ImRuntimeManager>;

// Builds the manager and starts its watcher; runtimeUnavailable "app_data_dir_unavailable" when
// the application has no data directory.
[[nodiscard]] Result<Manager> new_im_runtime_manager(ImRuntimeParts parts);

// ---- State and status ----
[[nodiscard]] boost::asio::awaitable<Result<void>> execute_im_statement(ImRuntimeManager& manager, std::string sql,
                                                                        std::vector<json> params);
[[nodiscard]] boost::asio::awaitable<Result<void>> upsert_im_runtime_state(ImRuntimeManager& manager,
                                                                           std::string install_status,
                                                                           std::string process_status,
                                                                           std::optional<std::string> last_error_code);
[[nodiscard]] boost::asio::awaitable<Result<ImRuntimeStatus>> read_im_runtime_status(ImRuntimeManager& manager);
// One pass of the watcher: the process check, then the death recorded.
[[nodiscard]] boost::asio::awaitable<Result<void>> check_im_connector(ImRuntimeManager& manager);

// ---- Stop ----
// Ends one process of the manager's: SIGTERM, the stop's wait, then its whole tree, so that
// nothing of it is left even when it ignores the request.
boost::asio::awaitable<void> end_im_process(ImRuntimeManager& manager, std::shared_ptr<child::Child> process);
[[nodiscard]] boost::asio::awaitable<Result<ImRuntimeStatus>> stop_im_runtime(ImRuntimeManager& manager);
// The stop's process work and its state write, without the status read.
[[nodiscard]] boost::asio::awaitable<Result<void>> stop_im_processes(ImRuntimeManager& manager);

} // namespace tarvex::im_runtime
