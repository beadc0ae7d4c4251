/*
 * Runs SQL through SQLite's C API and hands results and errors back as Row, Value and AppError.
 * Statement texts go through Impl::prepare, which keeps compiled statements in a
 * least-recently-used cache; JSON parameters are bound to them, and Impl::run steps them to the
 * end. Writes bind the caller's bytes in place and clear them before returning, while queries bind
 * copies and copy each row out, so a Row does not depend on its statement. Scripts bypass the
 * cache. Connections are opened without SQLite's own mutex, so one connection must not be used by
 * two threads at once.
 */
#include "storage/sqlite.hpp"
#include "storage/sqlite_tokenizer.hpp"

#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>

#include <sqlite3.h>

#include "core/log.hpp"
#include "core/scope_guard.hpp"

namespace tarvex::storage {

namespace {

constexpr std::string_view log_target = "tarvex::storage::sqlite";

// Reads the connection's latest error, so it has to run before another call on the same handle
// replaces it. The handle is null when sqlite3_open_v2 could not allocate one.
AppError database_error(sqlite3* db)
{
    if (db == nullptr)
        return AppError::storage_from_database("out of memory", SQLITE_NOMEM);
    return AppError::storage_from_database(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// How long a bound text or blob stays valid: Copied binds a copy, UntilReset binds the value's
// own bytes, which the caller keeps alive until the statement is reset and its bindings cleared.
enum class BindLifetime : std::uint8_t { Copied, UntilReset };

// Parameter indexes start at 1. An index the statement does not have makes SQLite answer with a
// range error, so passing too many values fails instead of being ignored.
Result<void> bind_json_value(sqlite3* db, sqlite3_stmt* statement, int index, json const& value,
                             BindLifetime lifetime = BindLifetime::Copied)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the bind call; SQLITE_STATIC makes it
    // keep only the pointer.
    auto* const own_bytes = lifetime == BindLifetime::Copied ? SQLITE_TRANSIENT : SQLITE_STATIC;
    int rc = SQLITE_OK;
    switch (value.type()) {
    case json::value_t::null:
    // A discarded value is what nlohmann's parser yields for bad input when exceptions are off; it
    // is stored as NULL.
    case json::value_t::discarded:
        rc = sqlite3_bind_null(statement, index);
        break;
    case json::value_t::boolean:
        rc = sqlite3_bind_int64(statement, index, value.get<bool>() ? 1 : 0);
        break;
    case json::value_t::number_unsigned: {
        auto number = value.get<std::uint64_t>();
        // Above the signed range SQLite has no integer type: keep the nearest double.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            rc = sqlite3_bind_double(statement, index, static_cast<double>(number));
        else
            rc = sqlite3_bind_int64(statement, index, static_cast<std::int64_t>(number));
        break;
    }
    case json::value_t::number_integer:
        rc = sqlite3_bind_int64(statement, index, value.get<std::int64_t>());
        break;
    case json::value_t::number_float:
        rc = sqlite3_bind_double(statement, index, value.get<double>());
        break;
    case json::value_t::string: {
        auto const& text = value.get_ref<std::string const&>();
        // A text bound where it stands is bound with its terminating NUL when it holds no other:
        // SQLite then knows it ends there, and a reader that wants it terminated (the full-text
        // index takes in every message text so) reads it in place instead of copying it whole.
        bool const terminated_in_place = lifetime == BindLifetime::UntilReset &&
                                         text.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
                                         std::strlen(text.c_str()) == text.size();
        // Length -1 lets SQLite look for the end itself. A three-byte text with a NUL in the
        // middle has strlen 1 but size 3, so it takes the other branch, which passes the size and
        // keeps all three bytes.
        if (terminated_in_place)
            rc = sqlite3_bind_text(statement, index, text.c_str(), -1, SQLITE_STATIC);
        else
            rc = sqlite3_bind_text64(statement, index, text.data(), text.size(), own_bytes, SQLITE_UTF8);
        break;
    }
    case json::value_t::binary: {
        auto const& bytes = value.get_binary();
        rc = sqlite3_bind_blob64(statement, index, bytes.data(), bytes.size(), own_bytes);
        break;
    }
    case json::value_t::array:
    case json::value_t::object: {
        // Invalid UTF-8 is replaced instead of making dump throw. The dumped text is a local that
        // dies at the end of this case, so it is bound as a copy whatever lifetime was asked for.
        auto text = value.dump(-1, ' ', false, json::error_handler_t::replace);
        rc = sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
    }
    }
    if (rc != SQLITE_OK)
        return std::unexpected(database_error(db));
    return {};
}

// Text and blobs are copied out because SQLite's pointers stop being valid at the next step or
// reset.
Value read_column(sqlite3_stmt* statement, int index)
{
    switch (sqlite3_column_type(statement, index)) {
    case SQLITE_INTEGER:
        return static_cast<std::int64_t>(sqlite3_column_int64(statement, index));
    case SQLITE_FLOAT:
        return sqlite3_column_double(statement, index);
    case SQLITE_TEXT: {
        // The text is fetched before its length, since sqlite3_column_bytes reports the size of
        // the form fetched last.
        auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(statement, index));
        return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
    }
    case SQLITE_BLOB: {
        // SQLite returns a null pointer for a blob of length zero; with size 0 the range below is
        // empty and gives an empty vector.
        auto const* bytes = static_cast<std::uint8_t const*>(sqlite3_column_blob(statement, index));
        auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, index));
        return std::vector<std::uint8_t>(bytes, bytes + size);
    }
    default:
        return Null{};
    }
}

