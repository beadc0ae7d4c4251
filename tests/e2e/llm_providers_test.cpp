// The provider catalogue, account and route commands through tarvex-invoke, with the real Secret
// Service (this program runs inside run_with_keyring.sh) and, for one case, without it.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"
#include "llm/fake_provider.hpp"
#include "platform/credential_store.hpp"
#include "support/fake_cloud.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
using testing::FakeProvider;

// Several cases search the answers, the log files and the database bytes for this text. It holds
// no character that JSON escapes, so a leak would show in dumped JSON exactly as written here.
constexpr std::string_view secret_key = "sk-e2e-provider-secret-0123456789";

json upsert(json request) { return command("llm_provider_account_upsert", {{"request", std::move(request)}}); }

// Without an id the upsert creates an account; a case that updates one adds the id itself. No base
// URL is set either, so cases that talk to a fake add nonSecretConfig.
json openai_request(std::string name = "Mine")
{
    return {{"providerId", "openai"}, {"displayName", std::move(name)}, {"authKind", "api_key"},
            {"secretValues", {{"apiKey", secret_key}}}};
}

// Joins the contents of the regular files in the folder and its subfolders, in no fixed order, for
// substring searches. A folder that does not exist gives an empty string.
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

// Each run is a separate invoke over the same data folder, so accounts, routes and keyring entries
// carry over from one run to the next within a case, while execute_sql changes rows between runs.
class LlmProvidersEndToEnd : public ::testing::Test {
protected:
    std::vector<json> run(std::vector<json> const& commands, std::map<std::string, std::string> env = {})
    {
        auto ran = invoke(data, commands, std::move(env));
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
        EXPECT_EQ(ran.answers.size(), commands.size()) << ran.err;
        // Every answer from run is kept as text, so one search at the end of a case covers all its
        // runs. Cases that call run_process directly bypass this.
        all_answers += json(ran.answers).dump();
        return ran.answers;
    }
    // Returns the value under ok. If the key is missing it records a failure and returns null, so
    // a case that expects null still fails through the check here.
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
    // The two levels of the result differ: an error from the lookup fails the test, while an empty
    // optional means that the keyring has no entry for the account. The service and account names
    // must match those the program stores under.
    std::optional<std::string> keyring_entry(std::string const& account_id)
    {
        auto found = platform::make_secret_service_store()->lookup("tarvex.llm.v1", "provider-account:" + account_id);
        EXPECT_TRUE(found) << found.error().message();
        return found ? *found : std::nullopt;
    }

    TempDir dir;
    // Initialised from dir, so it must stay below it. As a subfolder it leaves room in dir for
    // paths outside the data folder, such as the missing bus socket.
    std::filesystem::path data = dir.path() / "data";
    std::string all_answers;
};

TEST_F(LlmProvidersEndToEnd, CatalogueKeepsOrderAndKeys)
{
    // The process is run directly here because run gives nlohmann::json, which sorts object keys.
    // ordered_json keeps the keys as printed, and that order is part of what this case checks.
    ProcessOptions options;
    options.args = {"--data-dir", data.string()};
    options.env["TARVEX_DIAGNOSTIC_LOG_DIR"] = (data / "logs").string();
    // One command is one line of input, and its answer is the first line of output.
    options.input = command("llm_provider_catalog").dump() + "\n";
    auto ran = run_process(tarvex_invoke_binary(), options);
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
    auto line = ran.out.substr(0, ran.out.find('\n'));
    auto answer = nlohmann::ordered_json::parse(line);
    auto const& catalog = answer["ok"];
    ASSERT_EQ(catalog.size(), 18u);
    EXPECT_EQ(catalog[0]["id"], "openai");
    EXPECT_EQ(catalog[17]["id"], "bedrock_sigv4");
    // Comparing the start and end of the dumped text pins the order of the keys as well as their
    // values.
    EXPECT_TRUE(catalog[0].dump().starts_with(R"({"id":"openai","displayName":"OpenAI","authKind":"api_key","fields":[{"key":"apiKey","label":"API Key","secret":true,"required":true,"placeholder":)"));
    EXPECT_TRUE(catalog[0].dump().ends_with(R"("recommendedModels":["gpt-5.4","gpt-4.1"],"local":false})"));
    // An absent placeholder is written as null rather than left out, so presence and value are
    // checked apart.
    EXPECT_TRUE(catalog[12]["fields"][1].contains("placeholder"));
    EXPECT_TRUE(catalog[12]["fields"][1]["placeholder"].is_null());
    EXPECT_EQ(catalog[12]["capabilities"].size(), 4u);
    EXPECT_EQ(catalog[5]["recommendedModels"], nlohmann::ordered_json::array());
}

