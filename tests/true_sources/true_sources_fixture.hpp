/*
 * Runs the citation commands in a test as the application would, through a dispatcher and over a
 * real database, and reads the results back as short texts. A test writes a document below docs,
 * describes it in a LocalSourceRows and loads the fixture script with those values put in place of
 * its tokens. It then sends a command by name or works on the engine directly, and compares the
 * claims with one of the two constants at the end. The rows must be cleared before the script is
 * loaded a second time. The app, the engine and the permissions are shared, so a root added to the
 * permissions counts for later commands too.
 */
#pragma once
// The source citation commands behind the real dispatcher, over a real database in a temporary
// data directory, with the shared fixture's rows and a local document in "docs" below it.

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "dispatch/dispatcher.hpp"
#include "platform/shell/app_handle.hpp"
#include "project_context/project_permissions.hpp"
#include "storage/storage_fixture.hpp"
#include "support/files.hpp"
#include "true_sources/commands/true_sources_commands.hpp"
#include "support/time_net.hpp"

namespace tarvex::testing {

// The same answer body parsed twice: body for looking up values, ordered for checks on the order
// of the keys. A call that got no answer returns the defaults, with ok false.
struct CitationAnswer {
    bool ok = false;
    nlohmann::json body;
    nlohmann::ordered_json ordered;
};

// What the fixture's local source records: where the file is and the hashes of its body and of
// its span's excerpt.
struct LocalSourceRows {
    std::string path;
    // Without a value the column is loaded as SQL NULL, not as an empty text.
    std::optional<std::string> body_sha256;
    std::string excerpt = "two\nthree";
    std::string excerpt_sha256;
    std::string locator_kind = "line";
    std::string locator = "L2-L3";
};

inline std::string sha256_text(std::string_view bytes) { return hex_lower(sha256(bytes)); }

// The search goes on behind the inserted value, so a value that contains the token is not replaced
// again: "a" replaced by "aa" in "aba" gives "aabaa" and ends.
inline void replace_all(std::string& text, std::string_view token, std::string_view value)
{
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
        text.replace(at, token.size(), value);
}

// Doubles single quotes for use inside an SQL literal, so it's becomes it''s. The surrounding
// quotes are not added; they come from the script or the caller.
inline std::string sql_text(std::string_view value)
{
    std::string quoted;
    for (char c : value) {
        quoted += c;
        if (c == '\'')
            quoted += '\'';
    }
    return quoted;
}

class TrueSourcesTest : public EngineTest {
protected:
    // The engine comes from the base SetUp and must exist before it is handed to the app's state,
    // and both states are in place before a test sends its first command.
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_TRUE(app->state().manage(engine));
        ASSERT_TRUE(app->state().manage(permissions));
        std::filesystem::create_directories(docs);
    }

    // Loads the shared fixture with the local source's rows filled in.
    void load_fixture(LocalSourceRows const& local)
    {
        auto script = read_file(TARVEX_TRUE_SOURCES_FIXTURE);
        ASSERT_FALSE(script.empty());
        // The token is matched together with its quotes, because NULL has to stand bare: inside
        // quotes it would be the four-letter text.
        replace_all(script, "'@BODY_SHA256@'", local.body_sha256 ? "'" + sql_text(*local.body_sha256) + "'" : "NULL");
        replace_all(script, "@LOCAL_PATH@", sql_text(local.path));
        replace_all(script, "@EXCERPT_SHA256@", sql_text(local.excerpt_sha256));
        replace_all(script, "@EXCERPT@", sql_text(local.excerpt));
        // The locator has no token of its own. The script's literal pair is matched to the letter,
        // spacing included, so a different spelling in the script would leave its own locator in
        // place unnoticed.
        replace_all(script, "'line', 'L2-L3'", "'" + sql_text(local.locator_kind) + "', '" + sql_text(local.locator) + "'");
        auto opened = storage::Connection::open(database(), storage::OpenMode::ReadWriteCreate);
        ASSERT_TRUE(opened);
        auto loaded = opened->execute_script(script);
        ASSERT_TRUE(loaded) << format_app_error(loaded.error());
    }

