// The office runtime end to end: the capability rows of the program as built and of a copy whose
// resources hold the fake office tool, and the executable's PDF exporter mode.

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <fstream>
#include <iomanip>
#include <sstream>

#include "e2e/process_runner.hpp"
#include "support/range_server.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the built program as a separate process and judges it from outside, by its JSON answers,
// exit code, stderr and the files it leaves behind. Most tests start from a fixture that lays out
// a private copy of the program with a fake office tool, a matching manifest and the skills, then
// alter one piece and run it again. State passes between runs through the folders on disk, so the
// order of edits and runs within a test matters. Other tests run the built executable directly, or
// swap in a build with a pinned browser archive served by a local range server.
std::string read_all(fs::path const& path)
{
    // Binary mode keeps bytes unchanged, which the hashes and PDF checks rely on. A file that
    // cannot be opened reads as an empty string, so a missing output shows up as a failed prefix
    // or equality check in the caller.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the parent folders first, so tests can name deep paths directly. The stream is a
// temporary that closes at the end of its statement, so the text is written out before the caller
// starts a process that reads it.
void write_all(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string sha256_hex(std::string const& bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), digest);
    std::ostringstream hex;
    // The width applies to one insertion and has to be set again for each byte, and the cast makes
    // the stream print a number instead of a character. Byte 0x0a thus gives "0a", and the whole
    // digest gives 64 lowercase digits.
    for (auto byte : digest)
        hex << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(byte);
    return hex.str();
}

fs::path const app_resources = tarvex_binary().parent_path();
fs::path const fake_tool = TARVEX_OFFICE_FAKE_TOOL;

// A copy of tarvex-invoke whose resources hold the office skills and the fake tool.
class OfficeProgram : public ::testing::Test {
protected:
    // Builds the resource tree beside the copied program. The members below are initialised before
    // this body runs, so the folders and the licence text are ready to use here. Each test gets a
    // new fixture object and so its own tree to damage.
    OfficeProgram()
    {
        fs::create_directories(root.path());
        place_program(tarvex_invoke_binary(), program());
        // A real copy, not a link: one test deletes a skill file, and through a link that would
        // remove it from the build's own resources.
        fs::copy(app_resources / "office-skills", root.path() / "office-skills", fs::copy_options::recursive);
        fs::create_symlink(app_resources / "tarvex-keeper", root.path() / "tarvex-keeper");
        // The bytes are read once and used for both the copy and the manifest, so the recorded
        // hash and size describe exactly the tool that was written. Writing them as plain data
        // does not carry over the execute permission, hence the explicit permissions after it.
        auto const bytes = read_all(fake_tool);
        write_all(tool(), bytes);
        fs::permissions(tool(), fs::perms::owner_all);
        write_all(root.path() / "office-runtime" / "LICENSE.Slatework", license);
        // The hashes and the size are computed, so the untouched tree is consistent and a test
        // breaks it by editing a single file. The licence path is relative to the manifest's
        // folder: from office-runtime/linux-x64, "../LICENSE.Slatework" leads to
        // office-runtime/LICENSE.Slatework.
        json manifest{{"schemaVersion", 1},
                      {"runtimeVersion", "0.9.0"},
                      {"target", "linux-x64"},
                      {"executable", "slatework"},
                      {"sha256", sha256_hex(bytes)},
                      {"size", bytes.size()},
                      {"sourceUrl", "https://github.com/slatework/slatework/releases/v0.9.0"},
                      {"sourceRepository", "https://github.com/slatework/slatework"},
                      {"license", "Apache-2.0"},
                      {"licenseFile", "../LICENSE.Slatework"},
                      {"licenseSha256", sha256_hex(license)},
                      {"autoUpdate", false}};
        write_all(manifest_path(), manifest.dump());
    }
    fs::path program() const { return root.path() / "tarvex-invoke"; }
    fs::path tool() const { return root.path() / "office-runtime" / "linux-x64" / "slatework"; }
    fs::path manifest_path() const { return root.path() / "office-runtime" / "linux-x64" / "office-runtime.json"; }
    // Starts a new process per call, so every call sees the resource files as they are at that
    // moment. It uses EXPECT because ASSERT cannot be used in a function that returns a value;
    // with no answer it gives an empty array instead of indexing into nothing.
    json rows()
    {
        auto run = invoke_program(program(), data.path(), {command("office_capability_get_status")},
                                  {{"XDG_CACHE_HOME", (data.path() / "cache").string()}});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.answers.size(), 1u) << run.err;
        return run.answers.empty() ? json::array() : run.answers[0].at("ok");
    }

    TempDir root;
    TempDir data;
    std::string license = "Apache License 2.0\n";
};

