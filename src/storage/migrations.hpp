#pragma once
// The ordered list of schema migrations. The runner (migration_runner.cpp) applies, in order,
// every entry whose version is not yet recorded in `_migrations`.

#include <span>
#include <string_view>

namespace tarvex::storage {

struct Migration {
    std::string_view version; // "001" ... exactly as `_migrations` records it
    std::string_view name;
    std::string_view sql;     // one or more statements, run as one script
};

// Every migration in order of application.
[[nodiscard]] std::span<Migration const> migrations();

} // namespace tarvex::storage
