// The icon cache: icons downloaded once per address (commit and path) into
// "plugin-market/icons", validated before they are stored and again whenever they are served,
// and handed to the front-end only as "data:" URLs, which it shows through <img>, so nothing an
// icon holds can run.

#include <charconv>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/async.hpp"
#include "core/crypto.hpp"
#include "core/file_io.hpp"
#include "core/http_async.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "installed_plugins/plugin_paths.hpp"
#include "plugin_market/market_paths.hpp"
#include "plugin_market/market_request.hpp"
#include "plugin_market/market_snapshot.hpp"
#include "plugin_market/market_views.hpp"

namespace tarvex::plugin_market {

using namespace installed_plugins;

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view icon_user_agent = "Tarvex plugin icon cache";
constexpr std::chrono::milliseconds icon_time_limit{30'000};
constexpr std::string_view plugin_log_target = "tarvex::commands::plugin_market";
constexpr std::string_view active_svg = "插件 SVG 图标包含不可执行的活动内容";

constexpr IconType icon_types[] = {
    {"image/png", "png"}, {"image/jpeg", "jpg"}, {"image/webp", "webp"}, {"image/svg+xml", "svg"}};

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// After `at`, white space, then "="; the position after it, or npos.
std::size_t equals_after(std::string_view text, std::size_t at)
{
    while (at < text.size() && is_space(text[at]))
        ++at;
    return at < text.size() && text[at] == '=' ? at + 1 : std::string_view::npos;
}

// An event attribute: "on" and letters as a whole attribute name, then "=" (white space around
// it allowed), "onload =" included.
bool has_event_attribute(std::string_view lowered)
{
    for (std::size_t at = lowered.find("on"); at != std::string_view::npos; at = lowered.find("on", at + 1)) {
        if (at > 0 && is_name_char(lowered[at - 1]))
            continue;
        std::size_t end = at + 2;
        while (end < lowered.size() && lowered[end] >= 'a' && lowered[end] <= 'z')
            ++end;
        if (end > at + 2 && equals_after(lowered, end) != std::string_view::npos)
            return true;
    }
    return false;
}

// An href (plain or namespaced) whose value is not a fragment or an embedded image.
bool has_foreign_href(std::string_view lowered)
{
    for (std::size_t at = lowered.find("href"); at != std::string_view::npos; at = lowered.find("href", at + 1)) {
        if (at > 0 && is_name_char(lowered[at - 1]) && lowered[at - 1] != ':')
            continue;
        auto value = equals_after(lowered, at + 4);
        if (value == std::string_view::npos)
            continue;
        while (value < lowered.size() && is_space(lowered[value]))
            ++value;
        if (value < lowered.size() && (lowered[value] == '"' || lowered[value] == '\''))
            ++value;
        auto rest = lowered.substr(value);
        if (!rest.starts_with("#") && !rest.starts_with("data:image/"))
            return true;
    }
    return false;
}

bool matches_signature(std::string_view bytes, std::string_view media_type)
{
    if (media_type == "image/png")
        return bytes.starts_with("\x89PNG\r\n\x1a\n");
    if (media_type == "image/jpeg")
        return bytes.starts_with("\xFF\xD8\xFF");
    if (media_type == "image/webp")
        return bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
    return false;
}

// Outcome of one plugin: an icon, none, or a failure text.
struct IconOutcome {
    std::optional<std::string> icon;
    std::optional<std::string> failure;
};

IconOutcome failed(std::string text) { return {std::nullopt, std::move(text)}; }

// The icon address: the raw base and owner/name, then the commit, the plugin path's and the
// logo's components, each as one percent-encoded path segment.
Result<std::string> icon_address(config::MarketSettings const& settings, std::string const& commit,
                                 std::string_view plugin_path, std::string_view logo)
{
    auto const base = settings.code_hosting_raw_base + "/" + settings.plugin_repository;
    auto parsed = tarvex::url::parse_absolute_uri(base); // a view into `base`
    if (!parsed)
        return std::unexpected(AppError::config("创建插件图标地址失败: " + parsed.error().message()));
    boost::urls::url address(*parsed);
    if (!address.has_authority())
        return std::unexpected(AppError::config("插件图标地址无法追加路径"));
    auto segments = address.segments();
    // A base ending in "/" leaves an empty last segment for the next one to fill.
    if (!segments.empty() && segments.back().empty())
        segments.pop_back();
    segments.push_back(commit);
    for (auto const& part : plugin_path_segments(plugin_path))
        segments.push_back(part);
    for (auto const& part : plugin_path_segments(logo))
        segments.push_back(part);
    return std::string(address.buffer());
}

asio::awaitable<IconOutcome> download_icon(Runtime& runtime, std::string address)
{
    auto request = market_get_request(std::move(address), icon_user_agent, icon_time_limit, max_icon_bytes);
    auto opened = co_await http::open(runtime, std::move(request));
    if (!opened)
        co_return failed("下载插件图标失败: " + opened.error().message());
    if (opened->status() >= 400 && opened->status() <= 599)
        co_return failed("下载插件图标失败: HTTP status " + std::to_string(opened->status()));
    // An encoded icon's length is that of its encoding; the body's cap counts what it decodes to.
    if (auto length = opened->header("Content-Length"); length && !opened->decoded()) {
        std::uint64_t declared = 0;
        auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), declared);
        if (error == std::errc() && declared > max_icon_bytes)
            co_return failed("插件图标超过 2 MB 安全上限");
    }
    auto body = co_await http::read_body(*opened);
    if (!body) {
        if (body.error().kind() == AppErrorKind::Validation)
            co_return failed("插件图标为空或超过 2 MB 安全上限");
        co_return failed("读取插件图标失败: " + body.error().message());
    }
    co_return IconOutcome{std::move(*body), std::nullopt};
}

