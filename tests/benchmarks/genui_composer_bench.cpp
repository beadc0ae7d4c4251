// Composer and UI action benchmarks, each beside a reference doing the plain part of the same
// work in the same run: the redaction of a 4000-character summary, and of the shapes that once
// cost a backtracking engine the square of their length, beside one find-all pass of one
// compiled RE2 pattern (the engine the redaction runs on), the user message over a 100-capability
// catalog beside dumping the same array, and a UI action up to its approval announcement beside
// loading the artifact alone.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <re2/re2.h>

#include "in_turns.hpp"

#include "contracts/generative_ui/document_format.hpp"
#include "core/runtime.hpp"
#include "generative_ui/artifacts.hpp"
#include "generative_ui/composer.hpp"
#include "generative_ui/composer_contract.hpp"
#include "generative_ui/ui_action.hpp"
#include "storage/storage.hpp"

namespace {

using namespace tarvex;
using nlohmann::json;
namespace gu = tarvex::generative_ui;

// Starts the coroutine on the runtime's io context and blocks the calling thread on a future until
// it ends; an exception that leaves the coroutine is rethrown by get(). Call it only from outside
// the io context's own threads: one that waits here cannot drive the coroutine it waits for.
template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task)
{
    return boost::asio::co_spawn(runtime.io(), std::move(task), boost::asio::use_future).get();
}

// 4000 characters of prose with 20 e-mail addresses, one every 200 characters.
std::string summary_text()
{
    std::string text;
    for (int i = 0; i < 20; ++i) {
        // The opening sentence is 37 or 38 characters and each filler adds 12, so 14 fillers bring
        // the piece to 205 or 206 before the cut to 200. Twenty equal cuts give exactly 4000
        // characters, and the address sits near the front of its piece, out of the cut's reach.
        std::string piece = "see user" + std::to_string(i) + "@example.com for the report ";
        while (piece.size() < 200)
            piece += "lorem ipsum ";
        text += piece.substr(0, 200);
    }
    return text;
}

