// Document conversion beside the work it stands on, each pair in the same run:
// - converting a .docx through a fake MarkItDown module that prints 400 KiB, beside running the
//   same `python3 -S -m tarvex_doc_ai markitdown PATH` directly with the same environment;
// - accepting an OCR result of 2 MiB with 5,000 blocks, beside a plain parse of the same bytes;
// - the real doc-ai pack reading a book saved with styled empty cells out to the sheet's last cell
//   (a header and one row of values, and the same with ten times the values), beside a plain
//   parse of the same sheet that writes the values it holds (sheet_values_reference.py);
// - the pack reading, as Markdown and as the sheet reader's JSON, a book of 1,000 rows of values
//   whose last row holds a value in its first and last columns (and ten times the rows), beside
//   the same plain parse;
// - the pack reading an .xls book, beside opening it with the spreadsheet library alone and
//   writing its cells (xls_values_reference.py);
// - the pack reading the text of a PDF page among 10,000 path segments (and ten times as many),
//   beside pdftotext reading the same file.
// Each run is its own process, whose peak memory is kept beside its time. The medians of each
// pair and their ratio (reference time over ours: 1 is as fast as the reference) are printed at
// the end, then the peaks' medians and what ten times the values cost.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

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
#include "support/capture_bounds.hpp"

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
        auto ran = tarvex::testing::run(setup.runtime, platform::run_captured(
            std::move(child_spec), 120s, tarvex::testing::ample_capture));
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

// Books made by make_book.py, by shape and rows of values: "styled-corner", as a spreadsheet
// program saves one after the whole sheet was formatted, and "far-corner", with values in the
// sheet's last row, in its first and last columns.
fs::path const& made_book(std::string const& shape, int rows)
{
    static tarvex::testing::TempDirectory const scratch{"tarvex-sheet-bench"};
    static std::map<std::string, fs::path> books;
    auto const name = shape + "-" + std::to_string(rows);
    auto [found, made] = books.try_emplace(name, scratch.path() / (name + ".xlsx"));
    if (made) {
        auto const script = fs::path(TARVEX_SOURCE_DIR) / "tests" / "fixtures" / "doc-ai" / "make_book.py";
        auto const command = "/usr/bin/python3 '" + script.string() + "' '" + found->second.string() + "' --" +
                             shape + " " + std::to_string(rows);
        if (std::system(command.c_str()) != 0)
            found->second.clear();
    }
    return found->second;
}

struct Measured {
    bool ok = false;
    double seconds = 0;
    double peak_mib = 0;
    std::string output;
};

// One process run to its end, its standard output kept in a file: its time and, from its own
// resource use, its peak memory.
Measured run_measured(std::vector<std::string> const& arguments, std::vector<std::string> const& environment,
                      fs::path const& output)
{
    std::vector<char*> argv;
    for (auto const& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto const& variable : environment)
        envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Measured measured;
    auto const started = Clock::now();
    pid_t child = 0;
    int const spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return measured;
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child)
        return measured;
    measured.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    measured.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    measured.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    measured.output = tarvex::testing::read_file(output);
    return measured;
}

std::map<std::string, std::vector<double>>& peaks()
{
    static std::map<std::string, std::vector<double>> kept;
    return kept;
}

void record_run(benchmark::State& state, std::string const& name, Measured const& measured)
{
    benchmarks::record_sample(state, name, measured.seconds);
    peaks()[name].push_back(measured.peak_mib);
    state.counters["peak_mib"] = measured.peak_mib;
}

// Rows of a Markdown table: the book's header and its rows, not the line under the header.
std::size_t value_lines(std::string const& markdown)
{
    std::size_t lines = 0;
    for (std::size_t at = 0; at < markdown.size();) {
        auto end = markdown.find('\n', at);
        if (end == std::string::npos)
            end = markdown.size();
        auto const line = std::string_view(markdown).substr(at, end - at);
        if (line.starts_with("| ") && !line.starts_with("| --- "))
            ++lines;
        at = end + 1;
    }
    return lines;
}

// Rows of the sheet reader's JSON.
std::size_t json_rows(std::string const& read)
{
    std::size_t rows = 0;
    for (auto at = read.find("{\"row\": "); at != std::string::npos; at = read.find("{\"row\": ", at + 1))
        ++rows;
    return rows;
}

