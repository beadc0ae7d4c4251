// Provider benchmarks, each beside a reference doing the same work without the part measured:
// - resolving a session's own BYOK route (session query, account, secret read) beside the
//   session query alone;
// - listing 100 accounts with one credential-store read each (in memory and, when a Secret
//   Service answers on the session bus, the real one) beside the same rows read without it;
// - the connection test against an instant local server beside the raw HTTP exchange of the
//   same request.
// Each pair runs in the same run; the medians of each pair and their ratio (reference time over
// ours: 1 is as fast as the reference) are printed at the end.
// Run under tests/config/run_with_keyring.sh for the Secret Service figure.

#include <benchmark/benchmark.h>

#include <filesystem>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "benchmarks/paired_samples.hpp"
#include "core/http_async.hpp"
#include "core/runtime.hpp"
#include "llm/fake_provider.hpp"
#include "llm/provider/service.hpp"
#include "platform/credential_store.hpp"
#include "storage/storage.hpp"

namespace {

using namespace tarvex;
using namespace tarvex::llm::provider;
using nlohmann::json;
using Clock = benchmarks::SampleClock;

// Spawns the coroutine on the runtime's io_context and blocks the calling thread until its future
// is ready. get() merely waits and does not drive the context, so the runtime's own threads must
// be running it, and a call from one of those threads would hold up the thread the work may need.
// An exception thrown in the coroutine comes out of get() here.
template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task)
{
    return boost::asio::co_spawn(runtime.io(), std::move(task), boost::asio::use_future).get();
}

// The secret stored for each seeded account. The key in it is the same one that
// BM_RawExchangeReference puts in its Authorization header.
constexpr std::string_view payload = R"({"version":1,"values":{"apiKey":"sk-bench-0123456789"}})";

// A throw-away storage directory with 100 provider accounts, one secret per account and one chat
// session. The credential store is passed in, so the same rows can be measured over memory or over
// the Secret Service.
struct Database {
    // Seeds in a fixed order: open the storage, then accounts, secrets and the session that points
    // at one of the accounts. A failed insert or secret write throws, so no benchmark runs on a
    // half-filled database.
    explicit Database(std::shared_ptr<platform::CredentialStore> credentials, std::string const& name)
    {
        // The name keeps the memory and keyring databases of one process apart, and the process id
        // keeps parallel runs apart. The directory is emptied first because a process id can come
        // round again and leave old rows that would clash with the inserts.
        directory = std::filesystem::temp_directory_path() / ("tarvex-provider-bench-" + name + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(directory);
        service.storage = *storage::StorageEngine::open_in_directory(runtime, directory);
        service.secrets = make_llm_secret_store(std::move(credentials));
        // The recursive query starts at 0 and adds one while i < 99, so the last row is 99 and the
        // insert makes 100 accounts, acc-0 to acc-99. Each secret_ref is built from the same
        // number as its id.
        auto seeded = run(runtime, service.storage->writer().exec_raw_with_params(R"sql(
            WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99)
            INSERT INTO llm_provider_accounts (id, provider_id, display_name, auth_kind, non_secret_config_json,
                                               secret_ref, enabled, verification_status)
            SELECT 'acc-' || i, 'openai_compatible', 'Account ' || i, 'api_key',
                   '{"baseUrl":"https://h.example/v1"}', 'provider-account:acc-' || i, 1, 'verified' FROM n)sql",
                                                                              {}));
        if (!seeded)
            throw std::runtime_error(format_app_error(seeded.error()));
        // The names written here must match the secret_ref column above: account acc-7 refers to
        // provider-account:acc-7. list_accounts relies on this when it checks has_secret.
        for (int i = 0; i < 100; ++i)
            if (!service.secrets->write_secret("provider-account:acc-" + std::to_string(i), payload))
                throw std::runtime_error("secret store refused the set-up");
        // The session carries its own provider, account and model in byok mode. It names acc-7,
        // which has both a row and a secret, so resolving the route has an account to find and a
        // key to read.
        auto session = run(runtime, service.storage->writer().exec_raw_with_params(
                                        "INSERT INTO chat_sessions (id, status, llm_access_mode, llm_provider_id, "
                                        "llm_account_id, llm_model) VALUES ('s1', 'active', 'byok', "
                                        "'openai_compatible', 'acc-7', 'gpt-4.1')",
                                        {}));
        if (!session)
            throw std::runtime_error(format_app_error(session.error()));
    }
    ~Database()
    {
        // The storage is closed before its directory is removed, so the files are not deleted
        // under an open database.
        service.storage->close();
        std::filesystem::remove_all(directory);
    }
    // Declared first so that it is built before the constructor body uses it and destroyed last,
    // after the service whose storage was opened on it.
    Runtime runtime{2, 2};
    std::filesystem::path directory;
    LlmProviderService service;
};

