// The managed browser's preparation and render probe beside the work they stand on, each pair in
// the same run, with the fake office tool and the real headless browser:
// - the preparation on a prepared machine (the remembered browser passes its probe), beside the
//   four probe commands of the fake tool run directly with the same environment;
// - the render probe, beside the same browser taking a screenshot and printing a PDF of the same
//   HTML directly.
// The fake tool's PDF export starts this program's exporter (this benchmark, started again as
// "export"), which renders with the fake tool and prints with the browser; its screenshot is a
// fixed PNG, so the second reference does one browser run more than the probe.
// The medians of each pair and their ratio (reference time over ours: 1 is as fast as the
// reference) are printed at the end.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "benchmarks/paired_samples.hpp"
#include "core/runtime.hpp"
#include "headless_browser.hpp"
#include "office_runtime/browser/office_browser_runtime.hpp"
#include "office_runtime/office_browser.hpp"
#include "office_runtime/office_manifest.hpp"
#include "office_runtime/office_process.hpp"
#include "office_runtime/pdf_exporter.hpp"
#include "office_tool_files.hpp"
#include "platform/child_process.hpp"
#include "platform/shell/app_handle.hpp"
#include "support/files.hpp"
#include "support/temp_database.hpp"
#include "support/capture_bounds.hpp"

namespace {

using namespace tarvex;
using namespace tarvex::office_runtime;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = benchmarks::SampleClock;
using office_runtime::testing::HeadlessBrowser;

// The fake tool under a resource folder, the wrapped headless browser remembered as the managed
// one, this program as the PDF exporter, and a private temporary folder.
struct BrowserSetup {
    BrowserSetup()
    {
        tool = office_runtime::testing::install_fake_office_tool(resources / "office-runtime");
        std::error_code error;
        ::setenv("TARVEX_OFFICE_PDF_EXPORTER_BIN", fs::read_symlink("/proc/self/exe", error).c_str(), 1);
        ::unsetenv("TARVEX_OFFICE_BROWSER_BIN");
        fs::create_directories(temporary);
        ::setenv("TMPDIR", temporary.c_str(), 1);
        remember_office_browser_bin(browser.path);
        remember_office_browser_dir(browser.path.parent_path());
    }
    ~BrowserSetup()
    {
        forget_office_browser_locations();
        ::unsetenv("TMPDIR");
        ::unsetenv("TARVEX_OFFICE_PDF_EXPORTER_BIN");
    }

    [[nodiscard]] OfficeBrowserTarget target() const
    {
        return {.platform = "linux-x64", .version = "bench", .executable = browser.path, .owner_uid = ::geteuid()};
    }

