// The listings the front-end pages through cost index look-ups per row, never a walk of a table
// that grows with use, nor a page sorted from every row of one; a look-up the front-end makes per
// call (a detail) walks none either. Every statement such a command runs is read back from the
// program's own statement log (TARVEX_INVOKE_SQL_LOG) and its plan read on the program's database.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Tables that grow with every session, message, run, memory or event: a plan that walks one of
// them costs the user's history, not the page.
std::set<std::string> const growing_tables = {
    "chat_sessions",      "chat_messages",       "chat_message_feedback", "agent_sessions",
    "agent_runs",         "memory_v2_entries",   "memory_v2_journey",     "memory_v2_tombstones",
    "memory_v2_review_runs", "memory_v2_tool_requests", "ui_artifacts",   "ui_artifact_data",
    "true_source_runs",   "true_sources",        "true_source_spans",     "true_source_claims",
    "ostrel_executions",  "ostrel_subtasks",     "audit_log",             "mcp_plugin_events",
    "channel_message_events", "channel_outbox",  "inquiry_drafts",        "confirmation_requests",
    "agent_goals",        "script_audit",        "node_lifecycle_events", "im_delivery_ledger",
};

// The table each name of a statement stands for: its aliases ("FROM chat_sessions ms") and the
// table names themselves.
std::multimap<std::string, std::string> names_of_tables(std::string const& sql)
{
    static std::regex const source(R"((?:FROM|JOIN)\s+([A-Za-z_][A-Za-z0-9_]*)(?:\s+(?:AS\s+)?([A-Za-z_][A-Za-z0-9_]*))?)",
                                   std::regex::icase);
    static std::set<std::string> const keywords = {"where", "on", "left", "join", "inner", "cross", "order", "group",
                                                   "limit", "using", "indexed", "natural", "union", "as", "set"};
    std::multimap<std::string, std::string> names;
    for (std::sregex_iterator it(sql.begin(), sql.end(), source), end; it != end; ++it) {
        auto table = (*it)[1].str();
        names.emplace(table, table);
        if ((*it)[2].matched) {
            auto alias = (*it)[2].str();
            std::string lower;
            for (char c : alias)
                lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (!keywords.contains(lower))
                names.emplace(alias, table);
        }
    }
    return names;
}

// The plan's lines, or the reason it could not be read.
std::vector<std::string> plan_of(fs::path const& database, std::string const& sql)
{
    sqlite3* db = nullptr;
    std::vector<std::string> lines;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return {"cannot open " + database.string()};
    }
    sqlite3_stmt* statement = nullptr;
    auto const explain = "EXPLAIN QUERY PLAN " + sql;
    if (sqlite3_prepare_v2(db, explain.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        lines.push_back(std::string("cannot explain: ") + sqlite3_errmsg(db));
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW)
        lines.emplace_back(reinterpret_cast<char const*>(sqlite3_column_text(statement, 3)));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return lines;
}

// The growing tables a plan walks whole: "SCAN name", the name a table's or one of its aliases.
std::vector<std::string> walked_tables(std::string const& sql, std::vector<std::string> const& plan)
{
    auto const names = names_of_tables(sql);
    std::vector<std::string> walked;
    for (auto const& line : plan) {
        if (!line.starts_with("SCAN "))
            continue;
        auto const name = line.substr(5, line.find(' ', 5) - 5);
        auto [first, last] = names.equal_range(name);
        if (first == last && growing_tables.contains(name))
            walked.push_back(name);
        for (auto it = first; it != last; ++it)
            if (growing_tables.contains(it->second))
                walked.push_back(it->second);
    }
    return walked;
}

// Whether the statement is a page (it has a LIMIT) whose plan sorts the rows of a growing table
// through a temporary B-tree: every row that matches is read and sorted for the page's few.
bool sorts_every_row(std::string const& sql, std::vector<std::string> const& plan)
{
    std::string lower;
    for (char c : sql)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static std::regex const limit(R"(\blimit\b)");
    if (!std::regex_search(lower, limit))
        return false;
    bool const sorted = std::ranges::any_of(plan, [](auto const& line) { return line.starts_with("USE TEMP B-TREE FOR ORDER BY"); });
    if (!sorted)
        return false;
    // A full-text search ranks its matches by a score no index holds: what it sorts is the
    // matches, not the table.
    if (std::ranges::any_of(plan, [](auto const& line) { return line.find(" VIRTUAL TABLE ") != std::string::npos; }))
        return false;
    auto const names = names_of_tables(sql);
    for (auto const& line : plan) {
        if (!line.starts_with("SCAN ") && !line.starts_with("SEARCH "))
            continue;
        auto const from = line.find(' ') + 1;
        auto const name = line.substr(from, line.find(' ', from) - from);
        auto [first, last] = names.equal_range(name);
        for (auto it = first; it != last; ++it)
            if (growing_tables.contains(it->second))
                return true;
        if (first == last && growing_tables.contains(name))
            return true;
    }
    return false;
}

