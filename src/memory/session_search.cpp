#include "memory/session_search.hpp"

#include <algorithm>
#include <functional>

#include "core/json_value.hpp"
#include "core/text.hpp"
#include "memory/memory_settings.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"

namespace tarvex::memory {

namespace {

// Every mode reads the same columns and limits the sessions to the scope and, when given, the
// project (bound twice: NULL means no project condition).
constexpr std::string_view hit_columns =
    "s.id AS session_id, s.title AS session_title, m.id AS message_id, m.role AS role, m.content AS content, "
    "m.created_at AS created_at, s.project_id AS project_id, COALESCE(s.adapter_kind, 'desktop') AS surface";
constexpr std::string_view scope_condition =
    "COALESCE(s.owner_user_id, '__local__') = ? AND s.memory_profile_id = ? AND (? IS NULL OR s.project_id = ?)";

std::vector<json> scope_params(std::string const& account, std::string const& profile,
                               std::optional<std::string> const& project)
{
    return {account, profile, text_or_null(project), text_or_null(project)};
}

// Each session's newest message by rowid: matched by id, the planner scans every message instead.
// The page walks the scope's sessions newest first through an index and stops at its limit; the
// project is a condition only when one is given, since "? IS NULL OR" keeps the planner off the
// index that orders a project's sessions, and every session of the profile is then read and sorted.
std::string browse_sql(bool with_project)
{
    return std::string("SELECT ") + std::string(hit_columns) +
           ", 0.0 AS score FROM chat_sessions s JOIN chat_messages m ON m.rowid = (SELECT rowid FROM chat_messages "
           "WHERE session_id = s.id ORDER BY created_at DESC LIMIT 1) WHERE COALESCE(s.owner_user_id, '__local__') = "
           "? AND s.memory_profile_id = ?" +
           std::string(with_project ? " AND s.project_id = ?" : "") + " ORDER BY s.updated_at DESC LIMIT ?";
}

// The index row's rowid is its message's, so the join needs no lookup by message id.
std::string search_sql()
{
    return std::string("SELECT ") + std::string(hit_columns) +
           ", bm25(chat_messages_fts) AS score FROM chat_messages_fts JOIN chat_messages m ON m.rowid = "
           "chat_messages_fts.rowid JOIN chat_sessions s ON s.id = m.session_id WHERE chat_messages_fts MATCH ? AND " +
           std::string(scope_condition) + " AND (? IS NULL OR s.id = ?) ORDER BY score ASC LIMIT ?";
}

std::string first_and_last_sql()
{
    return std::string("SELECT ") + std::string(hit_columns) +
           ", 0.0 AS score FROM chat_messages m JOIN chat_sessions s ON s.id = m.session_id WHERE s.id = ? AND " +
           std::string(scope_condition) +
           " AND m.id IN (SELECT id FROM (SELECT id FROM chat_messages WHERE session_id = ? ORDER BY created_at ASC "
           "LIMIT ?) UNION SELECT id FROM (SELECT id FROM chat_messages WHERE session_id = ? ORDER BY created_at "
           "DESC LIMIT ?)) ORDER BY m.created_at ASC LIMIT ?";
}

std::string scroll_sql()
{
    return std::string("SELECT ") + std::string(hit_columns) +
           ", 0.0 AS score FROM chat_messages m JOIN chat_sessions s ON s.id = m.session_id WHERE s.id = ? AND " +
           std::string(scope_condition) +
           " AND m.id IN (SELECT id FROM (SELECT id FROM chat_messages WHERE session_id = ? AND created_at <= ? "
           "ORDER BY created_at DESC LIMIT ?) UNION SELECT id FROM (SELECT id FROM chat_messages WHERE session_id = ? "
           "AND created_at > ? ORDER BY created_at ASC LIMIT ?)) ORDER BY m.created_at ASC";
}

Result<std::vector<SessionSearchHit>> decode_hits(std::vector<storage::Row> const& rows)
{
    std::vector<SessionSearchHit> hits;
    hits.reserve(rows.size());
    for (auto const& row : rows) {
        auto hit = decode_session_search_hit(row);
        if (!hit)
            return std::unexpected(std::move(hit).error());
        hits.push_back(std::move(*hit));
    }
    return hits;
}

using HitsQuery = std::function<Result<std::vector<SessionSearchHit>>(storage::Connection&)>;

HitsQuery plain_query(std::string sql, std::vector<json> params)
{
    return [sql = std::move(sql), params = std::move(params)](storage::Connection& connection)
               -> Result<std::vector<SessionSearchHit>> {
        auto rows = TRY(connection.query(sql, params));
        return decode_hits(rows);
    };
}

} // namespace

SessionSearchMode session_search_mode(SessionSearchRequest const& request)
{
    if (request.message_id)
        return SessionSearchMode::Scroll;
    if (request.query && !trim_unicode_whitespace(*request.query).empty())
        return SessionSearchMode::Search;
    if (request.session_id)
        return SessionSearchMode::FirstAndLast;
    return SessionSearchMode::Browse;
}

boost::asio::awaitable<Result<std::vector<SessionSearchHit>>> run_session_search(storage::StorageEngine const& storage,
                                                                                SessionSearchRequest request)
{
    auto const account = account_id_or_local(request.account_id);
    auto const profile = profile_id_or_default(request.profile_id);
    auto loaded = co_await load_memory_settings(storage, account, profile);
    auto settings = CO_TRY(std::move(loaded));
    if (!settings.enabled || !settings.session_search_enabled)
        co_return std::vector<SessionSearchHit>{};

    auto const limit = std::clamp(request.limit.value_or(default_session_search_limit), std::int64_t{1},
                                  max_session_search_limit);
    auto params = scope_params(account, profile, request.project_id);
    HitsQuery query;
    switch (session_search_mode(request)) {
    case SessionSearchMode::Browse: {
        std::vector<json> browse_params{account, profile};
        if (request.project_id)
            browse_params.emplace_back(*request.project_id);
        browse_params.emplace_back(limit);
        query = plain_query(browse_sql(request.project_id.has_value()), std::move(browse_params));
        break;
    }
    case SessionSearchMode::Search: {
        auto const text = std::string(trim_unicode_whitespace(*request.query));
        if (text.size() > max_session_search_query_bytes || text.find('\0') != std::string::npos)
            co_return std::unexpected(AppError::invalid_input("会话搜索查询不合法"));
        // The trimmed text is the MATCH operand as it stands: the FTS5 syntax is the feature, and a
        // bound parameter cannot change the statement.
        params.insert(params.begin(), text);
        params.push_back(text_or_null(request.session_id));
        params.push_back(text_or_null(request.session_id));
        params.emplace_back(limit);
        query = [sql = search_sql(), params = std::move(params)](storage::Connection& connection)
            -> Result<std::vector<SessionSearchHit>> {
            auto rows = connection.query(sql, params);
            if (!rows)
                return std::unexpected(AppError::invalid_input("FTS5 查询语法错误: " + rows.error().message()));
            return decode_hits(*rows);
        };
        break;
    }
    case SessionSearchMode::FirstAndLast:
        params.insert(params.begin(), *request.session_id);
        params.insert(params.end(), {json(*request.session_id), json(session_edge_messages),
                                     json(*request.session_id), json(session_edge_messages), json(limit)});
        query = plain_query(first_and_last_sql(), std::move(params));
        break;
    case SessionSearchMode::Scroll: {
        auto const before = std::clamp(request.before.value_or(default_scroll_window), std::int64_t{0}, max_scroll_window);
        auto const after = std::clamp(request.after.value_or(default_scroll_window), std::int64_t{0}, max_scroll_window);
        query = [sql = scroll_sql(), params = std::move(params), anchor_id = *request.message_id, before,
                 after](storage::Connection& connection) -> Result<std::vector<SessionSearchHit>> {
            // The anchor is looked up without a scope: a message outside it finds no session rows below.
            std::vector<json> anchor_params{anchor_id};
            auto anchor = TRY(connection.query_row("SELECT session_id, created_at FROM chat_messages WHERE id = ?",
                                                   anchor_params));
            if (!anchor)
                return std::vector<SessionSearchHit>{};
            auto session = TRY(anchor->text("session_id"));
            auto created = TRY(anchor->text("created_at"));
            std::vector<json> all{session};
            all.insert(all.end(), params.begin(), params.end());
            all.insert(all.end(), {json(session), json(created), json(before + 1), json(session), json(created),
                                   json(after)});
            auto rows = TRY(connection.query(sql, all));
            return decode_hits(rows);
        };
        break;
    }
    }
    co_return co_await storage.read<std::vector<SessionSearchHit>>(std::move(query));
}

} // namespace tarvex::memory