// Times one statement and logs it: every statement at DEBUG, slow ones at WARN.
class StatementTimer {
public:
    // Holds only a view of the SQL, so the caller's text has to outlive the timer.
    explicit StatementTimer(std::string_view sql) : sql_(sql), start_(std::chrono::steady_clock::now()) {}
    // Logging from the destructor covers the early returns of TRY as well, so failed statements
    // are timed too.
    ~StatementTimer()
    {
        auto elapsed = std::chrono::steady_clock::now() - start_;
        auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        if (elapsed >= slow_statement_threshold)
            log::warn(log_target, "slow statement", {{"sql", sql_}, {"elapsed_ms", millis}});
        else if (log::enabled(log::Level::Debug, log_target))
            log::debug(log_target, "statement", {{"sql", sql_}, {"elapsed_ms", millis}});
    }
    StatementTimer(StatementTimer const&) = delete;
    StatementTimer& operator=(StatementTimer const&) = delete;

private:
    std::string_view sql_;
    std::chrono::steady_clock::time_point start_;
};

} // namespace

// ---- Row ----

Row::Row(std::shared_ptr<std::vector<std::string> const> names, std::vector<Value> values)
    : names_(std::move(names)), values_(std::move(values))
{
}

// Compares names exactly and returns the first match, so of two result columns with the same name
// only the first can be reached this way. The pointer leads into this row and is valid only as
// long as the row is.
Result<Value const*> Row::find(std::string_view column) const
{
    for (std::size_t i = 0; i < names_->size(); ++i)
        if ((*names_)[i] == column)
            return &values_[i];
    return std::unexpected(AppError::storage(std::string("no such column: ") + std::string(column)));
}

// NULL is an error here, as is a number: nothing is converted to text.
Result<std::string> Row::text(std::string_view column) const
{
    auto value = TRY(find(column));
    if (auto const* text = std::get_if<std::string>(value))
        return *text;
    return std::unexpected(AppError::storage("column " + std::string(column) + " is not text"));
}

// Only NULL gives an empty optional; a missing column or another type is still an error.
Result<std::optional<std::string>> Row::optional_text(std::string_view column) const
{
    auto value = TRY(find(column));
    if (std::holds_alternative<Null>(*value))
        return std::optional<std::string>{};
    if (auto const* text = std::get_if<std::string>(value))
        return std::optional<std::string>{*text};
    return std::unexpected(AppError::storage("column " + std::string(column) + " is not text"));
}

// Drops the reason: NULL, a missing column and an integer 42 all read as an empty string.
std::string Row::text_or_empty(std::string_view column) const
{
    auto value = text(column);
    return value ? std::move(*value) : std::string();
}

// The id is read with text_or_empty, so a row whose id is itself unreadable still gets its log
// line.
void log_row_left_out(ListedRows const& listed, Row const& row, std::string_view reason)
{
    log::warn(listed.target, "a stored row that does not read is left out of the list",
              {{"list", std::string(listed.list)},
               {"row", row.text_or_empty(listed.id_column)},
               {"reason", log::Formatted{std::string(reason)}}});
}