TEST_F(LlmProvidersEndToEnd, ValidationMessagesWriteNothing)
{
    // Takes the request by value, so ollama and native stay as they are between the entries.
    auto with = [](json request, json config) {
        request["nonSecretConfig"] = std::move(config);
        return request;
    };
    json ollama{{"providerId", "ollama"}, {"displayName", "Local"}, {"authKind", "none"}};
    json native{{"providerId", "azure-openai-responses"}, {"displayName", "Native"}, {"authKind", "api_key"}};
    auto blank = openai_request("  ");
    // Entries 4 to 6 are the ones accepted. In entry 3 the text before the colon reads as a URL
    // scheme, which leaves no host; LOCALHOST matches whatever its case, and 127.1 is a short form
    // of 127.0.0.1.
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
        upsert(with(ollama, {{"baseUrl", "http://user:PW@127.0.0.1:11434"}})),
        upsert(with(openai_request(), {{"baseUrl", "https://api.example.com/v1?api_key=K"}})),
    });
    EXPECT_EQ(err(answers[0]), "非法输入: 账号名称不能为空");
    EXPECT_EQ(err(answers[1]), "非法输入: 远程 Provider 必须使用 HTTPS；HTTP 仅允许 localhost/127.0.0.1/[::1]");
    EXPECT_EQ(err(answers[2]), "非法输入: 远程 Provider 必须使用 HTTPS；HTTP 仅允许 localhost/127.0.0.1/[::1]");
    EXPECT_EQ(err(answers[3]), "非法输入: Provider 端点缺少主机名");
    for (int i : {4, 5, 6})
        EXPECT_EQ(ok(answers[i])["providerId"], "ollama") << i;
    // These two fail while the arguments are read, before the account rules: one has a number
    // where a text is needed, the other lacks authKind.
    EXPECT_NE(err(answers[7]).find("invalid args `request`"), std::string::npos) << answers[7].dump();
    EXPECT_NE(err(answers[8]).find("authKind"), std::string::npos) << answers[8].dump();
    // A password or key in the address is refused, and so never stored or shown.
    EXPECT_EQ(err(answers[9]), "非法输入: Provider 端点不能包含用户名或密码，请把凭证填写在密钥字段中");
    EXPECT_EQ(err(answers[10]), "非法输入: Provider 端点的查询参数 api_key 不能携带密钥，请把密钥填写在密钥字段中");
    // Eleven requests, eight refused: the three rows are the ollama accounts of entries 4 to 6.
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM llm_provider_accounts"), 3);
}

