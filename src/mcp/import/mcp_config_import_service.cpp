#include "mcp/import/mcp_config_import_service.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>

#include "core/async.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "ingest/text_decode.hpp"
#include "mcp/import/existing_mcp_config.hpp"
#include "mcp/import/mcp_json_validation.hpp"

namespace tarvex::mcp {

namespace {

using nlohmann::ordered_json;

// Wall-clock expiry in milliseconds, saturating; a clock set before the epoch counts as zero.
std::uint64_t preview_expiry_unix_ms()
{
    auto const now_ms = static_cast<std::uint64_t>(unix_millis_now());
    std::uint64_t const seconds = now_ms / 1000;
    std::uint64_t const millis_within = now_ms % 1000;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t const lifetime = static_cast<std::uint64_t>(mcp_import_preview_lifetime.count());
    std::uint64_t const deadline = seconds > max - lifetime ? max : seconds + lifetime;
    if (deadline > (max - millis_within) / 1000)
        return max;
    return deadline * 1000 + millis_within;
}

enum class FileRead : std::uint8_t { Unreadable, TooLarge };

std::expected<std::string, FileRead> read_import_file(std::string const& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::unexpected(FileRead::Unreadable);
    if (info.st_size > static_cast<off_t>(max_mcp_json_bytes))
        return std::unexpected(FileRead::TooLarge);
    // The bounded read refuses a FIFO, a device, a folder or a socket without waiting on it, and
    // a file that grew past the limit since its size was looked at.
    auto bytes = read_regular_file(path, max_mcp_json_bytes);
    if (!bytes)
        return std::unexpected(bytes.error().message() == AppError::io_from_errno(EFBIG).message() ? FileRead::TooLarge
                                                                                                     : FileRead::Unreadable);
    return std::move(*bytes);
}

// Member readers of the request's reader, which quotes their texts under the member's name.
TextResult<McpConfigImportSource> read_source(json const& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "internally tagged enum McpConfigImportSource"));
    auto const kind = value.find("kind");
    if (kind == value.end())
        return std::unexpected("missing field `kind`");
    if (!kind->is_string())
        return std::unexpected(invalid_type_text(*kind, "variant identifier"));
    JsonRecordReader reader(value, {.record = "McpConfigImportSource",
                                    .order = JsonRecordRules::Order::FirstFaultInFieldOrder});
    McpConfigImportSource source;
    auto const& word = kind->get_ref<std::string const&>();
    if (word == "json") {
        source.kind = McpConfigImportSource::Kind::Json;
        source.mcp_json = reader.required<std::string>("mcpJson", json_member_reader<std::string>());
        source.base_dir = reader.optional<std::string>("baseDir", path_text_member());
    } else if (word == "file") {
        source.kind = McpConfigImportSource::Kind::File;
        source.path = reader.required<std::string>("path", path_text_member());
    } else {
        return std::unexpected("unknown variant `" + word + "`, expected `json` or `file`");
    }
    return reader.finish(std::move(source));
}

TextResult<McpConfigImportOrigin> read_origin(json const& value)
{
    if (!value.is_string())
        return std::unexpected(invalid_type_text(value, "McpConfigImportOrigin"));
    auto const& word = value.get_ref<std::string const&>();
    if (word == "plugin")
        return McpConfigImportOrigin::Plugin;
    if (word == "agent")
        return McpConfigImportOrigin::Agent;
    return std::unexpected("unknown variant `" + word + "`, expected `plugin` or `agent`");
}

} // namespace

