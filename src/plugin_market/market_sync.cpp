#include "plugin_market/market_sync.hpp"

#include <exception>

#include "core/async.hpp"
#include "core/error_retell.hpp"
#include "core/http_async.hpp"
#include "core/json_value.hpp"
#include "core/runtime.hpp"
#include "installed_plugins/plugin_paths.hpp"
#include "plugin_market/market_paths.hpp"
#include "plugin_market/market_request.hpp"
#include "plugin_market/marketplace.hpp"
#include "plugin_market/repository_archive.hpp"

namespace tarvex::plugin_market {

using namespace installed_plugins;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view lookup_user_agent = "Tarvex Codex plugin market";
// The time limit bounds the answer; this only stops a body that is no commit answer at all.
constexpr std::uint64_t max_lookup_body_bytes = 16 << 20;

// What the commit lookup found.
struct LookupNotModified {};
struct LookupCommit {
    std::string sha;
    std::optional<std::string> date;
    std::optional<std::string> etag;
};
using Lookup = std::variant<LookupNotModified, LookupCommit>;

// An ETag is kept only when every byte is a tab or printable ASCII.
std::optional<std::string> storable_etag(std::optional<std::string> header)
{
    if (!header)
        return std::nullopt;
    for (unsigned char c : *header)
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return std::nullopt;
    return header;
}

// The JSON reader's text on failure, which the lookup quotes whole after "解析官方插件版本失败: ".
TextResult<LookupCommit> read_commit_response(std::string const& body)
{
    auto parsed = parse_json_text(body);
    if (!parsed)
        return std::unexpected(parsed.error().message);
    if (!parsed->is_object())
        return std::unexpected(invalid_type_text(*parsed, "struct GitHubCommitResponse"));
    auto nested = [](std::string_view record, auto read_inner) {
        return [record, read_inner](json const& value, json::json_pointer const&, JsonDocument const&) {
            using T = decltype(read_inner(std::declval<JsonRecordReader&>()));
            if (!value.is_object())
                return TextResult<T>(std::unexpected(invalid_type_text(value, "struct " + std::string(record))));
            JsonRecordReader reader(value, {.record = record, .member_text = &member_reason_only});
            auto out = read_inner(reader);
            return reader.finish(std::move(out));
        };
    };
    auto committer = nested("GitHubCommitter", [](JsonRecordReader& reader) {
        return reader.optional<std::string>("date", exact_member<std::string>);
    });
    auto commit = nested("GitHubCommitMetadata", [committer](JsonRecordReader& reader) {
        return reader.required<std::optional<std::string>>("committer", committer);
    });
    JsonRecordReader reader(*parsed, {.record = "GitHubCommitResponse", .member_text = &member_reason_only});
    LookupCommit out;
    out.sha = reader.required<std::string>("sha", exact_member<std::string>);
    out.date = reader.required<std::optional<std::string>>("commit", commit);
    return reader.finish(std::move(out));
}

boost::asio::awaitable<Result<Lookup>> lookup_head_commit(Runtime& runtime,
                                                                              config::MarketSettings const& settings,
                                                                              std::optional<std::string> const& etag)
{
    auto request = market_get_request(settings.code_hosting_api_base + "/repos/" + settings.plugin_repository +
                                          "/commits/main",
                                      lookup_user_agent, sync_request_time_limit, max_lookup_body_bytes);
    if (etag)
        request.headers.push_back("If-None-Match: " + *etag);
    auto opened = co_await http::open(runtime, std::move(request));
    if (!opened)
        co_return std::unexpected(with_message_prefix("查询官方插件版本失败: ", opened.error()));
    auto& stream = *opened;
    if (stream.status() == 304)
        co_return LookupNotModified{};
    if (stream.status() >= 400 && stream.status() <= 599)
        co_return std::unexpected(AppError::cloud_api("查询官方插件版本失败: HTTP status " + std::to_string(stream.status())));
    auto tag = storable_etag(stream.header("ETag"));
    auto body = co_await http::read_body(stream);
    if (!body)
        co_return std::unexpected(with_message_prefix("解析官方插件版本失败: ", body.error()));
    auto commit = read_commit_response(*body);
    if (!commit)
        co_return std::unexpected(AppError::serialization("解析官方插件版本失败: " + commit.error()));
    commit->etag = std::move(tag);
    co_return std::move(*commit);
}

// The outcome of the unpack-and-parse task: the catalogue, its failure text, or the task's end.
struct TaskOutcome {
    Result<MarketplaceCatalog> catalog;
    std::optional<std::string> task_failure;
};

Result<fs::path> snapshot_target(fs::path const& app_data_dir)
{
    auto folder = resolve_data_folder(app_data_dir, plugin_market_dir(app_data_dir));
    if (!folder)
        return std::unexpected(with_message_prefix("创建插件目录失败: ", folder.error()));
    return *folder / plugin_market_snapshot_path(app_data_dir).filename();
}

Result<void> store(fs::path const& app_data_dir, PluginMarketSnapshot const& snapshot)
{
    auto target = snapshot_target(app_data_dir);
    if (!target)
        return std::unexpected(std::move(target).error());
    return write_plugin_json_atomically(*target, snapshot);
}

} // namespace

ordered_json to_json(PluginMarketSyncResult const& result)
{
    ordered_json out;
    out["changed"] = result.changed;
    out["source"] = result.source;
    out["commit"] = result.commit;
    out["syncedAt"] = result.synced_at;
    out["pluginCount"] = result.plugin_count;
    out["warning"] = text_or_null<ordered_json>(result.warning);
    out["rejected"] = result.rejected;
    ordered_json entries = ordered_json::array();
    for (auto const& entry : result.entries)
        entries.push_back(to_json(entry));
    out["entries"] = std::move(entries);
    return out;
}

