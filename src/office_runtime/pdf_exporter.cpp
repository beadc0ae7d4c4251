/*
 * Exports one Office document to PDF as told by the command-line arguments. serve checks the
 * arguments, the source and the two programs, makes the work folder and hands a Job to
 * run_conversion, which drives one coroutine through rendering, styling, printing and the final
 * write. The stages pass their results on as files in the work folder. A failure travels back as a
 * code and an exit status, and the entry point prints the code and returns the status. The source
 * is hashed before the tool starts and again after the conversion, and both digests must agree.
 */
#include "office_runtime/pdf_exporter.hpp"

// One request is one pass through these steps in a process of its own:
// (1) nothing is written before the request has been read whole and its files found;
// (2) the work folder, once made, is removed on every outcome;
// (3) the output is written only by the final replacing write, and deleted again when the source
//     changed.
// The browser gets a fresh profile in the work folder and no network: "--host-resolver-rules"
// maps every name to nothing, and file access between files stays off, so the rendered HTML can
// neither read the user's files nor call out.

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async.hpp"
#include "core/child_process.hpp"
#include "core/crypto.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/scope_guard.hpp"
#include "core/store_files.hpp"
#include "core/text.hpp"
#include "office_runtime/office_browser.hpp"
#include "office_runtime/office_process.hpp"
#include "office_runtime/path_policy.hpp"
#include "platform/child_process.hpp"

