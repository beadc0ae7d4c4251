// The managed headless browser: the verification of the package's executable and its alias, the
// cheap refresh of the remembered locations, the render probe step by step, and the preparation
// with the fake office tool, whose PDF export runs a fake exporter that prints with the browser
// in the remembered locations, so every verdict comes from the browser under test. Then the
// pinned archive: its target and files, its download from a scripted loopback server (cut,
// resumed, refused, onto a full disk), its installation, and the preparation that downloads and
// installs it.

#include <cstdlib>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/crypto.hpp"
#include "core/install_verify.hpp"
#include "core/scripted_server.hpp"
#include "office_fixture.hpp"
#include "office_runtime/browser/office_browser_archive.hpp"
#include "office_runtime/browser/office_browser_runtime.hpp"
#include "office_runtime/office_browser.hpp"
#include "support/capture_log.hpp"
#include "support/private_tmpfs.hpp"
#include "support/range_server.hpp"
#include "support/zip_fixture.hpp"

namespace tarvex::office_runtime::testing {
namespace {

using tarvex::testing::CaptureLog;
using tarvex::testing::cut_after;
using tarvex::testing::http_head;
using tarvex::testing::Reply;
using tarvex::testing::Replier;
using tarvex::testing::serve_from;

// A browser that prints a PDF of `bytes` bytes at its --print-to-pdf path, or exits 1 (0 bytes).
std::string browser_script(std::size_t bytes)
{
    // Leaves before any file is written, so the caller sees both a failed exit status and no PDF.
    if (bytes == 0)
        return "#!/bin/sh\nexit 1\n";
    // The header "%PDF-1.4" with its newline is 9 bytes (`%%` is printf's way to write one percent
    // sign), and zero bytes fill the rest: 600 gives 9 + 591. `bytes` must be 0 or at least 9,
    // because the subtraction is unsigned and would wrap to a huge count.
    return "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in --print-to-pdf=*) out=\"${a#--print-to-pdf=}\";; esac; done\n"
           "printf '%%PDF-1.4\\n' > \"$out\"; head -c " +
           std::to_string(bytes - 9) + " /dev/zero >> \"$out\"\n";
}

// Sets up a process whose environment and remembered locations belong to one test: a fake office
// tool that logs its commands, an exporter script that prints with whichever browser it is handed,
// and two browsers, `good` and `bad`, that differ in whether they produce a PDF. Tests pick a
// browser by remembering it, naming it in the environment or putting it in a target.
class OfficeBrowserRuntime : public OfficeFixture {
protected:
    void SetUp() override
    {
        OfficeFixture::SetUp();
        // The remembered locations are reached without a handle, so they outlive a test; they are
        // cleared here and again in TearDown, or one test's browser would answer for the next.
        forget_office_browser_locations();
        ::unsetenv("TARVEX_OFFICE_BROWSER_BIN");
        // Copied into a string at once, because the pointer from `getenv` need not stay valid
        // after the `setenv` below.
        saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        // No browser of the searched names lies in these.
        ::setenv("PATH", "/usr/bin:/bin", 1);
        ::setenv("TMPDIR", (directory.path() / "tmp").c_str(), 1);
        // The probe makes its scratch folders under TMPDIR. A folder of the test's own lets
        // `probe_folders_left` look for leftovers without meeting those of other processes.
        fs::create_directories(directory.path() / "tmp");
        install();
        switches({{"SLATEWORK_FAKE_LOG", log.string()}});
        // The loop keeps the previous argument in `$prev`, so when it reaches the word after
        // `--out` it takes that as the output path. `exec` replaces the script with the browser,
        // whose exit status thus becomes the exporter's.
        write_file(exporter, "#!/bin/sh\nfor a in \"$@\"; do case \"$prev\" in --out) out=\"$a\";; esac; prev=\"$a\"; done\n"
                             "exec \"$TARVEX_OFFICE_BROWSER_BIN\" --headless=new \"--print-to-pdf=$out\"\n");
        fs::permissions(exporter, fs::perms::owner_all);
        ::setenv("TARVEX_OFFICE_PDF_EXPORTER_BIN", exporter.c_str(), 1);
        // 600 bytes is above the 512 that the probe accepts as a PDF, while 0 makes a browser that
        // exits with 1.
        make_browser(good, 600);
        make_browser(bad, 0);
    }
    void TearDown() override
    {
        forget_office_browser_locations();
        ::setenv("PATH", saved_path.c_str(), 1);
        ::unsetenv("TMPDIR");
        ::unsetenv("TARVEX_OFFICE_PDF_EXPORTER_BIN");
        ::unsetenv("TARVEX_OFFICE_BROWSER_BIN");
    }
    // Writes the script and sets mode 0744. Verification refuses a file that the group or others
    // may write, so the mode is set outright instead of being left to the umask. Calling it again
    // for the same path changes the browser's behaviour in place.
    void make_browser(fs::path const& path, std::size_t bytes)
    {
        fs::create_directories(path.parent_path());
        write_file(path, browser_script(bytes));
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }
    // A target without an archive: its executable is an absolute path outside the install folder
    // and is never downloaded. The owner is the user running the test, which lets the ownership
    // check pass until a row changes it.
    OfficeBrowserTarget target_for(fs::path const& executable) const
    {
        return {.platform = "linux-x64", .version = "156", .executable = executable, .owner_uid = ::geteuid()};
    }
    // This form has no version in its path, unlike the pinned archive's, where a version folder
    // stands between `office-browser` and the platform.
    fs::path install_dir() const { return directory.path() / "data" / "runtimes" / "office-browser" / "linux-x64"; }
    fs::path alias() const { return install_dir() / "chrome"; }
    // A function that returns a value cannot use ASSERT, so a failed preparation is recorded and
    // an empty result handed on; the checks that follow in the test will then fail too.
    PreparedOfficeRuntime prepared()
    {
        auto checked = run(runtime, prepare_office_runtime(app, std::nullopt));
        EXPECT_TRUE(checked.has_value());
        return checked.value_or(PreparedOfficeRuntime{});
    }
    // Each log line is a JSON array that starts with the subcommand, and the order of the lines is
    // the order of the calls. A log that does not exist has to read as empty: tests delete it and
    // then expect no commands.
    std::vector<std::string> tool_commands() const
    {
        std::vector<std::string> commands;
        std::istringstream lines(read_file(log));
        for (std::string line; std::getline(lines, line);)
            commands.push_back(json::parse(line).at(0).get<std::string>());
        return commands;
    }
    // Matches by prefix, so other files in the temporary folder do not count as leftovers.
    bool probe_folders_left() const
    {
        for (auto const& entry : fs::directory_iterator(directory.path() / "tmp"))
            if (entry.path().filename().string().starts_with("tarvex-scratch-office-browser-probe-"))
                return true;
        return false;
    }

