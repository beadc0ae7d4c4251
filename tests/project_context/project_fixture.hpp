/*
 * A test sends a command by name, and the responder turns its answer into a future that the test
 * waits on, so checks are made on the same JSON a caller of the command receives. The SQL helpers
 * go through the engine the commands use, which lets a test set up owners, statuses and ages
 * directly and then look at what a command left behind. The constructor hands the engine, the
 * store and the permission state to the app, and this has to happen before the first call. Helpers
 * that run work on the runtime block until it is done, so steps in a test follow one another
 * unless it uses the non-waiting send.
 */
#pragma once
// The project commands behind the real dispatcher, over a real database in a temporary folder,
// with the settings, the storage and the project permission state as managed state.

#include <future>

#include <gtest/gtest.h>

#include "config/settings_fixture.hpp"
#include "dispatch/dispatcher.hpp"
#include "platform/dialogs.hpp"
#include "platform/opener.hpp"
#include "platform/shell/headless_window.hpp"
#include "project_context/commands/project_context_commands.hpp"
#include "project_context/project_permissions.hpp"
#include "project_context/session_workspaces.hpp"
#include "support/files.hpp"
#include "support/time_net.hpp"

namespace tarvex::testing {

// A call that timed out leaves the defaults, ok false and a null body, so a test that expects a
// refusal should compare the body as well as ok.
struct ProjectAnswer {
    bool ok = false;
    nlohmann::json body;
    nlohmann::ordered_json ordered; // the same, keys in the order answered
};

class ProjectTest : public SettingsTest {
protected:
    ProjectTest()
    {
        // Resolves symbolic links, so paths built from here equal resolved ones even where the
        // temporary folder sits behind a link. The directory must already exist, or this throws.
        directory = std::filesystem::canonical(directory);
        auto record = config::default_app_settings();
        // Tests start signed in as this user; rows meant to be visible to the commands need the
        // same owner.
        record.user_id = "user-1";
        store = make_store(record);
        // These are expectations because gtest's fatal assertions return from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(app->state().manage(engine));
        EXPECT_TRUE(app->state().manage(store));
        EXPECT_TRUE(app->state().manage(permissions));
        // For a directory /tmp/t1 this gives /tmp/t1-outside: a sibling that shares the leading
        // characters but does not lie inside it.
        outside = directory.parent_path() / (directory.filename().string() + "-outside");
        std::filesystem::create_directories(outside);
    }
    ~ProjectTest() override
    {
        // The overload with an error code does not throw, which matters in a destructor. The
        // folder is a sibling of the data directory, so removing that one would not take it along.
        std::error_code ignored;
        std::filesystem::remove_all(outside, ignored);
    }

    ProjectAnswer call(std::string name, nlohmann::json args = nlohmann::json::object())
    {
        auto answered = send(std::move(name), std::move(args));
        return answer_of(answered);
    }

    // Dispatches the call without waiting for its answer.
    std::future<shell::CallAnswer> send(std::string name, nlohmann::json args = nlohmann::json::object())
    {
        // The answer can arrive after this function has returned, so the responder's lambda shares
        // ownership of the promise. A promise takes one value; a second answer would throw.
        auto answered = std::make_shared<std::promise<shell::CallAnswer>>();
        auto future = answered->get_future();
        shell::Call call;
        call.name = std::move(name);
        call.args = std::move(args);
        call.respond = shell::Responder([answered](shell::CallAnswer answer) { answered->set_value(std::move(answer)); });
        EXPECT_TRUE(dispatcher.dispatch(call)) << call.name;
        return future;
    }

