// The provider catalogue, account and route commands through tarvex-invoke, with the real Secret
// Service (this program runs inside run_with_keyring.sh) and, for one case, without it.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"
#include "platform/credential_store.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

constexpr std::string_view secret_key = "sk-e2e-provider-secret-0123456789";

json upsert(json request) { return command("llm_provider_account_upsert", {{"request", std::move(request)}}); }

json openai_request(std::string name = "Mine")
{
    return {{"providerId", "openai"}, {"displayName", std::move(name)}, {"authKind", "api_key"},
            {"secretValues", {{"apiKey", secret_key}}}};
}

std::string every_file_under(std::filesystem::path const& folder)
{
    std::string all;
    if (!std::filesystem::exists(folder))
        return all;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            all += read_text_file(entry.path());
    return all;
}

class LlmProvidersEndToEnd : public ::testing::Test {
protected:
    std::vector<json> run(std::vector<json> const& commands, std::map<std::string, std::string> env = {})
    {
        auto ran = invoke(data, commands, std::move(env));
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
        EXPECT_EQ(ran.answers.size(), commands.size()) << ran.err;
        all_answers += json(ran.answers).dump();
        return ran.answers;
    }
    json ok(json const& answer)
    {
        EXPECT_TRUE(answer.contains("ok")) << answer.dump();
        return answer.value("ok", json());
    }
    std::string err(json const& answer)
    {
        EXPECT_TRUE(answer.contains("err")) << answer.dump();
        return answer.contains("err") && answer["err"].is_string() ? answer["err"].get<std::string>() : answer.dump();
    }
    std::filesystem::path database() const { return data / "tarvex.db"; }
    std::optional<std::string> keyring_entry(std::string const& account_id)
    {
        auto found = platform::make_secret_service_store()->lookup("tarvex.llm.v1", "provider-account:" + account_id);
        EXPECT_TRUE(found) << found.error().message();
        return found ? *found : std::nullopt;
    }

    TempDir dir;
    std::filesystem::path data = dir.path() / "data";
    std::string all_answers;
};

TEST_F(LlmProvidersEndToEnd, CatalogueKeepsOrderAndKeys)
{
    ProcessOptions options;
    options.args = {"--data-dir", data.string()};
    options.env["TARVEX_DIAGNOSTIC_LOG_DIR"] = (data / "logs").string();
    options.input = command("llm_provider_catalog").dump() + "\n";
    auto ran = run_process(tarvex_invoke_binary(), options);
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
    auto line = ran.out.substr(0, ran.out.find('\n'));
    auto answer = nlohmann::ordered_json::parse(line);
    auto const& catalog = answer["ok"];
    ASSERT_EQ(catalog.size(), 18u);
    EXPECT_EQ(catalog[0]["id"], "openai");
    EXPECT_EQ(catalog[17]["id"], "bedrock_sigv4");
    EXPECT_TRUE(catalog[0].dump().starts_with(R"({"id":"openai","displayName":"OpenAI","authKind":"api_key","fields":[{"key":"apiKey","label":"API Key","secret":true,"required":true,"placeholder":)"));
    EXPECT_TRUE(catalog[0].dump().ends_with(R"("recommendedModels":["gpt-5.4","gpt-4.1"],"local":false})"));
    EXPECT_TRUE(catalog[12]["fields"][1].contains("placeholder"));
    EXPECT_TRUE(catalog[12]["fields"][1]["placeholder"].is_null());
    EXPECT_EQ(catalog[12]["capabilities"].size(), 4u);
    EXPECT_EQ(catalog[5]["recommendedModels"], nlohmann::ordered_json::array());
}

