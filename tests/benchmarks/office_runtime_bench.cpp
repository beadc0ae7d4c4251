// The office runtime beside the work it stands on, each pair in the same run:
// - "inspect" of a 1 MiB document answered from the parse cache, beside reading and hashing the
//   same document alone (the least a cache lookup keyed by content could do);
// - the office runner (`run_office_process`) of a program that exits at once, beside the child
//   frame's `run_captured` of the same program;
// - one PDF export through this program's exporter (rendering with the fake office tool, then the
//   headless browser), beside the same browser printing the same HTML directly.
// The medians of each pair and their ratio (reference time over ours: 1 is as fast as the
// reference, the cost of the office layer) are printed at the end.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "benchmarks/paired_samples.hpp"
#include "core/crypto.hpp"
#include "core/file_io.hpp"
#include "core/runtime.hpp"
#include "headless_browser.hpp"
#include "office_runtime/office_operations.hpp"
#include "office_runtime/office_process.hpp"
#include "office_runtime/pdf_exporter.hpp"
#include "office_tool_files.hpp"
#include "platform/child_process.hpp"
#include "platform/shell/app_handle.hpp"
#include "project_context/project_permissions.hpp"
#include "support/files.hpp"
#include "support/temp_database.hpp"
#include "support/capture_bounds.hpp"

namespace {

using namespace tarvex;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = benchmarks::SampleClock;
using tarvex::testing::read_file;
using tarvex::testing::run;
using tarvex::testing::TempDirectory;
using tarvex::testing::write_file;
using office_runtime::testing::headless_arguments;
using office_runtime::testing::headless_shell;
using office_runtime::testing::HeadlessBrowser;

// The fake tool installed under a resource folder, a project with a 1 MiB document, and the
// handle the office operations run on.
struct OfficeSetup {
    OfficeSetup()
    {
        (void)office_runtime::testing::install_fake_office_tool(resources / "office-runtime");
        fs::create_directories(project);
        (void)projects.add_root(project);
        document = fs::canonical(project) / "report.docx";
        write_file(document, std::string(1 << 20, 'd'));
        ::setenv("XDG_CACHE_HOME", (directory.path() / "cache").c_str(), 1);
    }

