#pragma once
// Our thin RAII layer over the SQLite C API: one connection, its cache of prepared statements,
// fully read rows, and the one rule that turns JSON values into SQLite values. Every value that
// reaches a statement is bound; nothing here builds SQL from values.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

struct sqlite3;

namespace tarvex::storage {

using json = nlohmann::json;

// Settings that every connection of the program shares.
inline constexpr std::chrono::milliseconds busy_timeout{5000};
inline constexpr std::size_t statement_cache_capacity = 100;
// Statements at least this slow are logged at WARN instead of DEBUG.
inline constexpr std::chrono::milliseconds slow_statement_threshold{1000};
// SQLite's bound on a LIKE or GLOB pattern (SQLITE_MAX_LIKE_PATTERN_LENGTH, in bytes): a longer
// one fails the statement, so a pattern built from user text is judged against it first.
inline constexpr std::size_t max_like_pattern_bytes = 50'000;

struct Null {};
using Value = std::variant<Null, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

// One fully read row. Columns are looked up by name; a missing column or a value of another
// type is a storage error, as the database would report a failed read.
class Row {
public:
    Row(std::shared_ptr<std::vector<std::string> const> names, std::vector<Value> values);

    [[nodiscard]] std::size_t size() const { return values_.size(); }
    [[nodiscard]] Value const& at(std::size_t index) const { return values_.at(index); }
    [[nodiscard]] Result<std::string> text(std::string_view column) const;
    [[nodiscard]] Result<std::optional<std::string>> optional_text(std::string_view column) const;
    [[nodiscard]] Result<std::int64_t> integer(std::string_view column) const;
    [[nodiscard]] Result<std::optional<std::int64_t>> optional_integer(std::string_view column) const;
    // A REAL column, or an INTEGER one widened.
    [[nodiscard]] Result<double> real(std::string_view column) const;
    // Lenient readings: a column that is missing, NULL or not text gives "" or none.
    [[nodiscard]] std::string text_or_empty(std::string_view column) const;
    [[nodiscard]] std::optional<std::string> text_if_present(std::string_view column) const;

private:
    [[nodiscard]] Result<Value const*> find(std::string_view column) const;

    std::shared_ptr<std::vector<std::string> const> names_;
    std::vector<Value> values_;
};

enum class OpenMode : std::uint8_t {
    ReadWriteCreate, // the write connection: creates the file when missing
    ReadOnly,        // pool connections: any write fails
};

class Connection {
public:
    // Opens with foreign keys on, the busy timeout, the statement cache and the pieced tokenizer
    // (storage/sqlite_tokenizer.hpp).
    [[nodiscard]] static Result<Connection> open(std::filesystem::path const& file, OpenMode mode);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;
    ~Connection();

    // Runs one statement with positional parameters; gives the number of rows it changed.
    [[nodiscard]] Result<std::uint64_t> execute(std::string_view sql, std::span<json const> params = {});
    // Runs one statement `runs` times, prepared and timed once: the bulk path. value(run, parameter)
    // gives the value bound to the 0-based parameter of that run (null pointer: NULL); it is bound
    // without a copy, so it must stay alive until the call returns. The first failure stops.
    [[nodiscard]] Result<void>
    execute_repeated(std::string_view sql, std::size_t runs, std::size_t parameters,
                     std::function<Result<json const*>(std::size_t run, std::size_t parameter)> const& value);
    // Runs a script of several statements to its end or its first failing statement.
    [[nodiscard]] Result<void> execute_script(std::string_view sql);
    [[nodiscard]] Result<std::vector<Row>> query(std::string_view sql, std::span<json const> params = {});
    [[nodiscard]] Result<std::optional<Row>> query_row(std::string_view sql, std::span<json const> params = {});
    [[nodiscard]] Result<std::int64_t> query_integer(std::string_view sql, std::span<json const> params = {});

    // True while an explicit transaction is open on this connection.
    [[nodiscard]] bool in_transaction() const;
    // A cheap round trip that proves the connection still answers.
    [[nodiscard]] bool ping();

    [[nodiscard]] sqlite3* handle() const;

private:
    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Decodes every row with `read` (Row const& -> Result<T>); the first row that fails fails all.
template <class Read>
[[nodiscard]] auto map_rows(std::span<Row const> rows, Read&& read)
    -> Result<std::vector<typename std::invoke_result_t<Read&, Row const&>::value_type>>
{
    std::vector<typename std::invoke_result_t<Read&, Row const&>::value_type> decoded;
    decoded.reserve(rows.size());
    for (auto const& row : rows) {
        auto value = read(row);
        if (!value)
            return std::unexpected(std::move(value).error());
        decoded.push_back(std::move(*value));
    }
    return decoded;
}

// How a list names the rows it leaves out: its log target, what the list is, and the column that
// names a row.
struct ListedRows {
    std::string_view target;
    std::string_view list;
    std::string_view id_column = "id";
};

// Logs one row a list leaves out: the list, the row's name and why it did not decode.
void log_row_left_out(ListedRows const& listed, Row const& row, std::string_view reason);

namespace detail {
inline std::string_view decode_failure_text(AppError const& error) { return error.message(); }
inline std::string_view decode_failure_text(std::string const& error) { return error; }
} // namespace detail

// Decodes every row with `read` (Row const& -> an expected value); a row that does not decode
// (a damaged JSON text, a column of another type) is logged and left out, so one bad row costs
// its own place and never the list, and no decoder's text reaches the list's answer.
template <class Read>
[[nodiscard]] auto map_rows_leaving_out_damaged(std::span<Row const> rows, Read&& read, ListedRows const& listed)
    -> std::vector<typename std::invoke_result_t<Read&, Row const&>::value_type>
{
    std::vector<typename std::invoke_result_t<Read&, Row const&>::value_type> decoded;
    decoded.reserve(rows.size());
    for (auto const& row : rows) {
        auto value = read(row);
        if (!value) {
            log_row_left_out(listed, row, detail::decode_failure_text(value.error()));
            continue;
        }
        decoded.push_back(std::move(*value));
    }
    return decoded;
}

// Decodes every row with a lenient `read` (Row const& -> T) that cannot fail: a missing or
// mistyped column reads as empty or absent.
template <class Read>
[[nodiscard]] auto map_rows_leniently(std::span<Row const> rows, Read&& read)
    -> std::vector<std::invoke_result_t<Read&, Row const&>>
{
    std::vector<std::invoke_result_t<Read&, Row const&>> decoded;
    decoded.reserve(rows.size());
    for (auto const& row : rows)
        decoded.push_back(read(row));
    return decoded;
}

// How values of records are bound: absent text as NULL (core's text_or_null), JSON documents as
// compact JSON text (invalid UTF-8 inside replaced rather than failing the write), absent
// documents as NULL.
[[nodiscard]] std::string json_text(json const& value);
[[nodiscard]] json json_text_or_null(std::optional<json> const& value);

// True when text matches [A-Za-z_][A-Za-z0-9_]* (ASCII only).
[[nodiscard]] bool is_valid_identifier(std::string_view text);

} // namespace tarvex::storage
