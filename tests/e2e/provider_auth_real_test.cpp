// Provider sign-in end to end: the real sign-in helper on the managed Node with the bundled
// runtime's provider authentication, its prompt answered through the front-end command, and the
// key kept in the real Secret Service (this program runs inside run_with_keyring.sh), never in
// the agent folder.

#include <gtest/gtest.h>

#include <fstream>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"
#include "platform/credential_store.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Takes one API-key account through sign-in, check and sign-out by running the invoke program as a
// separate process for each batch of commands. The fixture creates the account, and the batches
// share its id and one data folder, so a later batch reads what an earlier one stored. Results are
// judged from the JSON answers, from the keyring entry read directly, and from a search of the
// files on disk for the key's text. A second test lists the catalogue and sends requests that must
// be refused without changing the account's status.
fs::path const app_resources = TARVEX_APP_RESOURCE_DIR;
constexpr std::string_view signed_in_key = "sk-signed-in-through-the-helper-0123";

// A missing root or an iteration error ends the walk with whatever was read so far, which for a
// missing root is an empty string. That is why the sign-in test first expects the agent folder to
// exist and then searches it.
std::string every_file_under(fs::path const& root)
{
    std::string all;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (!it->is_regular_file())
            continue;
        std::ifstream in(it->path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
}

class RealProviderAuth : public ::testing::Test {
protected:
    // The account starts with a different key from the one signed in later, so finding
    // signed_in_key in the keyring proves that sign-in replaced it. An answer without "ok" makes
    // at() throw, which fails the test before its body runs.
    RealProviderAuth()
    {
        place_invoke_beside_resources(program_dir.path(), app_resources);
        auto created = run({command("llm_provider_account_upsert",
                                    {{"request",
                                      {{"providerId", "openai"},
                                       {"displayName", "Mine"},
                                       {"authKind", "api_key"},
                                       {"secretValues", {{"apiKey", "sk-before-sign-in"}}}}}})});
        account_id = created.answers.at(0).at("ok").at("id").get<std::string>();
    }
    fs::path program() const { return program_dir.path() / "tarvex-invoke"; }
    // A nonzero exit code is recorded as a failure but does not stop the test, so the caller still
    // gets the answers and can print them.
    InvokeRun run(std::vector<json> const& commands)
    {
        auto ran = invoke_program(program(), data.path(), commands);
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
        return ran;
    }
    // The lookup result is wrapped twice, and an empty value at either layer gives nullopt.
    std::optional<std::string> keyring_entry() const
    {
        auto found = platform::make_secret_service_store()->lookup("tarvex.llm.v1", "provider-account:" + account_id);
        if (!found || !*found)
            return std::nullopt;
        return **found;
    }
    // An account that is not listed gives a null value, on which the callers' at() throws, so a
    // vanished row cannot pass for a matching one.
    json account_row()
    {
        auto listed = run({command("llm_provider_accounts")});
        for (auto const& account : listed.answers.at(0).at("ok"))
            if (account.at("id") == account_id)
                return account;
        return json();
    }

    TempDir program_dir;
    TempDir data;
    std::string account_id;
};

TEST_F(RealProviderAuth, SignInCheckAndSignOutAnApiKeyAccount)
{
    // The start command does not finish until its prompt is answered, so it is detached to let the
    // same batch go on and answer it.
    json const start = {{"cmd", "llm_provider_auth_start"},
                        {"args", {{"request", {{"accountId", account_id}, {"authType", "api_key"}}}}},
                        {"detach", true}};
    // The conditions are JSON pointers into the event, so another extension's request under the
    // same event name is not taken for this prompt.
    json const wait_prompt = {{"wait_event", "agent:extension-ui-request"},
                              {"where", {{"/extensionId", "pi-provider-auth"}, {"/method", "input"}}},
                              {"timeout_ms", 120'000}};
    json respond = command("agent_extension_ui_respond", {{"response", {{"value", signed_in_key}}}});
    // The prompt's id is known only once the event has arrived, so it is copied from the event's
    // "/id" into "/response/id" of these arguments.
    respond["args_from_waited"] = {{"/response/id", "/id"}};
    // Five commands give four answers, because the detached start answers only at wait_detached:
    // index 0 is the prompt, 1 the response to it, 2 the outcome of the start and 3 the check.
    auto ran = run({start, wait_prompt, respond, {{"wait_detached", 120'000}}, command("llm_provider_auth_check", {{"accountId", account_id}})});
    ASSERT_EQ(ran.answers.size(), 4u) << ran.err;
    auto const& prompt = ran.answers.at(0).at("waited").at("payload");
    EXPECT_EQ(prompt.at("sessionId"), "__provider_auth__");
    EXPECT_EQ(prompt.at("inputType"), "secret");
    EXPECT_TRUE(prompt.at("id").get<std::string>().starts_with("provider-auth:"));
    EXPECT_EQ(ran.answers.at(1), json({{"ok", nullptr}}));
    auto const& started = ran.answers.at(2);
    EXPECT_EQ(started.at("detached"), "llm_provider_auth_start");
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    EXPECT_EQ(started.at("ok").at("providerId"), "openai");
    EXPECT_EQ(started.at("ok").at("accountId"), account_id);
    EXPECT_EQ(started.at("ok").at("authenticated"), true);
    EXPECT_EQ(started.at("ok").at("authType"), "api_key");
    ASSERT_TRUE(ran.answers.at(3).contains("ok")) << ran.answers.at(3).dump();
    EXPECT_EQ(ran.answers.at(3).at("ok").at("authenticated"), true);

    // The key is the account's credential in the Secret Service, and nowhere in the agent folder.
    auto entry = keyring_entry();
    ASSERT_TRUE(entry);
    auto payload = json::parse(*entry);
    ASSERT_TRUE(payload.contains("credential")) << *entry;
    auto const& stored = payload.at("credential");
    // The credential may be stored as an object or as a string of JSON. Both are brought to a
    // parsed value, so spacing and key order do not affect the comparison.
    auto credential = stored.is_string() ? json::parse(stored.get<std::string>()) : stored;
    EXPECT_EQ(credential, json({{"type", "api_key"}, {"key", signed_in_key}}));
    auto agent_folder = data.path() / "agent-runtime" / "pi-agent";
    EXPECT_TRUE(fs::exists(agent_folder));
    EXPECT_EQ(every_file_under(agent_folder).find(signed_in_key), std::string::npos);
    EXPECT_EQ(every_file_under(data.path() / "logs").find(signed_in_key), std::string::npos);
    EXPECT_EQ(account_row().at("verificationStatus"), "verified");

    auto out = run({command("llm_provider_auth_logout", {{"accountId", account_id}}),
                    command("llm_provider_auth_check", {{"accountId", account_id}})});
    ASSERT_TRUE(out.answers.at(0).contains("ok")) << out.answers.at(0).dump();
    EXPECT_EQ(out.answers.at(0).at("ok").at("authenticated"), false);
    EXPECT_EQ(out.answers.at(1).at("ok").at("authenticated"), false);
    EXPECT_EQ(keyring_entry(), std::nullopt);
    // The account outlives its credential: the row is still listed after sign-out, now failed with
    // the missing credential as its reason.
    auto row = account_row();
    EXPECT_EQ(row.at("verificationStatus"), "failed");
    EXPECT_EQ(row.at("lastTestErrorCode"), "credential_missing");
}

TEST_F(RealProviderAuth, CatalogueAndRefusedRequests)
{
    auto ran = run({command("llm_provider_auth_catalog"),
                    command("llm_provider_auth_start", {{"request", {{"accountId", account_id}, {"authType", "OAuth"}}}}),
                    command("llm_provider_auth_start",
                            {{"request", {{"accountId", account_id}, {"authType", "api_key"}, {"providerId", "openai"}}}}),
                    command("agent_extension_ui_respond", {{"response", {{"id", "provider-auth:gone"}, {"value", "x"}}}})});
    ASSERT_EQ(ran.answers.size(), 4u) << ran.err;
    ASSERT_TRUE(ran.answers.at(0).contains("ok")) << ran.answers.at(0).dump();
    // Stays null if the catalogue has no openai entry, which the assertion after the loop catches
    // before the fields are read.
    json openai;
    for (auto const& item : ran.answers.at(0).at("ok"))
        if (item.at("providerId") == "openai")
            openai = item;
    ASSERT_TRUE(openai.is_object());
    EXPECT_EQ(openai.at("authMethods").at(0).at("authType"), "api_key");
    EXPECT_EQ(openai.at("authMethods").at(0).at("interactive"), true);
    EXPECT_FALSE(openai.at("modelIds").empty());
    EXPECT_EQ(ran.answers.at(1), json({{"err", "非法输入: Pi auth type must be api_key or oauth"}}));
    EXPECT_TRUE(ran.answers.at(2).at("err").get<std::string>().find("providerId") != std::string::npos)
        << ran.answers.at(2).dump();
    // The run commands answer fault records; the text itself stays in the log.
    EXPECT_EQ(ran.answers.at(3).at("err").at("code"), "TVX-CORE-9001") << ran.answers.at(3).dump();
    // Neither refused start moved the account from the status it had when it was created.
    EXPECT_EQ(account_row().at("verificationStatus"), "unverified");
}

} // namespace
} // namespace tarvex::testing
