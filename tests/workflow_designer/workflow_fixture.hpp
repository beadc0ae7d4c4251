#pragma once
// A real database in a temporary folder and helpers that run the designer's coroutines to the
// end and read rows back directly.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "storage/storage.hpp"
#include "workflow_designer/workflow_store.hpp"

namespace tarvex::testing {

template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task)
{
    return boost::asio::co_spawn(runtime.io(), std::move(task), boost::asio::use_future).get();
}

class WorkflowTest : public ::testing::Test {
protected:
    WorkflowTest()
    {
        static std::atomic<unsigned> counter{0};
        directory = std::filesystem::temp_directory_path() /
                    ("tarvex-workflow-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);
        directory = std::filesystem::canonical(directory);
        auto opened = storage::StorageEngine::open_in_directory(runtime, directory);
        if (!opened)
            throw std::runtime_error(format_app_error(opened.error()));
        engine = *opened;
    }
    ~WorkflowTest() override
    {
        engine->close();
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }

    void exec(std::string text, std::vector<nlohmann::json> params)
    {
        auto done = run(runtime, engine->writer().exec_raw_with_params(std::move(text), std::move(params)));
        ASSERT_TRUE(done) << format_app_error(done.error());
    }
    // The first column of the first row as text; none for no row or NULL.
    std::optional<std::string> text(std::string query)
    {
        std::function<Result<std::optional<std::string>>(storage::Connection&)> body =
            [query](storage::Connection& connection) -> Result<std::optional<std::string>> {
            auto row = TRY(connection.query_row(query));
            if (!row)
                return std::nullopt;
            auto const& value = row->at(0);
            if (auto const* s = std::get_if<std::string>(&value))
                return *s;
            if (auto const* n = std::get_if<std::int64_t>(&value))
                return std::to_string(*n);
            return std::nullopt;
        };
        auto read = run(runtime, engine->read<std::optional<std::string>>(std::move(body)));
        EXPECT_TRUE(read) << format_app_error(read.error());
        return read ? *read : std::nullopt;
    }
    std::int64_t count(std::string query)
    {
        auto value = text(std::move(query));
        return value ? std::stoll(*value) : -1;
    }

    // A session row with just the columns a case needs.
    void add_session(std::string const& id, std::optional<std::string> owner, std::string status = "active",
                     std::string adapter = "tarvex")
    {
        exec("INSERT INTO chat_sessions (id, owner_user_id, status, adapter_kind) VALUES (?, ?, ?, ?)",
             {id, owner ? nlohmann::json(*owner) : nlohmann::json(nullptr), status, adapter});
    }

    template <class T>
    T ok(workflow_designer::WorkflowResult<T> result)
    {
        EXPECT_TRUE(result) << (result ? "" : result.error());
        if constexpr (!std::is_void_v<T>)
            return result ? std::move(*result) : T{};
    }

    Runtime runtime{2, 2};
    std::filesystem::path directory;
    std::shared_ptr<storage::StorageEngine> engine;
};

} // namespace tarvex::testing
