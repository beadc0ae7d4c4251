// Memory store benchmarks, each beside a reference doing the same database or matching work raw:
// the memory tool's batches of 100 adds and of 100 replaces, one entry update, the content scan of
// 10,000 code points, and the newest 1,000 of 100,000 entries; the session search over 1,000,000
// messages, backup creation and restore, and a Hermes import, each beside the bare statements or
// file write doing the same work. The work runs on the store's threads, so each iteration is
// timed by the clock (the benchmark thread only waits): what is set up or undone between
// iterations stays out of the figures and out of the library's choice of how many to run. The
// medians of each pair and their ratio are printed at the end.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <re2/re2.h>

#include "paired_samples.hpp"

#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "memory/memory_backup.hpp"
#include "memory/memory_hermes.hpp"
#include "memory/memory_scan.hpp"
#include "memory/session_search.hpp"
#include "memory/memory_tool.hpp"
#include "memory/memory_writes.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"
#include "percentiles.hpp"

namespace {

using namespace tarvex;
using nlohmann::json;
using benchmarks::SampleClock;

// Blocks the benchmark thread until the coroutine has finished on the runtime's io context, and
// rethrows here what it threw. Locals captured by reference in the work therefore stay alive for
// as long as it runs.
template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task)
{
    return boost::asio::co_spawn(runtime.io(), std::move(task), boost::asio::use_future).get();
}

// Turns a failed result into an exception, so a failed setup statement stops the benchmark. Thrown
// inside a timed body, it leaves before the sample is recorded.
void check(Result<void> const& done)
{
    if (!done)
        throw std::runtime_error(format_app_error(done.error()));
}