TEST_F(LlmProvidersEndToEnd, AccountsLifeWithTheirSecret)
{
    auto created = ok(run({upsert(openai_request("  Work key  "))})[0]);
    std::string id = created.value("id", "");
    // The id is a UUID in text form: 36 characters, with the version digit at index 14, where 4
    // means a random UUID.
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
    // Without secretValues the update leaves the keyring entry alone; hasSecret stays true and the
    // entry is compared again below.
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
    // A change of the display name alone takes back the verification and the error code, while the
    // time of the last test stays.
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

    // The upserts above reset the status, so the account is marked verified again before it can be
    // the default route.
    execute_sql(database(), "UPDATE llm_provider_accounts SET verification_status = 'verified' WHERE id = '" + id + "';");
    // Deleting the account also clears the default route that names it, and the listing is then
    // empty. The second delete finds no row and is refused.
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
    // The session keeps its access mode and provider and loses just the account id, so it still
    // shows that a BYOK route was chosen.
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM chat_sessions WHERE id = 's1' AND llm_access_mode = 'byok' "
                                     "AND llm_provider_id = 'openai' AND llm_account_id IS NULL"),
              1);

    // The key never reaches a row, an answer or the diagnostics log.
    EXPECT_EQ(all_answers.find(secret_key), std::string::npos);
    EXPECT_EQ(every_file_under(data / "logs").find(secret_key), std::string::npos);
    // The raw bytes of the database file are searched, not chosen columns, so the check does not
    // depend on the table layout.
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
    // The same kind of route in positional form: access mode, provider, account, model, with the
    // mode as an object with one key and a null value. The leading space in the model id shows
    // below that the id is stored untrimmed.
    json as_array = json::array({json{{"managed", nullptr}}, "tarvex", nullptr, " m1"});
    json byok{{"accessMode", "byok"}, {"providerId", "openai"}, {"accountId", id}, {"modelId", "gpt-4.1"}};
    json other{{"accessMode", "managed"}, {"providerId", "openai"}, {"modelId", "m"}};
    // Each accepted change of the default route is followed by a read. Entries 3 and 7 clear it,
    // once with an explicit null and once with no route argument, so a caller that forgets the
    // argument clears the route too.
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
    // The session holds the route from entry 12, so the positional form works for sessions as well
    // as for the default.
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM chat_sessions WHERE id = 's1' AND llm_access_mode = "
                                     "'managed' AND llm_provider_id = 'tarvex' AND llm_account_id IS NULL AND "
                                     "llm_model = ' m1'"),
              1);
}

TEST_F(LlmProvidersEndToEnd, WithoutSecretServiceNoRowIsStored)
{
    // The bus address names a socket that does not exist, so opening the Secret Service fails. The
    // variable goes to this run alone.
    std::map<std::string, std::string> away{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()}};
    auto answers = run({upsert(openai_request()), command("llm_provider_accounts")}, away);
    // A failed write of the secret leaves no row behind, so no account exists without the key it
    // was given.
    EXPECT_TRUE(err(answers[0]).starts_with("内部错误: 打开 LLM 系统密钥库失败: ")) << answers[0].dump();
    EXPECT_EQ(ok(answers[1]), json::array());
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM llm_provider_accounts"), 0);
}