asio::awaitable<IconOutcome> cache_plugin_icon(Runtime& runtime, fs::path app_data_dir, PluginMarketEntry entry,
                                               config::MarketSettings settings)
{
    if (!entry.logo)
        co_return IconOutcome{};
    if (!entry.source.official || entry.source.repository != settings.plugin_repository)
        co_return IconOutcome{};
    auto logo = normalize_plugin_relative_path(*entry.logo);
    if (!logo)
        co_return failed(logo.error().message());
    auto type = icon_media_type(*logo);
    if (!type)
        co_return failed("插件图标格式不受支持: " + *logo);
    auto plugin_path = normalize_plugin_relative_path(entry.source.plugin_path);
    if (!plugin_path)
        co_return failed(plugin_path.error().message());
    auto address = icon_address(settings, entry.source.commit, *plugin_path, *logo);
    if (!address)
        co_return failed(address.error().message());
    auto folder = resolve_data_folder(app_data_dir, plugin_icon_cache_dir(app_data_dir));
    if (!folder)
        co_return failed("创建插件图标缓存失败: " + folder.error().message());
    auto const cache_file = *folder / (hex_lower(sha256(*address)) + "." + std::string(type->extension));

    std::string bytes;
    std::error_code error;
    // A cached icon is written without a sync: one a crash left cut or empty is fetched again.
    bool cached_whole = false;
    if (fs::is_regular_file(cache_file, error)) {
        auto cached = read_regular_file(cache_file, max_icon_bytes + 1);
        if (!cached)
            co_return failed("读取插件图标缓存失败: " + cached.error().message());
        bytes = std::move(*cached);
        cached_whole = !validate_plugin_icon(bytes, type->media_type);
    }
    if (!cached_whole) {
        auto downloading = download_icon(runtime, *address);
        auto downloaded = co_await std::move(downloading);
        if (downloaded.failure)
            co_return downloaded;
        bytes = std::move(*downloaded.icon);
        if (auto refused = validate_plugin_icon(bytes, type->media_type))
            co_return failed(std::move(*refused));
        fs::create_directories(*folder, error);
        if (error)
            co_return failed("创建插件图标缓存失败: " + AppError::io_from_errno(error.value()).message());
        auto stored = write_file_atomically_staged(cache_file, bytes, 0666, FileDurability::Rebuildable);
        if (!stored) {
            // Another call may have stored the same icon meanwhile: its copy serves as well.
            std::error_code again;
            if (stored.error().stage != AtomicWriteStage::Commit)
                co_return failed("写入插件图标缓存失败: " + stored.error().error.message());
            if (!fs::is_regular_file(cache_file, again))
                co_return failed("提交插件图标缓存失败: " + stored.error().error.message());
        }
    }
    if (auto refused = validate_plugin_icon(bytes, type->media_type))
        co_return failed(std::move(*refused));
    co_return IconOutcome{"data:" + std::string(type->media_type) + ";base64," + base64_encode(bytes), std::nullopt};
}

