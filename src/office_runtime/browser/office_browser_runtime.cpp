// The browser preparation, in the order its steps run:
//   1 target, 2 office tool (which re-establishes the remembered locations), 3 remembered
//   managed browser, 4 system browser, 5 data directory, 6 installed managed browser; then, for
//   a pinned archive, 7 download, 8 installation, 9 the installed browser's probe. The package
//   form has no archive to fetch, so a browser not found by 3, 4 or 6 ends in "none" with
//   "office_browser_unsupported_target".
// (1) Every probe runs with the remembered locations naming the browser under test; a failed
//     probe forgets both before the next step.
// (2) office_browser_lock is held for the whole preparation: two preparations would otherwise
//     remake the same alias, write the same partial file and staging folder, and overwrite each
//     other's remembered locations.

#include "office_runtime/browser/office_browser_runtime.hpp"

#include <array>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/async.hpp"
#include "core/async_mutex.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "office_runtime/office_browser.hpp"
#include "office_runtime/office_manifest.hpp"
#include "office_runtime/office_process.hpp"
#include "platform/paths.hpp"
#include "platform/shell/app_handle.hpp"

namespace tarvex::office_runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view png_signature = "\x89PNG\r\n\x1a\n";
constexpr std::size_t min_probe_pdf_bytes = 512;

// The program-wide lock of browser preparations, made with the first one.
struct OfficeBrowserLock {
    explicit OfficeBrowserLock(Runtime& runtime) : mutex(runtime) {}
    AsyncMutex mutex;
};

std::shared_ptr<OfficeBrowserLock> office_browser_lock(shell::AppHandle& app)
{
    if (auto lock = app.state().get<OfficeBrowserLock>())
        return lock;
    // A racing first caller may register its own first; both then use the one registered.
    (void)app.state().manage(std::make_shared<OfficeBrowserLock>(app.runtime()));
    return app.state().get<OfficeBrowserLock>();
}

std::string read_head(fs::path const& path, std::size_t limit)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes(limit, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(limit));
    bytes.resize(in ? limit : static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

// A step's verdict: empty when it passed, else the failure's text.
using StepFailure = std::optional<std::string>;

asio::awaitable<StepFailure> run_probe_step(fs::path tool, fs::path folder, std::vector<std::string> args,
                                            std::chrono::milliseconds limit, std::string_view failed_code,
                                            std::function<bool()> output_ok)
{
    OfficeProcessRequest request{
        .executable = std::move(tool), .arguments = std::move(args), .working_directory = std::move(folder), .timeout = limit};
    auto ran = co_await run_office_command(std::move(request));
    if (!ran)
        co_return format_app_error(ran.error());
    if (!ran->success || (output_ok && !output_ok()))
        co_return std::string(failed_code);
    co_return std::nullopt;
}

} // namespace

asio::awaitable<bool> probe_office_browser_render(PreparedOfficeRuntime prepared, OfficeBrowserProbeLimits limits)
{
    auto made = platform::make_scratch_folder("office-browser-probe-");
    if (!made)
        co_return false;
    auto scratch = std::move(*made);
    auto const folder = scratch.path();
    auto const deck = (folder / "probe.pptx").string();
    auto const png = folder / "probe.png";
    auto const pdf = folder / "probe.pdf";
    auto const& tool = prepared.executable;

    // Each step's arguments and check are named before the await (g++ 12 mishandles temporaries
    // that live across one).
    struct Step {
        std::vector<std::string> args;
        std::string_view failed_code;
        std::function<bool()> output_ok;
    };
    std::array<Step, 4> const steps = {{
        {{"create", deck, "--json"}, "office_browser_probe_create_failed", {}},
        {{"add", deck, "/", "--type", "slide", "--json"}, "office_browser_probe_add_failed", {}},
        {{"view", deck, "screenshot", "--render", "html", "--out", png.string(), "--json"},
         "office_browser_probe_render_failed",
         [&] { return read_head(png, png_signature.size()) == png_signature; }},
        {{"view", deck, "pdf", "--out", pdf.string(), "--json"}, "office_browser_probe_pdf_failed",
         [&] {
             auto head = read_head(pdf, min_probe_pdf_bytes);
             return head.size() == min_probe_pdf_bytes && head.starts_with("%PDF-");
         }},
    }};
    StepFailure failure;
    for (auto const& step : steps) {
        failure = co_await run_probe_step(tool, folder, step.args, limits.command, step.failed_code, step.output_ok);
        if (failure)
            break;
    }
    // The tool may keep the presentation open whatever happened; its answer does not matter.
    OfficeProcessRequest close{
        .executable = tool, .arguments = {"close", deck, "--json"}, .working_directory = folder, .timeout = limits.close};
    (void)co_await run_office_command(std::move(close));
    (void)scratch.remove();
    if (failure) {
        log::warn(office_browser_log_target, "Slatework browser capability probe failed",
                  {{"event", "office_browser.probe_failed"}, {"error", *failure}});
        co_return false;
    }
    co_return true;
}

