// Document conversion beside the work it stands on, each pair in the same run:
// - converting a .docx through a fake MarkItDown module that prints 400 KiB, beside running the
//   same `python3 -S -m tarvex_doc_ai markitdown PATH` directly with the same environment;
// - accepting an OCR result of 2 MiB with 5,000 blocks, beside a plain parse of the same bytes.
// The medians of each pair and their ratio (reference time over ours: 1 is as fast as the
// reference) are printed at the end.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "benchmarks/paired_samples.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "office_runtime/conversion/document_conversion.hpp"
#include "platform/child_process.hpp"
#include "platform/shell/app_handle.hpp"
#include "project_context/project_permissions.hpp"
#include "python_runtime/components.hpp"
#include "support/fake_doc_ai.hpp"
#include "support/temp_database.hpp"

namespace {

using namespace tarvex;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = benchmarks::SampleClock;
using nlohmann::json;

constexpr std::size_t markdown_line_bytes = 1024;
constexpr std::size_t markdown_lines = 400; // 400 KiB
constexpr std::size_t ocr_blocks = 5'000;
// Just under the OCR output cap, which is 2 MiB.
constexpr std::size_t ocr_result_bytes = office_runtime::max_paddleocr_output_bytes - 4096;

// The fake runtime and packs under a data directory, a project holding a .docx, and the module
// planned to print 400 KiB of markdown.
struct ConversionSetup {
    ConversionSetup()
    {
        tarvex::testing::lay_out_fake_doc_ai(data);
        fs::create_directories(project);
        (void)projects.add_root(project);
        tarvex::testing::write_file(project / "report.docx", "document");
        document = fs::canonical(project / "report.docx");
        tarvex::testing::plan_fake_doc_ai(
            data, "doc-ai",
            {{"markitdown",
              {{"stdout", std::string(markdown_line_bytes - 1, 'a') + "\n"}, {"repeat", markdown_lines}}}});
    }

    tarvex::testing::TempDirectory scratch{"tarvex-conversion-bench"};
    fs::path data = scratch.path() / "data";
    fs::path project = scratch.path() / "project";
    fs::path document;
    Runtime runtime{2, 1};
    shell::AppHandle app{shell::AppServices{.runtime = &runtime, .data_dir = data}};
    project_context::LocalProjectPermissionState projects;
};

void BM_DocumentConvert(benchmark::State& state)
{
    ConversionSetup setup;
    for (auto _ : state) {
        auto const started = Clock::now();
        auto converted = tarvex::testing::run(setup.runtime,
                                      office_runtime::convert_document({setup.document.string(), std::nullopt},
                                                                       setup.app, setup.projects));
        benchmarks::record_sample(state, "document_convert", started);
        if (!converted) {
            state.SkipWithError(converted.error().message().c_str());
            break;
        }
        if (!converted->markdown || converted->markdown->size() + 1 != markdown_line_bytes * markdown_lines) {
            state.SkipWithError("the markdown is not the module's output");
            break;
        }
    }
}

void BM_ModuleRunDirectly(benchmark::State& state)
{
    ConversionSetup setup;
    auto const python_dir = tarvex::testing::fake_doc_ai_module_dir(setup.data, "doc-ai").parent_path();
    auto const interpreter = setup.data / "runtimes" / "python" / "installations" / "py" / "bin" / "python3";
    for (auto _ : state) {
        child::ChildSpec child_spec;
        child_spec.program = interpreter;
        child_spec.arguments = {"-S", "-m", "tarvex_doc_ai", "markitdown", setup.document.string()};
        child_spec.environment = python_runtime::python_component_environment(python_dir);
        auto const started = Clock::now();
        auto ran = tarvex::testing::run(setup.runtime, platform::run_captured(std::move(child_spec), 120s));
        benchmarks::record_sample(state, "python3_direct", started);
        if (!ran || ran->status.code != 0 || ran->standard_output.size() != markdown_line_bytes * markdown_lines) {
            state.SkipWithError("the module did not print its markdown");
            break;
        }
    }
}

// An OCR result just under 2 MiB: 5,000 text blocks with confidences and boxes, and their
// markdown.
std::string const& ocr_result()
{
    static std::string const text = [] {
        std::size_t const text_bytes = ocr_result_bytes / ocr_blocks - 96;
        json blocks = json::array();
        std::string markdown;
        for (std::size_t i = 0; i < ocr_blocks; ++i) {
            std::string line = "line " + std::to_string(i) + " ";
            line.resize(text_bytes / 2, 'x');
            blocks.push_back({{"kind", "text"},
                              {"text", line},
                              {"confidence", 0.98},
                              {"bbox", {10.5, 20.0 + static_cast<double>(i), 400.0, 32.25}}});
            markdown += line + "\n";
        }
        auto dumped = json{{"engine", "paddle_ocr"}, {"markdown", markdown}, {"blocks", blocks}, {"confidence", 0.97}}
                          .dump();
        return dumped;
    }();
    return text;
}

void BM_AcceptOcrResult(benchmark::State& state)
{
    auto const& bytes = ocr_result();
    for (auto _ : state) {
        python_runtime::ComponentOutput output{bytes, "", true};
        auto const started = Clock::now();
        auto accepted = office_runtime::parse_paddleocr_output(std::move(output));
        benchmarks::record_sample(state, "accept_ocr", started);
        if (!accepted || accepted->blocks.size() != ocr_blocks) {
            state.SkipWithError(accepted ? "blocks were lost" : accepted.error().message().c_str());
            break;
        }
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_PlainParse(benchmark::State& state)
{
    auto const& bytes = ocr_result();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto parsed = json::parse(bytes, nullptr, false);
        benchmarks::record_sample(state, "plain_parse", started);
        if (parsed.is_discarded() || parsed.at("blocks").size() != ocr_blocks) {
            state.SkipWithError("the result did not parse");
            break;
        }
    }
}

} // namespace

BENCHMARK(BM_DocumentConvert)->UseManualTime()->Iterations(10)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModuleRunDirectly)->UseManualTime()->Iterations(10)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AcceptOcrResult)->UseManualTime()->Iterations(20)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainParse)->UseManualTime()->Iterations(20)->Repetitions(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(
        argc, argv, tarvex::benchmarks::SampleUnit::Milliseconds,
        {{"document_convert", "python3_direct"}, {"accept_ocr", "plain_parse"}});
}
