// User node engines, each beside a reference doing the same work in the same run:
// - one script run through the worker process beside the same engine run in this process (the
//   worker's cost);
// - ctx.decimal.div of two 28-digit texts beside reading and printing the same texts alone;
// - 100 rules of 10 leaves on a 1 KiB input beside the same 1,000 lookups in plain nlohmann-json;
// - the forbidden-identifier scan of a 1 MiB source beside string_view::find of the 11 words.
// The medians of each pair and their ratio (reference time over ours: 1 is as fast as the
// reference) are printed at the end.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "benchmarks/paired_samples.hpp"
#include "core/runtime.hpp"
#include "rule/evaluator.hpp"
#include "rule/node_runs.hpp"
#include "scripts/decimal.hpp"
#include "scripts/script_engine.hpp"
#include "scripts/script_sandbox.hpp"

namespace {

using namespace tarvex;
using nlohmann::json;
using Clock = benchmarks::SampleClock;

// Wraps a source text in the manifest the worker path takes. The schemas are set to empty objects
// because a default json value is null, not {}.
rule::UserNodeManifest script_node(std::string source)
{
    rule::UserNodeManifest node;
    node.id = "bench";
    node.name = "bench";
    node.kind = rule::UserNodeKind::Script;
    node.source = std::move(source);
    node.inputs_schema = json::object();
    node.outputs_schema = json::object();
    node.description = "bench";
    node.generated_by = "bench";
    return node;
}

// Shared by both script benchmarks so that they run the same text. With a = 1 it returns 2, the
// value the worker benchmark checks.
constexpr std::string_view add_one = "function compute(ctx){return ctx.input.a + 1}";

void BM_ScriptRunThroughWorker(benchmark::State& state)
{
    // The runtime and the executor outlive the loop, so building them is in no sample and each
    // iteration uses the same executor.
    Runtime runtime{2, 2};
    scripts::QuickJsExecutor executor;
    auto const node = script_node(std::string(add_one));
    for (auto _ : state) {
        auto const started = Clock::now();
        // Spawns the run on the runtime and blocks for its result, so the handoff between threads
        // counts as part of the worker's cost.
        auto ran = boost::asio::co_spawn(runtime.io(), rule::run_quickjs_script_node(executor, node, json{{"a", 1}}, {}),
                                         boost::asio::use_future)
                       .get();
        // Checks the value as well as the success, so a run that returned something else isn't
        // timed as a good one.
        if (!ran || ran->output != 2)
            state.SkipWithError("the run failed");
        benchmarks::record_sample(state, "script run through the worker", started);
    }
}
BENCHMARK(BM_ScriptRunThroughWorker)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ScriptRunInProcess_Reference(benchmark::State& state)
{
    json const input = {{"a", 1}};
    for (auto _ : state) {
        auto const started = Clock::now();
        // A direct call on this thread, with no manifest, executor or coroutine: what the other
        // benchmark takes beyond this is the cost of going through them.
        auto result = scripts::run_script_engine(add_one, input, {}, {});
        // The result is a variant, and a json alternative means the script returned a value. The
        // value itself isn't compared here.
        if (!std::holds_alternative<json>(result))
            state.SkipWithError("the run failed");
        benchmarks::record_sample(state, "script run in this process", started);
    }
}
BENCHMARK(BM_ScriptRunInProcess_Reference)->UseManualTime()->Unit(benchmark::kMillisecond);

// Ten digits before the point and 18 after it, in both texts. The quotient is just under 0.125, as
// eight times the dividend falls short of the divisor by about 90.
constexpr std::string_view dividend_text = "1234567890.123456789012345678";
constexpr std::string_view divisor_text = "9876543210.987654321098765432";

void BM_DecimalDiv(benchmark::State& state)
{
    for (auto _ : state) {
        auto const started = Clock::now();
        // Parsing stays inside the sample because the reference parses the same two texts. The two
        // then differ in the division and in what is printed: one quotient here, both operands
        // there.
        auto a = scripts::parse_decimal_text(dividend_text);
        auto b = scripts::parse_decimal_text(divisor_text);
        auto quotient = scripts::decimal_div(*a, *b);
        auto text = scripts::decimal_to_text(*quotient);
        benchmark::DoNotOptimize(text);
        benchmarks::record_sample(state, "decimal_div", started);
    }
}
// No unit is given, so the library shows nanoseconds, while the summary from main uses
// microseconds.
BENCHMARK(BM_DecimalDiv)->UseManualTime();

void BM_DecimalParsePrint_Reference(benchmark::State& state)
{
    for (auto _ : state) {
        auto const started = Clock::now();
        auto a = scripts::parse_decimal_text(dividend_text);
        auto b = scripts::parse_decimal_text(divisor_text);
        auto text = scripts::decimal_to_text(*a);
        // Both texts end up in one string, so the single DoNotOptimize below keeps both prints
        // alive.
        text += scripts::decimal_to_text(*b);
        benchmark::DoNotOptimize(text);
        benchmarks::record_sample(state, "parse and print alone", started);
    }
}
BENCHMARK(BM_DecimalParsePrint_Reference)->UseManualTime();

// A 1 KiB input of 40 members and 100 rules of 10 "eq" leaves over them.
struct RuleFixture {
    json input = json::object();
    std::vector<rule::RuleRecord> rules;
    // The field name of each leaf in rule order, 1,000 entries with repeats, so that the reference
    // looks up the same names in the same order as the rules list them.
    std::vector<std::string> fields;