// Damages one input at a time and puts the licence and the manifest back before the next step, so
// each error code can have just one cause. The skill file goes last and is not restored.
TEST_F(OfficeProgram, TheFiveRowsFollowTheShippedTool)
{
    auto ready = rows();
    ASSERT_EQ(ready.size(), 5u);
    std::vector<std::string> formats;
    for (auto const& row : ready) {
        formats.push_back(row.at("format"));
        EXPECT_EQ(row.size(), 7u);
        // The rows come from one status pass, so they share a single timestamp.
        EXPECT_EQ(row.at("lastHealthCheckAt"), ready[0].at("lastHealthCheckAt"));
    }
    EXPECT_EQ(formats, (std::vector<std::string>{"docx", "xlsx", "pptx", "pdf", "ocr"}));
    EXPECT_TRUE(ready[0].at("lastHealthCheckAt").get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(ready[0].at("status"), "ready");
    EXPECT_EQ(ready[0].at("engine"), "Slatework");
    EXPECT_EQ(ready[0].at("version"), "0.9.0");
    EXPECT_EQ(ready[0].at("capabilities").size(), 29u);
    EXPECT_TRUE(ready[0].at("errorCode").is_null());
    EXPECT_EQ(ready[3].at("status"), "preparing");
    EXPECT_EQ(ready[3].at("errorCode"), "pdfium_component_preparing");
    EXPECT_TRUE(ready[3].at("version").is_null());
    EXPECT_EQ(ready[4].at("status"), "preparing");
    EXPECT_EQ(ready[4].at("errorCode"), "ocr_component_preparing");

    auto const licence_path = root.path() / "office-runtime" / "LICENSE.Slatework";
    // Same 19-byte length as the original with one digit changed, so the text differs from
    // licenseSha256 without any change in size. The three document rows are expected to fail
    // together and to report no version.
    write_all(licence_path, "Apache License 2.1\n");
    auto changed = rows();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(changed[i].at("status"), "unavailable");
        EXPECT_EQ(changed[i].at("errorCode"), "office_runtime_license_mismatch");
        EXPECT_TRUE(changed[i].at("version").is_null());
    }
    write_all(licence_path, license);

    // The text has to be read before the removal, since it is what restores the file two steps
    // later.
    auto const manifest = read_all(manifest_path());
    fs::remove(manifest_path());
    EXPECT_EQ(rows()[1].at("errorCode"), "office_runtime_manifest_missing");
    write_all(manifest_path(), manifest);

    // The pdf skill is removed but the docx row is checked: a gap in the skills makes the document
    // tools unavailable as well. Unlike the licence mismatch, the version is still reported here.
    fs::remove(root.path() / "office-skills" / "pdf" / "SKILL.md");
    auto skills_missing = rows();
    EXPECT_EQ(skills_missing[0].at("status"), "unavailable");
    EXPECT_EQ(skills_missing[0].at("errorCode"), "office_skills_missing");
    EXPECT_EQ(skills_missing[0].at("version"), "0.9.0");
}