// Built on the first call and shared by the benchmarks that need no real keyring, so the seeding
// cost is paid once and the pairs read the same rows. Callers take it before their timed loop.
// BM_AccountTest changes the address of acc-0 in it, which leaves the number of accounts at 100.
Database& memory_database()
{
    static Database database(std::make_shared<platform::MemoryCredentialStore>(), "memory");
    return database;
}

void BM_ResolveSessionRoute(benchmark::State& state)
{
    auto& db = memory_database();
    // Names the one session that the Database constructor inserted.
    std::map<std::string, std::string> meta{{"session_id", "s1"}};
    for (auto _ : state) {
        // The clock starts before the coroutine is spawned, so the hop to the runtime's threads
        // and back is part of the sample. The reference pays for the same hop, which keeps it from
        // distorting the ratio.
        auto const started = Clock::now();
        auto route = run(db.runtime, resolve_session_route(db.service, meta));
        if (!route)
            state.SkipWithError(route.error().message().c_str());
        benchmark::DoNotOptimize(route);
        // The sample name is the key by which main pairs the two sides, so a change here must be
        // made there too.
        benchmarks::record_sample(state, "resolve_session_route", started);
    }
}
BENCHMARK(BM_ResolveSessionRoute)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Reads the session's route columns through the same storage read path, but looks up no account
// and no secret. What the route resolution takes beyond this is the cost of those steps.
void BM_SessionRouteQueryReference(benchmark::State& state)
{
    auto& db = memory_database();
    for (auto _ : state) {
        auto const started = Clock::now();
        // Built anew in each iteration because it is moved into read() below.
        std::function<Result<std::optional<std::string>>(storage::Connection&)> query =
            [](storage::Connection& c) -> Result<std::optional<std::string>> {
            std::vector<json> params{"s1"};
            auto row = TRY(c.query_row("SELECT llm_access_mode, llm_provider_id, llm_account_id, llm_model FROM "
                                       "chat_sessions WHERE id = ?1 LIMIT 1",
                                       params));
            // The row is there because the constructor inserted s1. One column is handed back as a
            // token result, though the query fetches all four.
            return row->optional_text("llm_model");
        };
        auto read = run(db.runtime, db.service.storage->read<std::optional<std::string>>(std::move(query)));
        benchmark::DoNotOptimize(read);
        benchmarks::record_sample(state, "session query alone", started);
    }
}
BENCHMARK(BM_SessionRouteQueryReference)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The timed loop for both credential stores; only the database and the sample name differ between
// its callers.
void list_accounts(benchmark::State& state, Database& db, std::string const& name)
{
    for (auto _ : state) {
        auto const started = Clock::now();
        auto accounts = run(db.runtime, list_provider_accounts(db.service));
        // Besides the count, the first account must report a secret. A listing that found no
        // secrets would otherwise pass as a fast one.
        if (!accounts || accounts->size() != 100 || !accounts->front().has_secret)
            state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(accounts);
        benchmarks::record_sample(state, name, started);
    }
}