ordered_json to_json(McpConfigImportPreview const& preview)
{
    ordered_json servers = ordered_json::array();
    for (auto const& server : preview.servers) {
        ordered_json entry = ordered_json::object();
        entry["pluginId"] = server.plugin_id;
        entry["serverName"] = server.server_name;
        entry["transport"] = server.transport;
        entry["missingCredentialNames"] = server.missing_credential_names;
        entry["replacesExistingPlugin"] = server.replaces_existing_plugin;
        entry["explicitDependencyOverrides"] = server.explicit_dependency_overrides;
        entry["disabled"] = server.disabled;
        entry["autoConnect"] = server.auto_connect;
        servers.push_back(std::move(entry));
    }
    ordered_json out = ordered_json::object();
    out["previewId"] = preview.preview_id;
    out["expiresAtUnixMs"] = preview.expires_at_unix_ms;
    out["servers"] = std::move(servers);
    if (!preview.skipped.empty())
        out["skipped"] = skipped_items_json(preview.skipped);
    return out;
}

McpConfigImportService::McpConfigImportService(Runtime& runtime, std::shared_ptr<storage::StorageEngine> storage,
                                               std::shared_ptr<McpConnectionManager> manager,
                                               std::shared_ptr<SecretStore> secrets, MonotonicClock clock)
    : previews_mutex(runtime), runtime_(runtime), storage_(std::move(storage)), manager_(std::move(manager)),
      secrets_(std::move(secrets)), clock_(std::move(clock)), own_lifecycle_lock_(std::make_unique<AsyncMutex>(runtime))
{
}

McpConfigImportService::~McpConfigImportService() = default;

bool is_reserved_managed_identity(std::string_view plugin_id)
{
    return plugin_id == "playwright" || plugin_id.starts_with("bundle-") || plugin_id.starts_with("managed-");
}

boost::asio::awaitable<McpImportResult<McpImportSourceText>> read_mcp_import_source(Runtime& runtime,
                                                                                  McpConfigImportSource source)
{
    if (source.kind == McpConfigImportSource::Kind::Json) {
        if (source.mcp_json.size() > max_mcp_json_bytes)
            co_return std::unexpected(mcp_import_validation_error("config_too_large"));
        if (source.base_dir && !is_absolute_import_path(*source.base_dir))
            co_return std::unexpected(mcp_import_validation_error("relative_base_dir"));
        co_return McpImportSourceText{std::move(source.mcp_json), std::move(source.base_dir)};
    }
    if (!is_absolute_import_path(source.path))
        co_return std::unexpected(mcp_import_validation_error("relative_config_path"));
    auto read = [&source] { return read_import_file(source.path); };
    auto bytes = co_await run_blocking(runtime, read);
    if (!bytes)
        co_return std::unexpected(mcp_import_validation_error(bytes.error() == FileRead::TooLarge
                                                                  ? "config_too_large"
                                                                  : "config_file_unreadable"));
    McpImportSourceText out;
    // Valid UTF-8 is taken as read, a byte-order mark included (the validator then refuses it);
    // anything else is decoded by its mark or by detection.
    out.text = is_valid_utf8(*bytes) ? std::move(*bytes) : ingest::decode_text_bytes(*bytes).text;
    auto const parent = std::filesystem::path(source.path).parent_path();
    if (!parent.empty())
        out.base_dir = parent.string();
    co_return out;
}

std::vector<McpConfigImportPreviewServer> build_mcp_import_preview_servers(std::vector<ValidatedMcpServer> const& servers)
{
    std::vector<McpConfigImportPreviewServer> out;
    out.reserve(servers.size());
    for (auto const& server : servers)
        out.push_back({server.plugin_id, server.server_name, std::string(validated_transport_word(server.transport)),
                       server.credential_names, server.replaces_existing_plugin, server.explicit_dependency_overrides,
                       server.disabled, server.auto_connect});
    return out;
}