// Empty in the same cases in which text() fails, but a stored empty string stays distinct from
// them.
std::optional<std::string> Row::text_if_present(std::string_view column) const
{
    auto value = text(column);
    return value ? std::optional<std::string>(std::move(*value)) : std::nullopt;
}

// Takes only values SQLite returns as integers; a stored 3.0 or '3' is refused.
Result<std::int64_t> Row::integer(std::string_view column) const
{
    auto value = TRY(find(column));
    if (auto const* number = std::get_if<std::int64_t>(value))
        return *number;
    return std::unexpected(AppError::storage("column " + std::string(column) + " is not an integer"));
}

// Integers are accepted as well, because a numeric column can hold 3 where 3.0 was meant. Beyond
// 2^53 the conversion may round.
Result<double> Row::real(std::string_view column) const
{
    auto value = TRY(find(column));
    if (auto const* number = std::get_if<double>(value))
        return *number;
    if (auto const* number = std::get_if<std::int64_t>(value))
        return static_cast<double>(*number);
    return std::unexpected(AppError::storage("column " + std::string(column) + " is not a number"));
}

Result<std::optional<std::int64_t>> Row::optional_integer(std::string_view column) const
{
    auto value = TRY(find(column));
    if (std::holds_alternative<Null>(*value))
        return std::optional<std::int64_t>{};
    if (auto const* number = std::get_if<std::int64_t>(value))
        return std::optional<std::int64_t>{*number};
    return std::unexpected(AppError::storage("column " + std::string(column) + " is not an integer"));
}

// ---- Connection ----

struct Connection::Impl {
    sqlite3* db = nullptr;
    // Least recently used statements at the back; the map points into the list.
    std::list<std::pair<std::string, StatementPtr>> cache;
    // The keys are views of the strings in the list. List nodes never move in memory, so keys and
    // iterators survive reordering, but an entry has to leave the map before its node is
    // destroyed.
    std::unordered_map<std::string_view, decltype(cache)::iterator> index;

    ~Impl()
    {
        index.clear();
        cache.clear(); // finalize every statement before the connection closes
        // A failed open usually still leaves a handle, which has to be closed like any other.
        if (db != nullptr)
            sqlite3_close_v2(db);
    }

    // A prepared statement from the cache, reset and with its bindings cleared.
    Result<sqlite3_stmt*> prepare(std::string_view sql)
    {
        if (auto found = index.find(sql); found != index.end()) {
            // Moves the node to the front as the most recently used one without invalidating the
            // iterator held in the map.
            cache.splice(cache.begin(), cache, found->second);
            auto* statement = found->second->second.get();
            // SQLite refuses to bind to a statement that has been stepped and not reset. Clearing
            // the bindings makes a parameter the new caller leaves out NULL instead of the
            // previous caller's value.
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
            return statement;
        }
        sqlite3_stmt* raw = nullptr;
        char const* tail = nullptr;
        // The length is passed because a string_view need not end in NUL. The persistent flag
        // tells SQLite that the statement will be kept for a long time.
        if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                               &tail) != SQLITE_OK) {
            sqlite3_finalize(raw);
            return std::unexpected(database_error(db));
        }
        if (raw == nullptr) // only white space or comments
            return std::unexpected(AppError::storage_from_database("empty statement", SQLITE_MISUSE));
        // One text is one statement: a second one would silently not run.
        if (tail != nullptr && tail < sql.data() + sql.size()) {
            sqlite3_stmt* rest = nullptr;
            int rc = sqlite3_prepare_v2(db, tail, static_cast<int>(sql.data() + sql.size() - tail), &rest, nullptr);
            // The rest is compiled to find out what it is. "SELECT 1; " leaves nothing and passes;
            // "SELECT 1; SELECT 2" leaves a statement, and text that does not compile counts as
            // more too.
            bool more = rc != SQLITE_OK || rest != nullptr;
            sqlite3_finalize(rest);
            if (more) {
                sqlite3_finalize(raw);
                return std::unexpected(AppError::storage_from_database("more than one statement in one text", SQLITE_MISUSE));
            }
        }
        cache.emplace_front(std::string(sql), StatementPtr(raw));
        // The key must view the string stored in the list, not `sql`, whose bytes belong to the
        // caller.
        index.emplace(cache.front().first, cache.begin());
        if (cache.size() > statement_cache_capacity) {
            // Erased from the map first, because the key views the string that pop_back destroys.
            index.erase(cache.back().first);
            cache.pop_back();
        }
        // The cache stays the owner: callers must not finalize this pointer, and a later prepare
        // may evict it.
        return raw;
    }

    // Binds copies, because query leaves the bindings on the cached statement after it returns,
    // when the caller's values may be gone. Values run from params[0] for parameter 1 upwards.
    Result<sqlite3_stmt*> prepare_bound(std::string_view sql, std::span<json const> params)
    {
        auto* statement = TRY(prepare(sql));
        for (std::size_t i = 0; i < params.size(); ++i) {
            auto bound = bind_json_value(db, statement, static_cast<int>(i + 1), params[i]);
            if (!bound)
                return std::unexpected(bound.error());
        }
        return statement;
    }

    // Steps the statement to its end, collecting rows when asked to.
    Result<void> run(sqlite3_stmt* statement, std::vector<Row>* rows)
    {
        // One list of names is shared by all rows of a result, filled at the first row; an empty
        // result never builds it.
        std::shared_ptr<std::vector<std::string>> names;
        for (;;) {
            int rc = sqlite3_step(statement);
            if (rc == SQLITE_DONE)
                break;
            if (rc != SQLITE_ROW) {
                // Taken before the reset, while the connection still reports the failed step.
                auto error = database_error(db);
                sqlite3_reset(statement);
                return std::unexpected(std::move(error));
            }
            // Statements that return rows to a caller that wants none are still stepped to the
            // end, so all their work is done.
            if (rows == nullptr)
                continue;
            int count = sqlite3_column_count(statement);
            if (!names) {
                names = std::make_shared<std::vector<std::string>>();
                for (int i = 0; i < count; ++i) {
                    char const* name = sqlite3_column_name(statement, i);
                    names->emplace_back(name != nullptr ? name : "");
                }
            }
            std::vector<Value> values;
            values.reserve(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i)
                values.push_back(read_column(statement, i));
            rows->emplace_back(names, std::move(values));
        }
        // Makes the statement ready for new bindings, which the next pass of execute_repeated
        // relies on.
        sqlite3_reset(statement);
        return {};
    }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