    ProjectAnswer answer_of(std::future<shell::CallAnswer>& future)
    {
        // The wait is bounded so that a command that never answers fails its test instead of
        // hanging the whole run.
        if (future.wait_for(tarvex::test::time_net(std::chrono::seconds(20))) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        // Taking the value empties the future, so each future can be passed here once.
        auto answer = future.get();
        // Parsed twice because the plain json type sorts object keys and would hide the order they
        // were answered in.
        return {answer.ok, nlohmann::json::parse(answer.body), nlohmann::ordered_json::parse(answer.body)};
    }

    // The fault code of a failed call, or "" with a test failure.
    std::string fault_code(ProjectAnswer const& answer)
    {
        EXPECT_FALSE(answer.ok) << answer.body.dump();
        if (answer.ok || !answer.body.is_object())
            return "";
        return answer.body.at("code").get<std::string>();
    }

    // Changes just the user id in the current settings and waits for the save, so the next call
    // runs as the new user. No value means signed out.
    void sign_in_as(std::optional<std::string> user_id)
    {
        auto record = store->read_app_settings();
        record.user_id = std::move(user_id);
        auto saved = run(runtime, store->persist_app_settings(std::move(record)));
        ASSERT_TRUE(saved);
    }

    // Waits its turn on the engine's writer, so it must not be called while a test holds the
    // writer. A failed assertion leaves this helper, not the test that called it.
    void exec(std::string sql, std::vector<nlohmann::json> params = {})
    {
        auto done = run(runtime, engine->writer().exec_raw_with_params(std::move(sql), std::move(params)));
        ASSERT_TRUE(done) << format_app_error(done.error());
    }

    // The first column of the first row. No row, an SQL NULL and a value that is neither text nor
    // integer all come back as null, so use count where the difference matters.
    nlohmann::json query_value(std::string sql, std::vector<nlohmann::json> params = {})
    {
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

    // A failed or non-numeric query gives -1, which no expected row count can match.
    std::int64_t count(std::string sql, std::vector<nlohmann::json> params = {})
    {
        auto value = query_value(std::move(sql), std::move(params));
        return value.is_number() ? value.get<std::int64_t>() : -1;
    }

    // A session row written directly, with the owner, status, project and age the test needs.
    void add_session(std::string const& id, std::optional<std::string> owner, std::string status = "active",
                     std::optional<std::string> project = std::nullopt, std::string age = "-0 seconds")
    {
        auto text = [](std::optional<std::string> const& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
        // The age is an SQLite time modifier applied to both timestamps: "-1800 seconds" makes the
        // session half an hour old.
        exec("INSERT INTO chat_sessions (id, owner_user_id, status, project_id, adapter_kind, created_at, updated_at) "
             "VALUES (?, ?, ?, ?, 'agent', datetime('now', ?), datetime('now', ?))",
             {id, text(owner), status, text(project), age, age});
    }

    void add_project_row(std::string const& id, std::optional<std::string> owner, std::string const& name,
                         std::string const& root, std::string status = "active")
    {
        exec("INSERT INTO chat_projects (id, owner_user_id, name, root_path, status) VALUES (?, ?, ?, ?, ?)",
             {id, owner ? nlohmann::json(*owner) : nlohmann::json(nullptr), name, root, status});
    }

    void add_message(std::string const& id, std::string const& session)
    {
        exec("INSERT INTO chat_messages (id, session_id, role, content, created_at) VALUES (?, ?, 'user', 'hi', "
             "datetime('now'))",
             {id, session});
    }

    // The agent session goes in first because the run refers to its id. Ids derive from the chat
    // session, so "with-run" gives a-with-run and r-with-run, and different sessions do not
    // collide.
    void add_run(std::string const& chat_session)
    {
        exec("INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, "
             "working_directory, provider_id, resource_snapshot_hash) VALUES (?, ?, ?, ?, '/w', 'p', 'h')",
             {"a-" + chat_session, chat_session, "rs-" + chat_session, "/rs/" + chat_session});
        exec("INSERT INTO agent_runs (id, agent_session_id, provider_id, model_id, resource_snapshot_hash) "
             "VALUES (?, ?, 'p', 'm', 'h')",
             {"r-" + chat_session, "a-" + chat_session});
    }

    std::filesystem::path workspace(std::string const& id) const
    {
        return project_context::session_workspace_dir(directory, id);
    }

    std::shared_ptr<config::SettingsStore> store;
    std::shared_ptr<project_context::LocalProjectPermissionState> permissions =
        std::make_shared<project_context::LocalProjectPermissionState>();
    std::filesystem::path outside; // a folder beside the data directory, for user projects
    // Holds a plain pointer to the inherited runtime, which is destroyed after the members of this
    // class.
    std::shared_ptr<shell::AppHandle> app = std::make_shared<shell::AppHandle>(shell::AppServices{
        .runtime = &runtime,
        .windows = std::make_shared<shell::HeadlessWindowHost>(),
        .opener = std::make_shared<platform::RecordingOpener>(),
        .dialogs = std::make_shared<platform::HeadlessDialogs>(),
    });
    // Must stay below app: members are initialised in the order of declaration, and this one is
    // built from it.
    dispatch::Dispatcher dispatcher{dispatch::CommandTable::build(project_context::commands::project_context_commands()).value(), app};
};

} // namespace tarvex::testing