// Runs `python3 -S ARGUMENTS...` from `code` as its own process for each iteration, recorded as
// `name`, and fails the run when its output does not hold `lines` lines as `count` counts them.
void run_python(benchmark::State& state, fs::path const& code, std::vector<std::string> arguments,
                std::string const& name, std::size_t (*count)(std::string const&), std::size_t lines)
{
    tarvex::testing::TempDirectory scratch{"tarvex-sheet-run"};
    auto environment = python_runtime::python_component_environment(code);
    // The pack runs from the source tree here, which keeps no compiled modules.
    environment.emplace_back("PYTHONDONTWRITEBYTECODE=1");
    arguments.insert(arguments.begin(), {"/usr/bin/python3", "-S"});
    for (auto _ : state) {
        auto const ran = run_measured(arguments, environment, scratch.path() / "out");
        if (arguments.back().empty() || !ran.ok || count(ran.output) != lines) {
            state.SkipWithError("the run did not read the book's values");
            break;
        }
        record_run(state, name, ran);
    }
}

fs::path const pack_code = fs::path(TARVEX_SOURCE_DIR) / "resources" / "doc-ai-pack";
fs::path const references = fs::path(TARVEX_SOURCE_DIR) / "tests" / "benchmarks";

std::size_t any_lines(std::string const& output)
{
    return output.empty() ? 0 : 1;
}

void BM_PackReadsStyledBook(benchmark::State& state)
{
    auto const rows = static_cast<int>(state.range(0));
    run_python(state, pack_code, {"-m", "tarvex_doc_ai", "markitdown", made_book("styled-corner", rows).string()},
               "pack_styled_book_" + std::to_string(rows), value_lines, rows + 1);
}

void BM_PlainSheetParse(benchmark::State& state)
{
    auto const rows = static_cast<int>(state.range(0));
    run_python(state, references,
               {(references / "sheet_values_reference.py").string(), made_book("styled-corner", rows).string()},
               "plain_sheet_parse_" + std::to_string(rows), value_lines, rows + 1);
}

// The header, the rows, the line for the empty rows and the last row.
void BM_PackReadsFarCornerBook(benchmark::State& state)
{
    auto const rows = static_cast<int>(state.range(0));
    run_python(state, pack_code, {"-m", "tarvex_doc_ai", "markitdown", made_book("far-corner", rows).string()},
               "pack_far_corner_" + std::to_string(rows), value_lines, rows + 3);
}

void BM_PackReadsFarCornerBookAsJson(benchmark::State& state)
{
    auto const rows = static_cast<int>(state.range(0));
    run_python(state, pack_code, {"-m", "tarvex_doc_ai", "xlsx-read", made_book("far-corner", rows).string()},
               "pack_far_corner_json_" + std::to_string(rows), json_rows, rows + 2);
}

void BM_PlainFarCornerParse(benchmark::State& state)
{
    auto const rows = static_cast<int>(state.range(0));
    run_python(state, references,
               {(references / "sheet_values_reference.py").string(), made_book("far-corner", rows).string()},
               "plain_far_corner_parse_" + std::to_string(rows), value_lines, rows + 2);
}

fs::path const xls_book = fs::path(TARVEX_SOURCE_DIR) / "tests" / "fixtures" / "doc-ai" / "dates-and-times.xls";

void BM_PackReadsXls(benchmark::State& state)
{
    run_python(state, pack_code, {"-m", "tarvex_doc_ai", "markitdown", xls_book.string()}, "pack_xls", any_lines, 1);
}

void BM_PlainXlsRead(benchmark::State& state)
{
    run_python(state, references, {(references / "xls_values_reference.py").string(), xls_book.string()},
               "plain_xls_read", any_lines, 1);
}

// Pages made by make_pdf.py: a page of four lines of text among `segments` path segments.
fs::path const& made_paths_pdf(int segments)
{
    static tarvex::testing::TempDirectory const scratch{"tarvex-pdf-bench"};
    static std::map<int, fs::path> made;
    auto [found, fresh] = made.try_emplace(segments, scratch.path() / ("paths-" + std::to_string(segments) + ".pdf"));
    if (fresh) {
        auto const script = fs::path(TARVEX_SOURCE_DIR) / "tests" / "fixtures" / "doc-ai" / "make_pdf.py";
        auto const command = "/usr/bin/python3 '" + script.string() + "' '" + found->second.string() + "' paths-" +
                             std::to_string(segments);
        if (std::system(command.c_str()) != 0)
            found->second.clear();
    }
    return found->second;
}

std::size_t last_line_read(std::string const& output)
{
    return output.find("Last line") == std::string::npos ? 0 : 1;
}

void BM_PackReadsPdfAmongPaths(benchmark::State& state)
{
    auto const segments = static_cast<int>(state.range(0));
    run_python(state, pack_code, {"-m", "tarvex_doc_ai", "pdf-text", made_paths_pdf(segments).string()},
               "pack_pdf_paths_" + std::to_string(segments), last_line_read, 1);
}