TEST_F(LlmProvidersEndToEnd, ValidationMessagesWriteNothing)
{
    auto with = [](json request, json config) {
        request["nonSecretConfig"] = std::move(config);
        return request;
    };
    json ollama{{"providerId", "ollama"}, {"displayName", "Local"}, {"authKind", "none"}};
    json native{{"providerId", "azure-openai-responses"}, {"displayName", "Native"}, {"authKind", "api_key"}};
    auto blank = openai_request("  ");
    auto answers = run({
        upsert(blank),
        upsert(with(openai_request(), {{"baseUrl", "http://192.168.1.10/v1"}})),
        upsert(with(native, {{"piOfficial", "true"}, {"baseUrl", "http://192.168.1.10"}})),
        upsert(with(ollama, {{"baseUrl", "localhost:11434"}})),
        upsert(with(ollama, {{"baseUrl", "http://LOCALHOST:11434"}})),
        upsert(with(ollama, {{"baseUrl", "http://127.1:11434"}})),
        upsert(with(ollama, {{"baseUrl", "http://[::1]:11434"}})),
        upsert({{"providerId", "openai"}, {"displayName", "x"}, {"authKind", "api_key"},
                {"secretValues", {{"apiKey", 5}}}}),
        upsert({{"providerId", "openai"}, {"displayName", "x"}}),
    });
    EXPECT_EQ(err(answers[0]), "非法输入: 账号名称不能为空");
    EXPECT_EQ(err(answers[1]), "非法输入: 远程 Provider 必须使用 HTTPS；HTTP 仅允许 localhost/127.0.0.1/[::1]");
    EXPECT_EQ(err(answers[2]), "非法输入: 远程 Provider 必须使用 HTTPS；HTTP 仅允许 localhost/127.0.0.1/[::1]");
    EXPECT_EQ(err(answers[3]), "非法输入: Provider 端点缺少主机名");
    for (int i : {4, 5, 6})
        EXPECT_EQ(ok(answers[i])["providerId"], "ollama") << i;
    EXPECT_NE(err(answers[7]).find("invalid args `request`"), std::string::npos) << answers[7].dump();
    EXPECT_NE(err(answers[8]).find("authKind"), std::string::npos) << answers[8].dump();
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM llm_provider_accounts"), 3);
}

TEST_F(LlmProvidersEndToEnd, AccountsLifeWithTheirSecret)
{
    auto created = ok(run({upsert(openai_request("  Work key  "))})[0]);
    std::string id = created.value("id", "");
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(created["displayName"], "Work key");
    EXPECT_EQ(created["hasSecret"], true);
    EXPECT_EQ(created["verificationStatus"], "unverified");
    EXPECT_EQ(keyring_entry(id), R"({"version":1,"values":{"apiKey":")" + std::string(secret_key) + "\"}}");

    // A verified account used by the default route and a session.
    execute_sql(database(), "UPDATE llm_provider_accounts SET verification_status = 'verified', "
                            "last_tested_at = '2026-01-01 00:00:00', last_test_error_code = 'x' WHERE id = '" + id + "';"
                            "INSERT INTO chat_sessions (id, status) VALUES ('s1', 'active');");
    json route{{"accessMode", "byok"}, {"providerId", "openai"}, {"accountId", id}, {"modelId", "gpt-4.1"}};
    auto update = openai_request("Renamed");
    update["id"] = id;
    update.erase("secretValues");
    auto answers = run({command("llm_default_route_set", {{"route", route}}),
                        command("llm_session_route_set", {{"sessionId", "s1"}, {"route", route}}),
                        command("llm_default_route_get"), upsert(update), command("llm_default_route_get")});
    ok(answers[0]);
    ok(answers[1]);
    EXPECT_EQ(ok(answers[2])["accountId"], id);
    auto updated = ok(answers[3]);
    EXPECT_EQ(updated["verificationStatus"], "unverified");
    EXPECT_EQ(updated["lastTestErrorCode"], nullptr);
    EXPECT_EQ(updated["lastTestedAt"], "2026-01-01 00:00:00");
    EXPECT_EQ(updated["hasSecret"], true);
    EXPECT_EQ(ok(answers[4]), nullptr) << "an upsert clears the default route that names the account";
    EXPECT_EQ(keyring_entry(id), R"({"version":1,"values":{"apiKey":")" + std::string(secret_key) + "\"}}");

    // Values sent again replace the entry whole; an empty value still counts as a secret.
    update["secretValues"] = {{"other", ""}};
    auto replaced = ok(run({upsert(update)})[0]);
    EXPECT_EQ(replaced["hasSecret"], true);
    EXPECT_EQ(keyring_entry(id), R"({"version":1,"values":{"other":""}})");

    // A damaged entry reads as no secret; the listing still works.
    ASSERT_TRUE(platform::make_secret_service_store()->store("tarvex.llm.v1", "provider-account:" + id, "{oops"));
    auto listed = ok(run({command("llm_provider_accounts")})[0]);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["hasSecret"], false);

    execute_sql(database(), "UPDATE llm_provider_accounts SET verification_status = 'verified' WHERE id = '" + id + "';");
    auto deleted = run({command("llm_default_route_set", {{"route", route}}),
                        command("llm_provider_account_delete", {{"accountId", id}}), command("llm_default_route_get"),
                        command("llm_provider_accounts"),
                        command("llm_provider_account_delete", {{"accountId", id}})});
    ok(deleted[0]);
    EXPECT_EQ(ok(deleted[1]), nullptr);
    EXPECT_EQ(ok(deleted[2]), nullptr);
    EXPECT_EQ(ok(deleted[3]), json::array());
    EXPECT_EQ(err(deleted[4]), "非法输入: LLM Provider 账号不存在");
    EXPECT_EQ(keyring_entry(id), std::nullopt);
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM chat_sessions WHERE id = 's1' AND llm_access_mode = 'byok' "
                                     "AND llm_provider_id = 'openai' AND llm_account_id IS NULL"),
              1);

    // The key never reaches a row, an answer or the diagnostics log.
    EXPECT_EQ(all_answers.find(secret_key), std::string::npos);
    EXPECT_EQ(every_file_under(data / "logs").find(secret_key), std::string::npos);
    std::ifstream db(database(), std::ios::binary);
    std::stringstream bytes;
    bytes << db.rdbuf();
    EXPECT_EQ(bytes.str().find(secret_key), std::string::npos);
}