std::string repeated(std::string_view piece, std::size_t times)
{
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

// The summary, then texts of about 10,000 bytes in the shapes that cost a backtracking engine the
// square of their length: a run of base64 letters, an address without a domain ending, an at sign
// after every letter, key words without a separator, digits with no break.
std::string composer_input(std::int64_t shape)
{
    // The sizes come out at 10,000, 10,001, 9,900, 9,900 and 10,000 bytes. None of cases 1 to 5
    // holds a complete address: case 2 has no dot after its at sign and case 3 has no dot at all,
    // so the reference pattern scans them without a match, while the summary gives it 20.
    switch (shape) {
    case 1: return repeated("QmFzZTY0K+", 1'000);
    case 2: return repeated("ab.", 3'300) + "@" + repeated("cd", 50);
    case 3: return repeated("a@b", 3'300);
    case 4: return repeated("token password ", 660);
    case 5: return repeated("1", 10'000);
    default: return summary_text();
    }
}

void BM_RedactComposerText(benchmark::State& state)
{
    auto const text = composer_input(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(gu::redact_composer_text(text));
}
// DenseRange includes both ends, so the arguments 0 to 5 cover the default and the five cases of
// composer_input. A new shape needs a new case and a wider range here and on the reference; a
// number without a case measures the summary again.
BENCHMARK(BM_RedactComposerText)->DenseRange(0, 5);

void BM_ReferenceRe2FindAll(benchmark::State& state)
{
    auto const text = composer_input(state.range(0));
    // Compiled once outside the loop, so the loop times matching alone.
    RE2 const pattern(R"(([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}))");
    for (auto _ : state) {
        // FindAndConsume moves the start of the view past each match, so every iteration needs a
        // fresh view of the whole text; a view kept across iterations would leave later ones only
        // the tail after the last address.
        re2::StringPiece rest(text);
        int found = 0;
        while (RE2::FindAndConsume(&rest, pattern))
            ++found;
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_ReferenceRe2FindAll)->DenseRange(0, 5);

// Both catalog benchmarks take their input from here, so the message builder and the plain dump
// work on the same entries.
std::vector<json> catalog_of(std::size_t count)
{
    std::vector<tools::ExecutableToolNodeV1> records(count);
    for (std::size_t i = 0; i < count; ++i) {
        records[i].capability_id = "capability." + std::to_string(i);
        records[i].capability_version = "legacy-v1";
        records[i].schema_hash = std::string(64, 'a');
        records[i].title = "能力 " + std::to_string(i);
        records[i].input_schema = {{"type", "object"},
                                   {"required", json::array({"query"})},
                                   {"properties", {{"query", {{"type", "string"}}}, {"limit", {{"type", "integer"}}}}}};
    }
    return gu::build_host_action_catalog(records);
}

void BM_BuildComposerUserMessage(benchmark::State& state)
{
    auto const catalog = catalog_of(100);
    std::string const summary = "The task finished.";
    for (auto _ : state)
        benchmark::DoNotOptimize(gu::build_composer_user_message(summary, catalog));
}
BENCHMARK(BM_BuildComposerUserMessage);

void BM_ReferenceDumpCatalog(benchmark::State& state)
{
    // The vector becomes one JSON array here, before the loop, so the conversion is not part of
    // the timed dump.
    json const catalog = catalog_of(100);
    for (auto _ : state)
        benchmark::DoNotOptimize(catalog.dump());
}
BENCHMARK(BM_ReferenceDumpCatalog);

// One capability whose tool never runs: every execution is rejected at its approval.
class BenchCapabilities final : public gu::UiCapabilityRegistry {
public:
    tools::ExecutableToolNodeV1 record;
    BenchCapabilities()
    {
        // Id, version and schema hash are the same three values that the action in ActionFixture
        // names and that resolve_capability_binding returns; change them in all three places
        // together.
        record.capability_id = "cap.a";
        record.runtime_tool_id = "cap.a_tool";
        record.capability_version = "v1";
        record.schema_hash = "h1";
        record.input_schema = {{"type", "object"}};
    }
    boost::asio::awaitable<Result<std::vector<tools::ExecutableToolNodeV1>>> list_tool_capabilities() override
    {
        co_return std::vector{record};
    }
    // The id is ignored: every lookup finds the one record, so the optional is never empty.
    boost::asio::awaitable<Result<std::optional<tools::ExecutableToolNodeV1>>> find_available_capability(std::string) override
    {
        co_return std::optional(record);
    }
    boost::asio::awaitable<Result<tools::ResolvedCapabilityBinding>> resolve_capability_binding(tools::CapabilityBinding) override
    {
        co_return tools::ResolvedCapabilityBinding{"cap.a", "v1", "h1", "cap.a_tool", false};
    }
    boost::asio::awaitable<Result<std::optional<tools::RegisteredTool>>> find_registered_tool(std::string name) override
    {
        // Any name is answered with a tool that carries that name and otherwise default members.
        tools::RegisteredTool tool;
        tool.name = name;
        co_return std::optional(tool);
    }
    boost::asio::awaitable<Result<tools::ToolExecutionResult>> execute_registered_tool(std::string, std::string, json) override
    {
        co_return std::unexpected(AppError::internal("not run"));
    }
};

// A storage engine in a temporary directory holding one session and one artifact with a single
// action. Both benchmarks below build their own, one after the other.
struct ActionFixture {
    ActionFixture()
    {
        // The process id keeps two benchmark processes apart, and remove_all clears what an
        // earlier process with the same id left behind. Within one process the path is the same
        // each time, so two fixtures must not be alive together: the second would delete the first
        // one's files.
        directory = std::filesystem::temp_directory_path() / ("tarvex-genui-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(directory);
        engine = *storage::StorageEngine::open_in_directory(runtime, directory);
        // The artifact stored below belongs to session s1, so the session row goes in first.
        auto writer = engine->writer();
        (void)run(runtime, writer.exec_raw_with_params(
                               "INSERT INTO chat_sessions (id, adapter_kind) VALUES ('s1', 'builtin')", {}));
        json document = {{"root",
                          {{"id", "bar"},
                           {"type", "action_bar"},
                           {"props",
                            {{"actions", json::array({{{"id", "ask"},
                                                       {"label", "Ask"},
                                                       {"capabilityId", "cap.a"},
                                                       {"capabilityVersion", "v1"},
                                                       {"schemaHash", "h1"},
                                                       {"requiresConfirmation", true}}})}}}}}};
        auto read = contracts::generative_ui::read_ui_document(document);
        gu::UiComposeSource source{"s1", "", std::nullopt, ""};
        auto row = gu::build_composer_artifact("artifact-1", std::nullopt, source, "T", std::nullopt,
                                               gu::UiArtifactStatus::Ready, 0, *read);
        // No chat message is inserted here, so the row is stored without a message id.
        row->message_id.reset();
        // Copied now because the row is moved away by the next statement; the benchmark sends this
        // hash with each request.
        hash = row->document_hash;
        (void)run(runtime, gu::store_ui_artifact(writer, std::move(*row), gu::UiArtifactWrite::InsertOrUpdate));
        approvals = std::make_shared<goal::ApprovalsRegistry>(runtime);
    }
    ~ActionFixture()
    {
        // Drops the fixture's hold on the engine before its directory is deleted. The engine is
        // shared, so it is destroyed here only if no other holder is left, which is why the
        // benchmark waits for each action to finish.
        engine.reset();
        std::filesystem::remove_all(directory);
    }
    // Declared first and so destroyed last, after the engine and the approvals registry that were
    // created with it.
    Runtime runtime{2, 2};
    std::filesystem::path directory;
    std::shared_ptr<storage::StorageEngine> engine;
    std::shared_ptr<goal::ApprovalsRegistry> approvals;
    std::string hash;
};

// From the call to the approval announcement; the rejection that ends each call is not timed.
void BM_UiActionExecuteToApproval(benchmark::State& state)
{
    ActionFixture fixture;
    auto registry = std::make_shared<BenchCapabilities>();
    for (auto _ : state) {
        // A promise can be set only once, so each iteration makes its own. The shared pointer lets
        // the callback be copied, which a captured promise would prevent, and keeps the promise
        // alive for as long as either side needs it.
        auto announced = std::make_shared<std::promise<std::string>>();
        gu::UiActionServices services{fixture.engine, registry, fixture.approvals,
                                      [announced](std::string_view, json const& payload) {
                                          // The session id from the payload is the key under which
                                          // the approval is answered below. The callback has to
                                          // fire exactly once per call: a second set_value throws,
                                          // and the wait for the first has no time limit.
                                          announced->set_value(payload.at("sessionId").get<std::string>());
                                      },
                                      {}};
        gu::UiActionExecuteRequestV1 request{"artifact-1", "ask", fixture.hash, json::object()};
        auto const start = std::chrono::steady_clock::now();
        // Spawned without waiting, unlike run(): the action ends only after its approval is
        // answered, and this same thread gives that answer further down. Blocking on the result
        // here would never return.
        auto done = boost::asio::co_spawn(fixture.runtime.io(),
                                          gu::execute_ui_action(std::move(services), std::nullopt, std::move(request)),
                                          boost::asio::use_future);
        auto key = announced->get_future().get();
        // The time is taken in seconds before the rejection is sent, so it spans the spawn, the
        // work up to the announcement and the wake-up of this thread.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        (void)run(fixture.runtime, goal::answer_tool_approval(*fixture.approvals, key, {false, std::nullopt}));
        (void)done.get();
    }
}
BENCHMARK(BM_UiActionExecuteToApproval)->UseManualTime();

void BM_ReferenceLoadUiArtifact(benchmark::State& state)
{
    ActionFixture fixture;
    for (auto _ : state) {
        auto const start = std::chrono::steady_clock::now();
        // The sample includes the spawn and the wait on the future, so the reference pays for the
        // same handover between threads as the action does.
        auto loaded = run(fixture.runtime, gu::load_ui_artifact(*fixture.engine, "artifact-1", std::nullopt));
        benchmark::DoNotOptimize(loaded);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_ReferenceLoadUiArtifact)->UseManualTime();

} // namespace

int main(int argc, char** argv) { return tarvex::benchmarks::run_benchmarks_in_turns(argc, argv); }
