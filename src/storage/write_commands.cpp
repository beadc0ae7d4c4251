// The statements of each write command. Runs on the write actor's task only.

#include <algorithm>
#include <set>

#include "core/text.hpp"
#include "storage/write_actor.hpp"

namespace tarvex::storage::detail {

namespace {

using Params = std::vector<json>;

Result<void> exec(Connection& connection, std::string_view sql, Params const& params = {})
{
    TRY(connection.execute(sql, params));
    return {};
}

// BEGIN, the body, COMMIT; the body's failure rolls back (its own failure ignored).
template <class Body>
Result<void> transaction(Connection& connection, std::string_view begin, Body&& body)
{
    TRY(exec(connection, begin));
    auto done = body();
    if (!done) {
        (void)connection.execute("ROLLBACK");
        return done;
    }
    return exec(connection, "COMMIT");
}

Result<void> run_statements(Connection& connection, std::vector<SqlStatement> const& statements,
                            std::vector<std::size_t> const& must_change)
{
    std::set<std::size_t> checked(must_change.begin(), must_change.end());
    return transaction(connection, "BEGIN IMMEDIATE", [&]() -> Result<void> {
        for (std::size_t i = 0; i < statements.size(); ++i) {
            auto changed = TRY(connection.execute(statements[i].sql, statements[i].params));
            if (changed == 0 && checked.contains(i))
                return std::unexpected(unchanged_checked_statement(i));
        }
        return {};
    });
}

Result<void> batch_insert(Connection& connection, BatchInsert const& command)
{
    if (!is_valid_identifier(command.table))
        return std::unexpected(AppError::invalid_input("BatchInsert: 非法表名 '" + command.table +
                                                       "'（仅允许 [A-Za-z_][A-Za-z0-9_]*）"));
    if (command.rows.empty())
        return {};
    auto const& first = command.rows.front();
    if (!first.is_object())
        return std::unexpected(AppError::invalid_input("BatchInsert: 行必须是 JSON Object"));
    // nlohmann's object keeps its keys sorted in byte order already; sort anyway so the column
    // order does not rest on the map type.
    std::vector<std::string> columns;
    for (auto const& [key, value] : first.items())
        columns.push_back(key);
    std::sort(columns.begin(), columns.end());
    for (auto const& column : columns)
        if (!is_valid_identifier(column))
            return std::unexpected(AppError::invalid_input("BatchInsert: 非法列名 '" + column + "'"));

    std::string sql = "INSERT INTO " + command.table + " (";
    std::string placeholders;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        sql += (i == 0 ? "" : ", ") + columns[i];
        placeholders += i == 0 ? "?" : ", ?";
    }
    sql += ") VALUES (" + placeholders + ")";

    // Prepared once and bound straight from the rows: no value is copied on the way.
    return transaction(connection, "BEGIN", [&]() -> Result<void> {
        return connection.execute_repeated(
            sql, command.rows.size(), columns.size(), [&](std::size_t run, std::size_t column) -> Result<json const*> {
                auto const& row = command.rows[run];
                if (!row.is_object())
                    return std::unexpected(AppError::invalid_input("BatchInsert: 行必须是 JSON Object"));
                auto found = row.find(columns[column]);
                return found != row.end() ? &*found : nullptr;
            });
    });
}

// Each overload computes the result of one command; execute_command sends it.
struct Runner {
    Connection& connection;

    Result<void> operator()(BatchInsert const& c) { return batch_insert(connection, c); }
    Result<void> operator()(RawSql const& c)
    {
        if (!is_static_ddl(c.sql))
            return std::unexpected(
                AppError::invalid_input("RawSql 只允许静态 DDL；带参数写入请使用 ExecRawWithParams"));
        // One statement only: a script would let a DDL head carry any other statement along.
        auto ran = connection.execute(c.sql);
        if (!ran)
            return std::unexpected(std::move(ran).error());
        return {};
    }
    Result<void> operator()(ExecRawWithParams const& c) { return exec(connection, c.sql, c.params); }
    Result<std::uint64_t> operator()(ExecRawWithParamsCounted const& c) { return connection.execute(c.sql, c.params); }
    Result<void> operator()(ExecTransaction const& c) { return run_statements(connection, c.statements, {}); }
    Result<void> operator()(ExecTransactionChecked const& c)
    {
        return run_statements(connection, c.statements, c.must_change);
    }
    Result<void> operator()(RunJob const& c)
    {
        if (!c.body)
            return std::unexpected(AppError::internal("RunJob: empty job"));
        if (c.transaction == JobTransaction::None) {
            TRY(c.body(connection));
            // execute_command rolls back what stays open; the job must not then read as done.
            if (connection.in_transaction())
                return std::unexpected(AppError::internal("RunJob: job left a transaction open"));
            return {};
        }
        return transaction(connection, "BEGIN IMMEDIATE", [&] { return c.body(connection); });
    }
};

} // namespace

bool is_static_ddl(std::string_view text)
{
    auto const words = split_unicode_whitespace(text);
    if (words.empty())
        return false;
    auto const word = ascii_lowercase(words.front().substr(0, words.front().find(';')));
    return word == "create" || word == "alter" || word == "drop";
}

void execute_command(Connection& connection, WriteCommand& command)
{
    Runner runner{connection};
    std::visit(
        [&](auto& variant) {
            // No input may end the actor: a throwing library call becomes this command's error.
            using Outcome = decltype(runner(variant));
            Outcome result = [&]() -> Outcome {
                try {
                    return runner(variant);
                } catch (json::exception const& error) {
                    return std::unexpected(AppError::serialization(error.what()));
                } catch (std::exception const& error) {
                    return std::unexpected(AppError::internal(error.what()));
                }
            }();
            // A refused COMMIT can leave the transaction open; the next command must start clean.
            if (connection.in_transaction())
                (void)connection.execute("ROLLBACK");
            variant.reply.send(std::move(result));
        },
        command);
}

} // namespace tarvex::storage::detail

namespace tarvex::storage {

AppError unchanged_checked_statement(std::size_t index)
{
    return AppError::validation("事务语句未影响任何行: " + std::to_string(index));
}

bool is_unchanged_checked_statement(AppError const& error, std::size_t index)
{
    return error.kind() == AppErrorKind::Validation && error.message() == unchanged_checked_statement(index).message();
}

} // namespace tarvex::storage
