// Provider sign-in through the helper: one run's protocol with a stand-in helper (every way of
// breaking it, the request line and environment, the prompt relay, the time limit), the channel
// it gets, the records read from its results, and the commands' outcomes on the account.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_runtime/provider_auth_run.hpp"
#include "bound_session_fixture.hpp"
#include "agent_control/credential_adapter.hpp"
#include "llm/provider/service.hpp"

namespace tarvex::agent_runtime::test {
namespace {

namespace asio = boost::asio;

// A provider sign-in run is driven end to end here against a scripted helper. The fixture copies
// the script into the service's resource folder, a test writes behaviour.json to choose what the
// script does, and the run or a sign-in command is then started on the service. Results are
// checked from four sides: the returned value or error, the events emitted to the front end, the
// script's own log of its starts, and the account row in the store. The behaviour has to be
// written before the run starts, and the service object `auth` carries the pending prompts and the
// time limit between the calls of one test.
fs::path const fake_provider_auth = TARVEX_TEST_FAKE_PROVIDER_AUTH;
fs::path const resource_sources = TARVEX_TEST_RESOURCE_SOURCES;
// Puts the scripted helper under the name provider-auth.mjs beside the two scripts taken from the
// resource sources, then points `auth` at the fixture's service. Tests that only need a finished
// run go through helper(); the one that answers prompts midway spawns the run itself.
class ProviderAuthRun : public BoundSessionFixture {
protected:
    ProviderAuthRun()
    {
        // Without copy options this throws when the target exists, so the resource folder must not
        // already hold a provider-auth.mjs.
        fs::copy_file(fake_provider_auth, helper_dir() / "provider-auth.mjs");
        for (auto name : {"control-client.mjs", "host-config.mjs"})
            fs::copy_file(resource_sources / name, helper_dir() / name);
        // Not owned: the fixture keeps the service.
        auth.agent = std::shared_ptr<AgentRuntimeService>(agent.get(), [](AgentRuntimeService*) {});
    }
    fs::path helper_dir() const { return directory.path() / "res" / "agent-runtime"; }
    // A later call replaces the earlier behaviour, which is how one test walks through many cases
    // with the same fixture.
    void behave(json behaviour) { write(helper_dir() / "behaviour.json", behaviour.dump()); }
    // The text is the script's output byte for byte: no newline is added, so a case has to bring
    // its own line ending, and an empty text means no output.
    void answer_raw(std::string text) { behave({{"mode", "raw"}, {"text", std::move(text)}}); }
    // Blocks the test thread until the run has ended. With the defaults it asks for the catalogue
    // without an account, so both optional fields of the request are null.
    Result<json> helper(std::string action = "catalog", std::optional<std::string> account = std::nullopt,
                        std::optional<std::string> auth_type = std::nullopt)
    {
        return run(run_provider_auth_helper(auth, std::move(action), std::move(account), std::move(auth_type)));
    }
    // Folds both outcomes into one string so that a table can hold either. The "ok: " prefix keeps
    // a result apart from an error text: a result of 1 reads "ok: 1", while an error reads as its
    // bare message.
    std::string failure(Result<json> const& outcome) const
    {
        return outcome ? "ok: " + outcome->dump() : outcome.error().message();
    }
    // Yields one entry per logged start, in order, with the request, the account map and the
    // environment names the script saw. Before the first start there is no log, the stream fails
    // to open and the list is empty, so its size counts the helpers started in this test.
    std::vector<json> runs() const
    {
        std::vector<json> out;
        std::ifstream in(helper_dir() / "auth.log");
        for (std::string line; std::getline(in, line);)
            out.push_back(json::parse(line));
        return out;
    }
    // Reads the row from the store at the time of the call, so a test sees what a command has just
    // recorded. The account "acc" must exist, since the result is dereferenced unchecked.
    llm::provider::ProviderAccount stored_account()
    {
        return *run(llm::provider::get_provider_account(*providers, "acc"));
    }