TEST_F(LlmProvidersEndToEnd, ConnectionTestAndModelDiscovery)
{
    // A reply with a tool call and null content: valid as a completion, but with no text, so the
    // connection test reports empty_response.
    json tool_only{{"choices", {{{"message", {{"role", "assistant"}, {"content", nullptr},
                                              {"tool_calls", {{{"id", "c1"}, {"type", "function"},
                                                               {"function", {{"name", "f"}, {"arguments", "{}"}}}}}}}}}}}};
    // The path picks the model list; other requests are told apart by the model name that the case
    // asks for, so one fake plays several outcomes.
    FakeProvider provider([&](http::LoopbackRequest const& request) -> std::optional<http::LoopbackResponse> {
        if (request.path() == "/v1/models")
            return FakeProvider::json_answer(200, {{"data", {{{"id", "b"}}, {{"id", "a"}}, {{"id", "b"}}, {{"id", "B"}}}}});
        auto model = json::parse(request.body).value("model", "");
        // The refusal repeats the key in its message, which gives the searches at the end of the
        // case something to find if it were passed on.
        if (model == "bad-key")
            return FakeProvider::json_answer(401, {{"error", {{"message", "Incorrect API key " + std::string(secret_key)}}}});
        if (model == "tools")
            return FakeProvider::json_answer(200, tool_only);
        return FakeProvider::text_answer("Hello");
    });
    FakeProvider down([](auto const&) { return FakeProvider::json_answer(503, {{"error", "down"}}); });
    auto with_base = [](std::string provider, std::string base) {
        json request = openai_request(provider);
        request["providerId"] = provider;
        request["nonSecretConfig"] = {{"baseUrl", base}};
        return request;
    };
    // The third account has no secretValues. It can be created, but using it later fails for want
    // of a credential.
    auto created = run({upsert(with_base("openai_compatible", provider.base())), upsert(with_base("openai", down.base())),
                        upsert({{"providerId", "openai_compatible"}, {"displayName", "no key"}, {"authKind", "api_key"},
                                {"nonSecretConfig", {{"baseUrl", provider.base()}}}})});
    std::string id = ok(created[0]).value("id", "");
    std::string down_id = ok(created[1]).value("id", "");
    std::string keyless = ok(created[2]).value("id", "");
    auto test = [&](std::string account, std::string model) {
        return command("llm_provider_account_test", {{"accountId", account}, {"modelId", model}});
    };
    // Counts the account's row if it has the status and a test time, so the result is 1 or 0.
    auto verified = [&](std::string const& account, std::string const& status) {
        return count_rows(database(), "SELECT COUNT(*) FROM llm_provider_accounts WHERE id = '" + account +
                                          "' AND verification_status = '" + status + "' AND last_tested_at IS NOT NULL");
    };

    // The fake answers Hello, not OK, and the test still passes: it needs a reply with text, not
    // the exact words the prompt asks for.
    auto answers = run({test(id, "gpt-4.1")});
    auto passed = ok(answers[0]);
    EXPECT_EQ(passed["ok"], true);
    EXPECT_EQ(passed["message"], "Provider 连接成功");
    EXPECT_EQ(verified(id, "verified"), 1);
    auto seen = provider.requests().back();
    auto body = json::parse(seen.body);
    EXPECT_EQ(body["model"], "gpt-4.1");
    EXPECT_EQ(body["messages"][0]["content"], "Reply with exactly OK.");
    EXPECT_EQ(body["temperature"], 0.0);
    EXPECT_EQ(body["max_tokens"], 8);
    EXPECT_EQ(seen.header("authorization"), "Bearer " + std::string(secret_key));

    // A provider's refusal is a result and not a command error: the answer has ok outside and ok
    // false inside, and the account is marked failed.
    answers = run({test(id, "bad-key")});
    auto refused = ok(answers[0]);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["errorCode"], "authentication");
    EXPECT_EQ(verified(id, "failed"), 1);
    answers = run({test(id, "tools")});
    EXPECT_EQ(ok(answers[0])["errorCode"], "empty_response");
    EXPECT_EQ(ok(answers[0])["message"], "Provider 返回了空响应");

    // Testing a disabled account is refused as invalid input, so the command errors and the status
    // stays failed from the run before.
    execute_sql(database(), "UPDATE llm_provider_accounts SET enabled = 0 WHERE id = '" + id + "';");
    answers = run({test(id, "gpt-4.1"), command("llm_provider_models", {{"accountId", down_id}}),
                   command("llm_provider_models", {{"accountId", keyless}})});
    EXPECT_EQ(err(answers[0]), "非法输入: LLM Provider 账号已停用");
    EXPECT_EQ(verified(id, "failed"), 1);
    // The listing answered 503, so the list comes from the recommended models in the catalogue. A
    // missing credential, as in the next check, is not covered that way and gives an error.
    EXPECT_EQ(ok(answers[1]), json::parse(R"(["gpt-5.4","gpt-4.1"])"));
    EXPECT_EQ(err(answers[2]), "非法输入: LLM 凭证不存在，请重新填写。");
    execute_sql(database(), "UPDATE llm_provider_accounts SET enabled = 1 WHERE id = '" + id + "';");
    // The fake lists b, a, b, B. Duplicates go and the order is by character code, so the capital
    // B comes first.
    EXPECT_EQ(ok(run({command("llm_provider_models", {{"accountId", id}})})[0]), json::parse(R"(["B","a","b"])"));

    auto logs = every_file_under(data / "logs");
    EXPECT_NE(logs.find("Provider 模型发现失败，返回维护的推荐模型"), std::string::npos);
    EXPECT_EQ(logs.find(secret_key), std::string::npos);
    EXPECT_EQ(all_answers.find(secret_key), std::string::npos);
}

