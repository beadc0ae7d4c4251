// The office tool as the program checks and runs it: the manifest's rules, the order in which a
// broken installation is reported, the process-wide record, the runner's edges, the readiness
// rows and the path rules every office action applies.

#include <signal.h>

#include <gtest/gtest.h>

#include "core/scope_guard.hpp"
#include "office_fixture.hpp"
#include "office_runtime/office_browser.hpp"
#include "office_runtime/office_process.hpp"
#include "office_runtime/office_readiness.hpp"
#include "office_runtime/path_policy.hpp"
#include "python_runtime/components.hpp"
#include "support/eventually.hpp"
#include "support/processes.hpp"

namespace tarvex::office_runtime::testing {
namespace {

// The tests follow the tool from its manifest to a running child: the rules are tried on edited
// copies of one valid manifest, the installation checks on files under the fixture's resource
// folder, and the runner on the fake tool started as a child process. The fake is steered through
// the switch file beside it, which outlives a reinstall and so has to be cleared or replaced
// between cases. The exporter and browser come from environment variables and remembered
// process-wide locations, so the tests that set them put them back. The readiness rows are
// computed from plain values, and the path rules are tried on real folders and a symlink.
TEST(OfficeManifest, EveryRuleHasItsCase)
{
    auto const base = manifest_for("tool bytes", "licence");
    struct Case {
        std::string name;
        std::function<void(json&)> change;
        bool valid;
    };
    auto const repository = std::string(slatework_source_repository);
    Case const cases[] = {
        {"as pinned", [](json&) {}, true},
        {"an extra key", [](json& m) { m["notes"] = "x"; }, true},
        {"executable in a folder", [](json& m) { m["executable"] = "bin/slatework"; }, true},
        {"source url is the repository and a slash", [&](json& m) { m["sourceUrl"] = repository + "/"; }, true},
        {"upper-case digest passes the rules", [](json& m) { m["sha256"] = std::string(64, 'A'); }, true},
        {"no autoUpdate", [](json& m) { m.erase("autoUpdate"); }, false},
        {"autoUpdate true", [](json& m) { m["autoUpdate"] = true; }, false},
        {"schemaVersion 2", [](json& m) { m["schemaVersion"] = 2; }, false},
        {"negative schemaVersion", [](json& m) { m["schemaVersion"] = -1; }, false},
        {"fractional schemaVersion", [](json& m) { m["schemaVersion"] = 1.0; }, false},
        {"another target", [](json& m) { m["target"] = "win32-x64"; }, false},
        {"parent step", [](json& m) { m["executable"] = "../slatework"; }, false},
        {"absolute executable", [](json& m) { m["executable"] = "/usr/bin/slatework"; }, false},
        {"leading dot", [](json& m) { m["executable"] = "./slatework"; }, false},
        {"63 digits", [](json& m) { m["sha256"] = std::string(63, 'a'); }, false},
        {"letter after f", [](json& m) { m["licenseSha256"] = std::string(63, 'a') + "g"; }, false},
        {"licence in other case", [](json& m) { m["license"] = "apache-2.0"; }, false},
        {"licence file without the tool", [](json& m) { m["licenseFile"] = "../LICENSE"; }, false},
        {"repository with a slash", [&](json& m) { m["sourceRepository"] = repository + "/"; }, false},
        {"size as text", [](json& m) { m["size"] = "10"; }, false},
    };
    for (auto const& c : cases) {
        auto manifest = base;
        c.change(manifest);
        auto read = read_office_runtime_manifest(manifest.dump());
        bool valid = read && validate_office_runtime_manifest(*read, office_runtime_target).has_value();
        EXPECT_EQ(valid, c.valid) << c.name;
    }
    auto const text = base.dump();
    for (auto const& bad : {"\xEF\xBB\xBF" + text, text.substr(0, text.size() - 1) + R"(,"target":"linux-x64"})",
                            text + " {}", std::string("[]")}) {
        auto read = read_office_runtime_manifest(bad);
        ASSERT_FALSE(read) << bad;
        EXPECT_EQ(read.error().message(), "office_runtime_manifest_invalid");
    }
}

class OfficeTool : public OfficeFixture {
protected:
    // Calls the check itself and not prepare_office_runtime, which keeps a passed result and could
    // answer without looking at a file that a test has just broken.
    Result<PreparedOfficeRuntime> verify()
    {
        return run(runtime, verify_office_runtime(runtime, resources, std::string(office_runtime_target)));
    }
    std::string verify_code()
    {
        auto verified = verify();
        return verified ? "ok" : format_app_error(verified.error());
    }
};

TEST_F(OfficeTool, ABrokenInstallationReportsItsFirstBrokenProperty)
{
    // Nothing is installed yet, and the manifest is the first thing missed.
    EXPECT_EQ(verify_code(), "office_runtime_manifest_missing");
    install();
    ASSERT_EQ(verify_code(), "ok");
    auto verified = verify();
    EXPECT_EQ(verified->executable, tool);
    EXPECT_EQ(verified->version, "0.9.0");
    EXPECT_EQ(verified->target, "linux-x64");

    struct Case {
        std::string name;
        std::function<void()> breakage;
        std::string code;
    };
    // Each case leaves the earlier properties whole, so the table also fixes the order: licence,
    // then executable, size, digest and printed version. The first case removes two files to show
    // that the licence is reported first. The printed "0.9.0-rc1" passes because it begins with
    // the pinned "0.9.0", while "1.0.0" does not.
    Case const cases[] = {
        {"licence missing before the executable",
         [&] { fs::remove(runtime_root / "LICENSE.Slatework"); fs::remove(tool); }, "office_runtime_license_missing"},
        {"licence changed", [&] { write_file(runtime_root / "LICENSE.Slatework", "Apache License 2.0 text!"); },
         "office_runtime_license_mismatch"},
        {"executable missing", [&] { fs::remove(tool); }, "office_runtime_binary_missing"},
        {"one byte longer", [&] { write_file(tool, read_file(fake_tool_source()) + "\n"); },
         "office_runtime_size_mismatch"},
        {"same size, other bytes",
         [&] {
             auto bytes = read_file(fake_tool_source());
             // Swapping the last byte between a line break and a space changes the digest and
             // keeps the size, so the size check cannot catch it first.
             bytes.back() = bytes.back() == '\n' ? ' ' : '\n';
             write_file(tool, bytes);
         },
         "office_runtime_hash_mismatch"},
        {"upper-case digest", [&] {
             // The manifest's rules accept an upper-case digest, but the digest computed from the
             // file is lower-case and the two are compared as text. The case therefore gets past
             // the rules and fails at the comparison.
             install([](json& m) {
                 auto digest = m["sha256"].get<std::string>();
                 for (auto& c : digest)
                     c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                 m["sha256"] = digest;
             });
         },
         "office_runtime_hash_mismatch"},
        {"probe exits 3", [&] { switches({{"SLATEWORK_FAKE_EXIT", "3"}}); }, "office_runtime_version_mismatch"},
        {"another version printed", [&] { switches({{"SLATEWORK_FAKE_VERSION", "1.0.0"}}); },
         "office_runtime_version_mismatch"},
        {"a prefix of the printed version", [&] { switches({{"SLATEWORK_FAKE_VERSION", "0.9.0-rc1"}}); }, "ok"},
        {"unsupported target", [] {}, "office_runtime_unsupported_target"},
    };
    for (auto const& c : cases) {
        // Puts back the licence, the tool and the manifest, so the breakage of one case does not
        // carry into the next.
        install();
        // A reinstall leaves the switches alone, so an exit code or version from an earlier case
        // would still be in force. Removing a file that is not there is no error.
        fs::remove(tool.parent_path() / "switches.json");
        c.breakage();
        // This case passes a different target, which verify_code cannot do. The installation is
        // whole, so the refusal comes from the target alone.
        if (c.code == "office_runtime_unsupported_target") {
            auto verified = run(runtime, verify_office_runtime(runtime, resources, std::string(office_runtime_unsupported)));
            EXPECT_EQ(verified.error().message(), c.code);
            continue;
        }
        EXPECT_EQ(verify_code(), c.code) << c.name;
    }
}

TEST_F(OfficeTool, TheSecondResourceFolderServesOnlyWhenTheFirstHasNoManifest)
{
    install();
    auto second = resources / "resources" / "office-runtime";
    // A recursive copy creates the destination folder but not the folders above it.
    fs::create_directories(second.parent_path());
    fs::copy(runtime_root, second, fs::copy_options::recursive);
    EXPECT_EQ(resolve_office_runtime_root(resources, "linux-x64"), runtime_root);
    // The tool and its licence stay in the first folder; the missing manifest is enough to make
    // the second one serve.
    fs::remove(runtime_root / "linux-x64" / "office-runtime.json");
    EXPECT_EQ(resolve_office_runtime_root(resources, "linux-x64"), second);
    EXPECT_EQ(verify_code(), "ok");
    fs::remove(second / "linux-x64" / "office-runtime.json");
    // With no manifest in either place the answer is the first folder again, not an empty path.
    EXPECT_EQ(resolve_office_runtime_root(resources, "linux-x64"), runtime_root);
}

TEST_F(OfficeTool, ThePassedCheckIsKeptUntilAFileChanges)
{
    install();
    // The log is switched on after the install and before the first check, so that check's version
    // probe is the first line counted.
    switches({{"SLATEWORK_FAKE_LOG", log.string()}});
    auto first = run(runtime, prepare_office_runtime(app));
    ASSERT_TRUE(first) << format_app_error(first.error());
    EXPECT_EQ(tool_runs(), 1u);
    auto second = run(runtime, prepare_office_runtime(app));
    ASSERT_TRUE(second);
    // The kept answer equals the one the full check gave, field for field.
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(tool_runs(), 1u) << "a cached check starts no probe";

    // The same bytes in a new file: checked again, and it passes.
    auto const bytes = read_file(tool);
    fs::remove(tool);
    write_file(tool, bytes);
    // The file was created anew, so it needs its permission to run before the probe can start it.
    fs::permissions(tool, fs::perms::owner_all);
    ASSERT_TRUE(run(runtime, prepare_office_runtime(app)));
    EXPECT_EQ(tool_runs(), 2u);
    // Other bytes of the same size: refused, and nothing of the old verdict is used.
    auto swapped = bytes;
    swapped.back() = swapped.back() == '\n' ? ' ' : '\n';
    // Writing over the file in place keeps its permissions, and the size is the same too. What is
    // left to refuse it is the digest, which has to be computed again although an earlier check
    // passed.
    write_file(tool, swapped);
    auto refused = run(runtime, prepare_office_runtime(app));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "office_runtime_hash_mismatch");
}

class OfficeRunner : public OfficeFixture {
protected:
    void SetUp() override
    {
        OfficeFixture::SetUp();
        install();
        ::unsetenv("TARVEX_OFFICE_PDF_EXPORTER_BIN");
        // Remembered browser locations belong to the process, so one left by an earlier test would
        // change the environment the child gets.
        forget_office_browser_locations();
    }
    // This runs even when the test body stops at a failed assertion, so neither the exporter
    // variable nor a browser location reaches the tests after it.
    void TearDown() override
    {
        ::unsetenv("TARVEX_OFFICE_PDF_EXPORTER_BIN");
        forget_office_browser_locations();
    }
    // Starts the tool by its path, without the installation check. An input that is absent differs
    // from an empty one: the empty one still gives the child a pipe, which is closed at once.
    Result<OfficeProcessOutput> run_tool(std::vector<std::string> arguments, std::optional<std::string> input = {},
                                         std::optional<std::chrono::milliseconds> timeout = {})
    {
        return run(runtime, run_office_process({tool, std::move(arguments), std::nullopt, std::move(input), timeout}));
    }
    // The fake's "env" prints the environment it was given as JSON. If the run fails, the empty
    // object lets the caller go on to its own checks without reading a result that is not there.
    json child_environment()
    {
        auto ran = run_tool({"env"});
        EXPECT_TRUE(ran && ran->success);
        return ran ? json::parse(ran->stdout_text) : json::object();
    }
};

TEST_F(OfficeRunner, OutputsAndExits)
{
    struct Case {
        std::string name;
        json switches;
        std::vector<std::string> arguments;
        std::optional<std::string> input;
        std::string stdout_text;
        std::optional<std::int32_t> exit_code;
    };
    // An exit code of 3 still returns the output, so judging it is left to the caller. Each of the
    // two invalid bytes becomes one U+FFFD and the text around them survives. The input "a\nb"
    // comes back without an added line break.
    Case const cases[] = {
        {"exit 3 is a result", {{"SLATEWORK_FAKE_EXIT", "3"}}, {"--version"}, std::nullopt, "Slatework 0.9.0\n", 3},
        {"invalid UTF-8 replaced", {{"SLATEWORK_FAKE_BAD_UTF8", "1"}}, {"add"}, std::nullopt,
         "ok \uFFFD\uFFFD end{\"ok\": true}\n", 0},
        {"empty input closes the pipe", json::object(), {"cat"}, std::string(), "", 0},
        {"input reaches the tool", json::object(), {"cat"}, std::string("a\nb"), "a\nb", 0},
    };
    for (auto const& c : cases) {
        // Replaces the switches of the case before; an empty object switches them all off.
        switches(c.switches);
        auto ran = run_tool(c.arguments, c.input);
        ASSERT_TRUE(ran) << c.name << ": " << format_app_error(ran.error());
        EXPECT_EQ(ran->stdout_text, c.stdout_text) << c.name;
        EXPECT_EQ(ran->exit_code, c.exit_code) << c.name;
        EXPECT_EQ(ran->success, c.exit_code == 0) << c.name;
    }
    // run_office_command refuses an empty argument list itself, so no child is started just to
    // fail.
    auto empty = run(runtime, run_office_command({tool, {}, std::nullopt, std::nullopt, std::nullopt}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(format_app_error(empty.error()), "非法输入: office_runtime_command_empty");
}

TEST_F(OfficeRunner, AFailedInputWriteNamesTheChildsStandardError)
{
    switches({{"SLATEWORK_FAKE_NO_STDIN", "1"}});
    // The input is 4 MiB because a short one would fit into the pipe's buffer, and the write would
    // succeed though the child reads nothing.
    auto ran = run_tool({"cat"}, std::string(4 << 20, 'x'));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind(), AppErrorKind::Other);
    EXPECT_TRUE(ran.error().message().starts_with("office_runtime_stdin_write_failed: ")) << ran.error().message();
    // A child that printed nothing is named as such, so the message does not end in an empty space
    // after the colon.
    EXPECT_TRUE(ran.error().message().ends_with("; 子进程输出: （无 stderr）")) << ran.error().message();
}

// The tool's answer is held whole up to its bound; a byte past it ends the run with words.
TEST_F(OfficeRunner, AnOutputPastItsBoundEndsTheRunInWords)
{
    // The fake's "cat" returns its input, so the output is exactly 16 MiB, or 16,777,216 bytes.
    // The bound itself is still allowed.
    auto at = run_tool({"cat"}, std::string(max_office_output_bytes, 'x'));
    ASSERT_TRUE(at) << format_app_error(at.error());
    EXPECT_EQ(at->stdout_text.size(), max_office_output_bytes);
    EXPECT_TRUE(at->success);

    auto past = run_tool({"cat"}, std::string(max_office_output_bytes + 1, 'x'));
    ASSERT_FALSE(past);
    EXPECT_EQ(format_app_error(past.error()),
              "office_runtime_output_too_large: 输出超过 16 MiB，已停止读取：请缩小范围（更少的页、幻灯片或工作表）"
              "后重试，或让命令把结果写入文件（--out）");
}

// The time-out is what this test is about, so it stays short; a busy machine may cut the tool
// before it has started its grandchild, and the tool is then run again with twice the bound.
TEST_F(OfficeRunner, AChildThatNeverExitsEndsWithItsTree)
{
    // The fake writes two process ids here, its own and then that of the grandchild it starts.
    auto const pids = directory.path() / "pids";
    switches({{"SLATEWORK_FAKE_HANG", pids.string()}});
    int tool_pid = 0;
    int grandchild = 0;
    // The limits tried are 1.5, 3, 6, 12, 24 and 48 seconds, and the loop ends with the first run
    // that recorded a grandchild.
    for (std::chrono::milliseconds limit{1500}; grandchild == 0 && limit <= std::chrono::seconds(48); limit *= 2) {
        auto ran = run_tool({"--version"}, std::nullopt, limit);
        ASSERT_FALSE(ran);
        EXPECT_EQ(format_app_error(ran.error()), "office_runtime_timeout");
        // When the second number is missing, grandchild stays 0, which is what sends the loop
        // round again.
        std::istringstream(read_file(pids)) >> tool_pid >> grandchild;
    }
    ASSERT_GT(grandchild, 0);
    // Processes may take a moment to disappear after they are killed, so both are polled for
    // instead of being checked once.
    EXPECT_TRUE(tarvex::testing::eventually([&] {
        return !tarvex::testing::process_alive(tool_pid) && !tarvex::testing::process_alive(grandchild);
    })) << "the tool's tree outlived its time-out";
}

TEST_F(OfficeRunner, TheExporterAndBrowserReachTheChildOnlyTogether)
{
    // A browser is known here but no exporter, so none of the four names below may reach the
    // child.
    remember_office_browser_bin(fs::path("/opt/browser/chrome"));
    auto plain = child_environment();
    for (auto name : {"SLATEWORK_PLUGIN_EXPORTER_PDF", "TARVEX_OFFICE_PDF_PLUGIN", "TARVEX_SLATEWORK_BIN",
                      "TARVEX_OFFICE_BROWSER_BIN"})
        EXPECT_FALSE(plain.contains(name)) << name;
    EXPECT_EQ(plain.at("SLATEWORK_SKIP_UPDATE"), "1");
    EXPECT_EQ(plain.at("NO_COLOR"), "1");
    // The fake's interpreter may put folders of its own in front; ours come first or not at all.
    std::string const inherited = std::getenv("PATH");
    EXPECT_NE(plain.value("PATH", "").find(inherited), std::string::npos);
    // Remembering the browser's program does not put its folder on the PATH; that takes
    // remember_office_browser_dir, used further down.
    EXPECT_EQ(plain.value("PATH", "").find("/opt/browser"), std::string::npos);

    ::setenv("TARVEX_OFFICE_PDF_EXPORTER_BIN", tool.c_str(), 1);
    // The variable has to name a file that exists, and the fake tool serves as one. With an
    // exporter present, the browser remembered above is now passed on too.
    auto exporting = child_environment();
    EXPECT_EQ(exporting.at("SLATEWORK_PLUGIN_EXPORTER_PDF"), tool.string());
    EXPECT_EQ(exporting.at("TARVEX_OFFICE_PDF_PLUGIN"), "1");
    EXPECT_EQ(exporting.at("TARVEX_SLATEWORK_BIN"), tool.string());
    EXPECT_EQ(exporting.at("TARVEX_OFFICE_BROWSER_BIN"), "/opt/browser/chrome");
    EXPECT_FALSE(exporting.contains("TARVEX_OFFICE_PDF_EXPORTER_BIN")) << "only the allow-list is passed on";

    ::setenv("TARVEX_OFFICE_PDF_EXPORTER_BIN", (directory.path() / "missing").c_str(), 1);
    // A path that leads to no file gives no exporter, and the value is not handed on unchecked.
    EXPECT_FALSE(resolve_office_pdf_exporter());
    ::unsetenv("TARVEX_OFFICE_PDF_EXPORTER_BIN");
    EXPECT_FALSE(resolve_office_pdf_exporter()) << "the test program is not called tarvex";

    remember_office_browser_dir(fs::path("/opt/browser"));
    // The folder is put in front of the inherited PATH and keeps the rest of it. No exporter is
    // set at this point, so the folder does not depend on one.
    EXPECT_NE(child_environment().at("PATH").get<std::string>().find("/opt/browser:" + inherited), std::string::npos);
    // A colon separates the entries of PATH, so "/opt/a:b" would turn into the two entries
    // "/opt/a" and "b". The run is refused before that can happen.
    remember_office_browser_dir(fs::path("/opt/a:b"));
    auto refused = run_tool({"env"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(format_app_error(refused.error()), "office_browser_path_invalid");
}

TEST(OfficeBrowser, TheNamedBrowserThenThePathThenTheUsualPlaces)
{
    TempDirectory directory;
    auto const first = directory.path() / "first";
    auto const second = directory.path() / "second";
    // The two folders hold different browser names, so the result shows which folder was chosen.
    write_file(second / "chromium", "#!/bin/sh\n");
    write_file(first / "msedge", "#!/bin/sh\n");
    fs::create_directories(first / "google-chrome"); // a folder is not a browser
    // Copied into a string because the pointer from getenv may no longer hold after the setenv
    // calls below.
    std::string const saved_path = std::getenv("PATH");
    // PATH belongs to the whole process, so it has to be restored on each way out of the test, or
    // later tests could not find their programs.
    ScopeGuard restore([&] {
        ::setenv("PATH", saved_path.c_str(), 1);
        ::unsetenv("TARVEX_OFFICE_BROWSER_BIN");
    });
    ::setenv("PATH", (first.string() + ":" + second.string()).c_str(), 1);
    ::unsetenv("TARVEX_OFFICE_BROWSER_BIN");
    EXPECT_EQ(resolve_system_browser(), first / "msedge") << "the first PATH entry holding any name wins";
    ::setenv("PATH", second.string().c_str(), 1);
    EXPECT_EQ(resolve_system_browser(), second / "chromium");
    // A single letter is enough as content, because the file's presence is what counts here.
    write_file(directory.path() / "named", "x");
    ::setenv("TARVEX_OFFICE_BROWSER_BIN", (directory.path() / "named").c_str(), 1);
    EXPECT_EQ(resolve_system_browser(), directory.path() / "named");
    ::setenv("TARVEX_OFFICE_BROWSER_BIN", (directory.path() / "missing").c_str(), 1);
    // A named browser that does not exist is passed over, and the search goes on along the PATH.
    EXPECT_EQ(resolve_system_browser(), second / "chromium");
}

TEST(OfficeReadiness, RowsFollowTheToolTheComponentsAndTheSkills)
{
    using enum OfficeFormatState;
    struct Case {
        std::string name;
        OfficeReadinessInputs inputs;
        OfficeFormatState office, pdf, ocr;
        std::optional<std::string> office_code, pdf_code, ocr_code;
    };
    auto const t = std::string("2026-01-01T00:00:00+00:00");
    // A missing tool makes the office rows Unavailable. For the PDF and OCR rows a missing
    // component version means Preparing, and a version whose flag is false means Degraded. Missing
    // skills turn a row that would be Ready into Unavailable, but a row with an error of its own
    // keeps its status and code, as the last case shows.
    Case const cases[] = {
        {"all ready", {t, "0.9.0", {}, true, "1.0", true, "2.0", true}, Ready, Ready, Ready, {}, {}, {}},
        {"skills missing", {t, "0.9.0", {}, false, "1.0", true, "2.0", true}, Unavailable, Unavailable, Unavailable,
         "office_skills_missing", "office_skills_missing", "office_skills_missing"},
        {"nothing installed", {t, {}, "office_runtime_manifest_missing", true, {}, false, {}, false}, Unavailable,
         Preparing, Preparing, "office_runtime_manifest_missing", "pdfium_component_preparing", "ocr_component_preparing"},
        {"skills missing keep their own codes", {t, {}, "office_runtime_timeout", false, "1.0", false, "2.0", false},
         Unavailable, Degraded, Degraded, "office_runtime_timeout", "pdfium_component_upgrade_required",
         "ocr_offline_models_missing"},
    };
    for (auto const& c : cases) {
        auto rows = office_format_rows(c.inputs);
        ASSERT_EQ(rows.size(), 5u);
        std::vector<std::string> formats;
        for (auto const& row : rows) {
            formats.push_back(row.format);
            EXPECT_EQ(row.last_health_check_at, t);
            // Capabilities and the error code exclude each other: a Ready row has capabilities and
            // no code, and a row in another state has a code and no capabilities.
            EXPECT_EQ(row.capabilities.empty(), row.status != Ready) << c.name << " " << row.format;
            EXPECT_EQ(row.error_code.has_value(), row.status != Ready) << c.name << " " << row.format;
        }
        // The checks below go by index, so the order is fixed first: 0 is docx, 3 is pdf and 4 is
        // ocr.
        EXPECT_EQ(formats, (std::vector<std::string>{"docx", "xlsx", "pptx", "pdf", "ocr"}));
        EXPECT_EQ(rows[0].status, c.office) << c.name;
        EXPECT_EQ(rows[0].error_code, c.office_code) << c.name;
        EXPECT_EQ(rows[0].version, c.inputs.tool_version) << c.name;
        EXPECT_EQ(rows[3].status, c.pdf) << c.name;
        EXPECT_EQ(rows[3].error_code, c.pdf_code) << c.name;
        EXPECT_EQ(rows[3].version, c.inputs.doc_ai_version) << c.name;
        EXPECT_EQ(rows[4].status, c.ocr) << c.name;
        EXPECT_EQ(rows[4].error_code, c.ocr_code) << c.name;
        if (c.office == Ready) {
            // Row 1 is xlsx, whose list is checked by its length, while the short PDF list is
            // compared name by name.
            EXPECT_EQ(rows[1].capabilities.size(), 29u);
        }
        if (c.pdf == Ready) {
            EXPECT_EQ(rows[3].capabilities, (std::vector<std::string>{"inspect", "render", "search", "annotate"}));
        }
    }
    // Uses the "nothing installed" case, so the version must appear as null and not be left out.
    // Comparing the text also fixes the order of the keys, which is not alphabetical.
    auto row = to_json(office_format_rows(cases[2].inputs)[0]);
    EXPECT_EQ(row.dump(), R"({"format":"docx","status":"unavailable","engine":"Slatework","version":null,)"
                          R"("lastHealthCheckAt":"2026-01-01T00:00:00+00:00","capabilities":[],)"
                          R"("errorCode":"office_runtime_manifest_missing"})");
}

TEST(OfficeReadiness, ThePdfEngineManifestAndTheOcrModels)
{
    TempDirectory directory;
    python_runtime::ResolvedComponent component{"doc-ai", "1.0", "linux-x86_64", directory.path(), "m"};
    struct Case {
        std::string manifest;
        bool ready;
    };
    // The schema version must be an integer of at least 1, so 2 passes while 0 and 1.0 do not. The
    // engine name is compared with its case. "pymupdfIncluded" must be there and be false, since
    // leaving it out is refused like true. Further keys do no harm, and a text that is not a JSON
    // object counts as not declared.
    Case const cases[] = {
        {R"({"schemaVersion":1,"pdf":"pdfium","pymupdfIncluded":false})", true},
        {R"({"schemaVersion":2,"pdf":"pdfium","pymupdfIncluded":false,"officeWriters":{}})", true},
        {R"({"schemaVersion":0,"pdf":"pdfium","pymupdfIncluded":false})", false},
        {R"({"schemaVersion":1.0,"pdf":"pdfium","pymupdfIncluded":false})", false},
        {R"({"schemaVersion":1,"pdf":"PDFium","pymupdfIncluded":false})", false},
        {R"({"schemaVersion":1,"pdf":"pdfium"})", false},
        {R"({"schemaVersion":1,"pdf":"pdfium","pymupdfIncluded":true})", false},
        {R"([1])", false},
        {"not json", false},
    };
    for (auto const& c : cases) {
        write_file(directory.path() / "tarvex-doc-ai-engines.json", c.manifest);
        EXPECT_EQ(doc_ai_pdf_engine_declared(component), c.ready) << c.manifest;
    }
    // The component's folder holds no models folder yet, which gives false and not an error.
    EXPECT_FALSE(ocr_offline_models_present(component));
    fs::create_directories(directory.path() / "models" / "docling");
    // Both model folders are needed and each must hold something: with paddleocr filled, the empty
    // docling folder still keeps the answer at false.
    write_file(directory.path() / "models" / "paddleocr" / "det.onnx", "m");
    EXPECT_FALSE(ocr_offline_models_present(component)) << "an empty docling folder";
    write_file(directory.path() / "models" / "docling" / "layout.bin", "m");
    EXPECT_TRUE(ocr_offline_models_present(component));
}

TEST(OfficeReadiness, ErrorCodesAreReadFromTheDisplayText)
{
    struct Case {
        AppError error;
        std::string_view code;
    };
    // A known code is found anywhere in the text, also after other words. The third text holds two
    // codes and yields the one that stands second, so position does not decide. A code outside the
    // known set, such as "office_browser_path_invalid", becomes the general health check code.
    Case const cases[] = {
        {AppError::other("office_runtime_manifest_missing"), "office_runtime_manifest_missing"},
        {AppError::io(IoErrorKind::Other, "x office_runtime_timeout"), "office_runtime_timeout"},
        {AppError::other("office_runtime_hash_mismatch office_runtime_manifest_missing"), "office_runtime_manifest_missing"},
        {AppError::other("office_browser_path_invalid"), "office_runtime_health_check_failed"},
        {AppError::other("Office runtime 资源目录不可用: x"), "office_runtime_health_check_failed"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(office_runtime_error_code(c.error), c.code) << c.error.message();
}

TEST_F(OfficeFixture, PathsStayInsideTheProjects)
{
    // The name begins with the project's own name, so comparing the paths as plain text would take
    // "project-other" for something inside "project".
    auto const sibling = directory.path() / "project-other";
    fs::create_directories(sibling);
    write_file(project / "a.docx", "d");
    write_file(sibling / "b.docx", "d");
    // The link lies in the project and its target outside, so it has to be judged by where it
    // leads.
    fs::create_symlink(sibling / "b.docx", project / "link.docx");
    struct Case {
        fs::path path;
        std::optional<fs::path> resolved; // none: refused
    };
    // Steps through ".." are resolved before the place is judged, so leaving the project and
    // coming back is accepted. A file that does not exist yet is accepted if its folder exists, as
    // a new output needs; with the folder missing too it is refused. Every refusal has the same
    // text, so the message does not tell a missing folder from a foreign one.
    Case const cases[] = {
        {project / "a.docx", canonical_project / "a.docx"},
        {sibling / "b.docx", std::nullopt},
        {project / ".." / "project" / "a.docx", canonical_project / "a.docx"},
        {project / "new.docx", canonical_project / "new.docx"},
        {project / "missing" / "new.docx", std::nullopt},
        {project / "link.docx", std::nullopt},
        {project / "..", std::nullopt},
        {"/etc/hostname", std::nullopt},
    };
    for (auto const& c : cases) {
        auto resolved = resolve_path_in_projects(projects, c.path.string());
        if (c.resolved) {
            ASSERT_TRUE(resolved) << c.path;
            EXPECT_EQ(*resolved, *c.resolved);
        } else {
            ASSERT_FALSE(resolved) << c.path;
            EXPECT_EQ(format_app_error(resolved.error()), "安全沙箱违规: 路径不在已添加的本地项目内");
        }
    }
    // A relative path names no project's place, even while the program's working folder is one.
    {
        auto const saved_cwd = fs::current_path();
        fs::current_path(project);
        // The working folder belongs to the whole process, and the guard puts it back before the
        // temporary directory is removed.
        ScopeGuard back([&] { fs::current_path(saved_cwd); });
        for (auto const* relative : {"a.docx", "new.docx", "./a.docx", "."}) {
            auto resolved = resolve_path_in_projects(projects, relative);
            EXPECT_FALSE(resolved) << relative;
            if (!resolved) {
                EXPECT_EQ(format_app_error(resolved.error()), "安全沙箱违规: 路径不在已添加的本地项目内");
            }
        }
    }
    struct Format {
        std::string name;
        std::string message; // empty: accepted
    };
    // The extension is lowered before it is compared, so "A.DOCX" passes. The old "doc" format has
    // a code of its own, apart from formats that are not supported at all. The files need not
    // exist for this check.
    Format const formats[] = {{"A.DOCX", ""}, {"b.pptx", ""}, {"c.doc", "legacy_office_format_unsupported"},
                              {"d.pdf", "office_format_unsupported"}, {"noext", "office_format_unsupported"}};
    for (auto const& f : formats) {
        auto checked = check_office_document_format(projects, (project / f.name).string());
        EXPECT_EQ(checked ? std::string() : checked.error().message(), f.message) << f.name;
    }
    EXPECT_FALSE(ensure_new_output_copy(project / "a.docx", project / "a.docx"));
    EXPECT_FALSE(ensure_new_output_copy(project / "x.docx", project)) << "an existing folder";
    // Nothing stands at this path yet, which is what makes it acceptable as an output.
    EXPECT_TRUE(ensure_new_output_copy(project / "a.docx", project / "b.docx"));
    // The text is trimmed first, so blanks alone count as missing and " a " comes back as "a".
    EXPECT_EQ(require_input_text(json{{"path", "  "}}, "path").error().message(), "缺少 path");
    EXPECT_EQ(*require_input_text(json{{"path", " a "}}, "path"), "a");
    EXPECT_EQ(lowercase_extension("/x/Y.DocX"), "docx");
    // A dot at the start belongs to the name, so a hidden file has no extension.
    EXPECT_EQ(lowercase_extension("/x/.hidden"), "");
}

} // namespace
} // namespace tarvex::office_runtime::testing