boost::asio::awaitable<McpImportResult<McpConfigImportPreview>>
prepare_mcp_config_import(McpConfigImportService& service, McpConfigPrepareImportRequest request)
{
    auto read = co_await read_mcp_import_source(service.runtime(), std::move(request.source));
    if (!read)
        co_return std::unexpected(std::move(read).error());
    auto validated = validate_mcp_config_root(read->text, request.origin == McpConfigImportOrigin::Agent, read->base_dir);
    if (!validated)
        co_return std::unexpected(mcp_import_validation_error(validated.error()));
    // A server the import refuses costs that server alone: the others are previewed, and the
    // refused ones named beside them.
    std::vector<ValidatedMcpServer> servers;
    auto skipped = std::move(validated->skipped);
    auto const reserved = [&skipped](ValidatedMcpServer const& server) {
        skipped.push_back({server.plugin_id, "managed_identity_reserved"});
    };
    for (auto& server : validated->servers) {
        if (is_reserved_managed_identity(server.plugin_id)) {
            reserved(server);
            continue;
        }
        auto existing = co_await load_existing_mcp_configs(service.storage(), server.plugin_id);
        if (!existing)
            co_return std::unexpected(std::move(existing).error());
        if (*existing) {
            auto const& kind = (*existing)->source_kind;
            if (kind == "managed_browser" || kind == "bundle") {
                reserved(server);
                continue;
            }
            server.replaces_existing_plugin = true;
        }
        servers.push_back(std::move(server));
    }
    std::ranges::stable_sort(skipped, {}, &SkippedItem::name);
    // Nothing left to preview: the document is refused as its first server was.
    if (servers.empty())
        co_return std::unexpected(mcp_import_validation_error(skipped.front().reason));
    McpConfigImportPreview preview;
    preview.skipped = std::move(skipped);
    preview.expires_at_unix_ms = preview_expiry_unix_ms();
    preview.preview_id = new_uuid_v4();
    preview.servers = build_mcp_import_preview_servers(servers);

    auto locked = co_await service.previews_mutex.lock();
    if (!locked)
        co_return std::unexpected(mcp_import_validation_error("too_many_pending_previews"));
    auto const now = service.now();
    std::erase_if(service.pending, [now](auto const& entry) { return entry.second.expires_at <= now; });
    if (service.pending.size() >= max_pending_mcp_imports) // (2)
        co_return std::unexpected(mcp_import_validation_error("too_many_pending_previews"));
    service.pending.insert_or_assign(preview.preview_id,
                                     PendingMcpConfigImport{std::move(servers), now + mcp_import_preview_lifetime, {}});
    co_return preview;
}

boost::asio::awaitable<bool> discard_mcp_config_import(McpConfigImportService& service, std::string preview_id)
{
    auto taken = co_await take_pending_mcp_import(service, std::move(preview_id));
    co_return taken.has_value();
}

boost::asio::awaitable<std::optional<PendingMcpConfigImport>> take_pending_mcp_import(McpConfigImportService& service,
                                                                                     std::string preview_id)
{
    auto locked = co_await service.previews_mutex.lock();
    if (!locked)
        co_return std::nullopt;
    auto node = service.pending.extract(preview_id);
    if (node.empty())
        co_return std::nullopt;
    co_return std::move(node.mapped());
}

std::optional<std::string> read_preview_id_argument(nlohmann::json const& arguments)
{
    if (!arguments.is_object())
        return std::nullopt;
    auto const member = arguments.find("previewId");
    if (member == arguments.end() || !member->is_string() || member->get_ref<std::string const&>().empty())
        return std::nullopt;
    return member->get<std::string>();
}

} // namespace tarvex::mcp

namespace tarvex {

TextResult<mcp::McpConfigPrepareImportRequest>
JsonRead<mcp::McpConfigPrepareImportRequest>::read(json const& value)
{
    JsonStructReader reader(value, 2, {.map = {.record = "McpConfigPrepareImportRequest"}});
    mcp::McpConfigPrepareImportRequest request;
    request.source = reader.required<mcp::McpConfigImportSource>(
        "source", [](json const& member, auto const&, auto const&) { return mcp::read_source(member); });
    request.origin = reader.required<mcp::McpConfigImportOrigin>(
        "origin", [](json const& member, auto const&, auto const&) { return mcp::read_origin(member); });
    return reader.finish(std::move(request));
}

} // namespace tarvex