// Every other family whose account can name a base URL: the test request and the model list
// reach one local provider that answers each family's own paths, and a refused key classifies.
TEST_F(LlmProvidersEndToEnd, OtherFamiliesTestAndListThroughTheirAccounts)
{
    auto openai_reply = [](std::string text) {
        return FakeProvider::json_answer(200, {{"choices", {{{"message", {{"role", "assistant"}, {"content", text}}}}}}});
    };
    // The order of the checks matters. The refused key is looked at first, so it gets 401 on every
    // path. The cohere listing shares /v1/models with the OpenAI family and is known by
    // endpoint=chat in its query, so it must come before the plain /v1/models branch.
    FakeProvider provider([&](http::LoopbackRequest const& request) -> std::optional<http::LoopbackResponse> {
        auto path = std::string(request.path());
        if (request.header("authorization") == "Bearer refused-key-0123456789")
            return FakeProvider::json_answer(401, {{"message", "invalid api token refused-key-0123456789"}});
        if (path == "/v2/chat")
            return FakeProvider::json_answer(200, {{"message", {{"content", {{{"type", "text"}, {"text", "OK"}}}}}}});
        if (path == "/v1/models" && request.target.find("endpoint=chat") != std::string::npos)
            return FakeProvider::json_answer(200, {{"models", {{{"name", "command-r"}}, {{"name", "command-a"}}}}});
        if (path == "/api/chat")
            return FakeProvider::json_answer(200, {{"message", {{"role", "assistant"}, {"content", "OK"}}}, {"done", true}});
        if (path == "/api/tags")
            return FakeProvider::json_answer(200, {{"models", {{{"name", "qwen3:8b"}}, {{"name", "llama3.2:latest"}}}}});
        // The colon in the model id amazon.nova-pro-v1:0 arrives encoded as %3A; an unencoded path
        // would fall through to the 404.
        if (path == "/model/amazon.nova-pro-v1%3A0/converse")
            return FakeProvider::json_answer(
                200, {{"output", {{"message", {{"role", "assistant"}, {"content", {{{"text", "OK"}}}}}}}}, {"stopReason", "end_turn"}});
        if (path == "/foundation-models")
            return FakeProvider::json_answer(200, {{"modelSummaries", {{{"modelId", "z.model"}, {"outputModalities", {"TEXT"}}},
                                                                       {{"modelId", "a.model"}, {"outputModalities", {"TEXT"}}}}}});
        if (path == "/v1/chat/completions")
            return openai_reply("OK");
        if (path == "/v1/models")
            return FakeProvider::json_answer(200, {{"data", {{{"id", "m2"}}, {{"id", "m1"}}, {{"id", "m2"}}}}});
        return FakeProvider::json_answer(404, {{"message", "no route " + path}});
    });
    auto root = provider.base().substr(0, provider.base().size() - 3); // without "/v1"
    struct Case {
        std::string provider;
        std::string base;
        std::string model;
        std::string models;
    };
    // Bases differ by family: the first three build their own path from the root, the others
    // append to a base ending in /v1. The last column is the expected list after sorting and
    // removing duplicates, so m2, m1, m2 becomes m1, m2.
    Case cases[] = {
        {"cohere", root, "command-r", R"(["command-a","command-r"])"},
        {"ollama", root, "qwen3:8b", R"(["llama3.2:latest","qwen3:8b"])"},
        {"bedrock_api", root, "amazon.nova-pro-v1:0", R"(["a.model","z.model"])"},
        {"deepseek", provider.base(), "deepseek-chat", R"(["m1","m2"])"},
        {"groq", provider.base(), "llama-3.3-70b", R"(["m1","m2"])"},
        {"xai", provider.base(), "grok-4", R"(["m1","m2"])"},
        {"together", provider.base(), "meta/llama", R"(["m1","m2"])"},
        {"fireworks", provider.base(), "accounts/fireworks/models/x", R"(["m1","m2"])"},
        {"open_router", provider.base(), "openai/gpt-4.1", R"(["m1","m2"])"},
    };
    for (auto const& c : cases) {
        json request{{"providerId", c.provider}, {"displayName", c.provider}, {"nonSecretConfig", {{"baseUrl", c.base}}}};
        request["authKind"] = c.provider == "ollama" ? "none" : "api_key";
        if (c.provider != "ollama")
            request["secretValues"] = {{"apiKey", secret_key}};
        auto id = ok(run({upsert(request)})[0]).value("id", "");
        auto answers = run({command("llm_provider_account_test", {{"accountId", id}, {"modelId", c.model}}),
                            command("llm_provider_models", {{"accountId", id}})});
        EXPECT_EQ(ok(answers[0])["ok"], true) << c.provider << ": " << answers[0].dump();
        EXPECT_EQ(ok(answers[1]), json::parse(c.models)) << c.provider;
        auto seen = provider.requests();
        ASSERT_GE(seen.size(), 2u);
        // The fake keeps requests from earlier families, so they are counted from the end: the
        // listing came last and the connection test just before it.
        auto const& test_request = seen[seen.size() - 2];
        // Ollama has no key, so the header must be absent, not empty.
        EXPECT_EQ(test_request.header("authorization"),
                  c.provider == "ollama" ? std::nullopt : std::optional<std::string>("Bearer " + std::string(secret_key)))
            << c.provider;
        EXPECT_NE(test_request.body.find("Reply with exactly OK."), std::string::npos) << c.provider;
    }

    json refused{{"providerId", "cohere"}, {"displayName", "refused"}, {"authKind", "api_key"},
                 {"nonSecretConfig", {{"baseUrl", root}}}, {"secretValues", {{"apiKey", "refused-key-0123456789"}}}};
    auto id = ok(run({upsert(refused)})[0]).value("id", "");
    auto failed = ok(run({command("llm_provider_account_test", {{"accountId", id}, {"modelId", "command-r"}})})[0]);
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["errorCode"], "authentication");
    // The provider's message quotes the key; in the message of the answer it is replaced by ***.
    EXPECT_EQ(failed["message"], "Provider 连接失败：HTTP 401: invalid api token ***");
    EXPECT_EQ(all_answers.find(secret_key), std::string::npos);
    EXPECT_EQ(all_answers.find("refused-key-0123456789"), std::string::npos);
}

