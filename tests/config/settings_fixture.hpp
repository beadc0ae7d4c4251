#pragma once
// A temporary database with the real storage engine, an in-memory credential store and helpers
// that run coroutines to completion, for the settings store and its commands.

#include <optional>
#include <string>

#include "auth/auth_credential_store.hpp"
#include "config/settings.hpp"
#include "config/settings_store.hpp"
#include "platform/credential_store.hpp"
#include "support/temp_database.hpp"

namespace tarvex::testing {

namespace asio = boost::asio;

class SettingsTest : public DatabaseTest {
protected:
    SettingsTest() : DatabaseTest("tarvex-settings") {}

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

    std::shared_ptr<platform::MemoryCredentialStore> keyring = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<auth::AuthCredentialStore const> tokens = std::make_shared<auth::AuthCredentialStore>(keyring);
};

} // namespace tarvex::testing