bool snapshot_is_fresh(PluginMarketSnapshot const& snapshot, UtcTime now)
{
    auto synced = parse_rfc3339_utc(snapshot.synced_at);
    if (!synced)
        return false;
    auto age = now - *synced;
    return age >= UtcTime::duration::zero() && age < snapshot_freshness;
}

PluginMarketSyncResult build_sync_result(PluginMarketSnapshot snapshot, bool changed, std::optional<std::string> warning,
                                         std::string source)
{
    PluginMarketSyncResult result;
    result.changed = changed;
    result.source = std::move(source);
    result.commit = std::move(snapshot.commit);
    result.synced_at = std::move(snapshot.synced_at);
    result.plugin_count = snapshot.entries.size();
    result.warning = std::move(warning);
    result.rejected = std::move(snapshot.rejected);
    result.entries = std::move(snapshot.entries);
    return result;
}

boost::asio::awaitable<Result<PluginMarketSyncResult>>
sync_plugin_market(Runtime& runtime, fs::path app_data_dir, bool force, config::MarketSettings settings,
                   SkillNameReader skill_name)
{
    auto finish = [&](PluginMarketSnapshot snapshot, bool changed, std::optional<std::string> warning) {
        apply_installed_plugin_state(app_data_dir, snapshot.entries, skill_name);
        append_removed_upstream_entries(app_data_dir, snapshot.entries, skill_name);
        return build_sync_result(std::move(snapshot), changed, std::move(warning), settings.plugin_repository_url);
    };
    auto const loaded = [&]() -> std::optional<PluginMarketSnapshot> {
        auto snapshot = load_plugin_market_snapshot(app_data_dir);
        return snapshot ? std::optional(std::move(*snapshot)) : std::nullopt;
    }();
    bool const current = loaded && loaded->schema_version == plugin_market_schema_version;
    auto const now = std::chrono::time_point_cast<UtcTime::duration>(std::chrono::system_clock::now());
    if (!force && current && snapshot_is_fresh(*loaded, now))
        co_return finish(*loaded, false, std::nullopt);

    auto fallback = [&](AppError error) -> Result<PluginMarketSyncResult> {
        if (!loaded)
            return std::unexpected(std::move(error));
        return finish(*loaded, false, error.message());
    };
    auto refresh = [&](std::optional<std::string> etag) -> Result<PluginMarketSyncResult> {
        auto snapshot = *loaded;
        snapshot.synced_at = utc_now_rfc3339();
        snapshot.etag = std::move(etag);
        if (auto written = store(app_data_dir, snapshot); !written)
            return std::unexpected(std::move(written).error());
        return finish(std::move(snapshot), false, std::nullopt);
    };

    std::optional<std::string> const sent_etag = current ? loaded->etag : std::nullopt;
    auto looked_up = co_await lookup_head_commit(runtime, settings, sent_etag);
    if (!looked_up)
        co_return fallback(std::move(looked_up).error());
    if (std::holds_alternative<LookupNotModified>(*looked_up)) {
        if (!loaded)
            co_return std::unexpected(AppError::cloud_api("GitHub 返回未修改，但本机没有市场快照"));
        co_return refresh(sent_etag);
    }
    auto head = std::get<LookupCommit>(std::move(*looked_up));
    if (current && loaded->commit == head.sha)
        co_return refresh(std::move(head.etag));

    // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
    RepositoryArchiveSource archive_source{settings.code_hosting_api_base, settings.plugin_repository};
    auto downloading = download_plugin_repository_archive(runtime, std::move(archive_source), head.sha,
                                                          sync_request_time_limit);
    auto downloaded = co_await std::move(downloading);
    if (!downloaded)
        co_return fallback(std::move(downloaded).error());
    UpstreamRepository const upstream{settings.plugin_repository, settings.plugin_repository_url};
    auto const& archive = *downloaded;
    auto const& sha = head.sha;
    auto work = [&archive, &sha, &upstream]() -> TaskOutcome {
        try {
            auto files = read_plugin_repository_archive(std::as_bytes(std::span(archive.data(), archive.size())));
            if (!files)
                return {std::unexpected(std::move(files).error()), std::nullopt};
            return {parse_marketplace(*files, sha, upstream), std::nullopt};
        } catch (std::exception const& thrown) {
            return {std::unexpected(AppError::internal(thrown.what())), std::string(thrown.what())};
        }
    };
    auto outcome = co_await run_blocking(runtime, std::move(work));
    if (outcome.task_failure)
        co_return std::unexpected(AppError::internal("解析插件市场任务失败: " + *outcome.task_failure));
    if (!outcome.catalog)
        co_return fallback(std::move(outcome.catalog).error());

    PluginMarketSnapshot snapshot;
    snapshot.schema_version = plugin_market_schema_version;
    snapshot.repository = settings.plugin_repository;
    snapshot.commit = head.sha;
    snapshot.synced_at = utc_now_rfc3339();
    snapshot.etag = std::move(head.etag);
    snapshot.upstream_updated_at = std::move(head.date);
    snapshot.entries = std::move(outcome.catalog->entries);
    snapshot.rejected = std::move(outcome.catalog->rejected);
    if (auto written = store(app_data_dir, snapshot); !written)
        co_return std::unexpected(std::move(written).error());
    co_return finish(std::move(snapshot), true, std::nullopt);
}

} // namespace tarvex::plugin_market