    // As a member of the derived class it is destroyed before the base fixture, so the unowned
    // service pointer inside it does not outlive the service.
    ProviderAuthService auth;
};

TEST_F(ProviderAuthRun, EveryProtocolBreachHasItsText)
{
    std::string const invalid = "provider auth helper returned invalid JSON";
    // `outcome` is the text that failure() gives. The rows fix some fine distinctions: a carriage
    // return before the newline is accepted, the first of two results wins, a null result is a
    // result while an absent one is an error, and an empty error message stays empty while an
    // absent one gets the default text.
    struct Case {
        std::string output;
        std::string outcome;
    } const cases[] = {
        {"a log line\n", invalid},
        {"\n", invalid},
        {"{\"type\":\"result\"\n", invalid},
        {"{\"type\":\"result\",\"result\":{\"a\":1}}\r\n", "ok: {\"a\":1}"},
        {"{\"type\":\"result\",\"result\":null}\n", "ok: null"},
        {"{\"type\":\"result\",\"result\":1}\n{\"type\":\"result\",\"result\":2}\n", "ok: 1"},
        {"{\"type\":\"result\"}\n", "provider auth helper returned no result"},
        {"{\"type\":\"error\"}\n", "Pi provider authentication failed"},
        {"{\"type\":\"error\",\"message\":\"\"}\n", ""},
        {"{\"type\":\"error\",\"message\":\"no key\"}\n", "no key"},
        {"{\"type\":\"mystery\"}\n", "provider auth helper returned an unknown frame"},
        {"{\"type\":3}\n", "provider auth helper returned an unknown frame"},
        {"[1]\n", "provider auth helper returned an unknown frame"},
        {"{\"type\":\"prompt\",\"prompt\":{}}\n", "provider auth prompt has no id"},
        {"{\"type\":\"prompt\",\"id\":\"provider-auth:1\"}\n", "provider auth prompt is missing"},
        {"", "provider auth helper exited without a result"},
    };
    for (auto const& c : cases) {
        answer_raw(c.output);
        EXPECT_EQ(failure(helper()), c.outcome) << c.output;
    }
    // Exit code 0 alone is no success: without a result frame the run still fails.
    behave({{"mode", "exit"}, {"code", 0}});
    EXPECT_EQ(failure(helper()), "provider auth helper exited without a result");
    // A line past the control frame's limit is not read into memory as a frame.
    behave({{"mode", "huge"}});
    // Kept as a result instead of going through failure(), because the error's kind is checked
    // here as well as its text.
    auto huge = helper();
    ASSERT_FALSE(huge) << "the oversized line was read as a frame";
    EXPECT_EQ(huge.error().message(), invalid);
    EXPECT_EQ(huge.error().kind(), AppErrorKind::RuntimeUnavailable);
}

TEST_F(ProviderAuthRun, TheRequestAndEnvironmentNameOnlyTheAccount)
{
    behave({{"mode", "result"}, {"result", json::array()}});
    ASSERT_TRUE(helper());
    ASSERT_TRUE(helper("check", std::string("acc")));
    auto sent = runs();
    ASSERT_EQ(sent.size(), 2u);
    // The dump can be compared as text because the JSON library sorts object keys: action,
    // authType, providerId. Without an account the last two are null and the map is an empty
    // object.
    EXPECT_EQ(sent[0].at("request").dump(), R"({"action":"catalog","authType":null,"providerId":null})");
    EXPECT_EQ(sent[0].at("map"), "{}");
    // The helper is given Pi's id for the account's provider kind, not the account id. The account
    // id travels in the map, as {pi id: "acc"}.
    auto const pi = agent_control::map_pi_provider_id("openai_compatible");
    EXPECT_EQ(sent[1].at("request").dump(), R"({"action":"check","authType":null,"providerId":")" + pi + R"("})");
    EXPECT_EQ(sent[1].at("map"), json({{pi, "acc"}}).dump());
    // The channel's token comes on a descriptor; nothing else of ours but the allow-list.
    for (auto const& name : sent[1].at("env")) {
        auto const text = name.get<std::string>();
        // The check works on names, so a variable outside this list fails the test even if its
        // value is harmless.
        EXPECT_TRUE(text == "TARVEX_AGENT_CONTROL_FD" || text == "TARVEX_PROVIDER_ACCOUNT_MAP" ||
                    text == "TARVEX_AGENT_DATA_DIR" || text == "PATH" || text == "HOME" || text == "TMPDIR" ||
                    text == "LANG" || text == "LC_ALL" || text == "TEMP" || text == "TMP" || text == "SHELL" ||
                    text == "PWD" || text == "NODE_PATH" || text.starts_with("TARVEX_PLATFORM_NODE_"))
            << text;
        // Needed beside the list above, which admits whatever starts with TARVEX_PLATFORM_NODE_: a
        // name such as TARVEX_PLATFORM_NODE_TOKEN would pass there and fails here.
        EXPECT_EQ(text.find("TOKEN"), std::string::npos) << text;
    }
    // The expected text is taken from the account lookup itself, so the test demands that the run
    // hands on the lookup's error and does not depend on its wording.
    auto missing = helper("check", std::string("nobody"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              run(llm::provider::get_provider_account(*providers, "nobody")).error().message());
    EXPECT_EQ(runs().size(), 2u); // an unknown account starts nothing
}

TEST_F(ProviderAuthRun, PromptsReachTheFrontEndAndAnswersTheHelper)
{
    // The script sends a notice, a secret prompt and a select prompt, waits for two answers, and
    // returns the answer lines it read as its result. That lets the test compare what reached the
    // helper's standard input.
    behave({{"mode", "prompt"},
            {"answers", 2},
            {"prompts",
             {{{"type", "notify"}, {"event", {{"type", "auth_url"}, {"url", "https://sign.in"}}}},
              {{"type", "prompt"}, {"id", "provider-auth:key"}, {"prompt", {{"type", "secret"}, {"message", "Key?"}}}},
              {{"type", "prompt"},
               {"id", "provider-auth:pick"},
               {"prompt", {{"type", "select"}, {"options", {{{"id", "a"}, {"label", "A"}}, {{"label", "B"}}}}}}}}}});
    // Spawned instead of run to its end, since the run cannot finish until this same thread has
    // delivered both answers.
    auto running = asio::co_spawn(runtime.io(), run_provider_auth_helper(auth, "login", std::string("acc"), "api_key"),
                                  asio::use_future);
    // Only waits for the three events; the size check below is what fails when they did not come,
    // or when there are more than three.
    tarvex::testing::eventually([&] { return emitted("agent:extension-ui-request").size() >= 3; });
    auto events = emitted("agent:extension-ui-request");
    ASSERT_EQ(events.size(), 3u);
    auto const& notice = events[0].second;
    // The notice frame carries no id of its own, so the run makes one with this prefix. Its
    // message is the URL because the event has no instructions.
    EXPECT_TRUE(notice.at("id").get<std::string>().starts_with("provider-auth-notify:"));
    EXPECT_EQ(notice.at("message"), "https://sign.in");
    // The run id is made for the run, so it is read from the first event and then required in the
    // prompt's payload. Its 36 characters are the length of a UUID in text form.
    auto const run_id = notice.at("executionId").get<std::string>();
    EXPECT_EQ(run_id.size(), 36u);
    // Comparing the whole dump also fails on a member too many, which checks member by member
    // would let through.
    EXPECT_EQ(events[1].second.dump(),
              json({{"version", "agent.extension_ui.v1"}, {"type", "extension_ui_request"}, {"id", "provider-auth:key"},
                    {"executionId", run_id}, {"sessionId", "__provider_auth__"}, {"extensionId", "pi-provider-auth"},
                    {"method", "input"}, {"title", "Key?"}, {"inputType", "secret"}})
                  .dump());
    // The second option has a label but no id, so it cannot be chosen and is left out.
    EXPECT_EQ(events[2].second.at("options"), json({"a"}));

    // Answered in the opposite order to the asking, which shows that an answer finds its prompt by
    // id and not by position.
    ASSERT_TRUE(run(deliver_provider_auth_answer(auth, {"provider-auth:pick", std::string("a"), {}, {}})));
    ASSERT_TRUE(run(deliver_provider_auth_answer(auth, {"provider-auth:key", {}, {}, true})));
    auto outcome = running.get();
    ASSERT_TRUE(outcome) << outcome.error().message();
    // The lines stand in the order of delivery. The cancelled prompt's line has no value member.
    EXPECT_EQ(outcome->dump(), R"([{"id":"provider-auth:pick","type":"prompt_response","value":"a"},)"
                               R"({"cancelled":true,"id":"provider-auth:key","type":"prompt_response"}])");
    EXPECT_FALSE(auth.is_pending("provider-auth:key"));
}

// The time-out is what this test is about, so it stays short; what it checks must not hang on how
// soon a busy machine lets Node start the helper. A helper cut before it had started its sleeper
// and asked its prompt is cut again with twice the bound, until one was asking when it was cut.
TEST_F(ProviderAuthRun, ATimeOutEndsTheTreeAndItsPrompts)
{
    behave({{"mode", "hang"}, {"prompt", {{"type", "prompt"}, {"id", "provider-auth:wait"}, {"prompt", "Key?"}}}});
    int helper_pid = 0;
    int sleeper = 0;
    std::size_t asked = 0;
    // The limits tried are 1.5, 3, 6, 12, 24 and 48 seconds, so at most six runs; the loop ends at
    // the first one whose prompt reached the front end.
    for (std::chrono::milliseconds limit{1500}; asked == 0 && limit <= std::chrono::seconds(48); limit *= 2) {
        // Removed so that the pids read below belong to this attempt and not to an earlier one.
        fs::remove(helper_dir() / "pids.log");
        // The emitted events add up over the attempts, so this attempt's prompts are the
        // difference between the two counts.
        auto const asked_before = emitted("agent:extension-ui-request").size();
        auth.helper_timeout = limit;
        auto outcome = helper("login", std::string("acc"), std::string("api_key"));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind(), AppErrorKind::Timeout);
        EXPECT_EQ(outcome.error().message(), "Pi provider authentication timed out");
        // Holds whether or not the helper got as far as asking: the end of the run leaves no
        // prompt behind.
        EXPECT_FALSE(auth.is_pending("provider-auth:wait"));
        asked = emitted("agent:extension-ui-request").size() - asked_before;
        std::ifstream in(helper_dir() / "pids.log");
        // Both pids count or neither does. A missing or half-written file sets both to 0, so a pid
        // is not paired with one from another attempt.
        if (!(in >> helper_pid >> sleeper))
            helper_pid = sleeper = 0;
    }
    ASSERT_EQ(asked, 1u) << "no helper asked its prompt before its time-out";
    // Guards the checks below, which say something about the tree only when real pids were read.
    ASSERT_GT(sleeper, 0);
    // An answer that comes after the time-out meets a prompt already gone and is refused, not
    // written to a dead process.
    auto late = run(deliver_provider_auth_answer(auth, {"provider-auth:wait", std::string("k"), {}, {}}));
    EXPECT_EQ(late.error().message(), "provider auth UI request is no longer pending");
    // The processes may vanish a little after the run has returned, so the test waits first; the
    // two checks after it tell which of them survived.
    tarvex::testing::eventually(
        [&] { return !tarvex::testing::process_alive(helper_pid) && !tarvex::testing::process_alive(sleeper); });
    EXPECT_FALSE(tarvex::testing::process_alive(helper_pid));
    EXPECT_FALSE(tarvex::testing::process_alive(sleeper));
}

TEST_F(ProviderAuthRun, TheChannelServesTheAccountsRouteAlone)
{
    auto const pi = agent_control::map_pi_provider_id("openai_compatible");
    // Each label maps to a method and its parameters, and the script reports the channel's reply
    // under the same label.
    behave({{"mode", "control"},
            {"calls",
             {{"own", {"credential.read", {{"providerId", pi}, {"accountId", "acc"}}}},
              {"other", {"credential.read", {{"providerId", "anthropic"}, {"accountId", "acc"}}}},
              {"tools", {"tool.list", nullptr}},
              {"call",
               {"tool.call",
                {{"name", "file_read"}, {"callId", "c1"}, {"capabilityId", "x"}, {"schemaHash", "y"},
                 {"approvalGranted", true}, {"arguments", json::object()}}}}}}});
    auto answered = helper("check", std::string("acc"));
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_EQ(answered->at("own").at("result").at("credential").at("key"), "sk-test");
    // The account is the right one here, but the provider is not the account's, and that alone is
    // enough to be refused.
    EXPECT_EQ(answered->at("other").at("code"), "forbidden");
    // Listing tools is answered, not refused; the list is simply empty.
    EXPECT_EQ(answered->at("tools").at("result").at("tools").size(), 0u);
    EXPECT_TRUE(answered->at("call").contains("code")) << answered->at("call").dump();

    // Without an account no route is served.
    auto none = helper();
    ASSERT_TRUE(none);
    // The behaviour file is unchanged, so the script repeats the call that succeeded above. Only
    // the missing account makes the difference.
    EXPECT_EQ(none->at("own").at("code"), "forbidden");
}

TEST(ProviderAuthRecords, CatalogueAndStatusAreReadStrictly)
{
    // The unknown member "extra" is accepted in the input and missing from the expected output, so
    // the reader takes the fields it knows and drops the rest.
    auto catalog = read_provider_auth_catalog(json::parse(
        R"([{"providerId":"openai","displayName":"OpenAI","extra":1,
             "authMethods":[{"authType":"api_key","label":"OpenAI API key","interactive":true},
                            {"authType":"oauth","label":"Sign in","interactive":false}],
             "modelIds":["m1"]}])"));
    ASSERT_TRUE(catalog) << catalog.error().message();
    // The expected text has providerId before displayName, so the order of the members is part of
    // what is checked.
    EXPECT_EQ(provider_auth_catalog_item_json(catalog->at(0)).dump(),
              R"({"providerId":"openai","displayName":"OpenAI","authMethods":[{"authType":"api_key","label":"OpenAI API key",)"
              R"("interactive":true},{"authType":"oauth","label":"Sign in","interactive":false}],"modelIds":["m1"]})");
    EXPECT_TRUE(provider_auth_catalog_has_method(*catalog, "openai", "api_key"));
    EXPECT_FALSE(provider_auth_catalog_has_method(*catalog, "openai", "oauth")); // not interactive
    EXPECT_FALSE(provider_auth_catalog_has_method(*catalog, "OpenAI", "api_key"));