TEST_F(LlmProvidersEndToEnd, Routes)
{
    auto created = ok(run({upsert(openai_request())})[0]);
    std::string id = created.value("id", "");
    execute_sql(database(), "INSERT INTO chat_sessions (id, status) VALUES ('s1', 'active');");
    json managed{{"accessMode", "managed"}, {"providerId", "tarvex"}, {"modelId", "deepseek-v4-flash"}};
    json upper = managed;
    upper["accessMode"] = "Managed";
    json as_array = json::array({json{{"managed", nullptr}}, "tarvex", nullptr, " m1"});
    json byok{{"accessMode", "byok"}, {"providerId", "openai"}, {"accountId", id}, {"modelId", "gpt-4.1"}};
    json other{{"accessMode", "managed"}, {"providerId", "openai"}, {"modelId", "m"}};
    auto answers = run({
        command("llm_default_route_get"),
        command("llm_default_route_set", {{"route", managed}}),
        command("llm_default_route_get"),
        command("llm_default_route_set", {{"route", nullptr}}),
        command("llm_default_route_get"),
        command("llm_default_route_set", {{"route", as_array}}),
        command("llm_default_route_get"),
        command("llm_default_route_set"),
        command("llm_default_route_get"),
        command("llm_default_route_set", {{"route", upper}}),
        command("llm_default_route_set", {{"route", byok}}),
        command("llm_default_route_set", {{"route", other}}),
        command("llm_session_route_set", {{"sessionId", "s1"}, {"route", as_array}}),
        command("llm_session_route_set", {{"sessionId", "nope"}, {"route", managed}}),
    });
    EXPECT_EQ(ok(answers[0]), nullptr);
    ok(answers[1]);
    EXPECT_EQ(ok(answers[2]), (json{{"accessMode", "managed"}, {"providerId", "tarvex"}, {"accountId", nullptr},
                                    {"modelId", "deepseek-v4-flash"}}));
    EXPECT_EQ(ok(answers[4]), nullptr);
    EXPECT_EQ(ok(answers[6])["modelId"], " m1");
    EXPECT_EQ(ok(answers[8]), nullptr);
    EXPECT_NE(err(answers[9]).find("unknown variant `Managed`"), std::string::npos);
    EXPECT_EQ(err(answers[10]), "非法输入: BYOK 账号未验证、已停用或与 Provider 不匹配");
    EXPECT_EQ(err(answers[11]), "非法输入: Tarvex 套餐路由无效");
    ok(answers[12]);
    EXPECT_EQ(err(answers[13]), "非法输入: 会话不存在");
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM chat_sessions WHERE id = 's1' AND llm_access_mode = "
                                     "'managed' AND llm_provider_id = 'tarvex' AND llm_account_id IS NULL AND "
                                     "llm_model = ' m1'"),
              1);
}

TEST_F(LlmProvidersEndToEnd, WithoutSecretServiceNoRowIsStored)
{
    std::map<std::string, std::string> away{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()}};
    auto answers = run({upsert(openai_request()), command("llm_provider_accounts")}, away);
    EXPECT_TRUE(err(answers[0]).starts_with("内部错误: 打开 LLM 系统密钥库失败: ")) << answers[0].dump();
    EXPECT_EQ(ok(answers[1]), json::array());
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM llm_provider_accounts"), 0);
}

} // namespace
} // namespace tarvex::testing