TEST_F(OfficeProgram, TheOfficeToolsRunThroughTheToolRegistry)
{
    auto const project = data.path() / "project";
    write_all(project / "a.docx", "document");
    auto const log = root.path() / "tool-log.jsonl";
    // Placed beside the fake tool, this names the log that is read back at the end to see which
    // calls reached the tool.
    write_all(tool().parent_path() / "switches.json", json{{"SLATEWORK_FAKE_LOG", log.string()}}.dump());
    // fs::canonical throws for a path that does not exist, so the project file, and with it the
    // folder, is written first.
    auto const document = (fs::canonical(project) / "a.docx").string();
    auto tool_call = [](std::string name, json args) { return json{{"tool", std::move(name)}, {"args", std::move(args)}}; };
    // Round brackets make 501 copies of one operation. The list is meant to be refused for its
    // length, so the operations themselves need not be valid edits.
    std::vector<json> const operations(501, json{{"command", "add"}});
    // The order carries the test: the project is added before its file is used, and the same
    // inspection is sent twice so that the second can be answered from the cache. Answers are
    // matched to commands by position.
    auto run = invoke_program(program(), data.path(),
                              {command("project_context_add_project", {{"path", project.string()}}),
                               tool_call("tarvex.office.inspect", {{"path", document}, {"mode", "text"}}),
                               tool_call("tarvex.office.inspect", {{"path", document}, {"mode", "text"}}),
                               tool_call("tarvex.office.batch_edit", {{"inputPath", document},
                                                                      {"outputPath", (project / "b.docx").string()},
                                                                      {"operations", operations}}),
                               tool_call("tarvex.office.slatework", {{"argv", json::array({"view", "/etc/hostname"})}})},
                              {{"XDG_CACHE_HOME", (data.path() / "cache").string()}});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), 5u) << run.err;
    EXPECT_TRUE(run.answers[0].contains("ok")) << run.answers[0];
    auto const& first = run.answers[1].at("tool");
    ASSERT_EQ(first.at("success"), true) << first;
    EXPECT_EQ(first.at("output").at("cacheHit"), false);
    auto const& second = run.answers[2].at("tool");
    EXPECT_EQ(second.at("output").at("cacheHit"), true) << second;
    EXPECT_EQ(second.at("output").at("elapsedMs"), 0);
    auto const& batch = run.answers[3].at("tool");
    EXPECT_EQ(batch.at("success"), false);
    EXPECT_NE(batch.dump().find("office_operations_count_invalid"), std::string::npos) << batch;
    auto const& outside = run.answers[4].at("tool");
    EXPECT_EQ(outside.at("success"), false);
    EXPECT_NE(outside.dump().find("安全沙箱违规: 路径不在已添加的本地项目内"), std::string::npos) << outside;
    // The first inspection alone, besides the version probe; the start-up's background
    // preparation may probe the version too when it misses the cache at the same moment.
    std::size_t probes = 0, others = 0;
    std::istringstream lines(read_all(log));
    // The conditional picks which counter to raise. A log with two version lines and one
    // inspection gives probes 2 and others 1. Since others must be exactly 1, the cached
    // inspection, the oversized batch and the path outside the project are all shown not to have
    // reached the tool.
    for (std::string line; std::getline(lines, line);)
        (line == R"(["--version"])" ? probes : others) += 1;
    EXPECT_EQ(others, 1u);
    EXPECT_GE(probes, 1u);
    EXPECT_LE(probes, 2u);
}

