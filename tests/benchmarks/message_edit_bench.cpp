// Editing one chat message while the search index follows it, at 100,000 and 1,000,000 messages.
// Each size has one database built once per process; the three forms run on it side by side:
// the index triggers as migrated (rowid lookup), the older triggers that looked the index row up
// by message id, and no triggers at all (the edit alone), their repetitions in turns. The medians
// of each indexed form beside the edit alone, and their ratio (the edit alone's time over the
// form's), are printed at the end.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "benchmarks/paired_samples.hpp"
#include "storage/migration_runner.hpp"
#include "storage/sqlite.hpp"

namespace {

using tarvex::storage::Connection;
using json = nlohmann::json;
using Clock = tarvex::benchmarks::SampleClock;

enum class Triggers : std::uint8_t { ByRowid, ByMessageId, None };

constexpr std::string_view drop_triggers = "DROP TRIGGER IF EXISTS chat_messages_fts_insert;"
                                           "DROP TRIGGER IF EXISTS chat_messages_fts_update;"
                                           "DROP TRIGGER IF EXISTS chat_messages_fts_delete;";

// The form the triggers had before the index was keyed by rowid.
constexpr std::string_view by_message_id_triggers = R"sql(
CREATE TRIGGER chat_messages_fts_update AFTER UPDATE OF content, role, session_id ON chat_messages
BEGIN
    DELETE FROM chat_messages_fts WHERE message_id = OLD.id;
    INSERT INTO chat_messages_fts (message_id, session_id, role, content)
    VALUES (NEW.id, NEW.session_id, NEW.role, NEW.content);
END;)sql";

// The form as migrated: the index reads the messages' text, so an entry is removed with the text
// it was made from.
constexpr std::string_view by_rowid_triggers = R"sql(
CREATE TRIGGER chat_messages_fts_update AFTER UPDATE OF content, role, session_id ON chat_messages
BEGIN
    INSERT INTO chat_messages_fts (chat_messages_fts, rowid, message_id, session_id, role, content)
    VALUES ('delete', OLD.rowid, OLD.id, OLD.session_id, OLD.role, OLD.content);
    INSERT INTO chat_messages_fts (rowid, message_id, session_id, role, content)
    VALUES (NEW.rowid, NEW.id, NEW.session_id, NEW.role, NEW.content);
END;)sql";

void check(tarvex::Result<void> done)
{
    if (!done)
        throw std::runtime_error(tarvex::format_app_error(done.error()));
}

struct Fixture {
    explicit Fixture(std::int64_t messages)
    {
        directory = std::filesystem::temp_directory_path() /
                    ("tarvex-edit-bench-" + std::to_string(::getpid()) + "-" + std::to_string(messages));
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);
        auto opened = Connection::open(directory / "tarvex.db", tarvex::storage::OpenMode::ReadWriteCreate);
        if (!opened)
            throw std::runtime_error(tarvex::format_app_error(opened.error()));
        connection = std::make_unique<Connection>(std::move(*opened));
        check(tarvex::storage::run_migrations(*connection));
        // Rows are generated inside SQLite and indexed in one pass, so set-up takes seconds.
        check(connection->execute_script(std::string(drop_triggers)));
        check(connection->execute_script(
            "BEGIN;"
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99)"
            " INSERT INTO chat_sessions (id) SELECT 'session-' || i FROM n;"
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(messages - 1) +
            ") INSERT INTO chat_messages (id, session_id, role, content)"
            " SELECT 'message-' || i, 'session-' || (i % 100), CASE WHEN i % 2 = 0 THEN 'user' ELSE 'assistant' END,"
            " 'words of message ' || i || ' about topic ' || (i % 997) FROM n;"
            "INSERT INTO chat_messages_fts (rowid, message_id, session_id, role, content)"
            " SELECT rowid, id, session_id, role, content FROM chat_messages;"
            "COMMIT;"));
    }
    ~Fixture()
    {
        connection.reset();
        std::filesystem::remove_all(directory);
    }

    void use(Triggers triggers)
    {
        check(connection->execute_script(std::string(drop_triggers)));
        if (triggers == Triggers::ByRowid)
            check(connection->execute_script(std::string(by_rowid_triggers)));
        else if (triggers == Triggers::ByMessageId)
            check(connection->execute_script(std::string(by_message_id_triggers)));
    }

    std::filesystem::path directory;
    std::unique_ptr<Connection> connection;
};

Fixture& fixture(std::int64_t messages)
{
    static std::map<std::int64_t, std::unique_ptr<Fixture>> built;
    auto& slot = built[messages];
    if (!slot)
        slot = std::make_unique<Fixture>(messages);
    return *slot;
}

// One edit of a message in the middle of the table per iteration, committed like the program's.
// Each form edits a message of its own: the forms take turns on one database, and an edit made
// without the index, or by the older form, leaves that message's index entry unlike its text.
void edit_one_message(benchmark::State& state, Triggers triggers, std::string const& form)
{
    auto messages = state.range(0);
    auto& db = fixture(messages);
    db.use(triggers);
    auto id = "message-" + std::to_string(messages / 2 + static_cast<std::int64_t>(triggers));
    std::int64_t round = 0;
    auto const name = form + ", " + std::to_string(messages) + " messages";
    for (auto _ : state) {
        auto const started = Clock::now();
        std::vector<json> params{"edited text, round " + std::to_string(round++), id};
        auto changed = db.connection->execute("UPDATE chat_messages SET content = ? WHERE id = ?", params);
        if (!changed || *changed != 1)
            state.SkipWithError("edit failed");
        tarvex::benchmarks::record_sample(state, name, started);
    }
}

void BM_EditMessageIndexByRowid(benchmark::State& state) { edit_one_message(state, Triggers::ByRowid, "by rowid"); }
void BM_EditMessageIndexByMessageId(benchmark::State& state)
{
    edit_one_message(state, Triggers::ByMessageId, "by message id");
}
void BM_EditMessageNoIndex(benchmark::State& state) { edit_one_message(state, Triggers::None, "edit alone"); }

// The old form scans the whole index per edit: a few iterations already give a stable median.
BENCHMARK(BM_EditMessageIndexByRowid)->Arg(100000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_EditMessageIndexByMessageId)->Arg(100000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(10)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_EditMessageNoIndex)->Arg(100000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"by rowid, 100000 messages", "edit alone, 100000 messages"},
                                                      {"by message id, 100000 messages", "edit alone, 100000 messages"},
                                                      {"by rowid, 1000000 messages", "edit alone, 1000000 messages"},
                                                      {"by message id, 1000000 messages", "edit alone, 1000000 messages"}});
}