    std::string saved_path;
    // These initialisers read `directory`, which is inherited and therefore constructed before
    // them.
    fs::path exporter = directory.path() / "exporter";
    fs::path good = directory.path() / "browsers" / "good";
    fs::path bad = directory.path() / "browsers" / "bad";
};

// Each row is checked twice: first by verification alone, which must not create anything, then by
// the call that makes the alias. A row without a code is one where the second call has to succeed,
// whatever lay at the alias path before.
TEST_F(OfficeBrowserRuntime, VerificationChecksTheExecutableAndRemakesTheAlias)
{
    fs::path const folder = directory.path() / "browsers" / "folder";
    fs::create_directories(folder);
    struct Case {
        std::string name;
        std::function<void(OfficeBrowserTarget&)> arrange;
        std::optional<std::string> code; // none: verified
    };
    // `perms` is captured by value because it is a parameter of the outer call, which has returned
    // by the time the row runs; a reference to it would dangle.
    auto const mode = [&](fs::perms perms) { return [&, perms](OfficeBrowserTarget&) { fs::permissions(good, perms); }; };
    // The modes are 0600, 0720 and 0702: the first takes away the execute bit, the others each add
    // one write bit that someone besides the owner could use. The two alias rows start with
    // something wrong at the alias path, which has to be replaced and not reported.
    Case const cases[] = {
        {"good", {}, std::nullopt},
        {"missing", [&](auto& t) { t.executable = directory.path() / "nothing"; }, "office_browser_binary_missing"},
        {"folder", [&](auto& t) { t.executable = folder; }, "office_browser_binary_missing"},
        {"no execute bit", mode(fs::perms::owner_read | fs::perms::owner_write), "office_browser_binary_untrusted"},
        {"group writable", mode(fs::perms::owner_all | fs::perms::group_write), "office_browser_binary_untrusted"},
        {"others writable", mode(fs::perms::owner_all | fs::perms::others_write), "office_browser_binary_untrusted"},
        {"another owner", [&](auto& t) { t.owner_uid = ::geteuid() + 1; }, "office_browser_binary_untrusted"},
        {"alias a regular file", [&](auto&) { fs::create_directories(install_dir()); write_file(alias(), "x"); }, std::nullopt},
        {"alias a link elsewhere",
         [&](auto&) { fs::create_directories(install_dir()); fs::create_symlink(bad, alias()); }, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install_dir());
        // The mode rows change the one shared file, so its mode is put back before each row;
        // otherwise a row would inherit the refusal of the row before.
        fs::permissions(good, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        auto target = target_for(good);
        // An empty `std::function` throws when called, and the first row has nothing to arrange.
        if (c.arrange)
            c.arrange(target);
        auto const checked = verify_office_browser_install(install_dir(), target);
        ASSERT_FALSE(checked.has_value()) << "verification alone makes no alias";
        // The alias is absent or wrong in every row at this point, yet a bad executable is
        // reported by its own code. The executable is therefore judged before the alias, and
        // `office_browser_alias_missing` implies that the executable itself passed.
        EXPECT_EQ(checked.error(), OfficeBrowserError::code(c.code.value_or("office_browser_alias_missing")));
        auto verified = install_office_browser_alias(install_dir(), target);
        if (c.code) {
            ASSERT_FALSE(verified.has_value());
            EXPECT_EQ(verified.error(), OfficeBrowserError::code(*c.code));
            // The precise code stays in the error, while the classification folds the binary codes
            // into one. The alias code, checked after the loop, keeps its own name.
            EXPECT_EQ(classify_office_browser_error(verified.error()), "office_browser_install_failed");
            continue;
        }
        ASSERT_TRUE(verified.has_value()) << verified.error().text();
        EXPECT_EQ(verify_office_browser_install(install_dir(), target), verified);
        EXPECT_EQ(*verified, install_dir());
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(alias())));
        // Where the old link led to `bad`, it must now lead to the target's executable: being a
        // link is not enough.
        EXPECT_EQ(fs::read_symlink(alias()), good);
        EXPECT_EQ(std::distance(fs::directory_iterator(install_dir()), fs::directory_iterator()), 1)
            << "no temporary name is left";
    }
    // A verified alias is left as it is.
    auto const before = fs::read_symlink(alias());
    // The last row succeeded, so an alias to `good` is in place when this second call is made.
    ASSERT_TRUE(install_office_browser_alias(install_dir(), target_for(good)).has_value());
    EXPECT_EQ(fs::read_symlink(alias()), before);
    EXPECT_EQ(classify_office_browser_error(OfficeBrowserError::code("office_browser_alias_missing")),
              "office_browser_alias_missing");
    EXPECT_EQ(classify_office_browser_error(OfficeBrowserError::code("x office_browser_alias_missing")),
              "office_browser_install_failed")
        << "codes are compared whole";
}

// The refresh goes by what it can learn without rendering. It asks in order for a remembered
// executable, a browser named in the environment, and a managed one that verifies, and it answers
// whether a location is remembered at the end.
TEST_F(OfficeBrowserRuntime, RefreshRemembersWithoutProbing)
{
    // A remembered executable answers without looking at anything.
    remember_office_browser_bin(fs::path("/opt/remembered/chrome"));
    // The target's executable does not exist, so true can come from the remembered path alone.
    EXPECT_TRUE(refresh_office_browser_location(app, target_for(directory.path() / "nothing")));
    EXPECT_FALSE(fs::exists(install_dir()));
    forget_office_browser_locations();

    // A named system browser becomes the executable alone.
    ::setenv("TARVEX_OFFICE_BROWSER_BIN", bad.c_str(), 1);
    EXPECT_TRUE(refresh_office_browser_location(app, target_for(good)));
    // `bad` would fail a render, so its being remembered shows that no probe ran. The folder stays
    // unset for a system browser, and that is how later code can tell it from a managed one.
    EXPECT_EQ(remembered_office_browser_bin(), bad);
    EXPECT_EQ(remembered_office_browser_dir(), std::nullopt);
    forget_office_browser_locations();
    ::unsetenv("TARVEX_OFFICE_BROWSER_BIN");

    // Without its alias the managed browser is not remembered: only a preparation makes it.
    EXPECT_FALSE(refresh_office_browser_location(app, target_for(good)));
    EXPECT_FALSE(fs::exists(install_dir()));

    // An intact managed browser becomes both.
    ASSERT_TRUE(install_office_browser_alias(install_dir(), target_for(good)).has_value());
    EXPECT_TRUE(refresh_office_browser_location(app, target_for(good)));
    // What is remembered is the alias and not the executable it leads to, so the name `chrome` is
    // what the users of the location start.
    EXPECT_EQ(remembered_office_browser_bin(), alias());
    EXPECT_EQ(remembered_office_browser_dir(), install_dir());
    forget_office_browser_locations();

    // One that anyone may change is not remembered; neither is anything without a target.
    fs::permissions(good, fs::perms::others_write, fs::perm_options::add);
    EXPECT_FALSE(refresh_office_browser_location(app, target_for(good)));
    EXPECT_FALSE(refresh_office_browser_location(app, std::nullopt));
    // A refusal must leave both locations empty. The value they held was cleared just above, so
    // anything found here would come from the refused call.
    EXPECT_EQ(remembered_office_browser_bin(), std::nullopt);
    EXPECT_EQ(remembered_office_browser_dir(), std::nullopt);
}

// Runs the probe against a fake tool that can be told which step to fail, and reads the steps back
// from its log. A step's failure has to end the sequence, name that step in one warning, and still
// be followed by `close`.
TEST_F(OfficeBrowserRuntime, TheProbeStopsAtTheFirstFailedStepAndAlwaysCloses)
{
    // One prepared tool serves all rows; the commands that this preparation may have logged are
    // removed together with the log before the first probe.
    auto const tool_runtime = prepared();
    struct Case {
        std::string name;
        json switches;
        std::size_t pdf_bytes;
        std::optional<std::string> error; // none: passes
        std::vector<std::string> commands;
    };
    // The first `view` takes the screenshot and the second exports the PDF. A failed screenshot
    // thus leaves one `view` in the log and a failed PDF leaves two.
    std::vector<std::string> const all = {"create", "add", "view", "view", "close"};
    // 511 and 512 bytes lie on either side of the smallest accepted PDF. Seven bytes cannot be a
    // PNG, whose signature alone takes eight. A failed or stalled `create` is followed by `close`
    // as well, and the stalled one is reported as a timeout and not as a failed creation.
    Case const cases[] = {
        {"all pass", {}, 600, std::nullopt, all},
        {"create fails", {{"SLATEWORK_FAKE_FAIL", "create"}}, 600, "office_browser_probe_create_failed", {"create", "close"}},
        {"add fails", {{"SLATEWORK_FAKE_FAIL", "add"}}, 600, "office_browser_probe_add_failed", {"create", "add", "close"}},
        {"screenshot fails", {{"SLATEWORK_FAKE_FAIL", "screenshot"}}, 600, "office_browser_probe_render_failed",
         {"create", "add", "view", "close"}},
        {"a PNG of 7 bytes", {{"SLATEWORK_FAKE_PNG_BYTES", 7}}, 600, "office_browser_probe_render_failed",
         {"create", "add", "view", "close"}},
        {"pdf fails", {{"SLATEWORK_FAKE_FAIL", "pdf"}}, 600, "office_browser_probe_pdf_failed", all},
        {"a PDF of 511 bytes", {}, 511, "office_browser_probe_pdf_failed", all},
        {"a PDF of 512 bytes", {}, 512, std::nullopt, all},
        {"the browser fails", {}, 0, "office_browser_probe_pdf_failed", all},
        {"create outruns its time", {{"SLATEWORK_FAKE_STALL", "create"}}, 600, "office_runtime_timeout", {"create", "close"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto values = c.switches;
        // The log path goes in with each row's switches, since `tool_commands` depends on it. A
        // row without switches holds no object yet; indexing it by a key makes one.
        values["SLATEWORK_FAKE_LOG"] = log.string();
        switches(values);
        fs::remove(log);
        make_browser(good, c.pdf_bytes);
        // The exporter prints with the remembered browser, so this line is what brings the row's
        // `pdf_bytes` into the probe.
        remember_office_browser_bin(good);
        CaptureLog captured;
        // Three seconds bound each command, so the stalled row ends soon. Closing has its own
        // limit, because it must still run after a command has used up its time.
        bool const passed =
            run(runtime, probe_office_browser_render(tool_runtime, {.command = std::chrono::seconds(3),
                                                                    .close = std::chrono::seconds(3)}));
        EXPECT_EQ(passed, !c.error.has_value());
        EXPECT_EQ(tool_commands(), c.commands);
        // The scratch folder has to go on each way out, the timeout included.
        EXPECT_FALSE(probe_folders_left());
        auto warnings = captured.with_target("tarvex::office_browser_runtime");
        if (!c.error) {
            EXPECT_TRUE(warnings.empty());
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].level, log::Level::Warn);
        EXPECT_EQ(warnings[0].message, "Slatework browser capability probe failed");
        EXPECT_EQ(warnings[0].fields.at("event"), "office_browser.probe_failed");
        EXPECT_EQ(warnings[0].fields.at("error"), *c.error);
    }

    // Without a folder to work in nothing runs and nothing is logged.
    fs::remove(log);
    ::setenv("TMPDIR", exporter.c_str(), 1);
    // TMPDIR now names the exporter script, a regular file, so no folder can be created beneath
    // it.
    CaptureLog captured;
    EXPECT_FALSE(run(runtime, probe_office_browser_render(tool_runtime)));
    EXPECT_TRUE(tool_commands().empty());
    EXPECT_TRUE(captured.with_target("tarvex::office_browser_runtime").empty());
}

// A preparation tries the remembered browser, then the system one, then the managed one, and stops
// at the first that renders. Each row makes a different candidate the first to pass, or lets none
// pass, and then compares both the status and what is left in the remembered locations.
TEST_F(OfficeBrowserRuntime, ThePreparationEndsWithTheBrowserThatPassedRemembered)
{
    struct Case {
        std::string name;
        std::function<void()> arrange;
        fs::path managed;
        std::string source;
        std::optional<std::string> code;
        // What must be remembered afterwards. Both are empty when no browser passed, so a
        // candidate that failed its probe may not linger.
        std::optional<fs::path> bin, dir;
    };
    // The path is captured by value, so the returned function does not depend on the argument's
    // lifetime.
    auto const named = [](fs::path const& browser) { return [browser] { ::setenv("TARVEX_OFFICE_BROWSER_BIN", browser.c_str(), 1); }; };
    // In the first row the target's browser is `bad`, so the pass can come from the remembered one
    // alone; with a folder remembered beside it, the source is "managed". In the third the named
    // browser fails and the managed one takes its place. A target without an archive has nothing
    // to download, so a failed managed browser ends as an unsupported target.
    Case const cases[] = {
        {"remembered passes", [&] { remember_office_browser_bin(good); remember_office_browser_dir(good.parent_path()); },
         bad, "managed", std::nullopt, good, good.parent_path()},
        {"system passes", named(good), bad, "system", std::nullopt, good, std::nullopt},
        {"system fails", named(bad), good, "managed", std::nullopt, alias(), install_dir()},
        {"managed fails the probe", {}, bad, "none", "office_browser_unsupported_target", std::nullopt, std::nullopt},
        {"no browser at all", {}, directory.path() / "nothing", "none", "office_browser_unsupported_target",
         std::nullopt, std::nullopt},
        {"no office tool", [&] { fs::remove(tool); }, good, "none", "office_runtime_unavailable", std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Installs the tool anew for each row, so that a row which deletes it cannot decide the
        // outcome of one placed after it.
        install();
        fs::remove_all(install_dir());
        forget_office_browser_locations();
        ::unsetenv("TARVEX_OFFICE_BROWSER_BIN");
        if (c.arrange)
            c.arrange();
        auto status = run(runtime, prepare_office_browser(app, target_for(c.managed)));
        EXPECT_EQ(status.source, c.source);
        EXPECT_EQ(status.error_code, c.code);
        EXPECT_EQ(status.ready, !c.code.has_value());
        // These targets carry no archive, so a ready browser was found and not fetched.
        EXPECT_FALSE(status.downloaded);
        if (c.source == "managed")
            EXPECT_EQ(status, managed_office_browser_status(target_for(c.managed), false));
        else if (c.source == "system")
            EXPECT_EQ(status, system_office_browser_status());
        else
            EXPECT_EQ(status.message, "Office 浏览器渲染环境未通过验证。");
        EXPECT_EQ(remembered_office_browser_bin(), c.bin);
        EXPECT_EQ(remembered_office_browser_dir(), c.dir);
        if (c.source == "system") {
            EXPECT_FALSE(fs::exists(install_dir())) << "no managed step after a system browser passed";
        }
    }
    // The last row has deleted the office tool, and the absent target is still what gets reported:
    // it takes precedence over the tool.
    EXPECT_EQ(run(runtime, prepare_office_browser(app, std::nullopt)),
              failed_office_browser_status("office_browser_unsupported_target"));
}

// A managed browser needs a data folder and a system browser does not, so the lack of one may end
// the preparation only after the system browser has had its turn. The system browser here is
// `bad`, which forces the preparation past it.
TEST_F(OfficeBrowserRuntime, WithoutADataDirectoryOnlyTheSystemBrowserIsTried)
{
    // No data folder is given, and HOME and XDG_DATA_HOME are unset below, so none can be derived
    // from the environment either.
    shell::AppHandle homeless{shell::AppServices{.runtime = &runtime, .resource_dir = resources}};
    std::string const home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("TARVEX_OFFICE_BROWSER_BIN", bad.c_str(), 1);
    // HOME is put back right after this call and before the checks, so a failing check cannot
    // leave the process without it.
    auto status = run(runtime, prepare_office_browser(homeless, target_for(good)));
    ::setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(status, failed_office_browser_status("office_browser_app_data_unavailable"));
    EXPECT_EQ(remembered_office_browser_bin(), std::nullopt);
}

// Both preparations want to create the same alias. Whichever comes second must accept the finished
// one, and neither may leave a temporary name or report an error.
TEST_F(OfficeBrowserRuntime, TwoPreparationsAtOnceMakeOneAliasAndAgree)
{
    using namespace boost::asio::experimental::awaitable_operators;
    auto both = [&]() -> boost::asio::awaitable<std::tuple<OfficeBrowserStatus, OfficeBrowserStatus>> {
        auto first = prepare_office_browser(app, target_for(good));
        auto second = prepare_office_browser(app, target_for(good));
        // An awaitable does not run until it is awaited; `&&` starts both and finishes when both
        // have, giving their results as a tuple. Awaiting them one after the other would test no
        // overlap. Awaitables can be moved but not copied.
        co_return co_await (std::move(first) && std::move(second));
    };
    auto [first, second] = run(runtime, both());
    EXPECT_EQ(first, managed_office_browser_status(target_for(good), false));
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::distance(fs::directory_iterator(install_dir()), fs::directory_iterator()), 1);
    EXPECT_EQ(fs::read_symlink(alias()), good);
}


// ---- The pinned archive ------------------------------------------------------------------------

namespace asio = boost::asio;
using tarvex::testing::ScriptedServer;
using tarvex::testing::tcp;
using tarvex::test::ZipEntry;
using tarvex::test::ZipKind;

// Gives the digest as lowercase hex, the form in which a pin carries it.
std::string sha256_of(std::string_view bytes)
{
    auto const digest = sha256(bytes);
    return hex_lower(digest);
}

// The path inside the archive, and also the pinned target's `executable`: it is relative to the
// install folder, unlike the absolute path of a target without a pin.
constexpr char const* shell_path = "chrome-headless-shell-linux64/chrome-headless-shell";

// The pinned archive's server, at the path the default URL would name.
struct ArchiveServer : tarvex::testing::RangeServer {
    // The replier gets the number of the connection, counted from 0, and the request head, so a
    // test can answer the first attempt differently from the later ones.
    explicit ArchiveServer(tarvex::testing::Replier replier)
        : RangeServer(std::move(replier), "/151.0.7922.47/linux64/chrome-headless-shell-linux64.zip")
    {
    }
};

// Replaces the fixed executable with a small real zip and a target pinned to its actual sizes and
// digests. Tests then change the server, the files on disk or the pin, one at a time. `target` is
// a member that the helpers read when called, so a test that assigns it redirects each later
// download and installation.
class OfficeBrowserArchive : public OfficeBrowserRuntime {
protected:
    void SetUp() override
    {
        OfficeBrowserRuntime::SetUp();
        ::unsetenv("TARVEX_OFFICE_BROWSER_URL");
        executable = browser_script(600);
        // The second entry has no part in verification; it shows that the whole tree is installed
        // and not the executable alone.
        zip = pack({{.path = shell_path, .data = executable, .mode = 0755},
                    {.path = "chrome-headless-shell-linux64/resources.pak", .data = std::string(3000, 'r')}});
        target = pinned(zip, executable);
    }
    void TearDown() override
    {
        ::unsetenv("TARVEX_OFFICE_BROWSER_URL");
        OfficeBrowserRuntime::TearDown();
    }
    // A zip of the entries, written by Python's zipfile; its bytes.
    std::string pack(std::vector<ZipEntry> const& entries)
    {
        // The same name is used on each call, and the file is removed once read, so the bytes in
        // memory are the only copy a test can install or serve.
        auto const file = directory.path() / "made.zip";
        tarvex::test::make_zip(file, entries);
        auto bytes = read_file(file);
        fs::remove(file);
        return bytes;
    }
    // Takes the archive and the executable separately, so a test can pin an executable that
    // differs from the one in the zip and reach the checks that follow unpacking.
    OfficeBrowserTarget pinned(std::string const& archive, std::string const& shell) const
    {
        return office_browser_target_for(OfficeBrowserPin{
            .version = "151.0.7922.47",
            .platform = "linux-x64",
            .archive = {.download_platform = "linux64",
                        .archive_sha256 = sha256_of(archive),
                        .executable_sha256 = sha256_of(shell),
                        .archive_size = archive.size(),
                        .executable_size = shell.size()}});
    }
    fs::path data() const { return directory.path() / "data"; }
    // The partial file, the finished archive and the installed tree lie side by side in this
    // folder, so one can replace another by a rename within a single folder.
    fs::path version_dir() const { return data() / "runtimes" / "office-browser" / "151.0.7922.47"; }
    fs::path part() const { return version_dir() / "linux-x64.zip.part"; }
    fs::path archive() const { return version_dir() / "linux-x64.zip"; }
    fs::path installed() const { return version_dir() / "linux-x64"; }
    fs::path browser_dir() const { return installed() / "chrome-headless-shell-linux64"; }
    BrowserResult<fs::path> download(std::string const& url, OfficeBrowserDownloadLimits limits = patient)
    {
        return run(runtime, download_office_browser_archive(runtime, {url}, data(), target, limits));
    }
    BrowserResult<fs::path> install_from(fs::path const& file)
    {
        return run(runtime, install_office_browser_archive(runtime, file, data(), target));
    }
    // A finished installation of the fixture's archive.
    void install_intact()
    {
        // A successful installation removes the archive, so it is written anew on each call. The
        // ASSERT below leaves this helper alone and not the test that called it.
        fs::create_directories(version_dir());
        write_file(archive(), zip);
        ASSERT_TRUE(install_from(archive()).has_value());
    }

    // A download that no row waits out keeps the program's own deadlines: a busy machine's
    // loopback answer is never late for them. A row about one deadline shortens that one alone,
    // to a time it waits out whole and that still lets the next attempt's answer come in time.
    static constexpr OfficeBrowserDownloadLimits patient{};
    static constexpr std::chrono::milliseconds waited{2000};
    std::string executable, zip;
    OfficeBrowserTarget target;
};

// Covers the naming rules that the download and the installation share, without a server. The
// presence of a pin decides between an absolute system path and a path inside the install folder.
TEST_F(OfficeBrowserArchive, APinGivesTheArchiveFormAndItsFiles)
{
    EXPECT_FALSE(office_browser_target_for(std::nullopt).archive.has_value());
    EXPECT_EQ(office_browser_target_for(std::nullopt).executable, "/usr/lib/chromium/chromium-headless-shell");
    EXPECT_FALSE(office_browser_target().value().archive.has_value()) << "no pin unless the build sets one";

    EXPECT_EQ(target.executable, shell_path);
    EXPECT_EQ(target.alias_name, "chrome");
    EXPECT_EQ(target.version, "151.0.7922.47");
    EXPECT_EQ(office_browser_install_dir(data(), target), installed());
    // The alias lies beside the executable, in the archive's own inner folder and not at the top
    // of the install folder.
    EXPECT_EQ(office_browser_alias_path(installed(), target), browser_dir() / "chrome");
    // Asking for the partial file's path also creates the version folder; the writes further down
    // rely on that.
    ASSERT_EQ(office_browser_part_path(data(), target), part());
    EXPECT_TRUE(fs::is_directory(version_dir())) << "the version directory is made when needed";
    EXPECT_EQ(office_browser_archive_path(data(), target), archive());
    auto flat = target;
    flat.executable = "chrome-headless-shell";
    // A bare file name has no folder of its own to hold the alias, so the layout is refused and no
    // path is made up.
    EXPECT_EQ(office_browser_alias_path(installed(), flat), std::unexpected(OfficeBrowserError::code("office_browser_layout_invalid")));

    write_file(part(), "new");
    write_file(archive(), "old");
    // The finished file takes the place of an archive left from earlier, and its partial name
    // disappears.
    EXPECT_EQ(finish_office_browser_download(data(), target, part()), archive());
    EXPECT_EQ(read_file(archive()), "new");
    EXPECT_FALSE(fs::exists(part()));

    auto const fallback = std::vector<std::string>{
        "https://storage.googleapis.com/chrome-for-testing-public/151.0.7922.47/linux64/chrome-headless-shell-linux64.zip"};
    EXPECT_EQ(office_browser_download_urls(target), fallback);
    struct Case {
        char const* value;
        std::vector<std::string> urls;
    };
    // A value is passed on as it stands, spaces included, and replaces the default instead of
    // being tried before it. The byte 0xFF cannot occur in UTF-8, so that value counts as unset.
    for (auto const& c : {Case{"https://mirror.example/b.zip", {"https://mirror.example/b.zip"}}, Case{"", {""}},
                          Case{" spaced ", {" spaced "}}, Case{"\xff", fallback}}) {
        ::setenv("TARVEX_OFFICE_BROWSER_URL", c.value, 1);
        EXPECT_EQ(office_browser_download_urls(target), c.urls) << c.value;
    }
    EXPECT_EQ(office_browser_download_failed_message(),
              "受管浏览器下载失败。若所在网络无法访问官方源（storage.googleapis.com），可设置环境变量 "
              "TARVEX_OFFICE_BROWSER_URL 指向镜像地址后重试；也可安装系统 Chrome/Edge 走系统浏览器。");
}

// Starts each row from an intact installation, damages one thing and expects the first check that
// notices it to give the code. The refresh uses the same verdict, so a damaged browser must not be
// remembered either.
TEST_F(OfficeBrowserArchive, VerificationChecksSizeDigestAndTheAlias)
{
    struct Case {
        std::string name;
        std::function<void()> change;
        std::optional<std::string> code; // none: verified
    };
    auto const shell = browser_dir() / "chrome-headless-shell";
    // This local hides the fixture's `alias()`, which names a link in the folder without a
    // version.
    auto const alias = browser_dir() / "chrome";
    // An added byte changes the digest as well but is reported as a wrong size, so the size is
    // compared first. In the last row the alias has the right bytes and is still refused: it must
    // be the same file as the executable, not a copy.
    Case const cases[] = {
        {"intact", {}, std::nullopt},
        {"executable gone", [&] { fs::remove(shell); fs::remove(alias); }, "office_browser_binary_missing"},
        {"install folder gone", [&] { fs::remove_all(installed()); }, "office_browser_binary_missing"},
        {"one byte more", [&] { std::ofstream(shell, std::ios::app) << "x"; }, "office_browser_binary_size_mismatch"},
        {"one byte changed",
         [&] {
             // Opened for reading and writing, because opening for writing alone would empty the
             // file. The script begins "#!/bin/sh" and a newline, ten bytes, and then "for", so
             // offset 12 is the "r"; it becomes "#" and the size stays the same.
             std::fstream file(shell, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(12);
             file.put('#');
         },
         "office_browser_binary_hash_mismatch"},
        {"alias gone", [&] { fs::remove(alias); }, "office_browser_alias_missing"},
        {"alias another file of the same bytes",
         [&] { fs::remove(alias); write_file(alias, executable); }, "office_browser_alias_missing"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(installed());
        // Installs afresh for each row, because the damage done by the row before would otherwise
        // be found first.
        install_intact();
        if (c.change)
            c.change();
        auto const verified = verify_office_browser_install(installed(), target);
        if (!c.code) {
            EXPECT_EQ(verified, browser_dir());
            continue;
        }
        ASSERT_FALSE(verified.has_value());
        EXPECT_EQ(verified.error(), OfficeBrowserError::code(*c.code));
        // The executable is still on disk in some of these rows, but the refresh must not remember
        // a browser that does not verify.
        EXPECT_FALSE(refresh_office_browser_location(app, target));
        EXPECT_EQ(remembered_office_browser_bin(), std::nullopt);
    }
    // An intact installation is remembered by the refresh: the alias and its folder.
    fs::remove_all(installed());
    install_intact();
    EXPECT_TRUE(refresh_office_browser_location(app, target));
    EXPECT_EQ(remembered_office_browser_bin(), alias);
    EXPECT_EQ(remembered_office_browser_dir(), browser_dir());
}

// Follows one interruption through the request, the file and the log. The bytes already received
// have to survive the broken connection, and the next request must begin exactly behind them.
TEST_F(OfficeBrowserArchive, ADownloadCutHalfwayResumesWithARange)
{
    auto const half = zip.size() / 2;
    // The first connection is cut after half of the archive; later ones get the part that their
    // range asks for.
    ArchiveServer server([&](std::size_t connection, std::string const& head) {
        return connection == 0 ? cut_after(zip, half) : serve_from(zip, head);
    });
    CaptureLog captured;
    auto const downloaded = download(server.url());
    ASSERT_EQ(downloaded, archive()) << (downloaded ? "" : downloaded.error().text());
    EXPECT_EQ(read_file(archive()), zip);
    EXPECT_FALSE(fs::exists(part()));
    // Were the archive 1,000 bytes long, the second request would start at 500. A smaller number
    // would fetch bytes twice, a larger one would leave a gap.
    EXPECT_EQ(server.ranges(), (std::vector<std::optional<std::uint64_t>>{std::nullopt, half}));

    auto const events = captured.with_target("tarvex::office_browser_runtime");
    // The retry warning comes before the progress entry of the attempt it belongs to, so the
    // entries are the warning, attempt 1 at half, and attempt 2 at the full size.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].message, "Office 浏览器下载响应中断，保留分片后重试");
    EXPECT_EQ(events[0].fields.at("event"), "office_browser.download_retry");
    EXPECT_EQ(events[0].fields.at("attempt"), "1");
    // The server closed the connection, which is an interruption; a timeout would need a silence
    // that outlasts a limit.
    EXPECT_EQ(events[0].fields.at("error_is_timeout"), "false");
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(events[i].level, log::Level::Info);
        EXPECT_EQ(events[i].message, "Office 浏览器下载分片已持久化");
        EXPECT_EQ(events[i].fields.at("event"), "office_browser.download_progress");
        EXPECT_EQ(events[i].fields.at("attempt"), std::to_string(i));
        EXPECT_EQ(events[i].fields.at("downloaded"), std::to_string(i == 1 ? half : zip.size()));
        EXPECT_EQ(events[i].fields.at("total"), std::to_string(zip.size()));
        EXPECT_TRUE(events[i].fields.contains("elapsed_ms"));
    }

    // The verified archive is used again without a request.
    EXPECT_EQ(download(server.url()), archive());
    EXPECT_EQ(server.ranges().size(), 2u);
}

// A table of what may lie on disk and how the server may behave. The recorded ranges show what
// each attempt asked for, the warnings why another one followed, and the partial file what the
// next run could resume from.
TEST_F(OfficeBrowserArchive, EachAttemptResumesAndTheDownloadEndsAsTheServerMakesIt)
{
    auto const half = zip.size() / 2;
    using Ranges = std::vector<std::optional<std::uint64_t>>;
    struct Case {
        std::string name;
        std::function<void()> before; // files left by an earlier run
        Replier replier;
        std::optional<std::string> code; // none: the archive
        // One element per request: a number is the offset asked for, and no value means that the
        // whole file was requested.
        Ranges ranges;
        std::vector<std::string> warnings;
        // Empty also means that the file must not exist. Rows that succeed do not use it.
        std::string part_after; // what stays of the partial file on failure
        // A row shortens the one limit it is about, so that the others cannot end it first.
        OfficeBrowserDownloadLimits limits = patient;
    };
    // Repeats one reply on each connection. A true second member of the reply keeps the connection
    // open after its bytes, which makes a stall instead of a cut.
    auto const always = [](Reply reply) { return [reply](std::size_t, std::string const&) { return reply; }; };
    auto const honour = [&](std::size_t, std::string const& head) { return serve_from(zip, head); };
    std::string const failed_status = "Office 浏览器下载返回失败状态，保留分片后重试";
    // Three failed statuses use up the attempts. A full-length partial file with another digest
    // costs an attempt but no request, hence its single range. Wrong content after a complete
    // download is final and is not retried. A reply announcing more bytes than pinned leaves the
    // earlier half untouched. In the last row the 2-second stall outlasts the 1-second budget, so
    // no second attempt starts.
    Case const cases[] = {
        {"a partial file resumes", [&] { write_file(part(), zip.substr(0, half)); }, honour, std::nullopt, {half}, {}},
        {"a server that ignores the range restarts the file",
         [&] { write_file(part(), std::string(half, 'x')); }, always({http_head("200 OK", zip.size()) + zip}),
         std::nullopt, {half}, {}},
        {"an archive of the wrong size goes, the partial file resumes",
         [&] { write_file(archive(), "short"); write_file(part(), zip.substr(0, half)); }, honour, std::nullopt, {half}, {}},
        {"an archive of the right size and another digest goes",
         [&] { write_file(archive(), std::string(zip.size(), 'x')); }, honour, std::nullopt, {std::nullopt}, {}},
        {"a partial file past the pinned size goes first", [&] { write_file(part(), zip + "x"); }, honour, std::nullopt,
         {std::nullopt}, {}},
        {"a complete partial file of another digest uses up an attempt",
         [&] { write_file(part(), std::string(zip.size(), 'x')); }, honour, std::nullopt, {std::nullopt}, {}},
        // A range the mirror cannot satisfy is not asked again: the next attempt starts the file.
        {"a 416 to the range starts the file again", [&] { write_file(part(), zip.substr(0, half)); },
         [&](std::size_t connection, std::string const& head) {
             // The half on disk is given up after this answer: the second request has no range,
             // where one that repeated it would meet the same refusal.
             return connection == 0 ? Reply{http_head("416 Range Not Satisfiable", 0)} : serve_from(zip, head);
         },
         std::nullopt, {half, std::nullopt}, {failed_status}},
        {"three failed statuses", {}, always({http_head("503 Service Unavailable", 0)}), "office_browser_download_failed",
         {std::nullopt, std::nullopt, std::nullopt}, {failed_status, failed_status, failed_status}, ""},
        {"a stalled body resumes at the next attempt", {},
         [&](std::size_t connection, std::string const& head) {
             // Half of the body arrives and then nothing, with the connection open. The client has
             // to give up by its own stall limit, and the next range shows that the half was kept.
             return connection == 0 ? Reply{http_head("200 OK", zip.size()) + zip.substr(0, half), true}
                                    : serve_from(zip, head);
         },
         std::nullopt, {std::nullopt, half}, {"Office 浏览器下载连续无数据，保留分片后重试"}, "", {.stall = waited}},
        {"no response head in time", {},
         [&](std::size_t connection, std::string const& head) { return connection == 0 ? Reply{"", true} : serve_from(zip, head); },
         std::nullopt, {std::nullopt, std::nullopt}, {"Office 浏览器下载连接超时，保留分片后重试"}, "", {.head = waited}},
        {"more bytes than pinned", [&] { write_file(part(), zip.substr(0, half)); },
         always({"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(half) + "-" +
                 std::to_string(half + zip.size() - 1) + "/" + std::to_string(half + zip.size()) +
                 "\r\nContent-Length: " + std::to_string(zip.size()) + "\r\nConnection: close\r\n\r\n" + zip}),
         "office_browser_archive_size_mismatch", {half}, {},
         zip.substr(0, half)},
        {"a complete download of another digest", {}, always({http_head("200 OK", zip.size()) + std::string(zip.size(), 'x')}),
         "office_browser_archive_hash_mismatch", {std::nullopt}, {}, ""},
        {"no attempt starts past the budget", {},
         always({http_head("200 OK", zip.size()) + zip.substr(0, half), true}), "office_browser_download_timeout",
         {std::nullopt}, {"Office 浏览器下载连续无数据，保留分片后重试"}, zip.substr(0, half),
         {.stall = waited, .budget = std::chrono::seconds(1)}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes all files of the row before, since a finished archive would be used again
        // without a request.
        fs::remove_all(version_dir());
        fs::create_directories(version_dir());
        if (c.before)
            c.before();
        // A new server for each row, so connections count from 0 and the list of ranges starts
        // empty.
        ArchiveServer server(c.replier);
        CaptureLog captured;
        auto const downloaded = download(server.url(), c.limits);
        std::vector<std::string> warnings;
        for (auto const& event : captured.with_target("tarvex::office_browser_runtime"))
            if (event.level == log::Level::Warn)
                warnings.push_back(event.message);
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(server.ranges(), c.ranges);
        if (!c.code) {
            ASSERT_EQ(downloaded, archive()) << (downloaded ? "" : downloaded.error().text());
            EXPECT_EQ(read_file(archive()), zip);
            EXPECT_FALSE(fs::exists(part()));
            continue;
        }
        ASSERT_FALSE(downloaded.has_value());
        EXPECT_EQ(downloaded.error(), OfficeBrowserError::code(*c.code));
        // Each download code in this table is its own classification, unlike the binary codes,
        // which are folded into one.
        EXPECT_EQ(classify_office_browser_error(downloaded.error()), *c.code);
        EXPECT_EQ(fs::exists(part()), !c.part_after.empty());
        // Reads as empty when the file is gone, which agrees with the line above for rows that
        // keep nothing.
        EXPECT_EQ(read_file(part()), c.part_after);
    }
}

// An installation checks the archive, unpacks it into a staging folder, verifies that tree and
// then swaps it in. Rows fail at successive points on that way, and the marker in the earlier tree
// tells which of the two trees is in place afterwards.
TEST_F(OfficeBrowserArchive, InstallationSwitchesInAVerifiedTreeOrLeavesTheOldOne)
{
    auto const old_marker = installed() / "earlier";
    struct Case {
        std::string name;
        std::string archive_bytes;                        // what lies at the archive path
        std::function<void(OfficeBrowserTarget&)> repin; // a pin other than the fixture's
        std::optional<std::string> code;                  // none: installed
        // Separates a refusal before unpacking from a failure after it. The leftover staging
        // folder that each row plants makes the difference visible.
        bool unpacked = true;                             // whether it got as far as unpacking
    };
    // The captured strings are copies, and the pin is computed when the row runs. Pinning the
    // altered archive gets it past the size and digest checks, so that the later step is the one
    // to fail.
    auto const pin_to = [&](std::string bytes, std::string shell) {
        return [this, bytes, shell](OfficeBrowserTarget& t) { t = pinned(bytes, shell); };
    };
    auto const no_shell = pack({{.path = "chrome-headless-shell-linux64/other", .data = executable}});
    // Unpacked from the staging folder, "../escape" would land in the version folder; the loop
    // looks for it there.
    auto const escaping = pack({{.path = shell_path, .data = executable, .mode = 0755}, {.path = "../escape", .data = "x"}});
    auto const shell_folder = pack({{.path = std::string(shell_path) + "/", .mode = 0755, .kind = ZipKind::Directory}});
    // Has the length of the real archive, so it passes the size check and is stopped by the
    // digest, or by the unpacking once it is pinned.
    std::string not_zip(zip.size(), 'n');
    // The last two rows pin other scripts than the packed one. The script for 6000 contains "5991"
    // where that for 600 has "591", so it is one byte longer and the size differs. The script for
    // 601 has "592", the same length, so only the digest can tell them apart.
    Case const cases[] = {
        {"the pinned archive", zip, {}, std::nullopt},
        {"an archive whose size changed", zip + "x", {}, "office_browser_archive_size_mismatch", false},
        {"an archive whose digest changed", not_zip, {}, "office_browser_archive_hash_mismatch", false},
        {"not a zip", not_zip, pin_to(not_zip, executable), "office_browser_extract_failed"},
        {"an entry outside the folder", escaping, pin_to(escaping, executable), "office_browser_extract_failed"},
        {"no executable in the archive", no_shell, pin_to(no_shell, executable), "office_browser_archive_layout_invalid"},
        {"a folder where the executable belongs", shell_folder, pin_to(shell_folder, executable),
         "office_browser_archive_layout_invalid"},
        {"an executable of another size", zip, pin_to(zip, browser_script(6000)), "office_browser_binary_size_mismatch"},
        {"an executable of another digest", zip, pin_to(zip, browser_script(601)), "office_browser_binary_hash_mismatch"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The row before may have changed the pin, and `target` is shared.
        target = pinned(zip, executable);
        if (c.repin)
            c.repin(target);
        fs::remove_all(version_dir());
        write_file(old_marker, "old");
        // Stands for the remains of an interrupted installation. A new one must clear them and not
        // unpack on top of them.
        write_file(version_dir() / "linux-x64.staging" / "leftover", "x");
        write_file(archive(), c.archive_bytes);
        auto const dir = install_from(archive());
        // `unpacked` is false for a refused archive, where the planted folder is still there;
        // otherwise the folder is gone, after a success and after a failure alike.
        EXPECT_EQ(fs::exists(version_dir() / "linux-x64.staging"), !c.unpacked)
            << "a refused archive touches nothing; an unpacked one leaves no staging folder";
        EXPECT_FALSE(fs::exists(version_dir() / "linux-x64.previous"));
        EXPECT_FALSE(fs::exists(version_dir() / "escape"));
        if (c.code) {
            ASSERT_FALSE(dir.has_value());
            EXPECT_EQ(dir.error().text(), *c.code);
            EXPECT_EQ(read_file(old_marker), "old") << "the earlier installation stays";
            EXPECT_EQ(read_file(archive()), c.archive_bytes) << "the archive is kept for the next try";
            continue;
        }
        ASSERT_EQ(dir, browser_dir()) << (dir ? "" : dir.error().text());
        EXPECT_FALSE(fs::exists(old_marker));
        EXPECT_FALSE(fs::exists(archive()));
        // Both names lead to one file on disk, which is what verification demands of the alias.
        EXPECT_TRUE(fs::equivalent(browser_dir() / "chrome", browser_dir() / "chrome-headless-shell"));
        EXPECT_EQ(read_file(browser_dir() / "resources.pak"), std::string(3000, 'r'));
        // The execute bit has to come through from the zip entry's mode, or the browser could not
        // be started.
        EXPECT_EQ(fs::status(browser_dir() / "chrome").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
        EXPECT_EQ(verify_office_browser_install(installed(), target), browser_dir());
    }
}

// Takes one installation through its life: download and install, reuse from memory, reuse from
// disk after a restart, recovery of an interrupted swap, and replacement of a damaged tree. The
// growing list of requests shows which of these steps needed the network.
TEST_F(OfficeBrowserArchive, ThePreparationDownloadsInstallsAndThenFindsTheBrowser)
{
    auto const half = zip.size() / 2;
    ArchiveServer server([&](std::size_t connection, std::string const& head) {
        return connection == 0 ? cut_after(zip, half) : serve_from(zip, head);
    });
    ::setenv("TARVEX_OFFICE_BROWSER_URL", server.url().c_str(), 1);
    auto const prepare = [&] { return run(runtime, prepare_office_browser(app, target, {}, patient)); };

    EXPECT_EQ(prepare(), managed_office_browser_status(target, true));
    // Asks again while the browser is still remembered, so it adds nothing to the two requests
    // counted below.
    EXPECT_EQ(prepare().version, "151.0.7922.47");
    EXPECT_EQ(remembered_office_browser_bin(), browser_dir() / "chrome");
    EXPECT_EQ(remembered_office_browser_dir(), browser_dir());
    EXPECT_EQ(server.ranges(), (std::vector<std::optional<std::uint64_t>>{std::nullopt, half}));

    // The second call found the remembered browser; after a restart the installation is verified.
    forget_office_browser_locations();
    EXPECT_EQ(prepare(), managed_office_browser_status(target, false));
    EXPECT_EQ(server.ranges().size(), 2u) << "no request for an intact installation";

    // A switch cut between its renames is set right before the installation is looked for.
    forget_office_browser_locations();
    // Leaves the disk as it is between the two renames of a swap: the old tree is set aside and
    // nothing has taken its place. The preparation has to move it back before it concludes that
    // there is no installation.
    fs::rename(installed(), version_dir() / "linux-x64.previous");
    EXPECT_EQ(prepare(), managed_office_browser_status(target, false));
    EXPECT_EQ(server.ranges().size(), 2u);

    // An altered executable is downloaded and installed again.
    forget_office_browser_locations();
    // One more byte makes the size differ from the pin. The archive was deleted after the first
    // installation, so repairing this takes a new request, the third.
    std::ofstream(browser_dir() / "chrome-headless-shell", std::ios::app) << "\n";
    EXPECT_EQ(prepare(), managed_office_browser_status(target, true));
    EXPECT_EQ(server.ranges().size(), 3u);
}

// The two ways a managed browser can fail get different answers: a failed download tells the user
// about a mirror, while a browser that was installed and does not render reports its probe.
TEST_F(OfficeBrowserArchive, APreparationThatCannotDownloadOrProbeEndsInNone)
{
    auto const download_failed = none_office_browser_status("office_browser_download_failed",
                                                            office_browser_download_failed_message());
    struct Case {
        std::string name;
        std::string shell; // the archive's executable
        Replier replier;
        OfficeBrowserStatus status;
    };
    auto const honour = [&](std::string const& archive_bytes) {
        return [archive_bytes](std::size_t, std::string const& head) { return serve_from(archive_bytes, head); };
    };
    auto const failing = browser_script(0);
    // This archive is pinned to its own contents, so it downloads, unpacks and verifies; the probe
    // is the first step that can object to it.
    auto const failing_zip = pack({{.path = shell_path, .data = failing, .mode = 0755}});
    Case const cases[] = {
        {"the server fails", executable, [](std::size_t, std::string const&) { return Reply{http_head("404 Not Found", 0)}; },
         download_failed},
        {"the installed browser fails the probe", failing, honour(failing_zip),
         failed_office_browser_status("office_browser_post_install_probe_failed")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the whole data folder, so no archive or installation of an earlier row can stand
        // in for a download.
        fs::remove_all(data());
        forget_office_browser_locations();
        target = c.shell == executable ? pinned(zip, executable) : pinned(failing_zip, failing);
        ArchiveServer server(c.replier);
        ::setenv("TARVEX_OFFICE_BROWSER_URL", server.url().c_str(), 1);
        EXPECT_EQ(run(runtime, prepare_office_browser(app, target, {}, patient)), c.status);
        // An installed browser that failed its probe must not stay remembered, or the next call
        // would start from it.
        EXPECT_EQ(remembered_office_browser_bin(), std::nullopt);
        EXPECT_EQ(remembered_office_browser_dir(), std::nullopt);
    }
    // A mirror that is not https, nor http to this machine, is not fetched.
    ::setenv("TARVEX_OFFICE_BROWSER_URL", "http://mirror.example/b.zip", 1);
    target = pinned(zip, executable);
    // The refused address ends in the same status as a failing server, so the user gets the same
    // advice about the mirror.
    EXPECT_EQ(run(runtime, prepare_office_browser(app, target, {}, patient)), download_failed);
}

// The data folder on a full disk of the test's own, made before the fixture's runtime so that its
// threads write into it; the fixture's data folder names it.
struct FullDataDisk {
    // Declared before `disk`, which is mounted on its path. Members are destroyed in reverse, so
    // the disk goes first, while its folder still exists.
    TempDirectory place{"tarvex-office-full"};
    tarvex::testing::PrivateTmpfs disk{place.path(), "1m"};
};

// Base classes are constructed from left to right, so the disk exists before the other fixture and
// its runtime's threads. Swapping the two bases would undo that.
class OfficeBrowserOnAFullDisk : protected FullDataDisk, public OfficeBrowserArchive {
protected:
    void SetUp() override
    {
        OfficeBrowserArchive::SetUp();
        // Nothing may have created the data folder by now: making the link throws if the name is
        // taken. From here on, each path under `data()` leads onto the small disk.
        fs::create_directory_symlink(place.path(), data());
    }
};

// No mirror makes room on a disk: a full one ends the download at its first write and is told as
// the storage failure it is, with the code every failed storage write answers.
TEST_F(OfficeBrowserOnAFullDisk, AFullDiskIsAStorageFailureNotADownloadOne)
{
    // A machine that does not allow the private mount gives a reason here, and the test is skipped
    // and not failed.
    if (!disk.skipped().empty())
        GTEST_SKIP() << disk.skipped();
    ASSERT_TRUE(disk.mounted());
    ArchiveServer server([&](std::size_t, std::string const& head) { return serve_from(zip, head); });
    ::setenv("TARVEX_OFFICE_BROWSER_URL", server.url().c_str(), 1);
    disk.fill();
    auto const downloaded = download(server.url());
    auto const prepared = run(runtime, prepare_office_browser(app, target, {}, patient));
    // Both results are taken while the disk is full, and the space is given back before the first
    // ASSERT below, which might end the test early.
    disk.free_space();
    ASSERT_FALSE(downloaded.has_value());
    EXPECT_TRUE(downloaded.error().storage_full()) << downloaded.error().text();
    EXPECT_EQ(classify_office_browser_error(downloaded.error()), "TVX-STORAGE-4103");
    // The second request comes from the preparation. A failed server would have been asked again,
    // but another attempt cannot help when the write is what failed.
    EXPECT_EQ(server.ranges().size(), 2u) << "one request for each download, no retry";
    EXPECT_EQ(prepared.error_code, "TVX-STORAGE-4103");
    EXPECT_EQ(prepared.message, office_browser_render_failed_message) << "no mirror to try";
    EXPECT_EQ(prepared, failed_office_browser_status("TVX-STORAGE-4103"));
    // Other I/O errors stay installation failures.
    EXPECT_EQ(classify_office_browser_error(OfficeBrowserError::io(std::make_error_code(std::errc::permission_denied))),
              "office_browser_install_failed");
    EXPECT_EQ(classify_office_browser_error(OfficeBrowserError::io(std::make_error_code(std::errc::no_space_on_device))),
              "TVX-STORAGE-4103");
}

} // namespace
} // namespace tarvex::office_runtime::testing
