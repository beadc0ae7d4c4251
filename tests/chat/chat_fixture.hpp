/*
 * Lets a test run a chat command by name and read its JSON answer, with the database, settings and
 * desktop services of its own process. A call goes through the dispatcher, which reaches the
 * engine and the settings store through the shared app state, and the calling thread waits until
 * the responder delivers the answer. The other helpers write rows or settings directly, so a test
 * can set up a state, issue a call and then query what it left behind. All of them share one
 * engine and one runtime, and the constructor registers the state before any call can be made.
 */
#pragma once
// The chat commands behind the real dispatcher, over a real database in a temporary folder, with
// the settings store and headless dialogs as managed state and services.

#include <algorithm>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "dispatch/dispatcher.hpp"
#include "chat/commands/chat_commands.hpp"
#include "config/settings_fixture.hpp"
#include "platform/dialogs.hpp"
#include "platform/opener.hpp"
#include "platform/shell/headless_window.hpp"
#include "support/linear_cost.hpp"
#include "support/time_net.hpp"

namespace tarvex::testing {

// A default Answer is a failure with a null body, which is what a call that timed out returns.
struct Answer {
    bool ok = false;
    nlohmann::json body;
    nlohmann::ordered_json ordered; // the same, keys in the order answered
};

class ChatTest : public SettingsTest {
protected:
    ChatTest()
    {
        auto record = config::default_app_settings();
        // Commands start with user-1 signed in, so rows seeded for this user are the ones that
        // belong to the current user.
        record.user_id = "user-1";
        store = make_store(record);
        EXPECT_TRUE(app->state().manage(engine));
        EXPECT_TRUE(app->state().manage(store));
    }

