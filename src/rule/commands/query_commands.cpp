/*
 * Answers read-only commands about nodes and adapters. A handler takes its arguments from the
 * context, wraps them in a query function and hands it to read_answer, which runs it through the
 * storage engine and turns a failure into text. handle_overview_get_stats is the exception and
 * runs no query.
 */
#include "rule/commands/query_commands.hpp"

#include "rule/node_queries.hpp"
#include "storage/storage.hpp"

namespace tarvex::rule::commands {

namespace {

namespace asio = boost::asio;
using dispatch::CommandContext;
using dispatch::CommandError;
using dispatch::Outcome;

// One query on a read connection; a database failure answers the database's own text.
asio::awaitable<Outcome> read_answer(CommandContext& context, std::function<Result<OrderedJson>(storage::Connection&)> query)
{
    // Without a registered engine the command ends here and the query is never run.
    auto engine = CO_TRY(context.state<storage::StorageEngine>("state"));
    auto read = co_await engine->read<OrderedJson>(std::move(query));
    if (!read)
        co_return std::unexpected(CommandError::text(database_error_text(std::move(read).error())));
    co_return std::move(*read);
}

} // namespace

asio::awaitable<Outcome> handle_list_user_nodes(CommandContext& context)
{
    std::function<Result<OrderedJson>(storage::Connection&)> query = [](storage::Connection& c) { return list_user_nodes(c); };
    co_return co_await read_answer(context, std::move(query));
}

asio::awaitable<Outcome> handle_review_get_data(CommandContext& context)
{
    auto node_id = CO_TRY(context.optional_arg<std::string>("nodeId"));
    // node_id is captured by value: the query is handed to the engine and must not depend on a
    // reference into this handler. An absent nodeId is passed on as an empty optional.
    std::function<Result<OrderedJson>(storage::Connection&)> query = [node_id](storage::Connection& c) {
        return review_get_data(c, node_id);
    };
    co_return co_await read_answer(context, std::move(query));
}

asio::awaitable<Outcome> handle_list_script_review_history(CommandContext& context)
{
    auto node_id = CO_TRY(context.arg<std::string>("nodeId"));
    auto limit = CO_TRY(context.optional_arg<std::uint32_t>("limit"));
    // The default is settled while the capture is built, so the query receives a plain number.
    std::function<Result<OrderedJson>(storage::Connection&)> query =
        [node_id, limit = limit.value_or(review_history_default_limit)](storage::Connection& c) {
            return list_script_review_history(c, node_id, limit);
        };
    co_return co_await read_answer(context, std::move(query));
}

asio::awaitable<Outcome> handle_overview_get_stats(CommandContext& context)
{
    // The engine itself is not used; the line makes the command fail like its neighbours when no
    // engine is registered.
    CO_TRY(context.state<storage::StorageEngine>("state"));
    co_return overview_stats();
}

asio::awaitable<Outcome> handle_adapter_list(CommandContext& context)
{
    std::function<Result<OrderedJson>(storage::Connection&)> query = [](storage::Connection& c) { return adapter_list(c); };
    co_return co_await read_answer(context, std::move(query));
}

asio::awaitable<Outcome> handle_adapter_get_detail(CommandContext& context)
{
    auto adapter_id = CO_TRY(context.arg<std::string>("adapterId"));
    // The return type is spelled out because the two returns have different types and could not be
    // deduced. An unknown id becomes an error and takes the same path to the caller as a database
    // failure.
    std::function<Result<OrderedJson>(storage::Connection&)> query = [adapter_id](storage::Connection& c) -> Result<OrderedJson> {
        auto detail = TRY(adapter_detail(c, adapter_id));
        if (!detail)
            return std::unexpected(AppError::other("适配器 " + adapter_id + " 不存在"));
        return std::move(*detail);
    };
    co_return co_await read_answer(context, std::move(query));
}

} // namespace tarvex::rule::commands
