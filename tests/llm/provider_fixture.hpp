#pragma once
// The provider account store over a real database in a temporary folder, with the in-memory
// credential store.

#include "core/json.hpp"
#include "llm/provider/service.hpp"
#include "platform/credential_store.hpp"
#include "storage/storage_fixture.hpp"

namespace tarvex::testing {

using llm::provider::LlmProviderService;
using llm::provider::make_llm_secret_store;
using nlohmann::json;

class ProviderServiceTest : public ::testing::Test {
protected:
    ProviderServiceTest()
    {
        service.storage = open_test_database(runtime, directory.path());
        service.secrets = make_llm_secret_store(keyring);
    }
    ~ProviderServiceTest() override { service.storage->close(); }

    template <class T>
    T run(asio::awaitable<T> task)
    {
        return testing::run(runtime, std::move(task));
    }
    void sql(std::string text)
    {
        std::function<Result<bool>(storage::Connection&)> body = [text](storage::Connection& c) -> Result<bool> {
            TRY(c.execute_script(text));
            return true;
        };
        auto done = run(service.storage->writer().run_job<bool>(storage::JobTransaction::None, std::move(body)));
        ASSERT_TRUE(done) << done.error().message();
    }
    // An account row written directly; its secret only when given.
    std::string account(std::string id, std::string status, int enabled = 1, std::string provider = "openai",
                        std::string config = "{}", std::string auth = "api_key")
    {
        sql("INSERT INTO llm_provider_accounts (id, provider_id, display_name, auth_kind, non_secret_config_json, "
            "secret_ref, enabled, verification_status) VALUES ('" + id + "', '" + provider + "', 'n', '" + auth +
            "', '" + config + "', 'provider-account:" + id + "', " + std::to_string(enabled) + ", '" + status + "')");
        return id;
    }
    void store_key(std::string const& id, std::string const& key)
    {
        ASSERT_TRUE(keyring->store("tarvex.llm.v1", "provider-account:" + id,
                                   R"({"version":1,"values":{"apiKey":")" + key + "\"}}"));
    }
    std::string failure(Result<void> const& result) { return result ? "" : result.error().message(); }
    std::optional<std::string> session_model(std::string id)
    {
        std::function<Result<std::optional<std::string>>(storage::Connection&)> query =
            [id](storage::Connection& c) -> Result<std::optional<std::string>> {
            std::vector<json> params{id};
            auto row = TRY(c.query_row("SELECT llm_access_mode, llm_model FROM chat_sessions WHERE id = ?1", params));
            auto mode = TRY(row->optional_text("llm_access_mode"));
            if (!mode)
                return std::optional<std::string>();
            return row->optional_text("llm_model");
        };
        return *run(service.storage->read<std::optional<std::string>>(std::move(query)));
    }

    Runtime runtime{2, 2};
    TempDirectory directory;
    std::shared_ptr<platform::MemoryCredentialStore> keyring = std::make_shared<platform::MemoryCredentialStore>();
    LlmProviderService service;
};

} // namespace tarvex::testing
