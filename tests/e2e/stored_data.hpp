#pragma once
// What end-to-end tests read and change directly in a data directory: files and the database.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "config/market_settings.hpp"

namespace tarvex::testing {

[[nodiscard]] std::string read_text_file(std::filesystem::path const& path);
// The stored settings row's text, none when the database or the row is missing.
[[nodiscard]] std::optional<std::string> stored_settings_row(std::filesystem::path const& database);
void execute_sql(std::filesystem::path const& database, std::string const& sql);
[[nodiscard]] std::int64_t count_rows(std::filesystem::path const& database, std::string const& sql);
// The rows a query gives, one line each with its columns as name=value, for a failure message.
[[nodiscard]] std::string rows_text(std::filesystem::path const& database, std::string const& sql);
// The cloud's address is not a front-end setting, so the stored row is pointed at it directly.
void point_at_cloud(std::filesystem::path const& database, std::string const& base);
// The stored row signed in at the cloud as user "u-1", its access token valid for an hour; the
// device token it stored.
std::string sign_in_at_cloud(std::filesystem::path const& database, std::string const& base);
// The markets' address row pointed at the plugin repository and code host of `settings`, in place
// before the first start too (the schema makes its table only when it is missing).
void point_markets_at(std::filesystem::path const& database, config::MarketSettings const& settings);

} // namespace tarvex::testing