// A store of its own in a temporary directory, with one chat session and one settings row. The
// name and process id form the directory's name, so the function-static databases below can be
// open side by side, as long as their names differ. The runtime is declared first and so outlives
// the engine and core.
struct Database {
    explicit Database(std::string name)
    {
        directory = std::filesystem::temp_directory_path() /
                    ("tarvex-memory-bench-" + name + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(directory);
        engine = *storage::StorageEngine::open_in_directory(runtime, directory);
        core = std::make_shared<memory::MemoryCore>(engine);
        // The session "s" is the one the tool batches are run for, and the raw inserts put it in
        // source_session_id.
        exec("INSERT INTO chat_sessions (id, adapter_kind) VALUES ('s', 'local')");
        // The capacities leave ample room for the batches: the 100 texts of round 0 have 13 or 14
        // characters each and come to 1,390 against 100,000.
        exec("INSERT INTO memory_v2_settings (account_id, profile_id, user_capacity_chars, memory_capacity_chars) "
             "VALUES ('__local__', 'default', 100000, 100000)");
    }
    ~Database()
    {
        // The core was built on the engine, so it is let go before the engine closes, and the
        // files are deleted last. For the static databases this happens when the program exits.
        core.reset();
        engine->close();
        std::filesystem::remove_all(directory);
    }
    // Runs one statement on the writer and waits for it, so a following statement or read finds
    // its effect. A failure throws through check().
    void exec(std::string sql, std::vector<json> params = {})
    {
        check(run(runtime, engine->writer().exec_raw_with_params(std::move(sql), std::move(params))));
    }

    Runtime runtime{2, 4};
    std::filesystem::path directory;
    std::shared_ptr<storage::StorageEngine> engine;
    std::shared_ptr<memory::MemoryCore> core;
};

// Each iteration's `body` timed by the clock and kept under `name`, then `untimed`: what readies
// the next iteration. The percentiles of the timed part are reported.
template <class Body, class Untimed>
void timed(benchmark::State& state, std::string const& name, Body&& body, Untimed&& untimed)
{
    // record_sample gives back seconds, so 0.0025 is kept as 2,500 microseconds. The vector
    // belongs to one call, so the percentiles describe a single repetition, while the samples kept
    // under `name` serve the medians at the end.
    std::vector<double> micros;
    for (auto _ : state) {
        auto const started = SampleClock::now();
        body();
        micros.push_back(benchmarks::record_sample(state, name, started) * 1e6);
        // Runs after the sample has been taken, so its cost is in no figure; timing by hand makes
        // a pause of the library's clock needless. It also runs after the last iteration.
        untimed();
    }
    report_percentiles(state, micros);
}

// For bodies that need nothing undone, because they only read or because they move their own round
// or revision on.
template <class Body>
void timed(benchmark::State& state, std::string const& name, Body&& body)
{
    timed(state, name, std::forward<Body>(body), [] {});
}

// Gives a different text for each pair of arguments: text_of(3, 7) is "note 3 item 7". No two
// entries of a batch, and no two rounds, share content or content hash.
std::string text_of(std::int64_t round, int i) { return "note " + std::to_string(round) + " item " + std::to_string(i); }

void BM_ToolBatch100Adds(benchmark::State& state)
{
    Database db("adds");
    std::int64_t round = 0;
    timed(
        state, "memory tool, 100 adds",
        [&] {
            // The request's first string changes with the round, as the texts do, so no batch
            // repeats an earlier one. Counting can restart at 0 in each repetition because the
            // database is then new too.
            memory::MemoryToolRequest request{"k" + std::to_string(round), {}};
            for (int i = 0; i < 100; ++i)
                request.operations.push_back(memory::AddOperation{memory::MemoryKind::Memory, text_of(round, i), {}});
            auto done = run(db.runtime, memory::apply_memory_tool_batch(*db.core, "s", std::move(request)));
            // A batch that succeeds but returns fewer than 100 ids did less work than the
            // reference, so it counts as failed.
            if (!done || done->ids.size() != 100)
                state.SkipWithError("the batch failed");
        },
        [&] {
            // Empties the table between rounds, so each batch meets the same empty store and the
            // entries do not pile up towards the capacity.
            db.exec("DELETE FROM memory_v2_entries");
            ++round;
        });
}

void BM_ReferenceRaw100Inserts(benchmark::State& state)
{
    Database db("inserts");
    std::int64_t round = 0;
    timed(
        state, "100 raw inserts in one transaction",
        [&] {
            // The statements are built inside the timed part, so the ids and content hashes are
            // paid for here as well and the pair differs in what the tool does beyond them.
            std::vector<storage::SqlStatement> statements;
            for (int i = 0; i < 100; ++i) {
                // The same texts as the tool's batch for the same round, so both sides write
                // content of equal length.
                auto content = text_of(round, i);
                statements.push_back({"INSERT INTO memory_v2_entries (id, account_id, profile_id, surface, kind, status, "
                                      "content, content_hash, confidence, provenance, source_session_id, scan_status, "
                                      "scan_reasons, approved_at) VALUES (?, '__local__', 'default', 'desktop', 'memory', "
                                      "'active', ?, ?, 90, 'agent_memory_tool', 's', 'clean', '[]', datetime('now'))",
                                      {new_uuid_v4(), content, memory::memory_content_hash(content)}});
            }
            check(run(db.runtime, db.engine->writer().exec_transaction(std::move(statements))));
        },
        [&] {
            db.exec("DELETE FROM memory_v2_entries");
            ++round;
        });
}

// Inserts entries e0 to e99, the ids the replace and update benchmarks address. The revision is
// not set, so those benchmarks rely on the column's default being 1.
void seed_100(Database& db)
{
    for (int i = 0; i < 100; ++i) {
        // Round -1 is used by no benchmark, so the first replace really changes the text: "note -1
        // item 5" becomes "note 0 item 5".
        auto content = text_of(-1, i);
        db.exec("INSERT INTO memory_v2_entries (id, account_id, profile_id, kind, status, content, content_hash) "
                "VALUES (?, '__local__', 'default', 'memory', 'active', ?, ?)",
                {"e" + std::to_string(i), content, memory::memory_content_hash(content)});
    }
}

void BM_ToolBatch100Replaces(benchmark::State& state)
{
    Database db("replaces");
    seed_100(db);
    std::int64_t round = 0;
    timed(state, "memory tool, 100 replaces", [&] {
        memory::MemoryToolRequest request{"r" + std::to_string(round), {}};
        // Each operation names the revision it expects. Entries start at 1 and each round raises
        // them by one, so round 0 sends 1 and round 1 sends 2; that is why nothing has to be reset
        // between rounds.
        for (int i = 0; i < 100; ++i)
            request.operations.push_back(
                memory::ReplaceOperation{"e" + std::to_string(i), text_of(round, i), round + 1});
        auto done = run(db.runtime, memory::apply_memory_tool_batch(*db.core, "s", std::move(request)));
        if (!done)
            state.SkipWithError(format_app_error(done.error()).c_str());
        ++round;
    });
}

void BM_ReferenceRaw100Updates(benchmark::State& state)
{
    Database db("updates");
    seed_100(db);
    std::int64_t round = 0;
    timed(state, "100 raw updates in one transaction", [&] {
        std::vector<storage::SqlStatement> statements;
        for (int i = 0; i < 100; ++i) {
            auto content = text_of(round, i);
            // The revision in the WHERE clause has to keep step with `round`: an UPDATE that
            // matches no row is still a success for SQLite, so a mismatch would time 100
            // statements that change nothing.
            statements.push_back({"UPDATE memory_v2_entries SET content=?, content_hash=?, scan_status='clean', "
                                  "scan_reasons='[]', revision=revision+1, updated_at=datetime('now') "
                                  "WHERE id=? AND revision=?",
                                  {content, memory::memory_content_hash(content), "e" + std::to_string(i), round + 1}});
        }
        check(run(db.runtime, db.engine->writer().exec_transaction(std::move(statements))));
        ++round;
    });
}

void BM_UpdateEntry(benchmark::State& state)
{
    Database db("update");
    seed_100(db);
    // Serves both as the expected revision and as the number in the new text, so each update
    // changes the content: the seeded "note -1 item 0" becomes "note 1 item 0", then "note 2 item
    // 0". The other 99 entries stay untouched.
    std::int64_t revision = 1;
    timed(state, "one entry update", [&] {
        memory::MemoryEntryUpdate update{"e0", text_of(revision, 0), std::nullopt, std::nullopt, revision};
        auto done = run(db.runtime, memory::update_memory_entry(*db.core, "__local__", "default", std::move(update)));
        if (!done)
            state.SkipWithError(format_app_error(done.error()).c_str());
        ++revision;
    });
}

void BM_ReferenceRawUpdate(benchmark::State& state)
{
    Database db("raw-update");
    seed_100(db);
    std::int64_t revision = 1;
    timed(state, "one raw update", [&] {
        auto content = text_of(revision, 0);
        // The same change to e0 as one bare statement, with the hash computed in the timed part.
        // It matches its row only while `revision` follows the stored one.
        check(run(db.runtime, db.engine->writer().exec_raw_with_params(
                                  "UPDATE memory_v2_entries SET content=?, content_hash=?, revision=revision+1, "
                                  "updated_at=datetime('now') WHERE id=? AND revision=?",
                                  {content, memory::memory_content_hash(content), "e0", revision})));
        ++revision;
    });
}

std::string repeated(std::string_view piece, std::size_t times)
{
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

// 10,000 code points of Chinese text with phone numbers, addresses and e-mail addresses; then
// entries as long in the shapes that cost a backtracking engine the square of their length:
// letters with no break, an address without a domain ending, spaced digits ending in a letter.
std::string scan_input(std::int64_t shape = 0)
{
    // The lengths are 10,000 for shape 1, 5,000 + 1 + 4,999 = 10,000 for shape 2 and 2 x 4,999 + 1
    // = 9,999 for shape 3. Any other number falls through to the Chinese text.
    switch (shape) {
    case 1: return std::string(10'000, 'a');
    case 2: return std::string(5'000, 'a') + "@" + std::string(4'999, 'b');
    case 3: return repeated("1 ", 4'999) + "a";
    default: break;
    }
    std::string const piece = "联系人张三，电话 13800138000，住北京市海淀区中关村大街27号，邮箱 zhang.san@example.com。";
    std::string text;
    std::size_t chars = 0;
    // Lengths are counted in code points and not in bytes, since a Chinese character takes three
    // bytes in UTF-8; size() of the result is therefore well above 10,000.
    auto const piece_chars = utf8_char_count(piece);
    // Adds whole pieces while they fit, so no address or number is cut in the middle. A piece has
    // 62 code points: 161 of them make 9,982, and the loop below fills in the remaining 18 one by
    // one.
    while (chars + piece_chars <= 10000) {
        text += piece;
        chars += piece_chars;
    }
    while (chars < 10000) {
        text += "记";
        ++chars;
    }
    return text;
}

// Builds the sample name for the benchmarks and for the pair list in main alike, so the two cannot
// drift apart: "content scan" with shape 2 gives "content scan, 10,000 code points, shape 2".
std::string scan_name(std::string const& side, std::int64_t shape)
{
    return side + ", 10,000 code points, shape " + std::to_string(shape);
}

// The scan and its reference run on this thread and take microseconds, fewer than a clock read
// per iteration would blur: the sample is a repetition's mean.
template <class Body>
void on_this_thread(benchmark::State& state, std::string const& name, Body&& body)
{
    // The clock is read once around the whole loop and the span divided by the iterations: 0.1 s
    // for 2,000 iterations is kept as 50 microseconds. Each call keeps one sample, also the trial
    // calls the library makes while it settles how many iterations to run.
    auto const started = SampleClock::now();
    for (auto _ : state)
        body();
    // With no iterations done the division would have a zero divisor, so nothing is kept.
    if (state.iterations() > 0)
        benchmarks::keep_sample(name, std::chrono::duration<double>(SampleClock::now() - started).count() /
                                          static_cast<double>(state.iterations()));
}

void BM_ScanContent10k(benchmark::State& state)
{
    // The benchmark's argument is the shape. The text is built before the loop, so only the scan
    // is timed.
    auto const text = scan_input(state.range(0));
    on_this_thread(state, scan_name("content scan", state.range(0)), [&] {
        auto scan = memory::scan_memory_content(text);
        if (!scan)
            state.SkipWithError("scan refused the text");
        // Makes the compiler treat the result as used; without it, work whose outcome nobody reads
        // could be dropped.
        benchmark::DoNotOptimize(scan);
    });
}

// One pass of one compiled RE2 pattern over the same text: the engine the scan runs on. The
// pattern has no literal to look for, so the pass reads every byte as the scan's patterns do.
void BM_ReferenceRe2FindPass10k(benchmark::State& state)
{
    auto const text = scan_input(state.range(0));
    // Compiled once, outside the loop. It asks for 17 digits in a row, then a digit or X, then x.
    // The longest run in the inputs is the 11-digit phone number, and shape 3 has a space after
    // each digit, so nothing matches and no pass ends early.
    RE2 const pattern("\\p{Nd}{17}[\\p{Nd}Xx]x");
    on_this_thread(state, scan_name("one RE2 pass", state.range(0)),
                   [&] { benchmark::DoNotOptimize(RE2::PartialMatch(text, pattern)); });
}

// Function statics, so the 100,000 rows are inserted once, on the first call, and shared by both
// listing benchmarks and their repetitions. The database is declared before the flag because the
// flag's initialiser fills it. Users must only read, or later figures would change.
Database& listing()
{
    static Database db("list");
    static bool seeded = [] {
        // i runs from 0 to 99,999, even ones as 'user' and odd ones as 'memory'. Each row is one
        // second newer than the last, so the order by updated_at has no ties and e99999 comes
        // first. The hashes are random and do not belong to the content, so these rows suit no
        // test that compares the two.
        db.exec(R"sql(
            WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
            INSERT INTO memory_v2_entries (id, account_id, profile_id, kind, status, content, content_hash, updated_at)
            SELECT 'e' || i, '__local__', 'default', CASE WHEN i % 2 = 0 THEN 'user' ELSE 'memory' END, 'active',
                   'entry number ' || i, hex(randomblob(32)), datetime('2025-01-01', '+' || i || ' seconds') FROM n)sql");
        return true;
    }();
    (void)seeded;
    return db;
}

void BM_ListEntries1000Of100k(benchmark::State& state)
{
    auto& db = listing();
    timed(state, "newest 1,000 of 100,000 entries listed", [&] {
        // An empty request has to come back with 1,000 entries, the number the reference asks for
        // in its LIMIT; the check below guards that both sides read equally much.
        auto listed = run(db.runtime, memory::list_memory_entries(*db.core, {}));
        if (!listed || listed->size() != 1000)
            state.SkipWithError("the list did not give 1000 entries");
        benchmark::DoNotOptimize(listed);
    });
}

void BM_ReferenceRawSelect1000Of100k(benchmark::State& state)
{
    auto& db = listing();
    // Thirteen values for thirteen placeholders: the profile, the account, two for each of the
    // five optional filters, and the limit. A null makes "? IS NULL" true and so switches its
    // filter off, while the statement keeps the shape of a filtered one.
    std::vector<json> params{"default", "__local__", nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr,   nullptr,     nullptr, nullptr, nullptr, 1000};
    timed(state, "the bare select of 1,000", [&] {
        // Built anew in each iteration because it is moved into the read. It refers to `params`
        // without copying them, which holds since run() waits for the read to end.
        std::function<Result<std::size_t>(storage::Connection&)> query = [&params](storage::Connection& c)
            -> Result<std::size_t> {
            auto rows = TRY(c.query("SELECT * FROM memory_v2_entries WHERE profile_id = ? AND account_id = ? "
                                    "AND (? IS NULL OR surface = ?) AND (? IS NULL OR project_id = ?) "
                                    "AND (? IS NULL OR workspace_id = ?) AND (? IS NULL OR kind = ?) AND "
                                    "(? IS NULL OR status = ?) ORDER BY updated_at DESC LIMIT ?",
                                    params));
            return rows.size();
        };
        auto read = run(db.runtime, db.engine->read<std::size_t>(std::move(query)));
        if (!read || *read != 1000)
            state.SkipWithError("the select did not give 1000 rows");
    });
}

// ---- session search over 10,000 sessions of 100 messages ----

double& search_seed_seconds()
{
    static double seconds = 0;
    return seconds;
}

// Every message holds a common English word and a Chinese word; "zebra" is in 10 messages only.
Database& chats()
{
    static Database db("search");
    static bool seeded = [] {
        auto started = std::chrono::steady_clock::now();
        db.exec(R"sql(
            WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
            INSERT INTO chat_sessions (id, title, updated_at)
            SELECT 'session' || i, 'title ' || i, datetime('2025-01-01', '+' || i || ' seconds') FROM n)sql");
        // Integer division puts 100 messages in each session: message 250 belongs to session2. The
        // text turns on i % 4 and i % 3, so "tea" is in 250,000 messages and words starting with
        // "alph" in 500,000, while "zebra" is in those numbered 7, 100007 and so on up to 900007.
        db.exec(R"sql(
            WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999)
            INSERT INTO chat_messages (id, session_id, role, content, created_at)
            SELECT 'message' || i, 'session' || (i / 100), CASE WHEN i % 2 = 0 THEN 'user' ELSE 'assistant' END,
                   CASE i % 4 WHEN 0 THEN 'green tea' WHEN 1 THEN 'black coffee' WHEN 2 THEN 'alphabet soup'
                   ELSE 'alpha test' END || ' ' ||
                   CASE i % 3 WHEN 0 THEN '喜欢 绿茶' WHEN 1 THEN '不喜欢 咖啡' ELSE '记忆 测试' END ||
                   ' number ' || i || CASE WHEN i % 100000 = 7 THEN ' zebra' ELSE '' END,
                   datetime('2025-01-01', '+' || (i % 100) || ' seconds') FROM n)sql");
        // Covers both inserts, and with them whatever the tables' triggers do for each row.
        search_seed_seconds() =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return true;
    }();
    (void)seeded;
    return db;
}

void note_database(benchmark::State& state, Database& db)
{
    // chats() must have run before this, or the seeding time would still be 0; search_with calls
    // it first.
    state.counters["seed_and_index_s"] = search_seed_seconds();
    std::error_code ignored;
    // The size of the main database file alone in MiB. The error code overload keeps a failed size
    // query from throwing.
    state.counters["db_mib"] =
        static_cast<double>(std::filesystem::file_size(db.directory / "tarvex.db", ignored)) / (1 << 20);
}

// Times one search repeatedly. The request is passed on as it stands in each round, so all
// iterations ask the same. `at_least` guards against timing a search that finds nothing, which
// would look fast.
void search_with(benchmark::State& state, std::string const& name, memory::SessionSearchRequest request,
                 std::size_t at_least)
{
    auto& db = chats();
    note_database(state, db);
    timed(state, "session search, " + name, [&] {
        auto hits = run(db.runtime, memory::run_session_search(*db.engine, request));
        if (!hits || hits->size() < at_least)
            state.SkipWithError("the search found too little");
        benchmark::DoNotOptimize(hits);
    });
}

void bare_statement(benchmark::State& state, std::string const& name, std::string sql, std::vector<json> params,
                    std::size_t at_least)
{
    auto& db = chats();
    timed(state, "bare statement, " + name, [&] {
        // Captures by reference, so the statement and its values are reused from round to round;
        // both live until this function returns. The rows are fetched in full and just their
        // number is handed back.
        std::function<Result<std::size_t>(storage::Connection&)> query = [&](storage::Connection& c)
            -> Result<std::size_t> { return TRY(c.query(sql, params)).size(); };
        auto read = run(db.runtime, db.engine->read<std::size_t>(std::move(query)));
        if (!read || *read < at_least)
            state.SkipWithError("the bare statement found too little");
    });
}

memory::SessionSearchRequest query_of(std::string text)
{
    memory::SessionSearchRequest request;
    request.query = std::move(text);
    return request;
}

// The floor for a full-text search: match, rank and cut to 20, returning rowids without reading
// the messages. FTS5's bm25 gives better matches lower values, so ascending order puts the best
// first.
constexpr char bare_match[] =
    "SELECT rowid FROM chat_messages_fts WHERE chat_messages_fts MATCH ? ORDER BY bm25(chat_messages_fts) LIMIT 20";

// The lower bounds follow the data: "zebra" is in 10 messages, so 10 is all there is to find,
// while the other words match far more than the 20 rows the bare statement stops at.
void BM_SearchRare(benchmark::State& state) { search_with(state, "rare word", query_of("zebra"), 10); }
void BM_ReferenceBareMatchRare(benchmark::State& state) { bare_statement(state, "rare word", bare_match, {"zebra"}, 10); }
void BM_SearchCommon(benchmark::State& state) { search_with(state, "common word", query_of("tea"), 20); }
void BM_ReferenceBareMatchCommon(benchmark::State& state) { bare_statement(state, "common word", bare_match, {"tea"}, 20); }
// The star asks for a prefix: "alph*" finds both "alphabet" and "alpha", half of all messages,
// which makes it the query here with the most matches to rank.
void BM_SearchPrefix(benchmark::State& state) { search_with(state, "prefix", query_of("alph*"), 20); }
void BM_ReferenceBareMatchPrefix(benchmark::State& state) { bare_statement(state, "prefix", bare_match, {"alph*"}, 20); }
// The inner quotes are part of the query and make it a phrase, so the two words have to stand next
// to each other.
void BM_SearchPhrase(benchmark::State& state) { search_with(state, "phrase", query_of("\"green tea\""), 20); }
void BM_ReferenceBareMatchPhrase(benchmark::State& state)
{
    bare_statement(state, "phrase", bare_match, {"\"green tea\""}, 20);
}
// An empty request, with neither a query nor a message id, lists sessions instead of searching.
void BM_Browse(benchmark::State& state) { search_with(state, "browse", {}, 20); }
// The seeded sessions name no owner and no profile. COALESCE maps a missing owner to '__local__',
// and the column's default has to be 'default' for the 20 rows to be found.
void BM_ReferenceBareBrowse(benchmark::State& state)
{
    // The profile's newest sessions through their index, each with its newest message's rowid.
    bare_statement(state, "browse",
                   "SELECT s.id, (SELECT rowid FROM chat_messages WHERE session_id = s.id ORDER BY created_at DESC "
                   "LIMIT 1) FROM chat_sessions s WHERE COALESCE(s.owner_user_id, '__local__') = ? AND "
                   "s.memory_profile_id = ? ORDER BY s.updated_at DESC LIMIT 20",
                   {"__local__", "default"}, 20);
}
void BM_Scroll(benchmark::State& state)
{
    memory::SessionSearchRequest request;
    // Message 500050 is in the middle of session5000, which holds 500000 to 500099, so it has
    // neighbours on both sides and the window is not cut short by the session's start or end.
    request.message_id = "message500050";
    search_with(state, "scroll", request, 11);
}
void BM_ReferenceBareRowidRange(benchmark::State& state)
{
    // BETWEEN includes both ends, so 500045 to 500055 gives 11 rows, as many as the scroll must
    // return.
    bare_statement(state, "scroll", "SELECT * FROM chat_messages WHERE rowid BETWEEN ? AND ?", {500045, 500055}, 11);
}

// ---- backup, restore and Hermes import ----

Database& backups()
{
    static Database db("backup");
    static bool seeded = [] {
        db.exec(R"sql(
            WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
            INSERT INTO memory_v2_entries (id, account_id, profile_id, kind, status, content, content_hash)
            SELECT 'e' || i, '__local__', 'default', CASE WHEN i % 2 = 0 THEN 'user' ELSE 'memory' END, 'active',
                   '用户记忆 entry number ' || i, hex(randomblob(32)) FROM n)sql");
        db.exec(R"sql(
            WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499)
            INSERT INTO memory_v2_journey (id, profile_id, account_id, entry_id, event_type, actor, metadata)
            SELECT 'j' || i, 'default', '__local__', 'e' || i, 'entry_updated', 'user',
                   '{"fromStatus":"pending","toStatus":"active"}' FROM n)sql");
        return true;
    }();
    (void)seeded;
    return db;
}

void BM_BackupCreate1000(benchmark::State& state)
{
    auto& db = backups();
    // The file stays in the directory after the loop: the reference takes its size from it and the
    // restore reads it.
    auto file = db.directory / "backup.json";
    timed(state, "backup of 1,000 entries", [&] {
        check(run(db.runtime, memory::create_memory_backup(*db.core, "", "", file, memory::max_memory_backup_bytes)));
    });
    state.counters["file_kib"] = static_cast<double>(std::filesystem::file_size(file)) / 1024;
}

void BM_ReferenceSelectAndAtomicWrite(benchmark::State& state)
{
    auto& db = backups();
    auto file = db.directory / "reference.json";
    // Writes as many bytes as the real backup has when that benchmark has run before. When a
    // filter left it out there is no file, and 700,000 bytes stand in. The buffer is filled before
    // the loop and so is not timed.
    auto size = static_cast<std::size_t>(std::filesystem::exists(db.directory / "backup.json")
                                             ? std::filesystem::file_size(db.directory / "backup.json")
                                             : 700000);
    std::string bytes(size, 'x');
    timed(state, "the bare selects and an atomic write as long", [&] {
        std::function<Result<std::size_t>(storage::Connection&)> query = [](storage::Connection& c)
            -> Result<std::size_t> {
            auto entries = TRY(c.query("SELECT * FROM memory_v2_entries WHERE account_id = '__local__' AND "
                                       "profile_id = 'default' ORDER BY updated_at DESC LIMIT 1000"));
            auto journey = TRY(c.query("SELECT * FROM memory_v2_journey WHERE profile_id = 'default' AND "
                                       "account_id = '__local__' ORDER BY created_at DESC LIMIT 500"));
            return entries.size() + journey.size();
        };
        auto read = run(db.runtime, db.engine->read<std::size_t>(std::move(query)));
        // 1,000 entries and 500 journey rows: anything else means the reference no longer reads
        // what was seeded.
        if (!read || *read != 1500)
            state.SkipWithError("the reference read too little");
        check(write_file_atomically(file, bytes));
    });
}

void BM_BackupRestore1000(benchmark::State& state)
{
    auto& db = backups();
    auto file = db.directory / "backup.json";
    // Makes the file when the backup benchmark was filtered out, so this one can run alone. It
    // happens before the timed loop.
    if (!std::filesystem::exists(file))
        check(run(db.runtime, memory::create_memory_backup(*db.core, "", "", file, memory::max_memory_backup_bytes)));
    static std::int64_t round = 0; // repetitions call the function again: every round needs a fresh profile
    timed(state, "restore of 1,000 entries", [&] {
        // A fresh profile each time, so every entry is restored.
        auto restored = run(db.runtime, memory::restore_memory_backup(*db.core, file, std::string("__local__"),
                                                                      "restore" + std::to_string(round++)));
        if (!restored || *restored != 1000)
            state.SkipWithError("the restore did not add 1000 entries");
    });
}

// Writes 1,000 rows in one transaction, with the statements, ids and hashes made inside the timed
// part. Both wrappers below share the one counter, so a profile such as raw-import12 may be the
// first of its kind; different prefixes keep the two sets apart.
void BM_ReferenceRawTransaction1000(benchmark::State& state, std::string const& name, std::string prefix)
{
    auto& db = backups();
    static std::int64_t round = 0; // repetitions call the function again: every round needs a fresh profile
    timed(state, name, [&] {
        auto profile = prefix + std::to_string(round++);
        std::vector<storage::SqlStatement> statements;
        statements.reserve(1000);
        for (int i = 0; i < 1000; ++i) {
            // The same text and the same even and odd split as the seeded entries and the imported
            // lines, so the content written has equal length.
            auto content = "用户记忆 entry number " + std::to_string(i);
            statements.push_back({"INSERT INTO memory_v2_entries (id, account_id, profile_id, kind, status, content, "
                                  "content_hash, provenance) VALUES (?, '__local__', ?, ?, 'pending', ?, ?, ?)",
                                  {new_uuid_v4(), profile, i % 2 == 0 ? "user" : "memory", content,
                                   memory::memory_content_hash(content), "backup_restore"}});
        }
        check(run(db.runtime, db.engine->writer().exec_transaction(std::move(statements))));
    });
}
void BM_ReferenceRawRestoreRows(benchmark::State& state)
{
    BM_ReferenceRawTransaction1000(state, "1,000 raw inserts, as restored", "raw-restore");
}

void BM_HermesImport1000(benchmark::State& state)
{
    auto& db = backups();
    auto folder = db.directory / "hermes";
    // Does nothing if the folder is there already, as in repeated calls; the files are then
    // written over from the start.
    std::filesystem::create_directories(folder);
    {
        // The inner block ends the streams' lives before the import begins; otherwise lines still
        // in their buffers could be absent from the files it reads.
        std::ofstream user(folder / "USER.md", std::ios::binary);
        std::ofstream memory(folder / "MEMORY.md", std::ios::binary);
        for (int i = 0; i < 1000; ++i)
            (i % 2 == 0 ? user : memory) << "- 用户记忆 entry number " << i << "\n";
    }
    static std::int64_t round = 0; // repetitions call the function again: every round needs a fresh profile
    timed(state, "Hermes import of 1,000 entries", [&] {
        auto imported = run(db.runtime, memory::import_hermes_memory(*db.core, "__local__",
                                                                     "hermes" + std::to_string(round++), folder));
        if (!imported || imported->entries.size() != 1000)
            state.SkipWithError("the import did not give 1000 entries");
    });
}
void BM_ReferenceRawImportRows(benchmark::State& state)
{
    BM_ReferenceRawTransaction1000(state, "1,000 raw inserts, as imported", "raw-import");
}

} // namespace

// The benchmarks the store's threads do the work of are timed by the clock.
#define STORE_BENCHMARK(name, unit) BENCHMARK(name)->UseManualTime()->Unit(benchmark::unit)

// No iteration count is fixed here: the library chooses it from the times reported by hand, so the
// untimed work does not shorten a run. It may call a function several times to get there, which is
// why the benchmarks that share a database keep their round counters static.
STORE_BENCHMARK(BM_ToolBatch100Adds, kMillisecond);
STORE_BENCHMARK(BM_ReferenceRaw100Inserts, kMillisecond);
STORE_BENCHMARK(BM_ToolBatch100Replaces, kMillisecond);
STORE_BENCHMARK(BM_ReferenceRaw100Updates, kMillisecond);
STORE_BENCHMARK(BM_UpdateEntry, kMicrosecond);
STORE_BENCHMARK(BM_ReferenceRawUpdate, kMicrosecond);
// Registers the arguments 0 to 3, one for each shape of scan_input. The work runs on the calling
// thread, so the library's own clock serves.
BENCHMARK(BM_ScanContent10k)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceRe2FindPass10k)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
STORE_BENCHMARK(BM_ListEntries1000Of100k, kMillisecond);
STORE_BENCHMARK(BM_ReferenceRawSelect1000Of100k, kMillisecond);
STORE_BENCHMARK(BM_SearchRare, kMillisecond);
STORE_BENCHMARK(BM_ReferenceBareMatchRare, kMillisecond);
STORE_BENCHMARK(BM_SearchCommon, kMillisecond);
STORE_BENCHMARK(BM_ReferenceBareMatchCommon, kMillisecond);
STORE_BENCHMARK(BM_SearchPrefix, kMillisecond);
STORE_BENCHMARK(BM_ReferenceBareMatchPrefix, kMillisecond);
STORE_BENCHMARK(BM_SearchPhrase, kMillisecond);
STORE_BENCHMARK(BM_ReferenceBareMatchPhrase, kMillisecond);
STORE_BENCHMARK(BM_Browse, kMillisecond);
STORE_BENCHMARK(BM_ReferenceBareBrowse, kMillisecond);
STORE_BENCHMARK(BM_Scroll, kMillisecond);
STORE_BENCHMARK(BM_ReferenceBareRowidRange, kMillisecond);
// Registered before its reference and the restore, and benchmarks run in this order, so both find
// the backup file it leaves.
STORE_BENCHMARK(BM_BackupCreate1000, kMillisecond);
STORE_BENCHMARK(BM_ReferenceSelectAndAtomicWrite, kMillisecond);
STORE_BENCHMARK(BM_BackupRestore1000, kMillisecond);
STORE_BENCHMARK(BM_ReferenceRawRestoreRows, kMillisecond);
STORE_BENCHMARK(BM_HermesImport1000, kMillisecond);
STORE_BENCHMARK(BM_ReferenceRawImportRows, kMillisecond);