TEST(ListQueryPlans, EveryListingFindsItsRowsThroughIndexes)
{
    TempDir dir;
    auto const data = dir.path() / "data";
    auto const database = data / "tarvex.db";
    auto first = invoke(data, {command("chat_create_session", {{"title", "t"}})});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    auto const session = first.answers.at(0).at("ok").get<std::string>();
    // A page of history with a run, and a session that maintains a workflow, so that every
    // statement of the listings runs.
    execute_sql(database,
                "UPDATE chat_sessions SET workflow_id = 'w', adapter_kind = 'agent' WHERE id = '" + session + "';"
                "INSERT INTO chat_messages (id, session_id, role, content) VALUES ('m-u', '" + session +
                    "', 'user', 'q'), ('m-a', '" + session + "', 'assistant', 'a');"
                "INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, "
                "working_directory, provider_id, resource_snapshot_hash) VALUES ('as', '" + session +
                    "', 'rs', '/rs', '/w', 'p', 'h');"
                "INSERT INTO agent_runs (id, agent_session_id, assistant_message_id, provider_id, model_id, "
                "resource_snapshot_hash) VALUES ('r', 'as', 'm-a', 'p', 'm', 'h');"
                "INSERT INTO audit_log (id, action, detail) VALUES ('a', 'agent.run', '{\"execution_id\":\"r\"}');"
                "INSERT INTO workflows (id, name) VALUES ('w', 'w');");
    point_at_cloud(database, "http://127.0.0.1:9");

    struct Listing {
        std::string name;
        json args;
        // The table whose every row is the answer (no page): walking it is the answer's own cost.
        std::optional<std::string> answers_whole = std::nullopt;
    };
    std::vector<Listing> const listings = {
        {"chat_list_sessions", json::object()},
        {"chat_list_sessions", {{"query", "t"}}},
        {"chat_list_archived_sessions", json::object()},
        {"chat_list_project_sessions", {{"projectId", "p"}}},
        {"chat_load_history", {{"sessionId", session}, {"limit", 20}}},
        {"chat_sync_load_history", {{"sessionId", session}}},
        {"memory_v2_list_entries", json::object()},
        {"memory_v2_list_journey", json::object()},
        {"memory_v2_list_candidates", json::object()},
        {"memory_v2_list_review_runs", json::object()},
        {"memory_v2_session_search", {{"request", {{"query", "q"}}}}},
        {"memory_v2_session_search", json::object()},
        {"memory_v2_session_search", {{"request", {{"projectId", "p"}}}}},
        {"ui_artifact_list_for_session", {{"sessionId", session}}},
        {"goal_list", json::object(), "agent_goals"},
        {"kanban_get_columns", json::object()},
        {"confirmation_list_pending", json::object()},
        {"project_context_list_projects", json::object()},
        {"list_user_nodes", json::object()},
        {"list_script_review_history", json::object()},
        {"overview_get_stats", json::object()},
        {"bug_report_list_history", json::object()},
        {"mcp_market_list_events", {{"limit", 20}}},
        {"mcp_plugin_list_installed", json::object()},
        {"im_runtime_list_accounts", json::object()},
        {"workflow_list", json::object()},
        {"true_sources_get_bundle", {{"messageId", "m-a"}}},
        // Look-ups made per call.
        {"workflow_get_detail", {{"workflowId", "w"}}},
        // The context a report carries: the session's messages, its project's runs and their audit
        // rows (the upload itself then fails: nothing listens at the cloud's address).
        {"bug_report_submit_manual",
         {{"req", {{"title", "t"}, {"description", "d"}, {"current_page", "/"}, {"context", {{"session_id", session}}}}}}},
    };
    std::vector<json> commands;
    for (auto const& listing : listings)
        commands.push_back(command(listing.name, listing.args));
    auto const log = dir.path() / "statements.jsonl";
    auto second = invoke(data, commands, {{"TARVEX_INVOKE_SQL_LOG", log.string()}});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    ASSERT_EQ(second.answers.size(), listings.size()) << second.err;

    std::map<std::string, Listing const*> listed;
    for (auto const& listing : listings)
        listed[listing.name] = &listing;
    std::ifstream lines(log);
    std::string line;
    std::optional<std::string> current;
    std::map<std::string, std::size_t> statements_of;
    while (std::getline(lines, line)) {
        auto entry = json::parse(line);
        if (entry.contains("cmd")) {
            current = entry.at("cmd").get<std::string>();
            continue;
        }
        if (!current || !listed.contains(*current))
            continue;
        auto const sql = entry.at("sql").get<std::string>();
        ++statements_of[*current];
        auto const plan = plan_of(database, sql);
        auto walked = walked_tables(sql, plan);
        std::erase(walked, listed.at(*current)->answers_whole.value_or(""));
        std::string shown;
        for (auto const& step : plan)
            shown += "\n  " + step;
        EXPECT_TRUE(walked.empty()) << *current << " walks " << walked.front() << " in\n" << sql << shown;
        EXPECT_FALSE(sorts_every_row(sql, plan)) << *current << " sorts every row for its page in\n" << sql << shown;
    }
    // The log saw the listings' reads, so the check above looked at them.
    for (auto const* name : {"chat_list_sessions", "chat_load_history", "memory_v2_list_entries", "goal_list",
                             "bug_report_submit_manual", "workflow_get_detail"})
        EXPECT_GT(statements_of[name], 0u) << name;
}

} // namespace
} // namespace tarvex::testing