void BM_ListAccounts_MemoryStore(benchmark::State& state)
{
    list_accounts(state, memory_database(), "list_provider_accounts, memory store");
}
BENCHMARK(BM_ListAccounts_MemoryStore)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ListAccounts_SecretService(benchmark::State& state)
{
    // A single lookup finds out whether the service answers. Its value is not looked at, only
    // whether the call succeeded, and a failure skips the benchmark rather than ending the whole
    // run.
    auto probe = platform::make_secret_service_store()->lookup("tarvex.llm.v1", "probe");
    if (!probe) {
        state.SkipWithError("no Secret Service on the session bus (run under run_with_keyring.sh)");
        return;
    }
    // Reached only after the probe succeeded, because the constructor throws when the store
    // refuses a write. It is static since the library may call this function several times while
    // it settles the iteration count, and each new database would write 100 secrets again.
    static Database database(platform::make_secret_service_store(), "keyring");
    list_accounts(state, database, "list_provider_accounts, Secret Service");
}
BENCHMARK(BM_ListAccounts_SecretService)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Fetches the account rows and decodes them into ProviderAccount records without touching a
// credential store. It is the reference for both listings in main, the memory one and the Secret
// Service one.
void BM_ListAccountRowsReference(benchmark::State& state)
{
    auto& db = memory_database();
    for (auto _ : state) {
        auto const started = Clock::now();
        std::function<Result<std::vector<ProviderAccount>>(storage::Connection&)> query =
            [](storage::Connection& c) -> Result<std::vector<ProviderAccount>> {
            auto rows = TRY(c.query("SELECT id, provider_id, display_name, auth_kind, non_secret_config_json, "
                                    "secret_ref, enabled, verification_status, last_tested_at, last_test_error_code "
                                    "FROM llm_provider_accounts ORDER BY provider_id, display_name, created_at"));
            return storage::map_rows(rows, &decode_provider_account_row);
        };
        auto read = run(db.runtime, db.service.storage->read<std::vector<ProviderAccount>>(std::move(query)));
        benchmark::DoNotOptimize(read);
        benchmarks::record_sample(state, "account rows alone", started);
    }
}
BENCHMARK(BM_ListAccountRowsReference)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One local server shared by the account test and its raw reference, so both sides wait for the
// same answer. The handler ignores the request and gives OK at once.
testing::FakeProvider& instant_provider()
{
    static testing::FakeProvider provider([](auto const&) { return testing::FakeProvider::text_answer("OK"); });
    return provider;
}

void BM_AccountTest(benchmark::State& state)
{
    auto& db = memory_database();
    auto& provider = instant_provider();
    // A static initialiser, so the update runs once however often the library calls this function.
    // It runs before the loop and therefore outside the samples.
    static bool pointed = [&] {
        // Only acc-0 is turned towards the local server; the other accounts keep their seeded
        // address. The inner object is dumped to text and wrapped as a JSON string, so the column
        // receives text as the seeded rows do.
        auto done = run(db.runtime, db.service.storage->writer().exec_raw_with_params(
                                        "UPDATE llm_provider_accounts SET non_secret_config_json = ?1 WHERE id = 'acc-0'",
                                        {json(json{{"baseUrl", provider.base()}}.dump())}));
        return done.has_value();
    }();
    benchmark::DoNotOptimize(pointed);
    for (auto _ : state) {
        auto const started = Clock::now();
        auto result = run(db.runtime, test_provider_account(db.service, "acc-0", "gpt-4.1"));
        // Two failures are told apart: the call itself may fail, or it may succeed and report that
        // the provider did not pass the test.
        if (!result || !result->ok)
            state.SkipWithError("test failed");
        benchmarks::record_sample(state, "test_provider_account", started);
    }
}
BENCHMARK(BM_AccountTest)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_RawExchangeReference(benchmark::State& state)
{
    auto& db = memory_database();
    auto& provider = instant_provider();
    // Serialised once before the loop, so writing the JSON is not part of the reference's time;
    // each iteration copies the text.
    std::string body = json{{"model", "gpt-4.1"},
                            {"stream", false},
                            {"messages", {{{"role", "user"}, {"content", "Reply with exactly OK."}}}},
                            {"temperature", 0.0},
                            {"max_tokens", 8}}
                           .dump();
    for (auto _ : state) {
        auto const started = Clock::now();
        // A new request in each iteration, since send() takes it by move.
        http::Request request;
        request.method = "POST";
        request.url = provider.base() + "/chat/completions";
        request.headers = {"Content-Type: application/json", "Authorization: Bearer sk-bench-0123456789"};
        request.body = body;
        auto exchange = run(db.runtime, http::send(db.runtime, std::move(request)));
        if (!exchange || exchange->status != 200)
            state.SkipWithError("exchange failed");
        benchmark::DoNotOptimize(exchange);
        benchmarks::record_sample(state, "raw exchange", started);
    }
}
BENCHMARK(BM_RawExchangeReference)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

// Each pair is ours first, then the reference, under the names given to record_sample. With
// medians of 100 for ours and 50 for the reference, the ratio is 50 / 100 = 0.5.
int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"resolve_session_route", "session query alone"},
                                                      {"list_provider_accounts, memory store", "account rows alone"},
                                                      {"list_provider_accounts, Secret Service", "account rows alone"},
                                                      {"test_provider_account", "raw exchange"}});
}
