#pragma once
// Our thin RAII layer over the SQLite C API: one connection, its cache of prepared statements,
// fully read rows, and the one rule that turns JSON values into SQLite values. Every value that
// reaches a statement is bound; nothing here builds SQL from values.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

struct sqlite3;

namespace tarvex::storage {

using json = nlohmann::json;

// Settings that every connection of the program shares.
inline constexpr std::chrono::milliseconds busy_timeout{5000};
inline constexpr std::size_t statement_cache_capacity = 100;
// Statements at least this slow are logged at WARN instead of DEBUG.
inline constexpr std::chrono::milliseconds slow_statement_threshold{1000};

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
    // Opens with foreign keys on, the busy timeout and the statement cache.
    [[nodiscard]] static Result<Connection> open(std::filesystem::path const& file, OpenMode mode);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;
    ~Connection();

    // Runs one statement with positional parameters; gives the number of rows it changed.
    [[nodiscard]] Result<std::uint64_t> execute(std::string_view sql, std::span<json const> params = {});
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

// True when text matches [A-Za-z_][A-Za-z0-9_]* (ASCII only).
[[nodiscard]] bool is_valid_identifier(std::string_view text);

} // namespace tarvex::storage