// The real bound: a provider that accepts the request and stays silent ends the test after the
// 60 s total time-out, as a "timeout" failure that is recorded.
TEST_F(LlmProvidersEndToEnd, SilentProviderTimesOutWithinTheBound)
{
    FakeProvider silent([](auto const&) { return std::nullopt; });
    json request = openai_request();
    request["providerId"] = "openai_compatible";
    request["nonSecretConfig"] = {{"baseUrl", silent.base()}};
    std::string id = ok(run({upsert(request)})[0]).value("id", "");
    // The run helper takes no time limit, so the process is started directly. The limit of 150 s
    // lies well above the 60 s bound: the client must end the wait itself, before the process is
    // stopped from outside.
    ProcessOptions options;
    options.args = {"--data-dir", data.string()};
    options.env["TARVEX_DIAGNOSTIC_LOG_DIR"] = (data / "logs").string();
    options.input = command("llm_provider_account_test", {{"accountId", id}, {"modelId", "m"}}).dump() + "\n";
    options.time_limit = std::chrono::seconds(150);
    auto started = std::chrono::steady_clock::now();
    auto ran = run_process(tarvex_invoke_binary(), options);
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
    auto answer = json::parse(ran.out.substr(0, ran.out.find('\n')));
    EXPECT_EQ(answer["ok"]["errorCode"], "timeout") << answer.dump();
    // One second below the 60 s bound leaves some room in the measured latency, and still rules
    // out an early failure that was reported as a timeout.
    EXPECT_GE(answer["ok"]["latencyMs"].get<std::uint64_t>(), 59'000u);
    EXPECT_LT(waited, test::time_net(std::chrono::seconds(90)));
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM llm_provider_accounts WHERE verification_status = 'failed' "
                                     "AND last_test_error_code = 'timeout'"),
              1);
}

} // namespace
} // namespace tarvex::testing