TEST_F(OfficeProgram, TheToolsPdfOutputGoesThroughTheProgramsExporter)
{
    fs::path const shell = "/usr/bin/chromium-headless-shell";
    ASSERT_TRUE(fs::exists(shell)) << "install chromium-headless-shell (scripts/bootstrap.sh)";
    // A browser found on PATH, as the exporter looks for one; under root it adds what the
    // sandbox needs there, which the program never does itself.
    auto const browsers = root.path() / "browsers";
    // The wrapper replaces itself with the browser through exec, so no extra shell stays between
    // the exporter and the browser, and "$@" hands the arguments on unsplit. The brackets around
    // the conditional are needed because + binds tighter than ?:.
    write_all(browsers / "chromium",
              "#!/bin/sh\nexec " + shell.string() + (::geteuid() == 0 ? " --no-sandbox" : "") + " \"$@\"\n");
    fs::permissions(browsers / "chromium", fs::perms::owner_all);
    auto const project = data.path() / "project";
    write_all(project / "deck.pptx", "slides");
    auto const deck = (fs::canonical(project) / "deck.pptx").string();
    // Only the folder is made canonical, because the PDF does not exist until the export has run.
    auto const pdf = (fs::canonical(project) / "deck.pdf").string();
    // The exporter named in the environment is the built executable itself. The wrapper's folder
    // goes in front of the existing PATH, so it is found first while the other system commands
    // remain reachable.
    auto run = invoke_program(
        program(), data.path(),
        {command("project_context_add_project", {{"path", project.string()}}),
         json{{"tool", "tarvex.office.slatework"}, {"args", {{"argv", json::array({"view", deck, "pdf", "--out", pdf})}}}}},
        {{"TARVEX_OFFICE_PDF_EXPORTER_BIN", tarvex_binary().string()},
         {"PATH", browsers.string() + ":" + std::getenv("PATH")},
         {"TMPDIR", data.path().string()}});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), 2u) << run.err;
    auto const& output = run.answers[1].at("tool").at("output");
    EXPECT_EQ(output.at("success"), true) << output;
    // The heartbeat shows that the export passed through the browser stage. A PDF file alone would
    // not tell which component wrote it.
    EXPECT_NE(output.at("stderr").get<std::string>().find(R"({"heartbeat":true,"stage":"browser_pdf"})"),
              std::string::npos);
    EXPECT_TRUE(read_all(pdf).starts_with("%PDF-"));
}

// A PDF output that is the user's link to the program's database is refused, even where the
// user's project holds the data folder, and the sessions are there after a restart.
TEST_F(OfficeProgram, APdfOutputLinkedToTheProgramsDatabaseIsRefused)
{
    fs::path const shell = "/usr/bin/chromium-headless-shell";
    ASSERT_TRUE(fs::exists(shell)) << "install chromium-headless-shell (scripts/bootstrap.sh)";
    auto const browsers = root.path() / "browsers";
    write_all(browsers / "chromium",
              "#!/bin/sh\nexec " + shell.string() + (::geteuid() == 0 ? " --no-sandbox" : "") + " \"$@\"\n");
    fs::permissions(browsers / "chromium", fs::perms::owner_all);
    auto const home = fs::canonical(data.path());
    auto const app = home / "app";
    auto const docs = home / "docs";
    write_all(docs / "deck.pptx", "slides");
    auto const database = app / "tarvex.db";
    // The link is made before the program's first run; a symbolic link may point to a file that
    // does not exist yet.
    fs::create_symlink(database, docs / "deck.pdf");
    std::map<std::string, std::string> const env{{"TARVEX_OFFICE_PDF_EXPORTER_BIN", tarvex_binary().string()},
                                                 {"PATH", browsers.string() + ":" + std::getenv("PATH")},
                                                 {"TMPDIR", home.string()}};
    // Builds one export call. With a working folder given, the output can be a bare file name, so
    // the same link is tried both as an absolute path and as "deck.pdf" relative to docs.
    auto const export_to = [](fs::path const& deck, std::string const& out, std::optional<fs::path> cwd) {
        json args{{"argv", json::array({"view", deck.string(), "pdf", "--out", out})}};
        if (cwd)
            args["cwd"] = cwd->string();
        return json{{"tool", "tarvex.office.slatework"}, {"args", args}};
    };
    // The added project is the parent of both app and docs, so project membership alone would
    // allow the linked output. The last export goes to an ordinary file in the same folder and
    // must succeed, which ties the two refusals to the link and not to the setup.
    auto run = invoke_program(program(), app,
                              {command("chat_create_session", {{"title", "kept"}}),
                               command("project_context_add_project", {{"path", home.string()}}),
                               export_to(docs / "deck.pptx", (docs / "deck.pdf").string(), std::nullopt),
                               export_to(docs / "deck.pptx", "deck.pdf", docs),
                               export_to(docs / "deck.pptx", (docs / "free.pdf").string(), std::nullopt)},
                              env);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), 5u) << run.err;
    auto const session = run.answers[0].at("ok");
    for (std::size_t i : {2u, 3u}) {
        SCOPED_TRACE(i);
        auto const& refused = run.answers[i].at("tool");
        EXPECT_EQ(refused.at("success"), false) << refused;
        EXPECT_NE(refused.dump().find("a file of the program's own store"), std::string::npos) << refused;
    }
    EXPECT_EQ(run.answers[4].at("tool").at("output").at("success"), true) << run.answers[4];
    EXPECT_TRUE(read_all(docs / "free.pdf").starts_with("%PDF-"));
    EXPECT_TRUE(fs::is_symlink(docs / "deck.pdf"));
    // The length is passed because the 16-byte header ends in a zero byte: the 15 visible
    // characters plus that byte. Without it the string would stop at the zero and the last byte
    // would go unchecked.
    EXPECT_TRUE(read_all(database).starts_with(std::string("SQLite format 3\0", 16)));

    // A second process on the same data folder has to read the session from disk, which a damaged
    // database would not allow.
    auto after = invoke_program(program(), app, {command("chat_list_sessions")}, env);
    ASSERT_EQ(after.answers.size(), 1u) << after.err;
    ASSERT_EQ(after.answers[0].at("ok").size(), 1u) << after.answers[0];
    EXPECT_EQ(after.answers[0].at("ok")[0].at("id"), session);
}