asio::awaitable<bool> probe_office_browser_render(PreparedOfficeRuntime prepared)
{
    return probe_office_browser_render(std::move(prepared), {});
}

asio::awaitable<OfficeBrowserStatus> prepare_office_browser(shell::AppHandle& app,
                                                            std::optional<OfficeBrowserTarget> target,
                                                            OfficeBrowserProbeLimits limits,
                                                            OfficeBrowserDownloadLimits download)
{
    if (!target)
        co_return failed_office_browser_status("office_browser_unsupported_target");
    auto lock = office_browser_lock(app);
    auto locked = co_await lock->mutex.lock();
    if (!locked)
        co_return failed_office_browser_status("office_browser_install_failed");
    auto guard = std::move(*locked); // (2)

    auto runtime = co_await prepare_office_runtime(app, target);
    if (!runtime)
        co_return failed_office_browser_status("office_runtime_unavailable");

    if (remembered_office_browser_dir() && remembered_office_browser_bin()) {
        if (co_await probe_office_browser_render(*runtime, limits))
            co_return managed_office_browser_status(*target, false);
        forget_office_browser_locations(); // (1)
    }

    if (auto system = resolve_system_browser()) {
        remember_office_browser_bin(std::move(system));
        if (co_await probe_office_browser_render(*runtime, limits))
            co_return system_office_browser_status();
        forget_office_browser_locations(); // (1)
    }

    auto data_dir = app.app_data_dir();
    if (!data_dir)
        co_return failed_office_browser_status("office_browser_app_data_unavailable");

    auto const install_dir = office_browser_install_dir(*data_dir, *target);
    // Verification's reason does not matter here: any failure leaves only the later steps.
    repair_office_browser_switch(*data_dir, *target);
    if (auto dir = install_office_browser_alias(install_dir, *target)) {
        remember_office_browser_bin(office_browser_alias_in(*dir, *target));
        remember_office_browser_dir(*dir);
        if (co_await probe_office_browser_render(*runtime, limits))
            co_return managed_office_browser_status(*target, false);
        forget_office_browser_locations(); // (1)
    }
    // The package form has no archive to fetch: nothing more can be tried.
    if (!target->archive)
        co_return failed_office_browser_status("office_browser_unsupported_target");

    auto downloaded = co_await download_office_browser_archive(app.runtime(), office_browser_download_urls(*target),
                                                               *data_dir, *target, download);
    // A full disk is told as the storage failure it is: no mirror mends it.
    if (!downloaded && downloaded.error().storage_full())
        co_return failed_office_browser_status(classify_office_browser_error(downloaded.error()));
    if (!downloaded)
        co_return none_office_browser_status(classify_office_browser_error(downloaded.error()),
                                             office_browser_download_failed_message());
    auto installed = co_await install_office_browser_archive(app.runtime(), *downloaded, *data_dir, *target);
    if (!installed)
        co_return failed_office_browser_status(classify_office_browser_error(installed.error()));
    remember_office_browser_bin(office_browser_alias_in(*installed, *target));
    remember_office_browser_dir(*installed);
    if (co_await probe_office_browser_render(*runtime, limits))
        co_return managed_office_browser_status(*target, true);
    forget_office_browser_locations(); // (1)
    co_return failed_office_browser_status("office_browser_post_install_probe_failed");
}

} // namespace tarvex::office_runtime