namespace tarvex::testing {
namespace {

// Anthropic and Gemini accounts against local fakes of their APIs: the upsert, the connection
// test (the probe on each wire, a refused key) and the model discovery (sorted and deduplicated,
// and the recommended models when the listing fails).
TEST_F(LlmProvidersEndToEnd, AnthropicAndGeminiAccountsTestAndListModels)
{
    // What differs between the two families. base_path goes on the end of the account's base URL,
    // chat_path and key_header are what the probe must use, and listing picks a page of models
    // from the request target.
    struct Family {
        std::string provider;
        std::string base_path;
        std::string chat_path;
        std::string key_header;
        json answer;
        std::function<json(std::string const& target)> listing;
        json recommended;
    };
    json message{{"type", "message"}, {"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "Hello"}}}},
                 {"stop_reason", "end_turn"}, {"usage", {{"input_tokens", 3}, {"output_tokens", 1}}}};
    json content{{"candidates", {{{"content", {{"role", "model"}, {"parts", {{{"text", "Hello"}}}}}}, {"finishReason", "STOP"}}}}};
    std::vector<Family> families{
        {"anthropic", "/v1", "/v1/messages", "x-api-key", message,
         [](std::string const& target) {
             // The listing has two pages that overlap: b, a and then b, B. The expected B, a, b
             // needs both pages fetched and merged before duplicates are removed.
             bool second = target.find("after_id=") != std::string::npos;
             return second ? json{{"data", {{{"id", "b"}}, {{"id", "B"}}}}, {"has_more", false}}
                           : json{{"data", {{{"id", "b"}}, {{"id", "a"}}}}, {"has_more", true}, {"last_id", "a"}};
         },
         json::parse(R"(["claude-sonnet-4-6","claude-opus-4-6"])")},
        {"gemini", "/v1beta", "/v1beta/models/gemini-x:generateContent", "x-goog-api-key", content,
         [](std::string const& target) {
             // The same two pages with a page token; the models/ prefix of the names is gone from
             // the expected ids.
             bool second = target.find("pageToken=") != std::string::npos;
             return second ? json{{"models", {{{"name", "models/b"}}, {{"name", "models/B"}}}}}
                           : json{{"models", {{{"name", "models/b"}}, {{"name", "models/a"}}}}, {"nextPageToken", "t"}};
         },
         json::parse(R"(["gemini-2.5-pro","gemini-2.5-flash"])")},
    };
    for (auto const& family : families) {
        SCOPED_TRACE(family.provider);
        FakeCloud cloud([&](CloudRequest const& request) {
            // The question mark keeps the Gemini chat path out, since
            // /v1beta/models/gemini-x:generateContent has /models/ and not /models?. The branch
            // therefore counts on listings having a query.
            if (request.target.find("/models?") != std::string::npos)
                return json_answer(200, family.listing(request.target));
            // Anthropic sends the model id in the body and Gemini in the URL, so both places are
            // searched.
            if (request.body.find("\"bad-key\"") != std::string::npos || request.target.find("bad-key") != std::string::npos)
                return json_answer(401, {{"error", {{"message", "invalid key " + std::string(secret_key)}}}});
            return json_answer(200, family.answer);
        });
        FakeCloud down([](CloudRequest const&) { return json_answer(503, {{"error", {{"message", "down"}}}}); });
        auto account = [&](std::string const& base) {
            return json{{"providerId", family.provider}, {"displayName", family.provider}, {"authKind", "api_key"},
                        {"nonSecretConfig", {{"baseUrl", base + family.base_path}}},
                        {"secretValues", {{"apiKey", secret_key}}}};
        };
        auto created = run({upsert(account(cloud.base())), upsert(account(down.base()))});
        std::string id = ok(created[0]).value("id", "");
        std::string down_id = ok(created[1]).value("id", "");
        auto test = [&](std::string model) {
            return command("llm_provider_account_test", {{"accountId", id}, {"modelId", std::move(model)}});
        };
        // The passing test comes first and the refused key second, and each test overwrites the
        // status: the row ends as failed with authentication, as the query at the end expects. The
        // first test is also the first request the fake sees, so front() below is its probe.
        auto answers = run({test(family.provider == "gemini" ? "gemini-x" : "claude-x"), test("bad-key"),
                            command("llm_provider_models", {{"accountId", id}}),
                            command("llm_provider_models", {{"accountId", down_id}})});
        EXPECT_EQ(ok(answers[0])["ok"], true) << answers[0].dump();
        EXPECT_EQ(ok(answers[1])["errorCode"], "authentication") << answers[1].dump();
        EXPECT_EQ(ok(answers[2]), json::parse(R"(["B","a","b"])"));
        EXPECT_EQ(ok(answers[3]), family.recommended);

        auto probe = cloud.requests().front();
        EXPECT_EQ(probe.target.substr(0, probe.target.find('?')), family.chat_path);
        EXPECT_EQ(probe.header(family.key_header), secret_key);
        auto body = probe.json();
        if (family.provider == "anthropic") {
            EXPECT_EQ(body["model"], "claude-x");
            EXPECT_EQ(body["max_tokens"], 8);
            EXPECT_EQ(body["temperature"], 0.0);
            EXPECT_EQ(body["messages"], json::parse(R"([{"role":"user","content":[{"type":"text","text":"Reply with exactly OK."}]}])"));
        } else {
            EXPECT_EQ(body["generationConfig"], json::parse(R"({"temperature":0.0,"maxOutputTokens":8})"));
            EXPECT_EQ(body["contents"], json::parse(R"([{"role":"user","parts":[{"text":"Reply with exactly OK."}]}])"));
        }
        EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM llm_provider_accounts WHERE id = '" + id +
                                             "' AND verification_status = 'failed' AND last_test_error_code = 'authentication'"),
                  1);
    }
    EXPECT_EQ(all_answers.find(secret_key), std::string::npos);
    EXPECT_EQ(every_file_under(data / "logs").find(secret_key), std::string::npos);
}

} // namespace
} // namespace tarvex::testing