    tarvex::testing::TempDirectory directory{"tarvex-office-browser-bench"};
    Runtime runtime{2, 2};
    fs::path resources = directory.path() / "resources";
    fs::path temporary = directory.path() / "tmp";
    fs::path tool;
    HeadlessBrowser browser{directory.path()};
    shell::AppHandle app{shell::AppServices{.runtime = &runtime, .data_dir = directory.path() / "data",
                                            .resource_dir = resources}};
};

bool browser_missing(benchmark::State& state)
{
    if (fs::exists(office_runtime::testing::headless_shell))
        return false;
    state.SkipWithError("chromium-headless-shell is not installed");
    return true;
}

void BM_PrepareOfficeBrowser(benchmark::State& state)
{
    if (browser_missing(state))
        return;
    BrowserSetup setup;
    for (auto _ : state) {
        auto const started = Clock::now();
        auto status = tarvex::testing::run(setup.runtime, prepare_office_browser(setup.app, setup.target()));
        benchmarks::record_sample(state, "prepare", started);
        if (!status.ready || status.source != "managed") {
            state.SkipWithError(("the remembered browser did not pass: " + status.message).c_str());
            break;
        }
    }
}

// The probe's four commands in a fresh folder, each checked for its exit only.
bool run_probe_commands(Runtime& runtime, fs::path const& tool, fs::path const& folder,
                        std::vector<std::string> const& environment)
{
    fs::create_directories(folder);
    auto const deck = (folder / "probe.pptx").string();
    std::vector<std::string> const steps[] = {
        {"create", deck, "--json"},
        {"add", deck, "/", "--type", "slide", "--json"},
        {"view", deck, "screenshot", "--render", "html", "--out", (folder / "probe.png").string(), "--json"},
        {"view", deck, "pdf", "--out", (folder / "probe.pdf").string(), "--json"},
    };
    for (auto const& arguments : steps) {
        child::ChildSpec child_spec;
        child_spec.program = tool;
        child_spec.arguments = arguments;
        child_spec.environment = environment;
        child_spec.working_directory = folder;
        auto ran = tarvex::testing::run(runtime, platform::run_captured(
            std::move(child_spec), 60s, tarvex::testing::ample_capture));
        if (!ran || ran->status.code != 0)
            return false;
    }
    fs::remove_all(folder);
    return true;
}

void BM_ProbeCommandsDirectly(benchmark::State& state)
{
    if (browser_missing(state))
        return;
    BrowserSetup setup;
    auto environment = office_child_environment(setup.tool);
    if (!environment) {
        state.SkipWithError(environment.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        auto const started = Clock::now();
        bool const passed = run_probe_commands(setup.runtime, setup.tool, setup.temporary / "direct", *environment);
        benchmarks::record_sample(state, "probe_commands", started);
        if (!passed) {
            state.SkipWithError("a probe command failed");
            break;
        }
    }
}

void BM_RenderProbe(benchmark::State& state)
{
    if (browser_missing(state))
        return;
    BrowserSetup setup;
    auto prepared = tarvex::testing::run(setup.runtime, prepare_office_runtime(setup.app, std::nullopt));
    if (!prepared) {
        state.SkipWithError(prepared.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        auto const started = Clock::now();
        bool const passed = tarvex::testing::run(setup.runtime, probe_office_browser_render(*prepared));
        benchmarks::record_sample(state, "render_probe", started);
        if (!passed) {
            state.SkipWithError("the render probe failed");
            break;
        }
    }
}

void BM_BrowserScreenshotAndPdf(benchmark::State& state)
{
    if (browser_missing(state))
        return;
    BrowserSetup setup;
    // The HTML the exporter prints: the fake tool's rendering of a presentation.
    auto const page = setup.directory.path() / "page.html";
    child::ChildSpec render;
    render.program = setup.tool;
    render.arguments = {"view", (setup.directory.path() / "probe.pptx").string(), "html", "--out", page.string()};
    auto rendered = tarvex::testing::run(setup.runtime, platform::run_captured(
        std::move(render), 60s, tarvex::testing::ample_capture));
    if (!rendered || rendered->status.code != 0) {
        state.SkipWithError("the fake tool did not render");
        return;
    }
    auto const url = file_url_for_path(page);
    auto const png = setup.directory.path() / "page.png";
    auto const pdf = setup.directory.path() / "page.pdf";
    auto const profile = setup.directory.path() / "profile";
    for (auto _ : state) {
        fs::remove(png);
        fs::remove(pdf);
        auto const started = Clock::now();
        bool passed = true;
        for (auto const& action : {"--screenshot=" + png.string(), "--print-to-pdf=" + pdf.string()}) {
            child::ChildSpec child_spec;
            child_spec.program = setup.browser.path;
            child_spec.arguments = office_runtime::testing::headless_arguments(profile, action, url);
            auto ran = tarvex::testing::run(setup.runtime, platform::run_captured(
                std::move(child_spec), 120s, tarvex::testing::ample_capture));
            passed = passed && ran && ran->status.code == 0;
        }
        benchmarks::record_sample(state, "browser_direct", started);
        if (!passed || !fs::exists(png) || !pdf_output_complete(pdf).first) {
            state.SkipWithError("the browser did not write both files");
            break;
        }
    }
}

} // namespace

BENCHMARK(BM_PrepareOfficeBrowser)->UseManualTime()->Iterations(3)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProbeCommandsDirectly)->UseManualTime()->Iterations(3)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderProbe)->UseManualTime()->Iterations(3)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrowserScreenshotAndPdf)->UseManualTime()->Iterations(3)->Repetitions(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // Started again by the fake tool as the PDF exporter, as the program itself is.
    if (argc > 1 && std::strcmp(argv[1], "export") == 0)
        return run_office_pdf_exporter(std::vector<std::string>(argv + 1, argv + argc));
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Milliseconds,
                                                     {{"prepare", "probe_commands"},
                                                      {"render_probe", "browser_direct"}});
}
