#pragma once
// A temporary data directory, a runtime and helpers that run coroutines to completion.

#include <future>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "storage/storage.hpp"
#include "support/temp_database.hpp"

namespace tarvex::testing {

namespace asio = boost::asio;

class StorageTest : public ::testing::Test {
protected:
    std::shared_ptr<storage::StorageEngine> open_engine() { return open_test_database(runtime, directory.path()); }
    std::filesystem::path database() const { return directory.path() / "tarvex.db"; }

    // Plain query on a fresh read connection, for assertions.
    std::int64_t count(std::shared_ptr<storage::StorageEngine> const& engine, std::string sql)
    {
        auto counted = run(runtime, engine->read<std::int64_t>([sql](storage::Connection& c) {
            return c.query_integer(sql);
        }));
        EXPECT_TRUE(counted.has_value()) << (counted ? "" : format_app_error(counted.error()));
        return counted.value_or(-1);
    }

    std::int64_t count_rows(std::string sql)
    {
        auto opened = storage::Connection::open(database(), storage::OpenMode::ReadOnly);
        EXPECT_TRUE(opened);
        if (!opened)
            return -1;
        auto counted = opened->query_integer(sql);
        EXPECT_TRUE(counted) << (counted ? "" : format_app_error(counted.error()));
        return counted.value_or(-1);
    }

    TempDirectory directory{"tarvex-storage"};
    Runtime runtime{2, 4};
};

// An engine opened on the temporary directory, with plain writes and reads for set-up and checks.
class EngineTest : public StorageTest {
protected:
    void SetUp() override
    {
        engine = open_engine();
        ASSERT_TRUE(engine);
    }
    Result<void> exec(std::string sql, std::vector<nlohmann::json> params = {})
    {
        return run(runtime, engine->writer().exec_raw_with_params(std::move(sql), std::move(params)));
    }
    // The first column of every row, as text.
    std::vector<std::string> texts(std::string sql)
    {
        using Texts = std::vector<std::string>;
        auto rows = run(runtime, engine->read<Texts>([sql](storage::Connection& c) -> Result<Texts> {
            auto found = TRY(c.query(sql));
            return storage::map_rows(found, [](storage::Row const& row) -> Result<std::string> {
                return std::get<std::string>(row.at(0));
            });
        }));
        EXPECT_TRUE(rows);
        return rows.value_or(Texts{});
    }
    std::shared_ptr<storage::StorageEngine> engine;
};

} // namespace tarvex::testing