namespace tarvex::testing {
namespace {

// The assistant fallback over an Anthropic account of the user's own as the default route: the
// LLM client sends the Messages request with its system prompt, and the answer's JSON becomes
// the payload for review.
TEST_F(LlmProvidersEndToEnd, AssistantFallbackOverAnAnthropicDefaultRoute)
{
    // The model's result is JSON text inside a text block, so it has to be parsed once more to
    // become the payload.
    json message{{"type", "message"}, {"role", "assistant"},
                 {"content", {{{"type", "text"}, {"text", R"({"name":"Ada","age":36})"}}}},
                 {"stop_reason", "end_turn"}, {"usage", {{"input_tokens", 30}, {"output_tokens", 9}}}};
    FakeCloud cloud([&](CloudRequest const&) { return json_answer(200, message); });
    json account{{"providerId", "anthropic"}, {"displayName", "Claude"}, {"authKind", "api_key"},
                 {"nonSecretConfig", {{"baseUrl", cloud.base() + "/v1"}}}, {"secretValues", {{"apiKey", secret_key}}}};
    std::string id = ok(run({upsert(account)})[0]).value("id", "");
    // Marking the row by SQL sends no probe, so the fallback is the one request the fake sees and
    // requests[0] is it.
    execute_sql(database(), "UPDATE llm_provider_accounts SET verification_status = 'verified' WHERE id = '" + id + "';");
    json route{{"accessMode", "byok"}, {"providerId", "anthropic"}, {"accountId", id}, {"modelId", "claude-sonnet-4-6"}};
    // No context is given here, so this also shows that the request is accepted without one.
    json request{{"node_id", "n1"},
                 {"input", {{"text", "Ada, 36 years"}}},
                 {"prompt_template", "Extract the person from {{input}}"},
                 {"output_schema", {{"type", "object"}}}};
    auto answers = run({command("llm_default_route_set", {{"route", route}}),
                        command("assistant_fallback_process", {{"request", request}})});
    ok(answers[0]);
    auto result = ok(answers[1]);
    EXPECT_EQ(result["schema_id"], "n1.fallback") << answers[1].dump();
    EXPECT_EQ(result["payload"], json::parse(R"({"name":"Ada","age":36})"));
    EXPECT_EQ(result["metadata"]["status"], "Partial");

    auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/messages");
    EXPECT_EQ(requests[0].header("x-api-key"), secret_key);
    auto body = requests[0].json();
    EXPECT_EQ(body["model"], "claude-sonnet-4-6");
    // The Messages API takes the system prompt as a field of its own, so messages holds the user's
    // turn alone.
    EXPECT_TRUE(body["system"].is_string() && !body["system"].get<std::string>().empty()) << body.dump();
    ASSERT_EQ(body["messages"].size(), 1u);
    // The user's turn must contain the input text, which shows that the placeholder was filled
    // before sending.
    EXPECT_NE(body["messages"][0]["content"][0]["text"].get<std::string>().find("Ada, 36 years"), std::string::npos);
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM llm_request_audit WHERE provider_id = 'anthropic' AND "
                                     "status = 'succeeded'"),
              1);
    EXPECT_EQ(all_answers.find(secret_key), std::string::npos);
}

} // namespace
} // namespace tarvex::testing
