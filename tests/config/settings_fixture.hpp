#pragma once
// A temporary database with the real storage engine, an in-memory credential store and helpers
// that run coroutines to completion, for the settings store and its commands.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "auth/auth_credential_store.hpp"
#include "config/settings.hpp"
#include "config/settings_store.hpp"
#include "core/runtime.hpp"
#include "platform/credential_store.hpp"
#include "storage/storage.hpp"

namespace tarvex::testing {

namespace asio = boost::asio;

template <class T>
T run(Runtime& runtime, asio::awaitable<T> task)
{
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

class SettingsTest : public ::testing::Test {
protected:
    SettingsTest()
    {
        static std::atomic<unsigned> counter{0};
        directory = std::filesystem::temp_directory_path() /
                    ("tarvex-settings-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);
        auto opened = storage::StorageEngine::open_in_directory(runtime, directory);
        if (!opened)
            throw std::runtime_error(format_app_error(opened.error()));
        engine = *opened;
    }
    ~SettingsTest() override
    {
        engine->close();
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }

    // A store over the given record, without the start-up steps.
    std::shared_ptr<config::SettingsStore> make_store(config::AppSettings initial)
    {
        return std::make_shared<config::SettingsStore>(runtime, engine->writer(), tokens, std::move(initial));
    }

    std::optional<std::string> stored_row()
    {
        auto row = run(runtime, config::read_stored_settings_row(*engine));
        EXPECT_TRUE(row) << (row ? "" : format_app_error(row.error()));
        return row ? *row : std::nullopt;
    }

    // The stored row read back as a record (tokens as the row holds them).
    config::AppSettings stored_record()
    {
        auto row = stored_row();
        if (!row) {
            ADD_FAILURE() << "no settings row";
            return {};
        }
        auto read = config::deserialize_app_settings(std::string_view(*row));
        EXPECT_TRUE(read) << (read ? "" : read.error());
        return read ? *read : config::AppSettings{};
    }

    std::optional<std::string> credential(std::string_view key) const
    {
        return keyring->entry(auth::auth_credential_service, key);
    }

    Runtime runtime{2, 2};
    std::filesystem::path directory;
    std::shared_ptr<storage::StorageEngine> engine;
    std::shared_ptr<platform::MemoryCredentialStore> keyring = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<auth::AuthCredentialStore const> tokens = std::make_shared<auth::AuthCredentialStore>(keyring);
};

} // namespace tarvex::testing