    // Every row of the fixture gone, so that the next case loads it afresh.
    void clear_fixture()
    {
        for (auto const* table : {"true_source_runs", "ostrel_executions", "chat_messages", "chat_sessions", "chat_projects"}) {
            auto done = exec(std::string("DELETE FROM ") + table);
            ASSERT_TRUE(done) << format_app_error(done.error());
        }
    }

    // The fixture with docs/a.txt holding "one\ntwo\nthree\n", recorded as it is.
    void load_default_fixture()
    {
        std::string const body = "one\ntwo\nthree\n";
        write_file(docs / "a.txt", body);
        // The two locator fields keep their defaults, line and L2-L3, which select exactly the
        // excerpt given here.
        load_fixture({(docs / "a.txt").string(), sha256_text(body), "two\nthree", sha256_text("two\nthree")});
    }

    CitationAnswer call(std::string name, nlohmann::json args)
    {
        std::promise<shell::CallAnswer> answered;
        shell::Call call;
        call.name = std::move(name);
        call.args = std::move(args);
        call.respond = shell::Responder([&](shell::CallAnswer answer) { answered.set_value(std::move(answer)); });
        EXPECT_TRUE(dispatcher.dispatch(call)) << call.name;
        auto future = answered.get_future();
        // The answer comes through a callback, so the wait has a limit: a command that does not
        // respond fails the test instead of hanging it.
        if (future.wait_for(tarvex::test::time_net(std::chrono::seconds(60))) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        auto answer = future.get();
        return {answer.ok, nlohmann::json::parse(answer.body), nlohmann::ordered_json::parse(answer.body)};
    }

    // Gives an empty text for a success or for a fault without a code, so a comparison with an
    // expected code fails in both cases.
    static std::string fault_code(CitationAnswer const& answer)
    {
        EXPECT_FALSE(answer.ok) << answer.body.dump();
        return answer.ok ? "" : answer.body.value("code", "");
    }

    // Each claim as "id:verdict/reason", in id order.
    std::string claims()
    {
        // A claim without a reason shows as a dash, as in c1:unsupported/-, and claims are joined
        // by single spaces. One comparison thus covers the number of claims, their verdicts and
        // their reasons.
        std::string all;
        for (auto const& text : texts("SELECT id || ':' || verdict || '/' || IFNULL(reason_code, '-') FROM "
                                      "true_source_claims ORDER BY id"))
            all += (all.empty() ? "" : " ") + text;
        return all;
    }

    std::filesystem::path data() const { return engine->data_directory(); }

    // Canonical, so that recorded paths equal resolved ones even if the temporary directory is
    // reached through a link. The members below are built in this order, and the dispatcher needs
    // the app before it.
    std::filesystem::path docs = std::filesystem::canonical(directory.path()) / "docs";
    std::shared_ptr<project_context::LocalProjectPermissionState> permissions =
        std::make_shared<project_context::LocalProjectPermissionState>();
    std::shared_ptr<shell::AppHandle> app = std::make_shared<shell::AppHandle>(
        shell::AppServices{.runtime = &runtime, .data_dir = std::filesystem::canonical(directory.path())});
    dispatch::Dispatcher dispatcher{dispatch::CommandTable::build(true_sources::commands::true_sources_commands()).value(), app};
};

inline constexpr std::string_view untouched_claims =
    "c1:unsupported/- c2:partially_supported/weak c3:supported/-";
// Marking changes c1 and c3 and must leave c2 with its own verdict and reason, so a re-check that
// marked every claim would fail the comparison.
inline constexpr std::string_view marked_claims =
    "c1:source_changed/source_changed c2:partially_supported/weak c3:source_changed/source_changed";

} // namespace tarvex::testing