namespace tarvex::office_runtime {

namespace fs = std::filesystem;
using Failure = std::unexpected<OfficePdfExporterError>;
template <class T>
using Exported = std::expected<T, OfficePdfExporterError>;

namespace {

// The tool and the browser each get this limit, so the two runs may take 120 seconds together,
// besides the time it takes to end a tree.
constexpr std::chrono::milliseconds stage_limit{60'000};
constexpr std::chrono::milliseconds poll_interval{200};
constexpr std::uint64_t min_pdf_bytes = 512;
// Documents and renderings are read whole; nothing real comes near this.
constexpr std::size_t max_exporter_file_bytes = std::size_t{1} << 31;

// The error keeps a view of the code, not a copy, so the text must outlive it; the callers pass
// string literals.
Failure fail(std::string_view code, int status) { return Failure(OfficePdfExporterError{code, status}); }

bool blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// Links are followed, so a link to a regular file passes. A lookup that fails gives false instead
// of throwing.
bool is_regular(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

std::optional<std::string> env_text(char const* name)
{
    char const* value = std::getenv(name);
    // A variable set to nothing counts as unset, so an empty TMPDIR falls back to /tmp.
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

// The stage goes into the JSON text unescaped, so it must hold no quote, backslash or control
// character.
void heartbeat(std::string_view stage)
{
    std::cerr << R"({"heartbeat":true,"stage":")" << stage << "\"}\n" << std::flush;
}

// The digest covers the content, not the file's times: saving the same bytes again during an
// export does not count as a change.
Exported<std::string> source_digest(fs::path const& path)
{
    auto bytes = read_regular_file(path, max_exporter_file_bytes);
    if (!bytes)
        return fail("office_pdf_exporter_source_unreadable", 2);
    return hex_lower(sha256(*bytes));
}

// The number right behind `key`'s first occurrence: the longest run of digits and ".".
std::optional<double> number_after(std::string_view text, std::string_view key)
{
    auto at = text.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    auto rest = text.substr(at + key.size());
    std::size_t length = 0;
    while (length < rest.size() && ((rest[length] >= '0' && rest[length] <= '9') || rest[length] == '.'))
        ++length;
    // strtod needs a terminated string, hence the copy. "612.5pt" gives the run "612.5"; a space
    // right behind the key gives an empty run and so no number.
    std::string run(rest.substr(0, length));
    if (run.empty())
        return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(run.c_str(), &end);
    // The whole run must be one number: for "1.2.3" strtod stops behind "1.2", and the result is
    // none.
    if (end != run.c_str() + run.size())
        return std::nullopt;
    return value;
}

// Width and height are taken together or not at all: 612 with no height gives both fallbacks, so a
// page never mixes a read size with a default one. A digit run too long for a double becomes
// infinite and is refused as well.
std::pair<double, double> page_box(std::optional<double> width, std::optional<double> height, double fallback_w,
                                   double fallback_h)
{
    auto usable = [](std::optional<double> value) { return value && std::isfinite(*value) && *value > 10.0; };
    if (!usable(width) || !usable(height))
        return {fallback_w, fallback_h};
    return {*width, *height};
}

// These additions are for the tool only; the browser starts with the allow-listed variables alone.
std::vector<std::string> tool_environment()
{
    auto environment = child::allow_listed_environment(child::runtime_environment_allow_list);
    for (char const* name : {"SLATEWORK_SKIP_UPDATE=1", "SLATEWORK_NO_AUTO_RESIDENT=1", "NO_COLOR=1"})
        environment.emplace_back(name);
    return environment;
}

// The paths of one conversion. The source is canonical, while the output stays as the user named
// it, so that the final write can follow a link there; the work folder exists before the job is
// built.
struct Job {
    fs::path source;
    fs::path output;
    fs::path tool;
    fs::path browser;
    fs::path work;
};

// Both parameters are references held across suspensions, so the caller must keep them alive until
// the coroutine ends; convert_office_to_pdf awaits it at once and does.
asio::awaitable<Exported<void>> render_html(Job const& job, fs::path const& html)
{
    heartbeat("slatework_html");
    child::ChildSpec child_spec;
    child_spec.program = job.tool;
    // The arguments reach the program one by one through execve with no shell between, so spaces
    // or quotes in a path need no escaping.
    child_spec.arguments = {"view", job.source.string(), "html", "--out", html.string(), "--json"};
    child_spec.environment = tool_environment();
    child_spec.standard_output = child::StreamMode::Pipe;
    child_spec.standard_error = child::StreamMode::Pipe;
    child_spec.scratch = child::Scratch::OwnFolder;
    auto started = platform::start_child(co_await asio::this_coro::executor, child_spec);
    if (!started)
        co_return fail("office_pdf_exporter_html_spawn_failed", 3);
    auto collected = co_await collect_child_within(**started, stage_limit, child::OutputUse::Drained, -1);
    if (!collected)
        co_return fail("office_pdf_exporter_html_render_timeout", 3);
    // Only the exit is read; what the tool printed is drained so that it never blocks.
    if (collected->wait_failure)
        co_return fail("office_pdf_exporter_html_wait_failed", 3);
    if (collected->read_failure)
        co_return fail("office_pdf_exporter_html_wait_failed", 2);
    // An exit of 0 is not enough: without the HTML file the later stages would have nothing to
    // read.
    if (collected->exit_code != 0 || !is_regular(html))
        co_return fail("office_pdf_exporter_html_render_failed", 3);
    co_return Exported<void>{};
}

// The browser's run: good when it exits 0 with a complete PDF, or when a complete PDF keeps its
// size over two polls while the browser lingers.
asio::awaitable<Exported<bool>> run_browser_print(Job const& job, fs::path const& page, fs::path const& pdf)
{
    // An error means that the browser could not be started or waited for, or ran out of time. A
    // plain false means that it ended by itself without a good result, which the caller reports
    // under a code of its own.
    heartbeat("browser_pdf");
    child::ChildSpec child_spec;
    child_spec.program = job.browser;
    // The profile lies in the work folder and goes away with it, so no state passes from one
    // export to the next.
    child_spec.arguments = {"--headless=new",
                      "--disable-gpu",
                      "--no-first-run",
                      "--no-pdf-header-footer",
                      "--user-data-dir=" + (job.work / "browser-profile").string(),
                      "--host-resolver-rules=MAP * ~NOTFOUND",
                      "--print-to-pdf=" + pdf.string(),
                      file_url_for_path(page)};
    child_spec.environment = child::allow_listed_environment(child::runtime_environment_allow_list);
    child_spec.scratch = child::Scratch::OwnFolder;
    auto started = platform::start_child(co_await asio::this_coro::executor, child_spec);
    if (!started)
        co_return fail("office_pdf_exporter_browser_spawn_failed", 3);
    auto& process = **started;
    // Set once for the whole run, so the polls below do not extend it.
    auto const deadline = std::chrono::steady_clock::now() + stage_limit;
    // Empty until a poll has seen a complete PDF, so the first complete poll can never end the
    // run.
    std::optional<std::uint64_t> previous_complete_size;
    using namespace boost::asio::experimental::awaitable_operators;
    while (true) {
        asio::steady_timer tick(co_await asio::this_coro::executor, poll_interval);
        // Whichever finishes first cancels the other. Dropping a pending wait loses nothing: wait
        // looks for an ended child before it suspends, so an exit between two rounds is found in
        // the next one.
        auto raced = co_await serialized(process.wait() || tick.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (raced.index() == 0) {
            auto& status = std::get<0>(raced);
            if (!status)
                co_return fail("office_pdf_exporter_browser_wait_failed", 3);
            // The last tick may be older than the end of the writing, so the file is read again. A
            // failing exit status gives false even when the PDF is complete.
            co_return status->success() && pdf_output_complete(pdf).first;
        }
        auto [complete, size] = pdf_output_complete(pdf);
        // A complete file of 40000 bytes at one poll is only remembered; 40000 again at the next
        // ends the run, while 41000 replaces the remembered size. The tree is ended before
        // returning because the caller goes on to read the PDF and serve then removes the folder
        // the browser works in. A failure to end it does not spoil the finished PDF.
        if (complete && previous_complete_size == size) {
            (void)co_await process.end_tree(office_tree_end_bound);
            co_return true;
        }
        if (complete)
            previous_complete_size = size;
        // Tested after the file, so a PDF that settles on the last poll still counts. The test
        // runs once a tick, so the run can pass the limit by about one poll interval.
        if (std::chrono::steady_clock::now() >= deadline) {
            (void)co_await process.end_tree(office_tree_end_bound);
            co_return fail("office_pdf_exporter_browser_timeout", 3);
        }
    }
}

// Takes the job by value, so the coroutine's frame owns the paths for as long as it runs. The
// user's output is touched only in the last step; a failure before that leaves it as it was.
asio::awaitable<Exported<void>> convert_office_to_pdf(Job job)
{
    auto const html = job.work / "slatework-render.html";
    auto const page = job.work / "slatework-print.html";
    auto const pdf = job.work / "slatework-output.pdf";
    auto rendered = co_await render_html(job, html);
    if (!rendered)
        co_return Failure(rendered.error());
    auto text = read_regular_file(html, max_exporter_file_bytes);
    if (!text || !is_valid_utf8(*text))
        co_return fail("office_pdf_exporter_html_unreadable", 3);
    // serve checked the name in the request, but this is the canonical one: a link a.docx that
    // ends at b.bin passes there and stops here. The check also matters because office_print_style
    // treats every kind except xlsx and docx as slides.
    auto kind = lowercase_extension(job.source);
    if (kind != "docx" && kind != "xlsx" && kind != "pptx")
        co_return fail("office_pdf_exporter_source_unsupported", 3);
    auto head_end = text->find("</head>");
    if (head_end == std::string::npos)
        co_return fail("office_pdf_exporter_html_contract_changed", 5);
    // The 7 characters replaced are "</head>" itself, put back behind the style. As the last entry
    // of the head, the style wins over earlier rules of equal weight. Its text is built from the
    // unchanged HTML before the replacement runs.
    text->replace(head_end, 7, "<style>" + office_print_style(kind, *text) + "</style></head>");
    // The browser's page lives as long as the job's scratch folder: nothing to keep past a crash.
    if (!write_file_atomically(page, *text, 0600, FileDurability::Rebuildable))
        co_return fail("office_pdf_exporter_temp_unwritable", 2);

    auto printed = co_await run_browser_print(job, page, pdf);
    if (!printed)
        co_return Failure(printed.error());
    if (!*printed)
        co_return fail("office_pdf_exporter_browser_failed", 3);
    // A separate look at the file tells a PDF that is missing from one that cannot be read.
    struct stat info {};
    if (::stat(pdf.c_str(), &info) != 0)
        co_return fail("office_pdf_exporter_pdf_missing", 3);
    auto bytes = read_regular_file(pdf, max_exporter_file_bytes);
    if (!bytes)
        co_return fail("office_pdf_exporter_pdf_unreadable", 3);
    // Checked on the very bytes that are written out below, not on those an earlier poll read.
    if (static_cast<std::uint64_t>(info.st_size) < min_pdf_bytes || !bytes->starts_with("%PDF-"))
        co_return fail("office_pdf_exporter_pdf_invalid", 3);
    // The user named the output: core's write follows the user's link, keeps the replaced file's
    // mode and leaves the old PDF whole until the new one is in place.
    if (!write_file_atomically(job.output, *bytes))
        co_return fail("office_pdf_exporter_output_unwritable", 2);
    co_return Exported<void>{};
}

// Runs the coroutine to its end on an io_context of its own and blocks until then. The completion
// handler captures outcome by reference, which holds because run returns before the local goes
// away.
Exported<void> run_conversion(Job job)
{
    asio::io_context io;
    std::optional<Exported<void>> outcome;
    asio::co_spawn(io, convert_office_to_pdf(std::move(job)), [&](std::exception_ptr thrown, Exported<void> done) {
        // An exception is turned into an ordinary failure here, so serve goes on to its cleanup
        // and the process still ends with a code and a status.
        outcome = thrown ? Exported<void>(fail("office_pdf_exporter_browser_wait_failed", 3)) : std::move(done);
    });
    io.run();
    // Covers a run that ends without the completion handler having been called.
    return outcome.value_or(fail("office_pdf_exporter_browser_wait_failed", 3));
}

// The first check that fails decides the code and the status. No folder is made until the
// arguments, the source, the tool and the browser have all been accepted, so a request refused by
// then leaves none behind.
Exported<void> serve(std::vector<std::string> const& args)
{
    if (args.empty() || args.front() != "export")
        return fail("office_pdf_exporter_protocol_mismatch", 5);
    // The program that started the office tool keeps its store from this process's writes too:
    // an output link that ends at its database is refused by the final write.
    auto const kept = keep_store_files_of_list(env_text(kept_store_files_variable.data()).value_or(""));
    if (args.size() < 2 || blank(args[1]))
        return fail("office_pdf_exporter_source_missing", 2);
    fs::path const source_arg(args[1]);
    auto out = std::find(args.begin(), args.end(), "--out");
    // For "export a.docx --out b.pdf" the flag is at index 2 and the output at 3; a flag with
    // nothing behind it counts as a missing output.
    if (out == args.end() || out + 1 == args.end() || blank(*(out + 1)))
        return fail("office_pdf_exporter_output_missing", 2);
    fs::path const output(*(out + 1));
    if (auto options = std::find(args.begin(), args.end(), "--options"); options != args.end() && options + 1 == args.end())
        return fail("office_pdf_exporter_options_invalid", 2);
    auto kind = lowercase_extension(source_arg);
    if (kind != "docx" && kind != "xlsx" && kind != "pptx")
        return fail("office_pdf_exporter_source_unsupported", 3);
    if (!is_pdf_path(output))
        return fail("office_pdf_exporter_target_unsupported", 3);
    std::error_code error;
    // Fails for a missing file and resolves every link. The tool and both digests then use this
    // one path, so a link redirected during the export does not change which file is compared.
    auto source = fs::canonical(source_arg, error);
    if (error || !is_regular(source))
        return fail("office_pdf_exporter_source_unreadable", 2);
    // Must come before the tool starts, or a change made during the rendering would go unnoticed.
    auto before = source_digest(source);
    if (!before)
        return Failure(before.error());
    auto tool = env_text("TARVEX_SLATEWORK_BIN");
    if (!tool || !is_regular(*tool))
        return fail("office_pdf_exporter_slatework_missing", 5);
    std::optional<fs::path> browser;
    // A named browser that is not a regular file is no error: the search for a system browser
    // takes over.
    if (auto named = env_text("TARVEX_OFFICE_BROWSER_BIN"); named && is_regular(*named))
        browser = *named;
    else
        browser = resolve_system_browser();
    if (!browser)
        return fail("office_pdf_exporter_browser_missing", 3);
    // The output's folder is the user's: made as a write of a user-named path makes its folders,
    // and refused as one (an output that is not absolute) before anything is converted.
    if (!create_user_folder(output.parent_path()))
        return fail("office_pdf_exporter_output_unwritable", 2);
    auto temporary = env_text("TMPDIR").value_or("/tmp");
    auto work = fs::path(temporary) / ("tarvex-office-pdf-export-" + new_uuid_v4());
    // mkdir fails when the name is already taken, so the folder is new and its later removal
    // cannot hit anything older. Mode 0700 keeps the rendered content from other users.
    if (::mkdir(work.c_str(), 0700) != 0)
        return fail("office_pdf_exporter_temp_unavailable", 2);
    // Armed only once the folder exists; it covers an exception thrown during the conversion.
    ScopeGuard remove_work([&] {
        std::error_code ignored;
        fs::remove_all(work, ignored);
    });
    auto converted = run_conversion({source, output, *tool, *browser, work});
    // The guard is let go and the folder removed right here, before the source is hashed again. A
    // failed removal does not change the outcome, as the error it leaves is not read.
    remove_work.release();
    fs::remove_all(work, error);
    if (!converted)
        return converted;
    auto after = source_digest(source);
    if (!after)
        return Failure(after.error());
    // The rendering may have read the old content, the new or some of both, so the PDF cannot be
    // said to match the source.
    if (*after != *before) {
        // The PDF went where the user's link ends, so that file is removed, not the link.
        auto const written = file_to_replace(output);
        // Without a resolved target, the path the user named is removed instead.
        fs::remove(written ? *written : output, error);
        return fail("office_pdf_exporter_modified_source", 5);
    }
    return {};
}

} // namespace

// Turns the outcome into the process's exit status. A good export prints nothing but heartbeats; a
// failed one adds its code as a line of its own on standard error, and standard output carries
// only the manifest.
int run_office_pdf_exporter(std::vector<std::string> const& args)
{
    if (args.size() == 1 && args.front() == "--info") {
        std::cout << office_pdf_exporter_manifest << "\n" << std::flush;
        return 0;
    }
    auto served = serve(args);
    if (served)
        return 0;
    std::cerr << served.error().code << "\n" << std::flush;
    return served.error().status;
}

// Recasts a page laid out for the screen for paper. "!important" lets these rules win over inline
// styles and ordinary rules of the rendering.
std::string office_print_style(std::string_view kind, std::string_view html)
{
    // Sheets have no page size to read, so the HTML is not looked at. Each sheet starts a new
    // page, table heads repeat on every page and rows are not split; the last sheet has no break
    // behind it, which would add an empty page.
    if (kind == "xlsx")
        return "@page{size:A4 landscape;margin:18pt}html,body{height:auto!important;min-height:auto!important;"
               "overflow:visible!important;display:block!important;background:#fff!important}.file-title,.sheet-tabs{"
               "display:none!important}.sheet-slider,.sheet-content,.table-wrapper{display:block!important;height:auto!"
               "important;min-height:0!important;overflow:visible!important}.sheet-content{break-after:page!important;"
               "page-break-after:always!important}.sheet-content:last-of-type{break-after:auto!important;page-break-"
               "after:auto!important}table{break-inside:auto!important}thead{display:table-header-group!important}tr{"
               "break-inside:avoid!important}";
    if (kind == "docx") {
        constexpr std::string_view marker = "class=\"page\"";
        std::optional<double> width;
        std::optional<double> height;
        // Only the text between the first marker and the second is searched, so the first page's
        // size holds for the whole document and a number from a later page is never taken for it.
        // With no marker both sizes stay empty and the fallback applies.
        if (auto first = html.find(marker); first != std::string_view::npos) {
            auto part = html.substr(first + marker.size());
            part = part.substr(0, part.find(marker));
            width = number_after(part, "width:");
            height = number_after(part, "min-height:");
        }
        auto [w, h] = page_box(width, height, 595.3, 841.9);
        // Doubled braces come out as single CSS braces, while {0:.2f} and {1:.2f} are width and
        // height: 612 becomes 612.00pt.
        return fmt::format(
            "@page{{size:{0:.2f}pt {1:.2f}pt;margin:0}}html,body{{width:{0:.2f}pt!important;height:auto!important;"
            "overflow:visible!important}}body{{padding:0!important;background:#fff!important}}.page-wrapper{{width:"
            "{0:.2f}pt!important;height:{1:.2f}pt!important;margin:0!important;break-after:page!important;page-break-"
            "after:always!important}}.page-wrapper:last-of-type{{break-after:auto!important;page-break-after:auto!"
            "important}}.page{{width:{0:.2f}pt!important;min-height:{1:.2f}pt!important;height:{1:.2f}pt!important;"
            "margin:0!important;box-shadow:none!important;border-radius:0!important;overflow:hidden!important;"
            "transform:none!important}}",
            w, h);
    }
    // Every other kind ends here. The slide size comes from two CSS variables, wherever they first
    // appear in the HTML, and one slide container fills one page.
    auto [w, h] = page_box(number_after(html, "--slide-design-w:"), number_after(html, "--slide-design-h:"), 960, 540);
    return fmt::format(
        "@page{{size:{0:.2f}pt {1:.2f}pt;margin:0}}html,body{{width:{0:.2f}pt!important;height:auto!important;"
        "overflow:visible!important;background:#fff!important;display:block!important}}.sidebar,.page-counter,"
        ".toggle-zone,.sidebar-toggle,.file-title,.slide-label,.slide-notes{{display:none!important}}.main{{display:"
        "block!important;width:{0:.2f}pt!important;height:auto!important;padding:0!important;margin:0!important;"
        "overflow:visible!important}}.slide-container{{display:block!important;width:{0:.2f}pt!important;height:"
        "{1:.2f}pt!important;margin:0!important;padding:0!important;break-after:page!important;page-break-after:"
        "always!important}}.slide-container:last-of-type{{break-after:auto!important;page-break-after:auto!important}}"
        ".slide-wrapper,.slide{{display:block!important;width:{0:.2f}pt!important;height:{1:.2f}pt!important;margin:0!"
        "important;padding:0!important;transform:none!important;box-shadow:none!important;border-radius:0!important}}",
        w, h);
}

std::string file_url_for_path(fs::path const& path)
{
    std::string url = "file://";
    for (unsigned char c : fs::absolute(path).string()) {
        bool const plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
        if (plain)
            url.push_back(static_cast<char>(c));
        else
            url += fmt::format("%{:02X}", c);
    }
    return url;
}

std::pair<bool, std::uint64_t> pdf_output_complete(fs::path const& path)
{
    auto bytes = read_regular_file(path, max_exporter_file_bytes);
    if (!bytes)
        return {false, 0};
    std::string_view const text(*bytes);
    // A file of 5000 bytes is searched from byte 3976 on, one of 1024 or fewer from its start. A
    // PDF still being written can have its header already, so the end marker is what shows that
    // the writing got to the end.
    auto const tail = text.substr(text.size() > 1024 ? text.size() - 1024 : 0);
    bool const complete = text.size() >= min_pdf_bytes && text.starts_with("%PDF-") &&
                          tail.find("%%EOF") != std::string_view::npos;
    // The size comes back for an incomplete file too, so a caller must look at the flag before
    // using it.
    return {complete, bytes->size()};
}

bool is_pdf_path(fs::path const& path) { return lowercase_extension(path) == "pdf"; }

} // namespace tarvex::office_runtime