// Runs without the fixture, so no fake tool or manifest is put in place. All five rows must still
// be listed, with the three document formats naming the absent manifest as the reason.
TEST(OfficeRuntimeEndToEnd, TheProgramAsBuiltHasNoOfficeTool)
{
    TempDir data;
    auto run = invoke(data.path(), {command("office_capability_get_status")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), 1u) << run.err;
    auto const& rows = run.answers[0].at("ok");
    ASSERT_EQ(rows.size(), 5u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i].at("status"), "unavailable");
        EXPECT_EQ(rows[i].at("errorCode"), "office_runtime_manifest_missing");
    }
}

TEST(OfficeRuntimeEndToEnd, TheExecutableServesAsThePdfExporter)
{
    TempDir work;
    // Runs the executable in its exporter mode. The two variables are set after the caller's map
    // is taken, so they override any values passed for them, and the temporary folder is one the
    // test can inspect afterwards.
    auto exporter = [&](std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        env["TARVEX_OFFICE_PDF_PLUGIN"] = "1";
        env["TMPDIR"] = work.path().string();
        return run_process(tarvex_binary(), {.args = std::move(args), .env = std::move(env)});
    };
    auto info = exporter({"--info"});
    EXPECT_EQ(info.exit_code, 0);
    EXPECT_TRUE(info.out.starts_with(R"({"name":"tarvex-slatework-pdf","version":"1.0.0","protocol":1)")) << info.out;
    auto none = exporter({});
    EXPECT_EQ(none.exit_code, 5);
    EXPECT_EQ(none.err, "office_pdf_exporter_protocol_mismatch\n");
    // The test creates no a.doc, so the expected answer is about the unsupported type and not
    // about a file that cannot be found.
    auto doc = exporter({"export", "a.doc", "--out", "b.pdf"});
    EXPECT_EQ(doc.exit_code, 3);
    EXPECT_EQ(doc.err, "office_pdf_exporter_source_unsupported\n");

    fs::path const shell = "/usr/bin/chromium-headless-shell";
    ASSERT_TRUE(fs::exists(shell)) << "install chromium-headless-shell (scripts/bootstrap.sh)";
    auto browser = shell;
    if (::geteuid() == 0) {
        // The browser's sandbox refuses root; the program never turns it off itself.
        browser = work.path() / "browser";
        write_all(browser, "#!/bin/sh\nexec " + shell.string() + " --no-sandbox \"$@\"\n");
        fs::permissions(browser, fs::perms::owner_all);
    }
    auto const source = work.path() / "x.pptx";
    write_all(source, "slides");
    auto const output = work.path() / "y.pdf";
    // Here the tool and the browser are given by explicit variables, not looked up on PATH.
    auto exported = exporter({"export", source.string(), "--out", output.string()},
                             {{"TARVEX_SLATEWORK_BIN", fake_tool.string()}, {"TARVEX_OFFICE_BROWSER_BIN", browser.string()}});
    EXPECT_EQ(exported.exit_code, 0) << exported.err;
    // Full equality fixes both the order of the stages, HTML first and then PDF, and the absence
    // of any other output on stderr.
    EXPECT_EQ(exported.err, "{\"heartbeat\":true,\"stage\":\"slatework_html\"}\n"
                            "{\"heartbeat\":true,\"stage\":\"browser_pdf\"}\n");
    EXPECT_TRUE(read_all(output).starts_with("%PDF-"));
    // The temporary folder was pointed here, so a working folder left behind by the exporter would
    // show up in this listing.
    for (auto const& entry : fs::directory_iterator(work.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("tarvex-office-pdf-export-")) << entry.path();
}

} // namespace
} // namespace tarvex::testing

