// The managed headless browser: the verification of the package's executable and its alias, the
// cheap refresh of the remembered locations, the render probe step by step, and the preparation
// with the fake office tool, whose PDF export runs a fake exporter that prints with the browser
// in the remembered locations, so every verdict comes from the browser under test.

#include <cstdlib>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "office_fixture.hpp"
#include "office_runtime/browser/office_browser_runtime.hpp"
#include "office_runtime/office_browser.hpp"
#include "support/capture_log.hpp"

namespace tarvex::office_runtime::testing {
namespace {

using tarvex::testing::CaptureLog;

// A browser that prints a PDF of `bytes` bytes at its --print-to-pdf path, or exits 1 (0 bytes).
std::string browser_script(std::size_t bytes)
{
    if (bytes == 0)
        return "#!/bin/sh\nexit 1\n";
    return "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in --print-to-pdf=*) out=\"${a#--print-to-pdf=}\";; esac; done\n"
           "printf '%%PDF-1.4\\n' > \"$out\"; head -c " +
           std::to_string(bytes - 9) + " /dev/zero >> \"$out\"\n";
}

class OfficeBrowserRuntime : public OfficeFixture {
protected:
    void SetUp() override
    {
        OfficeFixture::SetUp();
        forget_office_browser_locations();
        ::unsetenv("TARVEX_OFFICE_BROWSER_BIN");
        saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        // No browser of the searched names lies in these.
        ::setenv("PATH", "/usr/bin:/bin", 1);
        ::setenv("TMPDIR", (directory.path() / "tmp").c_str(), 1);
        fs::create_directories(directory.path() / "tmp");
        install();
        switches({{"SLATEWORK_FAKE_LOG", log.string()}});
        write_file(exporter, "#!/bin/sh\nfor a in \"$@\"; do case \"$prev\" in --out) out=\"$a\";; esac; prev=\"$a\"; done\n"
                             "exec \"$TARVEX_OFFICE_BROWSER_BIN\" --headless=new \"--print-to-pdf=$out\"\n");
        fs::permissions(exporter, fs::perms::owner_all);
        ::setenv("TARVEX_OFFICE_PDF_EXPORTER_BIN", exporter.c_str(), 1);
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
    void make_browser(fs::path const& path, std::size_t bytes)
    {
        fs::create_directories(path.parent_path());
        write_file(path, browser_script(bytes));
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }
    OfficeBrowserTarget target_for(fs::path const& executable) const
    {
        return {.platform = "linux-x64", .version = "156", .executable = executable, .owner_uid = ::geteuid()};
    }
    fs::path install_dir() const { return directory.path() / "data" / "runtimes" / "office-browser" / "linux-x64"; }
    fs::path alias() const { return install_dir() / "chrome"; }
    PreparedOfficeRuntime prepared()
    {
        auto checked = run(runtime, prepare_office_runtime(app, std::nullopt));
        EXPECT_TRUE(checked.has_value());
        return checked.value_or(PreparedOfficeRuntime{});
    }
    std::vector<std::string> tool_commands() const
    {
        std::vector<std::string> commands;
        std::istringstream lines(read_file(log));
        for (std::string line; std::getline(lines, line);)
            commands.push_back(json::parse(line).at(0).get<std::string>());
        return commands;
    }
    bool probe_folders_left() const
    {
        for (auto const& entry : fs::directory_iterator(directory.path() / "tmp"))
            if (entry.path().filename().string().starts_with("tarvex-office-browser-probe-"))
                return true;
        return false;
    }

    std::string saved_path;
    fs::path exporter = directory.path() / "exporter";
    fs::path good = directory.path() / "browsers" / "good";
    fs::path bad = directory.path() / "browsers" / "bad";
};

TEST_F(OfficeBrowserRuntime, VerificationChecksTheExecutableAndRemakesTheAlias)
{
    fs::path const folder = directory.path() / "browsers" / "folder";
    fs::create_directories(folder);
    struct Case {
        std::string name;
        std::function<void(OfficeBrowserTarget&)> arrange;
        std::optional<std::string> code; // none: verified
    };
    auto const mode = [&](fs::perms perms) { return [&, perms](OfficeBrowserTarget&) { fs::permissions(good, perms); }; };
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
        fs::permissions(good, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        auto target = target_for(good);
        if (c.arrange)
            c.arrange(target);
        auto const checked = verify_office_browser_install(install_dir(), target);
        ASSERT_FALSE(checked.has_value()) << "verification alone makes no alias";
        EXPECT_EQ(checked.error(), OfficeBrowserError::code(c.code.value_or("office_browser_alias_missing")));
        auto verified = install_office_browser_alias(install_dir(), target);
        if (c.code) {
            ASSERT_FALSE(verified.has_value());
            EXPECT_EQ(verified.error(), OfficeBrowserError::code(*c.code));
            EXPECT_EQ(classify_office_browser_error(verified.error()), "office_browser_install_failed");
            continue;
        }
        ASSERT_TRUE(verified.has_value()) << verified.error().text();
        EXPECT_EQ(verify_office_browser_install(install_dir(), target), verified);
        EXPECT_EQ(*verified, install_dir());
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(alias())));
        EXPECT_EQ(fs::read_symlink(alias()), good);
        EXPECT_EQ(std::distance(fs::directory_iterator(install_dir()), fs::directory_iterator()), 1)
            << "no temporary name is left";
    }
    // A verified alias is left as it is.
    auto const before = fs::read_symlink(alias());
    ASSERT_TRUE(install_office_browser_alias(install_dir(), target_for(good)).has_value());
    EXPECT_EQ(fs::read_symlink(alias()), before);
    EXPECT_EQ(classify_office_browser_error(OfficeBrowserError::code("office_browser_alias_missing")),
              "office_browser_alias_missing");
    EXPECT_EQ(classify_office_browser_error(OfficeBrowserError::code("x office_browser_alias_missing")),
              "office_browser_install_failed")
        << "codes are compared whole";
}

TEST_F(OfficeBrowserRuntime, RefreshRemembersWithoutProbing)
{
    // A remembered executable answers without looking at anything.
    remember_office_browser_bin(fs::path("/opt/remembered/chrome"));
    EXPECT_TRUE(refresh_office_browser_location(app, target_for(directory.path() / "nothing")));
    EXPECT_FALSE(fs::exists(install_dir()));
    forget_office_browser_locations();

    // A named system browser becomes the executable alone.
    ::setenv("TARVEX_OFFICE_BROWSER_BIN", bad.c_str(), 1);
    EXPECT_TRUE(refresh_office_browser_location(app, target_for(good)));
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
    EXPECT_EQ(remembered_office_browser_bin(), alias());
    EXPECT_EQ(remembered_office_browser_dir(), install_dir());
    forget_office_browser_locations();

    // One that anyone may change is not remembered; neither is anything without a target.
    fs::permissions(good, fs::perms::others_write, fs::perm_options::add);
    EXPECT_FALSE(refresh_office_browser_location(app, target_for(good)));
    EXPECT_FALSE(refresh_office_browser_location(app, std::nullopt));
    EXPECT_EQ(remembered_office_browser_bin(), std::nullopt);
    EXPECT_EQ(remembered_office_browser_dir(), std::nullopt);
}

TEST_F(OfficeBrowserRuntime, TheProbeStopsAtTheFirstFailedStepAndAlwaysCloses)
{
    auto const tool_runtime = prepared();
    struct Case {
        std::string name;
        json switches;
        std::size_t pdf_bytes;
        std::optional<std::string> error; // none: passes
        std::vector<std::string> commands;
    };
    std::vector<std::string> const all = {"create", "add", "view", "view", "close"};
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
        values["SLATEWORK_FAKE_LOG"] = log.string();
        switches(values);
        fs::remove(log);
        make_browser(good, c.pdf_bytes);
        remember_office_browser_bin(good);
        CaptureLog captured;
        bool const passed =
            run(runtime, probe_office_browser_render(tool_runtime, {.command = std::chrono::seconds(3),
                                                                    .close = std::chrono::seconds(3)}));
        EXPECT_EQ(passed, !c.error.has_value());
        EXPECT_EQ(tool_commands(), c.commands);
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
    CaptureLog captured;
    EXPECT_FALSE(run(runtime, probe_office_browser_render(tool_runtime)));
    EXPECT_TRUE(tool_commands().empty());
    EXPECT_TRUE(captured.with_target("tarvex::office_browser_runtime").empty());
}

TEST_F(OfficeBrowserRuntime, ThePreparationEndsWithTheBrowserThatPassedRemembered)
{
    struct Case {
        std::string name;
        std::function<void()> arrange;
        fs::path managed;
        std::string source;
        std::optional<std::string> code;
        std::optional<fs::path> bin, dir;
    };
    auto const named = [](fs::path const& browser) { return [browser] { ::setenv("TARVEX_OFFICE_BROWSER_BIN", browser.c_str(), 1); }; };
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
    EXPECT_EQ(run(runtime, prepare_office_browser(app, std::nullopt)),
              failed_office_browser_status("office_browser_unsupported_target"));
}

TEST_F(OfficeBrowserRuntime, WithoutADataDirectoryOnlyTheSystemBrowserIsTried)
{
    shell::AppHandle homeless{shell::AppServices{.runtime = &runtime, .resource_dir = resources}};
    std::string const home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("TARVEX_OFFICE_BROWSER_BIN", bad.c_str(), 1);
    auto status = run(runtime, prepare_office_browser(homeless, target_for(good)));
    ::setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(status, failed_office_browser_status("office_browser_app_data_unavailable"));
    EXPECT_EQ(remembered_office_browser_bin(), std::nullopt);
}

TEST_F(OfficeBrowserRuntime, TwoPreparationsAtOnceMakeOneAliasAndAgree)
{
    using namespace boost::asio::experimental::awaitable_operators;
    auto both = [&]() -> boost::asio::awaitable<std::tuple<OfficeBrowserStatus, OfficeBrowserStatus>> {
        auto first = prepare_office_browser(app, target_for(good));
        auto second = prepare_office_browser(app, target_for(good));
        co_return co_await (std::move(first) && std::move(second));
    };
    auto [first, second] = run(runtime, both());
    EXPECT_EQ(first, managed_office_browser_status(target_for(good), false));
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::distance(fs::directory_iterator(install_dir()), fs::directory_iterator()), 1);
    EXPECT_EQ(fs::read_symlink(alias()), good);
}

} // namespace
} // namespace tarvex::office_runtime::testing
