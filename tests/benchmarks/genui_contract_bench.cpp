// The generative-UI contract on a full-size document (200 nodes, 12 levels, about 100 KiB):
// reading with the whole-document check and hash beside nlohmann's parse, dump and SHA-256 of
// the same text; a 100-operation patch beside one deep copy and hash; and the schema subset
// check of a 10,000-element input beside a plain recursive count of its values. Each pair runs in
// the same run; the medians of each pair and their ratio (reference time over ours: 1 is as fast
// as the reference) are printed at the end.

#include <benchmark/benchmark.h>

#include "benchmarks/paired_samples.hpp"
#include "contracts/generative_ui/document_check.hpp"
#include "contracts/generative_ui/document_format.hpp"
#include "contracts/generative_ui/patch.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"

namespace {

namespace genui = tarvex::contracts::generative_ui;
using nlohmann::json;
using Clock = tarvex::benchmarks::SampleClock;

// The body fixes the size of the document: 188 summaries of 480 characters give 90,240 bytes
// before any keys, ids or titles.
json summary_node(std::string id)
{
    return {{"id", std::move(id)},
            {"type", "summary"},
            {"props", {{"title", "Quarterly review"}, {"body", std::string(480, 'r')}}}};
}

// A chain of 12 levels (root grid, then stacks) with 188 summaries under the root.
std::string const& document_text()
{
    // Built on the first call and then shared, so the benchmarks in this file read the same bytes
    // and none pays for the building inside its loop.
    static std::string const text = [] {
        json chain = {{"id", "level12"}, {"type", "stack"}, {"props", json::object()}};
        // Built from the inside out: each pass wraps the chain so far as the only child of a new
        // stack, from level 11 down to level 2. With level12 that makes 11 stacks; the root adds
        // the twelfth level, and 1 + 11 + 188 gives the 200 nodes.
        for (int level = 11; level >= 2; --level)
            chain = {{"id", "level" + std::to_string(level)}, {"type", "stack"}, {"props", json::object()},
                     {"children", json::array({chain})}};
        json children = json::array({chain});
        for (int i = 0; i < 188; ++i)
            children.push_back(summary_node("s" + std::to_string(i)));
        json root = {{"id", "root"}, {"type", "grid"}, {"props", {{"columns", 3}}}, {"children", children}};
        return json{{"root", root}, {"bindings", json::array()}}.dump();
    }();
    return text;
}

void BM_ReadCheckAndHash(benchmark::State& state)
{
    auto const& text = document_text();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto document = genui::read_ui_document_text(text);
        auto hash = genui::validate_and_hash_ui_document(*document);
        benchmark::DoNotOptimize(hash);
        // The label must match its entry in main's list of pairs character for character. The call
        // stands inside the loop body, so the sample is taken before the document and the hash are
        // destroyed.
        tarvex::benchmarks::record_sample(state, "read, check and hash", started);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReferenceParseDumpAndSha256(benchmark::State& state)
{
    auto const& text = document_text();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto value = json::parse(text);
        auto digest = tarvex::sha256(value.dump());
        benchmark::DoNotOptimize(digest);
        tarvex::benchmarks::record_sample(state, "parse, dump and SHA-256", started);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The artifact that both patch benchmarks start from. Its hash is computed from its own document,
// and the patch below repeats that hash as baseHash and the id as artifactId.
genui::UiArtifactV1 const& stored_artifact()
{
    static genui::UiArtifactV1 const artifact = [] {
        genui::UiArtifactV1 a;
        a.id = "art";
        a.session_id = "s";
        a.document = *genui::read_ui_document_text(document_text());
        a.document_hash = *genui::validate_and_hash_ui_document(a.document);
        return a;
    }();
    return artifact;
}

void BM_Patch100Operations(benchmark::State& state)
{
    auto const& stored = stored_artifact();
    json operations = json::array();
    // Replaces s0 to s99, each by a node with the same id and a new title, so every operation
    // changes something; the other 88 summaries and the chain of stacks stay as they are.
    for (int i = 0; i < 100; ++i) {
        auto replacement = summary_node("s" + std::to_string(i));
        replacement["props"]["title"] = "Revised " + std::to_string(i);
        operations.push_back({{"op", "replace_node"}, {"node_id", "s" + std::to_string(i)}, {"node", replacement}});
    }
    // The patch is read once, ahead of the loop, so its parsing is not in the samples.
    auto patch = *genui::read_ui_artifact_patch(
        json{{"artifactId", "art"}, {"baseHash", stored.document_hash}, {"sequence", 1}, {"operations", operations}});
    for (auto _ : state) {
        auto const started = Clock::now();
        // The stored artifact is const and the result is a separate value, so each iteration
        // patches the same base and baseHash stays right.
        auto patched = genui::apply_ui_patch(stored, patch);
        benchmark::DoNotOptimize(patched);
        tarvex::benchmarks::record_sample(state, "apply_ui_patch of 100 operations", started);
    }
}

void BM_ReferenceCopyAndHash(benchmark::State& state)
{
    auto const& stored = stored_artifact();
    for (auto _ : state) {
        auto const started = Clock::now();
        // The deep copy is the work being measured; a reference here would leave only the writing
        // and the hash.
        auto copy = stored;
        auto digest = tarvex::sha256(genui::write_ui_document(copy.document));
        benchmark::DoNotOptimize(digest);
        tarvex::benchmarks::record_sample(state, "copy and hash", started);
    }
}

json const& large_input()
{
    static json const input = [] {
        json rows = json::array();
        // Even rows are closed and odd ones open: row 3 is id 3, open, amount 4.5. The factor 1.5
        // makes every amount a floating-point value, even where it is whole, as with 3.0 in row 2.
        for (int i = 0; i < 10'000; ++i)
            rows.push_back({{"id", i}, {"state", i % 2 ? "open" : "closed"}, {"amount", 1.5 * i}});
        return rows;
    }();
    return input;
}

void BM_SchemaCheck10000Elements(benchmark::State& state)
{
    // Every row satisfies this schema: both required keys are present, the third is a listed
    // property, and both states are in the enum. Keep it so when changing either side, since a
    // check that ends at a first mismatch would no longer cover all 10,000 elements.
    auto const schema = json::parse(R"({"type":"array","items":{"type":"object","required":["id","state"],
        "additionalProperties":false,"properties":{"id":{"type":"integer"},"state":{"enum":["open","closed"]},
        "amount":{"type":"number"}}}})");
    auto const& input = large_input();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto checked = genui::validate_action_input(schema, input);
        benchmark::DoNotOptimize(checked);
        tarvex::benchmarks::record_sample(state, "validate_action_input", started);
    }
}

// Counts the value itself and everything below it, without the object keys. For large_input that
// is 1 array plus 10,000 rows of 1 object and 3 members, 40,001 in all.
std::size_t count_values(json const& value)
{
    std::size_t count = 1;
    // The test is what ends the recursion: iterating over a number or string in nlohmann's json
    // yields that same value once, so without it the function would call itself forever.
    if (value.is_structured())
        for (auto const& item : value)
            count += count_values(item);
    return count;
}

void BM_ReferenceCountValues(benchmark::State& state)
{
    auto const& input = large_input();
    for (auto _ : state) {
        auto const started = Clock::now();
        benchmark::DoNotOptimize(count_values(input));
        tarvex::benchmarks::record_sample(state, "recursive count", started);
    }
}

BENCHMARK(BM_ReadCheckAndHash)->UseManualTime();
BENCHMARK(BM_ReferenceParseDumpAndSha256)->UseManualTime();
BENCHMARK(BM_Patch100Operations)->UseManualTime();
BENCHMARK(BM_ReferenceCopyAndHash)->UseManualTime();
BENCHMARK(BM_SchemaCheck10000Elements)->UseManualTime();
BENCHMARK(BM_ReferenceCountValues)->UseManualTime();

} // namespace

int main(int argc, char** argv)
{
    // Each pair names the measured label first and its reference second, which sets the direction
    // of the printed ratio.
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"read, check and hash", "parse, dump and SHA-256"},
                                                      {"apply_ui_patch of 100 operations", "copy and hash"},
                                                      {"validate_action_input", "recursive count"}});
}