void BM_PdftotextAmongPaths(benchmark::State& state)
{
    auto const segments = static_cast<int>(state.range(0));
    tarvex::testing::TempDirectory scratch{"tarvex-pdf-run"};
    auto const& pdf = made_paths_pdf(segments);
    for (auto _ : state) {
        auto const ran = run_measured({"/usr/bin/pdftotext", pdf.string(), "-"}, {}, scratch.path() / "out");
        if (pdf.empty() || !ran.ok || last_line_read(ran.output) != 1) {
            state.SkipWithError("pdftotext did not read the page");
            break;
        }
        record_run(state, "pdftotext_paths_" + std::to_string(segments), ran);
    }
}

void print_peaks()
{
    auto const& kept = peaks();
    auto median = [&](std::string const& name) {
        auto found = kept.find(name);
        return found == kept.end() || found->second.empty() ? 0.0 : benchmarks::sample_median(found->second);
    };
    struct Pair {
        char const* measured;
        char const* reference;
    };
    for (auto const& [measured, reference] :
         {Pair{"pack_styled_book_1", "plain_sheet_parse_1"}, Pair{"pack_styled_book_10", "plain_sheet_parse_10"},
          Pair{"pack_far_corner_1000", "plain_far_corner_parse_1000"},
          Pair{"pack_far_corner_json_1000", "plain_far_corner_parse_1000"},
          Pair{"pack_far_corner_10000", "plain_far_corner_parse_10000"},
          Pair{"pack_far_corner_json_10000", "plain_far_corner_parse_10000"}, Pair{"pack_xls", "plain_xls_read"},
          Pair{"pack_pdf_paths_10000", "pdftotext_paths_10000"},
          Pair{"pack_pdf_paths_100000", "pdftotext_paths_100000"}})
        std::printf("%s: median peak %.1f MiB; %s: median peak %.1f MiB\n", measured, median(measured), reference,
                    median(reference));
    auto const& samples = benchmarks::paired_samples();
    auto const ratio = [&](char const* one_name, char const* ten_name, char const* label) {
        auto one = samples.find(one_name);
        auto ten = samples.find(ten_name);
        if (one != samples.end() && ten != samples.end() && !one->second.empty() && !ten->second.empty() &&
            median(one_name) > 0)
            std::printf("%s, ten times the values: %.2fx the time, %.2fx the peak memory\n", label,
                        benchmarks::sample_median(ten->second) / benchmarks::sample_median(one->second),
                        median(ten_name) / median(one_name));
    };
    ratio("pack_styled_book_1", "pack_styled_book_10", "styled book");
    ratio("pack_far_corner_1000", "pack_far_corner_10000", "far corner book");
    ratio("pack_far_corner_json_1000", "pack_far_corner_json_10000", "far corner book as JSON");
    ratio("pack_pdf_paths_10000", "pack_pdf_paths_100000", "PDF page among paths");
}

} // namespace

BENCHMARK(BM_PackReadsStyledBook)->Arg(1)->Arg(10)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSheetParse)->Arg(1)->Arg(10)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackReadsFarCornerBook)->Arg(1000)->Arg(10000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackReadsFarCornerBookAsJson)->Arg(1000)->Arg(10000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainFarCornerParse)->Arg(1000)->Arg(10000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackReadsXls)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainXlsRead)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackReadsPdfAmongPaths)->Arg(10000)->Arg(100000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PdftotextAmongPaths)->Arg(10000)->Arg(100000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocumentConvert)->UseManualTime()->Iterations(10)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModuleRunDirectly)->UseManualTime()->Iterations(10)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AcceptOcrResult)->UseManualTime()->Iterations(20)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainParse)->UseManualTime()->Iterations(20)->Repetitions(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    auto const status = tarvex::benchmarks::run_paired_benchmarks(
        argc, argv, tarvex::benchmarks::SampleUnit::Milliseconds,
        {{"document_convert", "python3_direct"},
         {"accept_ocr", "plain_parse"},
         {"pack_styled_book_1", "plain_sheet_parse_1"},
         {"pack_styled_book_10", "plain_sheet_parse_10"},
         {"pack_far_corner_1000", "plain_far_corner_parse_1000"},
         {"pack_far_corner_json_1000", "plain_far_corner_parse_1000"},
         {"pack_far_corner_10000", "plain_far_corner_parse_10000"},
         {"pack_far_corner_json_10000", "plain_far_corner_parse_10000"},
         {"pack_xls", "plain_xls_read"},
         {"pack_pdf_paths_10000", "pdftotext_paths_10000"},
         {"pack_pdf_paths_100000", "pdftotext_paths_100000"}});
    if (status == 0)
        print_peaks();
    return status;
}
