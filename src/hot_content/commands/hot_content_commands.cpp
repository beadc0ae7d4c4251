#include "hot_content/commands/hot_content_commands.hpp"

#include "config/market_settings.hpp"
#include "core/async.hpp"
#include "hot_content/news.hpp"
#include "hot_content/update.hpp"
#include "storage/storage.hpp"

namespace tarvex::hot_content::commands {

namespace {

using dispatch::CommandContext;
using dispatch::Outcome;

constexpr std::string_view data_dir_unavailable = "无法获取热内容目录: application data directory unavailable";

asio::awaitable<Outcome> handle_hot_content_update(CommandContext& context)
{
    auto lock = CO_TRY(context.state<HotContentLock>("lock"));
    auto data_dir = context.app().app_data_dir();
    if (!data_dir)
        co_return std::unexpected(AppError::other(std::string(data_dir_unavailable)));
    auto locked = co_await lock->update.lock();
    auto guard = CO_TRY(std::move(locked));
    // g++ 12 destroys temporaries of a co_await expression twice: every argument is a local.
    auto dir = *data_dir;
    HotContentUpdateSettings settings;
    auto updated = co_await hot_content_update(context.app().runtime(), std::move(dir), settings);
    guard.unlock();
    co_return to_json(CO_TRY(std::move(updated)));
}

asio::awaitable<Outcome> handle_hot_content_get_status(CommandContext& context)
{
    auto data_dir = context.app().app_data_dir();
    if (!data_dir)
        co_return std::unexpected(AppError::other(std::string(data_dir_unavailable)));
    auto read = [&data_dir] { return read_hot_content_status(*data_dir); };
    auto status = co_await run_blocking(context.app().runtime(), read);
    co_return to_json(status);
}

asio::awaitable<Outcome> handle_get_ai_news(CommandContext& context)
{
    auto engine = CO_TRY(context.state<storage::StorageEngine>("storage"));
    auto read = co_await config::read_market_settings(*engine);
    auto settings = CO_TRY(std::move(read));
    std::vector<AiNewsFeed> feeds;
    for (std::size_t index = 0; index < ai_news_sources.size(); ++index)
        feeds.push_back({std::string(ai_news_sources[index]), settings.ai_news_feeds[index]});
    auto fetched = co_await get_ai_news(context.app().runtime(), std::move(feeds));
    auto items = CO_TRY(std::move(fetched));
    auto answer = nlohmann::ordered_json::array();
    for (auto const& item : items)
        answer.push_back(to_json(item));
    co_return answer;
}

constexpr dispatch::CommandEntry entries[] = {
    {"hot_content_update", &handle_hot_content_update, dispatch::display_text()},
    {"hot_content_get_status", &handle_hot_content_get_status, dispatch::display_text()},
    {"get_ai_news", &handle_get_ai_news, dispatch::display_text()},
};

} // namespace

std::span<dispatch::CommandEntry const> hot_content_commands() { return entries; }

} // namespace tarvex::hot_content::commands
