#pragma once
// A temporary data directory, a runtime and helpers that run coroutines to completion.

#include <atomic>
#include <filesystem>
#include <future>
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "storage/storage.hpp"

namespace tarvex::testing {

namespace asio = boost::asio;

class TempDirectory {
public:
    TempDirectory()
    {
        static std::atomic<unsigned> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("tarvex-storage-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDirectory(TempDirectory const&) = delete;
    TempDirectory& operator=(TempDirectory const&) = delete;
    [[nodiscard]] std::filesystem::path const& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Runs an awaitable on the runtime's io threads and waits for its value.
template <class T>
T run(Runtime& runtime, asio::awaitable<T> task)
{
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

class StorageTest : public ::testing::Test {
protected:
    std::shared_ptr<storage::StorageEngine> open_engine()
    {
        auto opened = storage::StorageEngine::open_in_directory(runtime, directory.path());
        if (!opened)
            ADD_FAILURE() << format_app_error(opened.error());
        return opened ? *opened : nullptr;
    }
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

    TempDirectory directory;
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