    // The broken inputs are an object in place of the list, null, an item without modelIds, and a
    // method without its interactive member.
    for (auto const* broken : {R"({})", R"(null)", R"([{"providerId":"p","displayName":"d","authMethods":[]}])",
                               R"([{"providerId":"p","displayName":"d","authMethods":[{"authType":"x","label":"l"}],"modelIds":[]}])"}) {
        auto read = read_provider_auth_catalog(json::parse(broken));
        ASSERT_FALSE(read) << broken;
        EXPECT_EQ(read.error().kind(), AppErrorKind::Serialization) << broken;
    }

    // The helper's result names no account here. The id comes from the second argument, and the
    // absent authType and source are written out as null.
    auto status = provider_auth_status_from_result(json::parse(R"({"providerId":"openai","authenticated":false})"), "acc");
    ASSERT_TRUE(status);
    EXPECT_EQ(provider_auth_status_json(*status).dump(),
              R"({"providerId":"openai","accountId":"acc","authenticated":false,"authType":null,"source":null})");
    auto other = provider_auth_status_from_result(
        json::parse(R"({"providerId":"p","accountId":"else","authenticated":true,"authType":"api_key","source":"s","x":1})"),
        "acc");
    ASSERT_TRUE(other);
    // The caller's account wins over the "else" that the result claims, so a helper cannot shift
    // its status to another account.
    EXPECT_EQ(other->account_id, "acc");
    EXPECT_EQ(other->auth_type, "api_key");
    // The string "yes" is not turned into a boolean; a wrong type is an error just as a missing
    // member is.
    for (auto const* broken : {R"(null)", R"({"authenticated":true})", R"({"providerId":"p","authenticated":"yes"})"})
        EXPECT_EQ(provider_auth_status_from_result(json::parse(broken), "acc").error().kind(), AppErrorKind::Serialization)
            << broken;

