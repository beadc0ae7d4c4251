// MCP OAuth: a whole browser sign-in against the local OAuth-protected server (discovery,
// registration, the browser double's visit through the callback, the token request, the stores)
// beside the same HTTP exchanges made directly with core's client; the status of an authorized
// plugin beside its one row read and one credential-store read. The credential store is the
// in-memory one on both sides (the benchmark runs without a Secret Service). Each pair runs in the
// same run; the medians of each pair and their ratio (reference time over ours: 1 is as fast as
// the reference) are printed at the end.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "benchmarks/paired_samples.hpp"
#include "core/async.hpp"
#include "core/crypto.hpp"
#include "core/http_async.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "fixture_server.hpp"
#include "mcp/oauth/mcp_oauth_authorization.hpp"
#include "mcp/oauth/mcp_oauth_sign_in.hpp"
#include "percentiles.hpp"
#include "platform/credential_store.hpp"
#include "platform/opener.hpp"
#include "storage/storage.hpp"

namespace {

namespace asio = boost::asio;
using namespace tarvex;
using namespace tarvex::mcp;
using json = nlohmann::json;
using Clock = benchmarks::SampleClock;

// Both paths come from macros that the build has to define; without them this does not compile.
std::filesystem::path const peers = TARVEX_BENCH_MCP_PEERS;
std::filesystem::path const fixtures = TARVEX_BENCH_MCP_FIXTURES;

// Bridges the synchronous benchmark loop to coroutines: the task runs on the runtime's io context
// while this thread waits on the future. References handed to the task stay valid because the
// caller's frame cannot end before get() returns.
template <class T>
T run(Runtime& runtime, asio::awaitable<T> task)
{
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

// Holds what a sign-in leaves behind, the database and the credential store, so that later status
// reads on the same object find it. If the database cannot be opened, engine stays null instead of
// the constructor throwing, so callers must test it before calling sign_in, which dereferences it.
struct Bench {
    Bench() : folder(std::filesystem::temp_directory_path() / ("tarvex-oauth-bench-" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(folder);
        auto opened = storage::StorageEngine::open_in_directory(runtime, folder);
        if (opened)
            engine = *opened;
    }
    ~Bench()
    {
        // Drops this object's hold on the engine before the folder with the database files is
        // removed.
        engine.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    Result<McpOAuthStatus> sign_in(std::string const& url, platform::Opener& opener)
    {
        // Answers the same declaration for whatever id is asked, so the sign-in needs no
        // configured plugin in the database.
        McpOAuthPluginLookup lookup = [](std::string) -> asio::awaitable<Result<McpOAuthPluginDeclaration>> {
            co_return McpOAuthPluginDeclaration{"http", "oauth", std::nullopt};
        };
        McpOAuthSignInServices services{runtime, *engine, secrets, opener, std::move(lookup)};
        // The plugin id is fixed to "bench", the id that the status benchmarks ask for afterwards.
        // Blocking here also keeps the opener and the engine, passed by reference, alive for the
        // whole sign-in.
        return run(runtime, run_mcp_oauth_authorization({"bench", url, {}, {}, {}}, std::move(services)));
    }

    // Members are built in declaration order, whatever the constructor's list says, so the runtime
    // exists before the engine is opened on it and is destroyed after the other members.
    Runtime runtime{2, 2};
    std::filesystem::path folder;
    std::shared_ptr<storage::StorageEngine> engine;
    std::shared_ptr<platform::MemoryCredentialStore> memory = std::make_shared<platform::MemoryCredentialStore>();
    // Must stay below memory, because its initializer wraps that store.
    std::shared_ptr<SecretStore> secrets = std::make_shared<McpCredentialStore>(memory);
};

void BM_AuthorizeCommandAgainstFixture(benchmark::State& state)
{
    // The server and the database are started once per run of this function, before the loop, so
    // their startup is not part of a sample.
    FixtureServer server(peers, fixtures / "oauth_server.mjs");
    Bench bench;
    if (!server.started() || !bench.engine) {
        state.SkipWithError("the fixture server or the database did not start");
        return;
    }
    std::vector<double> micros;
    for (auto _ : state) {
        // Every sign-in gets its own browser double, constructed before the clock starts.
        platform::LoopbackBrowserOpener browser;
        auto started = Clock::now();
        auto signed_in = bench.sign_in(server.url(), browser);
        // record_sample returns the time in seconds, and the factor turns it into microseconds:
        // 0.012 s is kept as 12000.
        micros.push_back(benchmarks::record_sample(state, "browser sign-in", started) * 1e6);
        if (!signed_in) {
            state.SkipWithError(signed_in.error().message().c_str());
            return;
        }
    }
    // Reached only when no sign-in failed, so the percentiles cover complete runs.
    report_percentiles(state, micros);
}

// One HTTP request with the headers the caller chooses. The strings are taken by value because a
// coroutine may resume after the caller's temporaries are gone; the runtime is a reference and
// must outlive the await. An empty content_type leaves that header out, as the GET calls do.
asio::awaitable<Result<http::Exchange>> exchange(Runtime& runtime, std::string method, std::string url,
                                                 std::optional<std::string> body, std::string content_type,
                                                 std::string accept = "application/json")
{
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.body = std::move(body);
    request.direct = true;
    // Bounds a single exchange, so a server that stops answering ends in a failure instead of a
    // hang.
    request.total_timeout = std::chrono::seconds(30);
    if (!content_type.empty())
        request.headers.push_back("Content-Type: " + content_type);
    request.headers.push_back("Accept: " + accept);
    auto sending = http::send(runtime, std::move(request));
    co_return co_await std::move(sending);
}

// The same five exchanges with no listener, browser, policy or stores: resource metadata, server
// metadata, registration, the authorization request (its redirect read, not followed) and the
// token request.
asio::awaitable<bool> direct_exchanges(Runtime& runtime, std::string origin)
{
    // The same value goes into the registration, the authorization URL and the token form. OAuth
    // servers compare these, so changing it in one place only would make the token request fail.
    std::string const redirect = "http://127.0.0.1:9/oauth/mcp";
    // The two metadata answers are checked for success but their contents are not used: the later
    // URLs are built from origin. They are fetched so that the reference makes as many requests as
    // the sign-in.
    auto resource = co_await exchange(runtime, "GET", origin + "/.well-known/oauth-protected-resource/mcp", {}, "");
    auto metadata = co_await exchange(runtime, "GET", origin + "/.well-known/oauth-authorization-server", {}, "");
    if (!resource || !metadata)
        co_return false;
    auto registered = co_await exchange(runtime, "POST", origin + "/register", mcp_oauth_registration_body(redirect),
                                        "application/json");
    if (!registered)
        co_return false;
    // A JSON object without the key yields an empty client id.
    auto client_id = json::parse(registered->body, nullptr, false).value("client_id", std::string());
    // The authorization request carries only the challenge derived from this verifier. The token
    // request then sends the verifier itself, which lets the server check that both come from the
    // same client, so one verifier must serve both.
    auto verifier = new_mcp_oauth_pkce_verifier();
    auto challenge = pkce_challenge(verifier);
    auto url = mcp_oauth_authorization_url(
        {origin + "/authorize", client_id, redirect, challenge ? *challenge : "", "state-1", origin + "/mcp"});
    // This exchange accepts plain text because the code is read from the body of the redirect
    // answer, not from its Location header.
    auto visited = co_await exchange(runtime, "GET", url, {}, "", "text/plain");
    if (!visited)
        co_return false;
    // Express writes the redirect's target into the body: "Found. Redirecting to <url>".
    auto code = find_query_parameter(visited->body, "code");
    if (!code)
        co_return false;
    // Values are percent-encoded because a raw & or = would break the form into the wrong fields.
    // The verifier goes in as it is, since PKCE limits it to characters that need no encoding.
    std::string form = "grant_type=authorization_code&code=" + percent_encode(*code) +
                       "&redirect_uri=" + percent_encode(redirect) + "&code_verifier=" + verifier +
                       "&resource=" + percent_encode(origin + "/mcp") + "&client_id=" + percent_encode(client_id);
    auto token = co_await exchange(runtime, "POST", origin + "/token", std::move(form),
                                   "application/x-www-form-urlencoded");
    // The one status check of the chain comes last: the token request depends on the client id,
    // code, redirect and verifier obtained before it, so a 200 here shows that they fitted
    // together.
    co_return token && token->status == 200;
}

void BM_AuthorizeReferenceDirectExchanges(benchmark::State& state)
{
    FixtureServer server(peers, fixtures / "oauth_server.mjs");
    // The reference needs only a runtime, with no database or credential store, since it keeps
    // nothing of what it receives.
    Runtime runtime(2, 2);
    if (!server.started()) {
        state.SkipWithError("the fixture server did not start");
        return;
    }
    std::vector<double> micros;
    for (auto _ : state) {
        auto started = Clock::now();
        // Takes the server's origin rather than its url, because direct_exchanges appends the
        // paths itself, /mcp included.
        auto done = run(runtime, direct_exchanges(runtime, server.origin()));
        micros.push_back(benchmarks::record_sample(state, "direct exchanges", started) * 1e6);
        if (!done) {
            state.SkipWithError("a direct exchange failed");
            return;
        }
    }
    report_percentiles(state, micros);
}

// One authorized plugin, set up once.
struct AuthorizedPlugin {
    // The server and the browser are locals, gone once the constructor ends, while the stored row
    // and secret stay in bench. Status reads therefore run with the fixture server no longer in
    // scope.
    AuthorizedPlugin()
    {
        FixtureServer server(peers, fixtures / "oauth_server.mjs");
        platform::LoopbackBrowserOpener browser;
        // The order matters: && stops at the first failure, so sign_in is not reached with a null
        // engine.
        ready = server.started() && bench.engine && bench.sign_in(server.url(), browser).has_value();
    }
    Bench bench;
    bool ready = false;
};

void BM_StatusCommand(benchmark::State& state)
{
    AuthorizedPlugin plugin;
    if (!plugin.ready) {
        state.SkipWithError("the sign-in did not complete");
        return;
    }
    auto& bench = plugin.bench;
    for (auto _ : state) {
        auto const started = Clock::now();
        auto status = run(bench.runtime, compute_mcp_oauth_status(bench.runtime, *bench.engine, bench.secrets, "bench"));
        // Requiring "authorized" keeps a shorter path, such as that of a plugin without
        // credentials, from being timed as if it were the full one.
        if (!status || status->status != "authorized") {
            state.SkipWithError("the status is not authorized");
            return;
        }
        benchmarks::record_sample(state, "compute_mcp_oauth_status", started);
    }
}

// The least a status answer needs: one database read and one secret read, made one after the
// other. The secret is read even if the row query failed, and the result is true only if both
// succeeded.
asio::awaitable<bool> row_and_secret(Runtime& runtime, storage::StorageEngine& engine, std::shared_ptr<SecretStore> secrets)
{
    auto row = co_await engine.read<std::int64_t>([](storage::Connection& connection) -> Result<std::int64_t> {
        // COUNT(*) returns a number even when no row matches, so a successful result means that
        // the query ran, not that the row exists.
        std::vector<json> params{"bench"};
        return connection.query_integer("SELECT COUNT(*) FROM mcp_oauth_credentials WHERE plugin_id = ?1", params);
    });
    // Capturing by reference is sound because secrets is a parameter kept in this coroutine's
    // frame, which stays alive while the await below is suspended.
    auto read = [&secrets] { return secrets->get_secret("mcp-oauth:bench"); };
    auto secret = co_await run_blocking(runtime, std::move(read));
    co_return row && secret;
}

void BM_StatusReferenceRowAndSecretRead(benchmark::State& state)
{
    AuthorizedPlugin plugin;
    if (!plugin.ready) {
        state.SkipWithError("the sign-in did not complete");
        return;
    }
    // Uses an AuthorizedPlugin of its own, set up just as for the status benchmark, so both sides
    // read the same kind of stored data.
    auto& bench = plugin.bench;
    for (auto _ : state) {
        auto const started = Clock::now();
        if (!run(bench.runtime, row_and_secret(bench.runtime, *bench.engine, bench.secrets))) {
            state.SkipWithError("a direct read failed");
            return;
        }
        benchmarks::record_sample(state, "row and secret read", started);
    }
}

// Fixed at 30 iterations and 3 repetitions, which comes to 90 sign-ins, with a new server and
// database for each repetition. The reference uses the same counts.
BENCHMARK(BM_AuthorizeCommandAgainstFixture)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30)->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_AuthorizeReferenceDirectExchanges)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30)->Repetitions(3)
    ->ReportAggregatesOnly(true);
// The status pair leaves the iteration count to the library, which picks it from the manual times.
BENCHMARK(BM_StatusCommand)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_StatusReferenceRowAndSecretRead)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv)
{
    // The labels must be the exact strings passed to record_sample, ours first and its reference
    // second; a renamed sample has to be renamed here too.
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"browser sign-in", "direct exchanges"},
                                                      {"compute_mcp_oauth_status", "row and secret read"}});
}
