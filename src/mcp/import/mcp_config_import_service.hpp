#pragma once
// The import's preview service: the prepare step reads a .mcp.json document (pasted text or an
// absolute file path), validates it, refuses servers that would replace identities the program
// manages itself, and keeps the validated servers as a single-use pending preview for 600
// seconds; apply and discard take a preview out by its id.
//
// (1) `pending` is touched only under `previews_mutex`, and only for in-memory work: no I/O, no
//     other lock and no await happen while it is held.
// (2) The table never holds more than max_pending_mcp_imports entries: the limit is checked and
//     the entry inserted under one holding of the lock.
// (3) Reading, validation and the existing-row lookups run before the lock and without the MCP
//     lifecycle lock, so a preview may be outdated by the time it is applied; apply reads the
//     rows again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async_mutex.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/skipped_item.hpp"
#include "core/result.hpp"
#include "mcp/import/mcp_import_error.hpp"
#include "mcp/import/validated_mcp_server.hpp"

namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::mcp {

class McpConnectionManager;
class SecretStore;
struct ManagedNpxLaunch;

inline constexpr std::size_t max_pending_mcp_imports = 8;
inline constexpr std::chrono::seconds mcp_import_preview_lifetime{600};

struct McpConfigImportSource {
    enum class Kind : std::uint8_t { Json, File };
    Kind kind = Kind::Json;
    std::string mcp_json;                // Json
    std::optional<std::string> base_dir; // Json
    std::string path;                    // File
};

enum class McpConfigImportOrigin : std::uint8_t { Plugin, Agent };

struct McpConfigPrepareImportRequest {
    McpConfigImportSource source;
    McpConfigImportOrigin origin = McpConfigImportOrigin::Plugin;
};

struct McpConfigImportPreviewServer {
    std::string plugin_id;
    std::string server_name;
    std::string transport; // "stdio", "http" or "sse"
    std::vector<std::string> missing_credential_names;
    bool replaces_existing_plugin = false;
    std::vector<std::string> explicit_dependency_overrides;
    bool disabled = false;
    bool auto_connect = true;
};

struct McpConfigImportPreview {
    std::string preview_id;
    std::uint64_t expires_at_unix_ms = 0;
    std::vector<McpConfigImportPreviewServer> servers;
    // The document's servers the import refused, by id, each with the kind that refused it;
    // written as "skipped" after "servers" when there are any.
    std::vector<SkippedItem> skipped;
};

[[nodiscard]] nlohmann::ordered_json to_json(McpConfigImportPreview const& preview);

// Who made a pending preview. An install tool's preview also remembers the summary the user was
// asked to approve, so that only a continuation carrying that very summary applies it.
struct McpImportApproval {
    std::string summary;
};

struct PendingMcpConfigImport {
    std::vector<ValidatedMcpServer> servers;
    std::chrono::steady_clock::time_point expires_at;
    std::optional<McpImportApproval> install_tool_approval; // none: made by the prepare command
};

class McpConfigImportService {
public:
    using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

    // The managed Node runtime's launch for servers started with npx, npm or node; none when it
    // cannot be had (such servers then fail to connect).
    using ManagedLaunchSource = std::function<boost::asio::awaitable<std::shared_ptr<ManagedNpxLaunch const>>()>;

    McpConfigImportService(Runtime& runtime, std::shared_ptr<storage::StorageEngine> storage,
                           std::shared_ptr<McpConnectionManager> manager, std::shared_ptr<SecretStore> secrets,
                           MonotonicClock clock = &std::chrono::steady_clock::now);
    ~McpConfigImportService();

    [[nodiscard]] Runtime& runtime() const { return runtime_; }
    [[nodiscard]] std::shared_ptr<storage::StorageEngine> const& storage() const { return storage_; }
    [[nodiscard]] std::shared_ptr<McpConnectionManager> const& manager() const { return manager_; }
    [[nodiscard]] std::shared_ptr<SecretStore> const& secrets() const { return secrets_; }
    [[nodiscard]] std::chrono::steady_clock::time_point now() const { return clock_(); }
    // The program-wide MCP lifecycle lock, or the service's own one where none was given.
    [[nodiscard]] AsyncMutex& lifecycle_lock() const { return lifecycle_lock_ ? *lifecycle_lock_ : *own_lifecycle_lock_; }
    void use_lifecycle_lock(AsyncMutex& lock) { lifecycle_lock_ = &lock; }

    ManagedLaunchSource managed_launch; // unset: no managed runtime

    AsyncMutex previews_mutex;                                // (1)
    std::map<std::string, PendingMcpConfigImport> pending;    // under previews_mutex

private:
    Runtime& runtime_;
    std::shared_ptr<storage::StorageEngine> storage_;
    std::shared_ptr<McpConnectionManager> manager_;
    std::shared_ptr<SecretStore> secrets_;
    MonotonicClock clock_;
    AsyncMutex* lifecycle_lock_ = nullptr;
    std::unique_ptr<AsyncMutex> own_lifecycle_lock_;
};

// "playwright", or a prefix "bundle-" or "managed-", byte for byte.
[[nodiscard]] bool is_reserved_managed_identity(std::string_view plugin_id);

struct McpImportSourceText {
    std::string text;
    std::optional<std::string> base_dir;
};
// The document text and its base directory. A file must be a regular file once links are
// followed; the read never waits on a FIFO or device and stops past the size limit.
[[nodiscard]] boost::asio::awaitable<McpImportResult<McpImportSourceText>>
read_mcp_import_source(Runtime& runtime, McpConfigImportSource source);

[[nodiscard]] std::vector<McpConfigImportPreviewServer>
build_mcp_import_preview_servers(std::vector<ValidatedMcpServer> const& servers);

[[nodiscard]] boost::asio::awaitable<McpImportResult<McpConfigImportPreview>>
prepare_mcp_config_import(McpConfigImportService& service, McpConfigPrepareImportRequest request);

// Removes the entry of exactly this id; whether one was there. Expiry is not consulted.
[[nodiscard]] boost::asio::awaitable<bool> discard_mcp_config_import(McpConfigImportService& service,
                                                                    std::string preview_id);
// Removes and gives the entry of this id, if any.
[[nodiscard]] boost::asio::awaitable<std::optional<PendingMcpConfigImport>>
take_pending_mcp_import(McpConfigImportService& service, std::string preview_id);

// The `previewId` member of a tool call's arguments when it is a non-empty string.
[[nodiscard]] std::optional<std::string> read_preview_id_argument(nlohmann::json const& arguments);

} // namespace tarvex::mcp

namespace tarvex {

// An object {source, origin} or the array [source, origin]; other members are ignored.
// JsonRead's failure is the reader's text, quoted whole in the command's invalid-argument answer.
template <>
struct JsonRead<mcp::McpConfigPrepareImportRequest> {
    static TextResult<mcp::McpConfigPrepareImportRequest> read(json const& value);
};

} // namespace tarvex