namespace tarvex::testing {
namespace {

// The environment check with no update host to reach: the office tool and the dedicated Python
// (Debian's python3, wrapped) pass, the packs cannot be fetched, and the managed headless shell
// is linked and probed. Its sandbox refuses root, so as root only the link can pass.
TEST_F(OfficeProgram, TheEnvironmentCheckReportsEveryEntryInOrder)
{
    std::map<std::string, std::string> const env = {
        {"XDG_CACHE_HOME", (data.path() / "cache").string()},
        {"TARVEX_PYTHON_COMPONENT_MANIFEST", "http://127.0.0.1:9/manifest.json"},
        {"TARVEX_PYTHON_RUNTIME_MANIFEST", "http://127.0.0.1:9/latest.json"},
        {"TARVEX_OFFICE_PDF_EXPORTER_BIN", tarvex_binary().string()},
        {"TMPDIR", data.path().string()}};
    auto const alias = data.path() / "runtimes" / "office-browser" / "linux-x64" / "chrome";

    // The light status has to run first, because the full check below creates the link whose
    // absence is tested here. symlink_status does not follow links, so even a dangling link would
    // count as present.
    auto light = invoke_program(program(), data.path(), {command("office_capability_get_status")}, env);
    ASSERT_EQ(light.answers.size(), 1u) << light.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(alias))) << "the light status prepares no browser";

    auto run = invoke_program(program(), data.path(), {command("office_environment_check")}, env);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), 1u) << run.err;
    auto const& check = run.answers[0].at("ok");
    // The overall result is negative although some entries pass: every entry is marked as
    // required, and the preparation entry reports a failed download.
    EXPECT_EQ(check.at("ok"), false);
    EXPECT_TRUE(check.at("checkedAt").get<std::string>().ends_with("+00:00"));
    std::vector<std::string> ids;
    for (auto const& entry : check.at("checks")) {
        ids.push_back(entry.at("id"));
        EXPECT_EQ(entry.at("required"), true);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"slatework", "office-skills", "managed-python", "python-office", "pdfium",
                                             "office-ocr", "office-browser-render", "office-preparation"}));
    auto const& checks = check.at("checks");
    // The fixed indexes below rely on the order of ids compared just above: 0 is the tool, 2 the
    // managed Python, 6 the browser and 7 the preparation.
    EXPECT_EQ(checks[0].at("message"), "Slatework 0.9.0 ready");
    EXPECT_EQ(checks[0].at("ok"), true);
    EXPECT_EQ(checks[2].at("ok"), true) << checks[2];
    EXPECT_TRUE(checks[7].at("message").get<std::string>().starts_with("Python 组件 manifest 下载失败: ")) << checks[7];
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(alias)));
    EXPECT_EQ(fs::read_symlink(alias), "/usr/lib/chromium/chromium-headless-shell");
    if (::geteuid() == 0)
        EXPECT_EQ(checks[6].at("message"), "Office 浏览器渲染环境未通过验证。");
    else
        EXPECT_EQ(checks[6], (json{{"id", "office-browser-render"}, {"ok", true}, {"required", true},
                                   {"message", "已安装的受管 Chromium 已通过 Slatework 真实截图和 PDF 导出验证，无需重复下载。"}}));
    EXPECT_NE(run.err.find("默认 Python 能力后台准备失败"), std::string::npos) << "the start-up task's failure is logged";
}

