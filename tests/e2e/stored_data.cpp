/*
 * Reads and edits a data directory's SQLite database directly, so that a test can set up state and
 * check what was stored. The database helpers share no state: each call opens its own connection
 * by path. Writers report failures through gtest, while readers put them in the value they return.
 * Signing in first points the "__app__" row at the cloud and then patches the same row, so that
 * row must exist; the markets' row is created on demand.
 */
#include "e2e/stored_data.hpp"
#include "support/fake_cloud.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <iterator>

namespace tarvex::testing {

namespace fs = std::filesystem;

std::string read_text_file(fs::path const& path)
{
    // A file that can't be opened reads as an empty string, the same as an empty file.
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::string> stored_settings_row(fs::path const& database)
{
    sqlite3* db = nullptr;
    // Read-only mode makes a missing database an error; the default mode would create an empty
    // file. SQLite usually hands out a handle even when opening fails, so it is closed on that
    // path too.
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return std::nullopt;
    }
    sqlite3_stmt* statement = nullptr;
    std::optional<std::string> row;
    sqlite3_prepare_v2(db, "SELECT config FROM node_config WHERE node_id = '__app__'", -1, &statement, nullptr);
    // The column's text belongs to the statement, so it is copied into `row` before the finalize
    // below.
    if (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW)
        row = reinterpret_cast<char const*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return row;
}

void execute_sql(fs::path const& database, std::string const& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    // Runs every statement in `sql`, separated by semicolons, and stops at the first that fails.
    // The text runs as written, with nothing bound.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

std::int64_t count_rows(fs::path const& database, std::string const& sql)
{
    sqlite3* db = nullptr;
    sqlite3_open(database.c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    // Holds the first column of the first row, not the number of rows, so the query must do the
    // counting, as SELECT COUNT(*) does. -1 means no row came back, which keeps it apart from a
    // count of 0.
    std::int64_t count = -1;
    if (sqlite3_step(statement) == SQLITE_ROW)
        count = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return count;
}

std::string rows_text(fs::path const& database, std::string const& sql)
{
    sqlite3* db = nullptr;
    sqlite3_open(database.c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    std::string text;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        text = std::string("query failed: ") + sqlite3_errmsg(db) + "\n";
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            auto const* value = reinterpret_cast<char const*>(sqlite3_column_text(statement, column));
            // For example, SELECT 1 AS a, NULL AS b gives the line "a=1, b=NULL".
            text += std::string(column == 0 ? "" : ", ") + sqlite3_column_name(statement, column) + "=" +
                    (value != nullptr ? value : "NULL");
        }
        text += "\n";
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return text;
}

void point_at_cloud(fs::path const& database, std::string const& base)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "UPDATE node_config SET config = json_set(config, '$.tarvex_proxy_url', ?) "
                                 "WHERE node_id = '__app__'",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(statement, 1, base.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
    // An UPDATE that matches no row still ends with SQLITE_DONE; only the change count shows that
    // the "__app__" row was there.
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

std::string sign_in_at_cloud(fs::path const& database, std::string const& base)
{
    point_at_cloud(database, base);
    // The token's own "exp" and the stored expiry use this one value, so the two agree.
    auto expiry = now_seconds() + 3600;
    auto device_token = make_jwt({{"exp", expiry}, {"sub", "u-1"}});
    // The numbers are spliced in unquoted so that json_set stores them as JSON numbers, not
    // strings. The session expiry, 86400 seconds ahead, outlasts the token's 3600.
    execute_sql(database, "UPDATE node_config SET config = json_set(config, '$.user_id', 'u-1', '$.device_token', '" +
                              device_token + "', '$.refresh_token', 'refresh-0', '$.access_token_expires_at', " +
                              std::to_string(expiry) + ", '$.auth_session_expires_at', " +
                              std::to_string(now_seconds() + 86400) + ") WHERE node_id = '__app__'");
    return device_token;
}

void point_markets_at(fs::path const& database, config::MarketSettings const& settings)
{
    execute_sql(database, "CREATE TABLE IF NOT EXISTS node_config (node_id TEXT PRIMARY KEY, config TEXT NOT NULL, "
                          "updated_at TEXT NOT NULL DEFAULT (datetime('now')))");
    nlohmann::json row{{"plugin_repository", settings.plugin_repository},
                       {"plugin_repository_url", settings.plugin_repository_url},
                       {"code_hosting_api_base", settings.code_hosting_api_base},
                       {"code_hosting_raw_base", settings.code_hosting_raw_base}};
    // The upsert makes repeated calls replace the earlier addresses instead of failing on the
    // primary key.
    execute_sql(database, "INSERT INTO node_config (node_id, config) VALUES ('__markets__', '" + row.dump() +
                              "') ON CONFLICT(node_id) DO UPDATE SET config = excluded.config");
}

} // namespace tarvex::testing
