/*
 * Gives the memory tests a store to work on and two ways to look at it. Rows go in through plain
 * SQL, past the store's own checks, and come back either through SQL or through the store's own
 * lookup. A read that fails marks the test as failed and returns a fallback value, so the test
 * runs on to its other checks.
 */
#pragma once
// A real database in a temporary directory with the real write actor, one MemoryCore over it, and
// helpers that run the store's coroutines to completion and look at the tables directly.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "memory/memory_core.hpp"
#include "storage/sqlite.hpp"
#include "support/temp_database.hpp"

namespace tarvex::memory::testing {

namespace asio = boost::asio;

using tarvex::testing::DatabaseTest;
using tarvex::testing::run;

// Tests fill this with designated initializers, which C++ requires in declaration order, so
// reordering members can break their calls.
struct SeedEntry {
    std::string id;
    std::string content;
    std::string kind = "memory";
    std::string status = "active";
    std::int64_t revision = 1;
    std::string account = "__local__";
    std::string profile = "default";
    std::optional<std::string> project;
    std::optional<std::string> source_session;
};

class MemoryTest : public DatabaseTest {
protected:
    // The base class is constructed first, so engine exists by the time the core takes it.
    MemoryTest() : DatabaseTest("tarvex-memory", 2, 4), core(std::make_shared<MemoryCore>(engine)) {}

    std::int64_t integer(std::string sql, std::vector<json> params = {})
    {
        // Capturing by value lets the query own its SQL and parameters until the read runs it.
        std::function<Result<std::int64_t>(storage::Connection&)> query = [sql, params](storage::Connection& c) {
            return c.query_integer(sql, params);
        };
        auto read = run(runtime, engine->read<std::int64_t>(std::move(query)));
        EXPECT_TRUE(read) << format_app_error(read.error());
        // No row count is -1, so a failed read can't pass for a real count.
        return read.value_or(-1);
    }

    std::string text(std::string sql, std::vector<json> params = {})
    {
        std::function<Result<std::string>(storage::Connection&)> query =
            [sql, params](storage::Connection& c) -> Result<std::string> {
            auto row = TRY(c.query_row(sql, params));
            if (!row)
                return std::string("<no row>");
            // The SQL has to name its result column value.
            return row->text_or_empty("value");
        };
        auto read = run(runtime, engine->read<std::string>(std::move(query)));
        EXPECT_TRUE(read) << format_app_error(read.error());
        return read.value_or("");
    }

    void seed(SeedEntry const& entry)
    {
        // The hash is computed as for real entries, so duplicate checks recognise seeded texts.
        // Columns not listed take the table's defaults, and empty optionals become NULL.
        exec("INSERT INTO memory_v2_entries (id, account_id, profile_id, project_id, kind, status, content, "
             "content_hash, revision, source_session_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {entry.id, entry.account, entry.profile, entry.project ? json(*entry.project) : json(nullptr), entry.kind,
              entry.status, entry.content, memory_content_hash(entry.content), entry.revision,
              entry.source_session ? json(*entry.source_session) : json(nullptr)});
    }

    MemoryEntry entry(std::string id)
    {
        auto read = run(runtime, get_memory_entry(*core, std::move(id)));
        EXPECT_TRUE(read) << format_app_error(read.error());
        return read.value_or(MemoryEntry{});
    }

    std::shared_ptr<MemoryCore> core;
};

// The error's kind and message, for comparing failures in tables.
inline std::string failure_of(AppError const& error) { return format_app_error(error); }

} // namespace tarvex::memory::testing
