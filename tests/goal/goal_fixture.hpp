#pragma once
// A real database in a temporary folder, a runner that takes the area's coroutines to their
// end, and direct reads and writes of rows for the cases' fixtures.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "storage/storage.hpp"

namespace tarvex::testing {

template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task)
{
    return boost::asio::co_spawn(runtime.io(), std::move(task), boost::asio::use_future).get();
}

class GoalDatabaseTest : public ::testing::Test {
protected:
    GoalDatabaseTest()
    {
        static std::atomic<unsigned> counter{0};
        directory = std::filesystem::temp_directory_path() /
                    ("tarvex-goal-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);
        auto opened = storage::StorageEngine::open_in_directory(runtime, directory);
        if (!opened)
            throw std::runtime_error(format_app_error(opened.error()));
        engine = *opened;
    }
    ~GoalDatabaseTest() override
    {
        engine->close();
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }

    void exec(std::string text, std::vector<nlohmann::json> params = {})
    {
        auto done = run(runtime, engine->writer().exec_raw_with_params(std::move(text), std::move(params)));
        ASSERT_TRUE(done) << format_app_error(done.error());
    }
    // The first column of the first row as text; none for no row or NULL.
    std::optional<std::string> text(std::string query, std::vector<nlohmann::json> params = {})
    {
        std::function<Result<std::optional<std::string>>(storage::Connection&)> body =
            [query, params](storage::Connection& connection) -> Result<std::optional<std::string>> {
            auto row = TRY(connection.query_row(query, params));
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
    std::int64_t count(std::string query, std::vector<nlohmann::json> params = {})
    {
        auto value = text(std::move(query), std::move(params));
        return value ? std::stoll(*value) : -1;
    }
    std::int64_t audit_rows(std::string const& action)
    {
        return count("SELECT COUNT(*) FROM audit_log WHERE action = ?", {action});
    }

    void session(std::string const& id, std::optional<std::string> owner = std::nullopt)
    {
        exec("INSERT INTO chat_sessions (id, title, owner_user_id) VALUES (?, 't', ?)",
             {id, owner ? nlohmann::json(*owner) : nlohmann::json(nullptr)});
    }
    void message(std::string const& id, std::string const& session_id, std::string const& role = "assistant")
    {
        exec("INSERT INTO chat_messages (id, session_id, role, content) VALUES (?, ?, ?, 'c')", {id, session_id, role});
    }
    void user_node(std::string const& id)
    {
        exec("INSERT INTO user_nodes (id, name, kind, source, inputs_schema, outputs_schema, generated_by) "
             "VALUES (?, 'n', 'script', 's', '{}', '{}', 'm')",
             {id});
    }
    void review_item(std::string const& id, std::string const& status = "pending")
    {
        exec("INSERT INTO script_review_queue (id, audit_id, node_id, output_data, status) VALUES (?, 'a', 'n', '{}', ?)",
             {id, status});
    }

    Runtime runtime{2, 2};
    std::filesystem::path directory;
    std::shared_ptr<storage::StorageEngine> engine;
};

} // namespace tarvex::testing