    RuleFixture()
    {
        // Member i holds "value-i-0123456789", the text that the leaves below compare with.
        for (int i = 0; i < 40; ++i)
            input["field_" + std::to_string(i)] = "value-" + std::to_string(i) + "-0123456789";
        for (int r = 0; r < 100; ++r) {
            json leaves = json::array();
            for (int l = 0; l < 10; ++l) {
                // Each rule starts one field further and wraps at 40: rule 35 uses fields 35 to 39
                // and then 0 to 4.
                auto const field = "field_" + std::to_string((r + l) % 40);
                fields.push_back(field);
                // The expected value uses the same index as the field, so each leaf is true and no
                // rule can end early on a false one.
                leaves.push_back({{"field", field}, {"op", "eq"}, {"value", "value-" + std::to_string((r + l) % 40) + "-0123456789"}});
            }
            rule::RuleRecord record;
            record.id = "r" + std::to_string(r);
            // The nested braces make a JSON object with one member, "conditions", that holds the
            // ten leaves.
            record.match_conditions = {{"conditions", leaves}};
            record.action_payload = {{"rule", r}};
            rules.push_back(std::move(record));
        }
    }
};

void BM_EvaluateDslRules(benchmark::State& state)
{
    RuleFixture fixture;
    // Reports the real size next to the timing: the 40 members serialize to 1,301 bytes.
    state.counters["input_bytes"] = static_cast<double>(fixture.input.dump().size());
    // Built once from the fixture's input; the loop evaluates the same context again and again.
    rule::RuleContext context{.payload = fixture.input};
    for (auto _ : state) {
        auto const started = Clock::now();
        auto matches = rule::evaluate_rules(0.3, fixture.rules, context);
        // All 100 rules have to match. Fewer would mean that some leaves were false and less work
        // was timed.
        if (!matches || matches->size() != 100)
            state.SkipWithError("the rules did not all match");
        benchmark::DoNotOptimize(matches);
        benchmarks::record_sample(state, "evaluate_rules", started);
    }
}
BENCHMARK(BM_EvaluateDslRules)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_PlainJsonLookups_Reference(benchmark::State& state)
{
    RuleFixture fixture;
    for (auto _ : state) {
        auto const started = Clock::now();
        std::size_t found = 0;
        for (auto const& field : fixture.fields) {
            auto member = fixture.input.find(field);
            // Adds 0 or 1 for each name. The test against end() comes first because a missing
            // member can't be dereferenced. No value is compared, so this is the cost of the
            // lookups and a type check alone.
            found += member != fixture.input.end() && member->is_string();
        }
        benchmark::DoNotOptimize(found);
        benchmarks::record_sample(state, "plain nlohmann lookups", started);
    }
}
BENCHMARK(BM_PlainJsonLookups_Reference)->UseManualTime()->Unit(benchmark::kMicrosecond);

std::string const& one_mib_source()
{
    // The lambda runs once, on the first call, and both scan benchmarks then share the text.
    static std::string const source = [] {
        std::string text;
        std::string const line = "function step(ctx, value) { let total = ctx.input.amount * 2; return fsync_like(total); }\n";
        // Stops at the first whole line that reaches 1,048,576 bytes. The line is 90 bytes long,
        // so the text has 11,651 lines and 1,048,590 bytes.
        while (text.size() < (1 << 20))
            text += line;
        return text;
    }();
    return source;
}

void BM_ForbiddenIdentifierScan(benchmark::State& state)
{
    // Fetched before the loop, so building the text never falls into a sample.
    auto const& source = one_mib_source();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto found = scripts::find_forbidden_identifiers(source);
        benchmark::DoNotOptimize(found);
        benchmarks::record_sample(state, "find_forbidden_identifiers", started);
    }
}
BENCHMARK(BM_ForbiddenIdentifierScan)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StringFind_Reference(benchmark::State& state)
{
    std::string_view const source = one_mib_source();
    for (auto _ : state) {
        auto const started = Clock::now();
        std::size_t hits = 0;
        // One search per word, and each stops at its first match. A word that doesn't occur costs
        // a pass over the whole text, so the time depends on which words the source contains.
        for (auto const word : scripts::FORBIDDEN_SCRIPT_IDENTIFIERS)
            hits += source.find(word) != std::string_view::npos;
        // Here hits is the number of words found, not of their occurrences.
        benchmark::DoNotOptimize(hits);
        benchmarks::record_sample(state, "string_view::find", started);
    }
}
BENCHMARK(BM_StringFind_Reference)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Each pair names our sample first and its reference second, spelled exactly as in the
    // record_sample calls above.
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"script run through the worker", "script run in this process"},
                                                      {"decimal_div", "parse and print alone"},
                                                      {"evaluate_rules", "plain nlohmann lookups"},
                                                      {"find_forbidden_identifiers", "string_view::find"}});
}