using IconTask = decltype(asio::co_spawn(std::declval<asio::any_io_executor>(),
                                         std::declval<asio::awaitable<IconOutcome>>(), asio::deferred));

struct BatchOutcome {
    std::vector<std::exception_ptr> thrown;
    std::vector<IconOutcome> outcomes;
};

// Asio 1.81's ranged group reads its range once it has started the last task; on the runtime's
// several io threads the tasks can all finish, and the awaiting frame that holds the range be
// gone, before that read. Awaited through `serialized`, the group's finish waits on a strand
// until the start has returned.
asio::awaitable<BatchOutcome> wait_for_batch(std::vector<IconTask> batch)
{
    auto group = asio::experimental::make_parallel_group(std::move(batch));
    auto [order, thrown, outcomes] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    co_return BatchOutcome{std::move(thrown), std::move(outcomes)};
}

} // namespace

std::optional<IconType> icon_media_type(std::string_view path)
{
    auto name = path.substr(path.find_last_of("/\\") == std::string_view::npos ? 0 : path.find_last_of("/\\") + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    auto extension = name.substr(dot + 1);
    if (!is_valid_utf8(extension))
        return std::nullopt;
    auto lowered = ascii_lowercase(extension);
    if (lowered == "jpeg")
        lowered = "jpg";
    for (auto const& type : icon_types)
        if (type.extension == lowered)
            return type;
    return std::nullopt;
}

std::optional<std::string> validate_plugin_icon(std::string_view bytes, std::string_view media_type)
{
    if (bytes.empty() || bytes.size() > max_icon_bytes)
        return "插件图标为空或超过 2 MB 安全上限";
    if (media_type != "image/svg+xml") {
        if (!matches_signature(bytes, media_type))
            return "插件图标内容与声明格式不一致";
        return std::nullopt;
    }
    if (!is_valid_utf8(bytes))
        return "插件 SVG 图标不是有效 UTF-8";
    auto const lowered = ascii_lowercase(bytes);
    constexpr std::string_view markers[] = {"<script", "javascript:", "<foreignobject", "<iframe", "<embed", "<object"};
    for (auto marker : markers)
        if (lowered.find(marker) != std::string::npos)
            return std::string(active_svg);
    if (has_event_attribute(lowered) || has_foreign_href(lowered))
        return std::string(active_svg);
    return std::nullopt;
}

asio::awaitable<Result<std::map<std::string, std::string>>>
plugin_market_get_icons(Runtime& runtime, fs::path app_data_dir, std::vector<std::string> plugin_ids,
                        config::MarketSettings settings)
{
    auto snapshot = load_plugin_market_snapshot(app_data_dir);
    if (!snapshot)
        co_return std::unexpected(std::move(snapshot).error());
    if (plugin_ids.size() > icon_request_cap)
        plugin_ids.resize(icon_request_cap);
    std::set<std::string> const wanted(plugin_ids.begin(), plugin_ids.end());
    std::vector<PluginMarketEntry> selected;
    for (auto& entry : snapshot->entries)
        if (wanted.contains(entry.id))
            selected.push_back(std::move(entry));

    std::map<std::string, std::string> icons;
    auto executor = co_await asio::this_coro::executor;
    for (std::size_t start = 0; start < selected.size(); start += icon_batch_size) {
        auto const end = std::min(selected.size(), start + icon_batch_size);
        std::vector<IconTask> batch;
        for (auto i = start; i < end; ++i)
            batch.push_back(asio::co_spawn(executor, cache_plugin_icon(runtime, app_data_dir, selected[i], settings),
                                           asio::deferred));
        auto waiting = wait_for_batch(std::move(batch));
        auto [thrown, outcomes] = co_await serialized(std::move(waiting));
        for (auto i = start; i < end; ++i) {
            auto const& entry = selected[i];
            auto const at = i - start;
            if (thrown[at]) {
                log::warn(plugin_log_target, "official plugin icon unavailable",
                          {{"plugin_id", entry.id}, {"error", "插件图标任务异常结束"}});
                continue;
            }
            auto& outcome = outcomes[at];

            if (outcome.icon)
                icons.emplace(entry.id, std::move(*outcome.icon));
            else if (outcome.failure)
                log::warn(plugin_log_target, "official plugin icon unavailable",
                          {{"plugin_id", entry.id}, {"error", *outcome.failure}});
        }
    }
    co_return icons;
}

} // namespace tarvex::plugin_market