int main(int argc, char** argv)
{
    // Ours first, the reference second. The names must match those the samples were kept under, so
    // a renamed sample has to be renamed here too, and a further scan shape needs both a wider
    // DenseRange and its own pair.
    return tarvex::benchmarks::run_paired_benchmarks(
        argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
        {{"memory tool, 100 adds", "100 raw inserts in one transaction"},
         {"memory tool, 100 replaces", "100 raw updates in one transaction"},
         {"one entry update", "one raw update"},
         {scan_name("content scan", 0), scan_name("one RE2 pass", 0)},
         {scan_name("content scan", 1), scan_name("one RE2 pass", 1)},
         {scan_name("content scan", 2), scan_name("one RE2 pass", 2)},
         {scan_name("content scan", 3), scan_name("one RE2 pass", 3)},
         {"newest 1,000 of 100,000 entries listed", "the bare select of 1,000"},
         {"session search, rare word", "bare statement, rare word"},
         {"session search, common word", "bare statement, common word"},
         {"session search, prefix", "bare statement, prefix"},
         {"session search, phrase", "bare statement, phrase"},
         {"session search, browse", "bare statement, browse"},
         {"session search, scroll", "bare statement, scroll"},
         {"backup of 1,000 entries", "the bare selects and an atomic write as long"},
         {"restore of 1,000 entries", "1,000 raw inserts, as restored"},
         {"Hermes import of 1,000 entries", "1,000 raw inserts, as imported"}});
}