    TempDirectory directory{"tarvex-office-bench"};
    Runtime runtime{2, 2};
    fs::path resources = directory.path() / "resources";
    fs::path project = directory.path() / "project";
    fs::path document;
    project_context::LocalProjectPermissionState projects;
    shell::AppHandle app{shell::AppServices{.runtime = &runtime, .data_dir = directory.path() / "data",
                                            .resource_dir = resources}};
};

void BM_InspectFromTheCache(benchmark::State& state)
{
    OfficeSetup setup;
    json const input{{"path", setup.document.string()}, {"mode", "text"}};
    auto const inspect = [&] {
        return run(setup.runtime,
                   office_runtime::execute_office_operations(input, setup.app, setup.projects, "inspect"));
    };
    auto first = inspect(); // fills the cache
    if (!first) {
        state.SkipWithError(format_app_error(first.error()).c_str());
        return;
    }
    for (auto _ : state) {
        auto const started = Clock::now();
        auto answered = inspect();
        if (!answered || answered->at("cacheHit") != true) {
            state.SkipWithError("inspect was not answered from the cache");
            break;
        }
        benchmark::DoNotOptimize(answered);
        benchmarks::record_sample(state, "inspect from the cache", started);
    }
}

void BM_ReadAndHashTheDocument(benchmark::State& state)
{
    OfficeSetup setup;
    for (auto _ : state) {
        auto const started = Clock::now();
        auto bytes = read_file_bytes(setup.document);
        auto digest = hex_lower(sha256(*bytes));
        benchmark::DoNotOptimize(digest);
        benchmarks::record_sample(state, "read and hash", started);
    }
}

void BM_OfficeRunnerOfTrue(benchmark::State& state)
{
    Runtime runtime{2, 2};
    for (auto _ : state) {
        auto const started = Clock::now();
        office_runtime::OfficeProcessRequest request;
        request.executable = "/bin/true";
        auto ran = run(runtime, office_runtime::run_office_process(std::move(request)));
        if (!ran || !ran->success) {
            state.SkipWithError("the runner failed");
            break;
        }
        benchmarks::record_sample(state, "run_office_process of true", started);
    }
}

void BM_RunCapturedOfTrue(benchmark::State& state)
{
    Runtime runtime{2, 2};
    for (auto _ : state) {
        auto const started = Clock::now();
        child::ChildSpec child_spec;
        child_spec.program = "/bin/true";
        auto ran = run(runtime, platform::run_captured(std::move(child_spec), 60s, tarvex::testing::ample_capture));
        if (!ran || ran->status.code != 0) {
            state.SkipWithError("run_captured failed");
            break;
        }
        benchmarks::record_sample(state, "run_captured of true", started);
    }
}

void BM_ExporterRun(benchmark::State& state)
{
    if (!fs::exists(headless_shell)) {
        state.SkipWithError("chromium-headless-shell is not installed");
        return;
    }
    TempDirectory directory{"tarvex-office-export-bench"};
    HeadlessBrowser browser(directory.path());
    auto const source = directory.path() / "deck.pptx";
    write_file(source, "slides");
    auto const output = directory.path() / "deck.pdf";
    ::setenv("TARVEX_SLATEWORK_BIN", office_runtime::testing::fake_tool_source().c_str(), 1);
    ::setenv("TARVEX_OFFICE_BROWSER_BIN", browser.path.c_str(), 1);
    ::setenv("TMPDIR", directory.path().c_str(), 1);
    for (auto _ : state) {
        auto const started = Clock::now();
        fs::remove(output);
        if (office_runtime::run_office_pdf_exporter({"export", source.string(), "--out", output.string()}) != 0) {
            state.SkipWithError("the export failed");
            break;
        }
        benchmarks::record_sample(state, "PDF export", started);
    }
    ::unsetenv("TMPDIR");
}

void BM_BrowserPrintsTheSameHtml(benchmark::State& state)
{
    if (!fs::exists(headless_shell)) {
        state.SkipWithError("chromium-headless-shell is not installed");
        return;
    }
    TempDirectory directory{"tarvex-office-print-bench"};
    HeadlessBrowser browser(directory.path());
    Runtime runtime{2, 2};
    // The same rendering the exporter prints: the fake tool's HTML of the same source.
    auto const source = directory.path() / "deck.pptx";
    write_file(source, "slides");
    auto const page = directory.path() / "page.html";
    child::ChildSpec render;
    render.program = office_runtime::testing::fake_tool_source();
    render.arguments = {"view", source.string(), "html", "--out", page.string(), "--json"};
    auto rendered = run(runtime, platform::run_captured(std::move(render), 60s, tarvex::testing::ample_capture));
    if (!rendered || rendered->status.code != 0) {
        state.SkipWithError("the fake tool did not render");
        return;
    }
    auto const pdf = directory.path() / "page.pdf";
    for (auto _ : state) {
        auto const started = Clock::now();
        fs::remove(pdf);
        child::ChildSpec print;
        print.program = browser.path;
        print.arguments = headless_arguments(directory.path() / "profile", "--print-to-pdf=" + pdf.string(),
                                             office_runtime::file_url_for_path(page));
        auto printed = run(runtime, platform::run_captured(std::move(print), 120s, tarvex::testing::ample_capture));
        if (!printed || !office_runtime::pdf_output_complete(pdf).first) {
            state.SkipWithError("the browser did not print");
            break;
        }
        benchmarks::record_sample(state, "browser prints the same HTML", started);
    }
}

} // namespace

BENCHMARK(BM_InspectFromTheCache)->UseManualTime()->Repetitions(7)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadAndHashTheDocument)->UseManualTime()->Repetitions(7)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OfficeRunnerOfTrue)->UseManualTime()->Repetitions(7)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunCapturedOfTrue)->UseManualTime()->Repetitions(7)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExporterRun)->UseManualTime()->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrowserPrintsTheSameHtml)->UseManualTime()->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"inspect from the cache", "read and hash"},
                                                      {"run_office_process of true", "run_captured of true"},
                                                      {"PDF export", "browser prints the same HTML"}});
}