// A build whose pin names a published archive (here the fixture archive of this build's test pin):
// the environment check downloads it from the mirror the environment names, resuming a download
// cut halfway, verifies and installs it under the data directory and probes it; the next run finds
// the installation intact and downloads nothing.
class PinnedBrowserProgram : public OfficeProgram {
protected:
    // The base constructor has already placed the ordinary program at this path, so that copy is
    // removed before the pinned build takes its place. The rest of the resource tree is kept as it
    // is.
    PinnedBrowserProgram()
    {
        fs::remove(program());
        place_program(TARVEX_INVOKE_BROWSER_PIN_PATH, program());
    }
    std::string const archive = read_all(TARVEX_BROWSER_PIN_ZIP);
};

TEST_F(PinnedBrowserProgram, TheEnvironmentCheckDownloadsResumesAndInstallsThePinnedArchive)
{
    auto const half = archive.size() / 2;
    // The first connection delivers half the archive and is then cut; later ones are served
    // according to the range in the request head. The program therefore has to come back for the
    // remainder to get a complete archive.
    RangeServer server(
        [&](std::size_t connection, std::string const& head) {
            return connection == 0 ? cut_after(archive, half) : serve_from(archive, head);
        },
        "/mirror/chrome-headless-shell-linux64.zip");
    std::map<std::string, std::string> const env = {
        {"XDG_CACHE_HOME", (data.path() / "cache").string()},
        {"TARVEX_PYTHON_COMPONENT_MANIFEST", "http://127.0.0.1:9/manifest.json"},
        {"TARVEX_PYTHON_RUNTIME_MANIFEST", "http://127.0.0.1:9/latest.json"},
        {"TARVEX_OFFICE_PDF_EXPORTER_BIN", tarvex_binary().string()},
        {"TARVEX_OFFICE_BROWSER_URL", server.url()},
        {"TMPDIR", data.path().string()}};
    auto const installed = data.path() / "runtimes" / "office-browser" / "151.0.7922.47" / "linux-x64";
    auto const shell = installed / "chrome-headless-shell-linux64" / "chrome-headless-shell";
    std::string log;
    // Runs the full check in a new process and returns its browser entry, index 6. The process's
    // stderr is kept in log so that a failed expectation can print it; with no answer the result
    // is a null value.
    auto const browser_check = [&] {
        auto run = invoke_program(program(), data.path(), {command("office_environment_check")}, env);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.answers.size(), 1u) << run.err;
        log = run.err;
        return run.answers.empty() ? json() : run.answers[0].at("ok").at("checks").at(6);
    };

    auto const first = browser_check();
    EXPECT_EQ(first.at("id"), "office-browser-render");
    EXPECT_EQ(first.at("ok"), true) << first << log;
    // Exactly two requests: the first without a range, the second starting at the byte where the
    // first was cut. For an archive of 1001 bytes that offset would be 500. A restart from zero
    // would show a different second entry.
    EXPECT_EQ(server.ranges(), (std::vector<std::optional<std::uint64_t>>{std::nullopt, half}));
    EXPECT_EQ(read_all(shell), read_all(TARVEX_BROWSER_PIN_SHELL));
    // Compares file identity, not content, so "chrome" has to lead to the same file as the shell;
    // a separate copy with equal bytes would fail.
    EXPECT_TRUE(fs::equivalent(shell, shell.parent_path() / "chrome"));
    // The archive (<platform>.zip beside the installation, after its .zip.part) is gone.
    std::vector<fs::path> beside;
    for (auto const& entry : fs::directory_iterator(installed.parent_path()))
        beside.push_back(entry.path());
    EXPECT_EQ(beside, std::vector<fs::path>{installed});

    // The same data folder is used again, so this run meets the finished installation. The message
    // must say that no download was needed, and the server's request count must stay at two.
    auto const second = browser_check();
    EXPECT_EQ(second, (json{{"id", "office-browser-render"}, {"ok", true}, {"required", true},
                            {"message", "已安装的受管 Chromium 已通过 Slatework 真实截图和 PDF 导出验证，无需重复下载。"}}));
    EXPECT_EQ(server.ranges().size(), 2u) << "an intact installation is not downloaded again";
}

} // namespace
} // namespace tarvex::testing