    // Here an unknown member is an error, unlike in the helper's records above.
    EXPECT_FALSE(read_json<ProviderAuthStartRequest>(json::parse(R"({"accountId":"a","authType":"api_key","providerId":"p"})")));
    EXPECT_TRUE(read_json<ProviderAuthStartRequest>(json::parse(R"({"accountId":"a","authType":"api_key"})")));
}

TEST_F(ProviderAuthRun, CommandsRecordTheirOutcomeOnTheAccount)
{
    auto const pi = agent_control::map_pi_provider_id("openai_compatible");
    // One method of each sort: oauth is listed but not interactive, api_key is interactive. A
    // start with oauth therefore fails on the flag and not because the method is unknown.
    json const catalog = json::array({{{"providerId", pi},
                                       {"displayName", "P"},
                                       {"authMethods", {{{"authType", "oauth"}, {"label", "o"}, {"interactive", false}},
                                                        {{"authType", "api_key"}, {"label", "k"}, {"interactive", true}}}},
                                       {"modelIds", json::array()}}});
    // Each action gets its own behaviour, since one command may start the helper more than once: a
    // start first asks for the catalogue and then logs in. A null argument leaves its action out
    // of the file.
    auto answers = [&](json check, json login = json(), json logout = json()) {
        json by_action{{"catalog", {{"mode", "result"}, {"result", catalog}}}};
        by_action["check"] = std::move(check);
        if (!login.is_null())
            by_action["login"] = std::move(login);
        if (!logout.is_null())
            by_action["logout"] = std::move(logout);
        behave({{"byAction", by_action}});
    };
    // The reply names the account "other", so the table's check for "acc" shows that commands
    // report the account they were called for.
    auto status = [](json authenticated) {
        return json{{"mode", "result"}, {"result", {{"providerId", "p"}, {"accountId", "other"}, {"authenticated", authenticated}}}};
    };

    // Refused before any login run.
    auto wrong_case = run(start_provider_auth(auth, {"acc", "OAuth"}));
    EXPECT_EQ(wrong_case.error().message(), "Pi auth type must be api_key or oauth");
    EXPECT_EQ(wrong_case.error().kind(), AppErrorKind::InvalidInput);
    answers(status(true));
    // The method type is valid, so this start gets as far as reading the catalogue before it is
    // refused.
    auto not_interactive = run(start_provider_auth(auth, {"acc", "oauth"}));
    EXPECT_EQ(not_interactive.error().message(), "Pi provider does not expose this interactive auth method");
    auto actions = [&] {
        std::vector<std::string> out;
        for (auto const& entry : runs())
            out.push_back(entry.at("request").at("action"));
        return out;
    };
    // A single entry covers both refusals: the misspelt type started no helper, and the oauth
    // start ran the catalogue but no login.
    EXPECT_EQ(actions(), std::vector<std::string>{"catalog"});
    EXPECT_EQ(stored_account().verification_status, "verified"); // unchanged

    // `ok` tells whether the command returns a status, `recorded` and `code` what the account row
    // holds afterwards. The two can differ: a start that ends not signed in returns a value and is
    // still recorded as failed with credential_missing. An empty `code` expects NULL in the
    // column.
    struct Case {
        char const* name;
        json check;
        json login;
        json logout;
        std::function<Result<ProviderAuthStatus>()> command;
        bool ok;
        char const* recorded;
        std::optional<std::string> code;
    } const cases[] = {
        {"start signed in", status(true), status(true), {}, [&] { return run(start_provider_auth(auth, {"acc", "api_key"})); },
         true, "verified", std::nullopt},
        {"start not signed in", status(true), status(false), {}, [&] { return run(start_provider_auth(auth, {"acc", "api_key"})); },
         true, "failed", "credential_missing"},
        {"start fails", status(true), {{"mode", "raw"}, {"text", "{\"type\":\"error\"}\n"}}, {},
         [&] { return run(start_provider_auth(auth, {"acc", "api_key"})); }, false, "failed", "authentication"},
        {"check not signed in", status(false), {}, {}, [&] { return run(check_provider_auth(auth, "acc")); }, true, "failed",
         "credential_missing"},
        {"check signed in", status(true), {}, {}, [&] { return run(check_provider_auth(auth, "acc")); }, true, "verified",
         std::nullopt},
        {"check fails", {{"mode", "exit"}}, {}, {}, [&] { return run(check_provider_auth(auth, "acc")); }, false, "failed",
         "auth_check_failed"},
        {"logout still signed in", status(true), {}, status(true), [&] { return run(logout_provider_auth(auth, "acc")); }, true,
         "failed", "credential_missing"},
    };
    for (auto const& c : cases) {
        // Has to come before the command, which starts the helpers that read this file.
        answers(c.check, c.login, c.logout);
        // Each case starts from a verified account, so a record that did not happen shows.
        sql("UPDATE llm_provider_accounts SET verification_status = 'verified', last_test_error_code = NULL WHERE id = 'acc'");
        auto outcome = c.command();
        EXPECT_EQ(outcome.has_value(), c.ok) << c.name;
        if (outcome) {
            EXPECT_EQ(outcome->account_id, "acc") << c.name;
        }
        auto account = stored_account();
        EXPECT_EQ(account.verification_status, c.recorded) << c.name;
        EXPECT_EQ(account.last_test_error_code, c.code) << c.name;
    }

    // A failed logout run records nothing; a result that is no status is returned after the record.
    answers(status(true), {}, {{"mode", "exit"}});
    sql("UPDATE llm_provider_accounts SET verification_status = 'verified' WHERE id = 'acc'");
    EXPECT_FALSE(run(logout_provider_auth(auth, "acc")));
    EXPECT_EQ(stored_account().verification_status, "verified");
    answers(status(true), {}, {{"mode", "result"}, {"result", "signed out"}});
    auto unread = run(logout_provider_auth(auth, "acc"));
    EXPECT_EQ(unread.error().kind(), AppErrorKind::Serialization);
    EXPECT_EQ(stored_account().last_test_error_code, "credential_missing");

    // A check that outruns the limit is recorded as a failed check.
    auth.helper_timeout = std::chrono::milliseconds(1000);
    answers({{"mode", "hang"}});
    auto late = run(check_provider_auth(auth, "acc"));
    EXPECT_EQ(late.error().message(), "Pi provider authentication timed out");
    // The row held credential_missing until now, so this value can only come from the check that
    // timed out.
    EXPECT_EQ(stored_account().last_test_error_code, "auth_check_failed");
}

} // namespace
} // namespace tarvex::agent_runtime::test