    // Turns the asynchronous responder into a blocking call through a promise. Arguments default
    // to an empty object, not null.
    Answer call(std::string name, nlohmann::json args = nlohmann::json::object())
    {
        std::promise<shell::CallAnswer> answered;
        shell::Call call;
        call.name = std::move(name);
        call.args = std::move(args);
        call.respond = shell::Responder([&](shell::CallAnswer answer) { answered.set_value(std::move(answer)); });
        EXPECT_TRUE(dispatcher.dispatch(call)) << call.name;
        auto future = answered.get_future();
        // The wait is bounded, so a command that never answers gives a test failure instead of a
        // hanging run.
        if (future.wait_for(tarvex::test::time_net(std::chrono::seconds(20))) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        auto answer = future.get();
        // The body is parsed twice because json sorts its keys and ordered_json keeps them as
        // sent. Use ordered when the order itself is under test.
        return {answer.ok, nlohmann::json::parse(answer.body), nlohmann::ordered_json::parse(answer.body)};
    }

    // The fault code of a failed call, or "" with a test failure.
    // A success whose value is JSON null.
    static bool answered_null(Answer const& answer) { return answer.ok && answer.body.is_null(); }
    // A call that succeeded adds a failure and yields an empty string. A failed call whose body is
    // not an object, such as a plain error string, also yields an empty string but adds no failure
    // here, so compare the result with the expected code.
    std::string fault_code(Answer const& answer)
    {
        EXPECT_FALSE(answer.ok) << answer.body.dump();
        if (answer.ok || !answer.body.is_object())
            return "";
        EXPECT_EQ(answer.body.size(), 3u) << "no text in a fault";
        return answer.body.at("code").get<std::string>();
    }

    // Changes only the user in the current record and saves it through the store, so the other
    // settings are kept. Passing nullopt leaves no user signed in.
    void sign_in_as(std::optional<std::string> user_id)
    {
        auto record = store->read_app_settings();
        record.user_id = std::move(user_id);
        auto saved = run(runtime, store->persist_app_settings(std::move(record)));
        ASSERT_TRUE(saved);
    }

    // The ASSERT ends only this helper. The calling test goes on with its next statement, even
    // though it is already marked as failed.
    void exec(std::string sql, std::vector<nlohmann::json> params = {})
    {
        auto done = run(runtime, engine->writer().exec_raw_with_params(std::move(sql), std::move(params)));
        ASSERT_TRUE(done) << format_app_error(done.error());
    }

    // Reads the first column of the first row. Text and integers keep their type; a NULL, any
    // other column type and a missing row all come back as null, so select a COUNT to tell an
    // absent row from a NULL.
    nlohmann::json query_value(std::string sql, std::vector<nlohmann::json> params = {})
    {
        // The SQL and its parameters are captured by reference, which works because run waits for
        // the read to finish before this function returns.
        auto rows = run(runtime, engine->read<nlohmann::json>([&](storage::Connection& c) -> Result<nlohmann::json> {
            auto row = TRY(c.query_row(sql, params));
            if (!row)
                return nlohmann::json();
            auto const& value = row->at(0);
            if (auto text = std::get_if<std::string>(&value))
                return nlohmann::json(*text);
            if (auto number = std::get_if<std::int64_t>(&value))
                return nlohmann::json(*number);
            return nlohmann::json(nullptr);
        }));
        EXPECT_TRUE(rows);
        return rows ? *rows : nlohmann::json();
    }

    // A session row written directly, with the owner and age the test needs.
    void add_session(std::string id, std::optional<std::string> owner, std::optional<std::string> title,
                     std::string status = "active", std::string age = "-0 seconds")
    {
        // The age is an SQLite date modifier, such as "-2 days", and it sets both times alike.
        // These times have whole seconds, so sessions that must sort in a known order need
        // different ages.
        exec("INSERT INTO chat_sessions (id, owner_user_id, title, status, adapter_kind, created_at, updated_at) "
             "VALUES (?, ?, ?, ?, 'agent', datetime('now', ?), datetime('now', ?))",
             {id, owner ? nlohmann::json(*owner) : nlohmann::json(nullptr),
              title ? nlohmann::json(*title) : nlohmann::json(nullptr), status, age, age});
    }

    void add_message(std::string id, std::string session, std::string role, std::string content,
                     std::string created_at, nlohmann::json extra = nlohmann::json::object())
    {
        // A key missing from extra is bound as NULL. For message_kind the COALESCE then puts in
        // normal, so a plain message needs no extra at all.
        auto column = [&](char const* key) { return extra.contains(key) ? extra.at(key) : nlohmann::json(nullptr); };
        exec("INSERT INTO chat_messages (id, session_id, role, content, created_at, tool_calls, metadata, "
             "token_usage, content_blocks, message_kind, reasoning_duration_ms) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, COALESCE(?, 'normal'), ?)",
             {id, session, role, content, created_at, column("tool_calls"), column("metadata"), column("token_usage"),
              column("content_blocks"), column("message_kind"), column("reasoning_duration_ms")});
    }

    // Expects a list of objects that each have an id and keeps their order, so it can check
    // sorting too. A failed call adds a failure and gives an empty list.
    std::vector<std::string> ids(Answer const& answer)
    {
        std::vector<std::string> found;
        EXPECT_TRUE(answer.ok) << answer.body.dump();
        if (answer.ok)
            for (auto const& item : answer.body)
                found.push_back(item.at("id").get<std::string>());
        return found;
    }

    std::shared_ptr<config::SettingsStore> store;
    // Kept as a member beside the app, which shares the same object, so a test can reach the
    // dialogs that the commands use.
    std::shared_ptr<platform::HeadlessDialogs> dialogs = std::make_shared<platform::HeadlessDialogs>();
    // The app holds a plain pointer to the runtime of the base class, which is built before this
    // member and destroyed after it.
    std::shared_ptr<shell::AppHandle> app = std::make_shared<shell::AppHandle>(shell::AppServices{
        .runtime = &runtime,
        .windows = std::make_shared<shell::HeadlessWindowHost>(),
        .opener = std::make_shared<platform::RecordingOpener>(),
        .dialogs = dialogs,
    });
    // Declared after app because its initialiser uses it. Only the chat commands are in the table,
    // so commands of other areas cannot be called from this fixture.
    dispatch::Dispatcher dispatcher{dispatch::CommandTable::build(chat::commands::chat_commands()).value(), app};
};

// A chat back-end of its own, database and runtime included, for a test that compares two
// databases (a cost test's two sides, each built before the timing).
class ChatWorld final : public ChatTest {
public:
    using ChatTest::call;
    using ChatTest::exec;
    using ChatTest::ids;

private:
    // The base test class leaves TestBody pure virtual. The empty override makes this an ordinary
    // object that a test can create, even two at a time.
    void TestBody() override {}
};

} // namespace tarvex::testing