// Defaulted here, where Impl is a complete type; unique_ptr needs that to destroy it. A moved-from
// connection has no Impl left and can only be assigned to or destroyed.
Connection::~Connection() = default;

namespace {

// SQLite counts every allocation under one process-wide mutex unless told otherwise before its
// first connection. Nothing here reads those counts or sets a heap limit, and counting took about
// a third of the time of a new database's migrations.
void configure_sqlite_once()
{
    static std::once_flag configured;
    // sqlite3_config takes effect only before the library is initialised, and call_once keeps two
    // threads opening their first connections from racing. A refusal is ignored, since it leaves
    // SQLite working with its counters on.
    std::call_once(configured, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

} // namespace

Result<Connection> Connection::open(std::filesystem::path const& file, OpenMode mode)
{
    configure_sqlite_once();
    auto impl = std::make_unique<Impl>();
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    // A read-only open of a file that does not exist fails, while the write mode creates it.
    flags |= mode == OpenMode::ReadOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    int rc = sqlite3_open_v2(file.c_str(), &impl->db, flags, nullptr);
    // The error is read while impl still owns the handle; the early return then closes it through
    // ~Impl.
    if (rc != SQLITE_OK)
        return std::unexpected(database_error(impl->db));
    sqlite3_extended_result_codes(impl->db, 1);
    // A locked database is retried for this long before a statement fails as busy.
    sqlite3_busy_timeout(impl->db, static_cast<int>(busy_timeout.count()));
    Connection connection(std::move(impl));
    // Enforcing foreign keys is a setting of each connection and not of the file, so every open
    // has to set it again.
    TRY(connection.execute_script("PRAGMA foreign_keys = ON"));
    TRY(install_pieced_unicode61(connection.handle()));
    return connection;
}

Result<std::uint64_t> Connection::execute(std::string_view sql, std::span<json const> params)
{
    // One run of the statement whose values are bound where they stand, as execute_repeated binds
    // them: the caller's values outlive the call, and a long text would otherwise be held twice
    // while it is written.
    TRY(execute_repeated(sql, 1, params.size(),
                         [params](std::size_t, std::size_t parameter) -> Result<json const*> { return &params[parameter]; }));
    // Counts the rows of the latest INSERT, UPDATE or DELETE. Other statements, such as BEGIN,
    // leave the previous number standing, so the result means something only after one of those
    // three.
    return static_cast<std::uint64_t>(sqlite3_changes64(impl_->db));
}

// Prepares once and runs the statement `runs` times without opening a transaction: when the third
// run fails, the first two stay unless the caller began one. With zero runs the text is still
// compiled, so a syntax error shows.
Result<void> Connection::execute_repeated(
    std::string_view sql, std::size_t runs, std::size_t parameters,
    std::function<Result<json const*>(std::size_t run, std::size_t parameter)> const& value)
{
    static json const null_value;
    StatementTimer timer(sql);
    auto* statement = TRY(impl_->prepare(sql));
    // The bindings point into the caller's values: none may outlive this call in the cache.
    ScopeGuard clear_bindings([statement] {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    });
    for (std::size_t run = 0; run < runs; ++run) {
        for (std::size_t parameter = 0; parameter < parameters; ++parameter) {
            // The value has to stay where it is until its run ends, so a callback must not reuse
            // one buffer for two parameters of the same run. A null pointer stands for SQL NULL.
            auto const* bound = TRY(value(run, parameter));
            TRY(bind_json_value(impl_->db, statement, static_cast<int>(parameter + 1),
                                bound != nullptr ? *bound : null_value, BindLifetime::UntilReset));
        }
        TRY(impl_->run(statement, nullptr));
    }
    return {};
}

// Runs several statements in one call and drops any rows they return. It stops at the first
// failure, and what ran before stays unless a surrounding transaction is rolled back.
Result<void> Connection::execute_script(std::string_view sql)
{
    StatementTimer timer(sql);
    std::string text(sql); // sqlite3_exec wants a terminated string
    if (sqlite3_exec(impl_->db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(database_error(impl_->db));
    return {};
}

// The whole result is in memory before this returns, so no statement stays half-read and holds a
// read transaction open.
Result<std::vector<Row>> Connection::query(std::string_view sql, std::span<json const> params)
{
    StatementTimer timer(sql);
    auto* statement = TRY(impl_->prepare_bound(sql, params));
    std::vector<Row> rows;
    TRY(impl_->run(statement, &rows));
    return rows;
}

// Reads the full result and keeps its first row, so a query that can match many rows should limit
// itself.
Result<std::optional<Row>> Connection::query_row(std::string_view sql, std::span<json const> params)
{
    auto rows = TRY(query(sql, params));
    if (rows.empty())
        return std::optional<Row>{};
    return std::optional<Row>{std::move(rows.front())};
}

// Looks at the first column of the first row. NULL, as SUM gives over no rows, is an error like
// any other non-integer; an empty result carries SQLITE_DONE, which sets it apart.
Result<std::int64_t> Connection::query_integer(std::string_view sql, std::span<json const> params)
{
    auto row = TRY(query_row(sql, params));
    if (!row || row->size() == 0)
        return std::unexpected(AppError::storage_from_database("query returned no rows", SQLITE_DONE));
    if (auto const* number = std::get_if<std::int64_t>(&row->at(0)))
        return *number;
    return std::unexpected(AppError::storage("query result is not an integer"));
}

// SQLite leaves autocommit mode at BEGIN and returns to it at COMMIT or ROLLBACK, also when an
// error made it roll back on its own.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(impl_->db) == 0; }

// Any error counts as a failed check; the read pool then opens a new connection in its place.
bool Connection::ping()
{
    auto answer = query_integer("SELECT 1");
    return answer && *answer == 1;
}

// The connection keeps ownership: the handle must not be closed by the caller or used after the
// connection is gone.
sqlite3* Connection::handle() const { return impl_->db; }

// Accepts ASCII letters, digits and underscores, with no digit in front: "node_rules" passes,
// while "2nd", "a-b" and an empty text do not. SQL keywords pass as well, so a name like "order"
// still needs quoting.
bool is_valid_identifier(std::string_view text)
{
    if (text.empty())
        return false;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(text.front()))
        return false;
    for (char c : text.substr(1))
        if (!letter(c) && !(c >= '0' && c <= '9'))
            return false;
    return true;
}

// Gives compact JSON, so a string keeps its quotes: abc becomes "abc" here, while binding the same
// value directly stores abc.
std::string json_text(json const& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// An empty optional ends up as SQL NULL, but a present JSON null becomes the four-letter text
// null.
json json_text_or_null(std::optional<json> const& value) { return value ? json(json_text(*value)) : json(nullptr); }

} // namespace tarvex::storage
