#pragma once
// A fresh temporary folder, the program's real database opened in one, and the runner that takes
// an area's coroutines to their end: what the areas' test fixtures stand on.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "storage/storage.hpp"
#include "support/files.hpp"

namespace tarvex::testing {

// Runs an awaitable on the runtime's io threads and waits for its value.
template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task)
{
    return boost::asio::co_spawn(runtime.io(), std::move(task), boost::asio::use_future).get();
}

// The program's storage engine, migrations applied, over the database of the folder; none, with
// the test failed, when it cannot be opened.
inline std::shared_ptr<storage::StorageEngine> open_test_database(Runtime& runtime,
                                                                  std::filesystem::path const& folder)
{
    auto opened = storage::StorageEngine::open_in_directory(runtime, folder);
    if (!opened)
        ADD_FAILURE() << format_app_error(opened.error());
    return opened ? *opened : nullptr;
}

// The first column of the query's first row: text, or the number as text; none for no row or NULL.
inline std::optional<std::string> first_column_text(Runtime& runtime, storage::StorageEngine& engine, std::string sql,
                                                    std::vector<nlohmann::json> params = {})
{
    std::function<Result<std::optional<std::string>>(storage::Connection&)> body =
        [sql, params](storage::Connection& connection) -> Result<std::optional<std::string>> {
        auto row = TRY(connection.query_row(sql, params));
        if (!row)
            return std::nullopt;
        auto const& value = row->at(0);
        if (auto const* text = std::get_if<std::string>(&value))
            return *text;
        if (auto const* number = std::get_if<std::int64_t>(&value))
            return std::to_string(*number);
        return std::nullopt;
    };
    auto read = run(runtime, engine.read<std::optional<std::string>>(std::move(body)));
    EXPECT_TRUE(read) << sql << ": " << (read ? "" : format_app_error(read.error()));
    return read ? *read : std::nullopt;
}

// A test over a real database in a fresh temporary folder, with plain writes and reads of rows for
// the cases' set-up and checks. The engine is closed before the folder goes.
class DatabaseTest : public ::testing::Test {
protected:
    explicit DatabaseTest(std::string_view prefix, unsigned worker_threads = 2, unsigned blocking_threads = 2)
        : runtime(worker_threads, blocking_threads), folder(prefix),
          directory(std::filesystem::canonical(folder.path())), engine(open_test_database(runtime, directory))
    {
        if (!engine)
            throw std::runtime_error("the test database did not open");
    }
    ~DatabaseTest() override { engine->close(); }

    void exec(std::string sql, std::vector<nlohmann::json> params = {})
    {
        auto done = run(runtime, engine->writer().exec_raw_with_params(std::move(sql), std::move(params)));
        ASSERT_TRUE(done) << format_app_error(done.error());
    }
    // The first column of the first row as text; none for no row or NULL.
    std::optional<std::string> text(std::string query, std::vector<nlohmann::json> params = {})
    {
        return first_column_text(runtime, *engine, std::move(query), std::move(params));
    }
    // The first column of the first row as a number; -1 for no row or NULL.
    std::int64_t count(std::string query, std::vector<nlohmann::json> params = {})
    {
        auto value = text(std::move(query), std::move(params));
        return value ? std::stoll(*value) : -1;
    }

    Runtime runtime;
    TempDirectory folder;
    std::filesystem::path directory;
    std::shared_ptr<storage::StorageEngine> engine;
};

} // namespace tarvex::testing
