// The default Python capability preparation over a prepared data directory: the dedicated
// Python wraps Debian's python3, the packs are laid out by hand with a health module that logs
// its runs, and a fake update host offers the installed versions again. Then the office
// environment check's entries from what its steps found.

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/async_mutex.hpp"
#include "office_fixture.hpp"
#include "office_runtime/capability/environment_check.hpp"
#include "office_runtime/capability/python_capability.hpp"
#include "python_runtime/fake_update_host.hpp"
#include "support/capture_log.hpp"
#include "support/eventually.hpp"

namespace tarvex::office_runtime::testing {
namespace {

using tarvex::testing::CaptureLog;
namespace py = python_runtime;

// Lays out a data directory in which every stage of the preparation can pass; a test then spoils
// one piece and watches the result, the log, the health runs and the manifest requests.
class PythonCapability : public OfficeFixture {
protected:
    void SetUp() override
    {
        OfficeFixture::SetUp();
        // The test registers its own locks with the app, so it can later check on the same object
        // that the preparation let go of them.
        ASSERT_TRUE(app.state().manage(locks));
        lay_out();
    }
    // The tool, the dedicated Python, both packs ready, and the manifest offering their version.
    void lay_out()
    {
        // Starts from nothing because the stage test calls this again for each case. Removing the
        // data folder also removes the run log and the "exit" files that the case before left.
        fs::remove_all(data());
        fs::remove_all(runtime_root);
        install();
        auto root = data() / "runtimes" / "python";
        fs::create_directories(root / "installations" / "py" / "bin");
        fs::create_symlink("/usr/bin/python3", root / "installations" / "py" / "bin" / "python3");
        // The executable is relative to the installation folder, so this pointer leads to
        // installations/py/bin/python3.
        write_file(root / "current.json", R"({"dir_name": "py", "executable": "bin/python3"})");
        lay_out_pack("doc-ai", [&](fs::path const& code) {
            write_file(code / "tarvex-doc-ai-engines.json",
                       R"({"schemaVersion": 2, "officeWriters": {"docx": "python-docx", "xlsx": "openpyxl", "pptx": "python-pptx"}})");
            // Empty folders stand in for the importable packages of the three writers named in the
            // engines file: python-docx is imported as docx and python-pptx as pptx.
            for (auto folder : {"docx", "openpyxl", "pptx"})
                fs::create_directories(code / folder);
        });
        lay_out_pack("doc-ai-ocr", [&](fs::path const& code) {
            // One file in each model folder is enough to count as present; a case below removes
            // one and the pack is no longer ready.
            write_file(code / "models" / "docling" / "m", "x");
            write_file(code / "models" / "paddleocr" / "m", "x");
        });
        json manifest{{"components", json::object()}};
        // The offer carries the same version, 1.0.0, as each pack's component.json, so asking the
        // host leads to no installation. The placeholder digest, signature and size therefore
        // never have to match a real archive.
        for (auto id : {"doc-ai", "doc-ai-ocr"})
            manifest["components"][id] = {
                {"version", "1.0.0"},
                {"min_app_version", "0.0.0"},
                {"platforms",
                 {{"linux-x86_64", {{"url", host.url("/pack.tar.gz")}, {"sha256", "00"}, {"signature", "c2ln"}, {"size", 1}}}}}};
        host.set("/manifest.json", {200, manifest.dump()});
        ::setenv("TARVEX_PYTHON_COMPONENT_MANIFEST", host.url("/manifest.json").c_str(), 1);
    }
    void TearDown() override { ::unsetenv("TARVEX_PYTHON_COMPONENT_MANIFEST"); }

    fs::path data() const { return directory.path() / "data"; }
    fs::path pack_dir(std::string const& id) const
    {
        return data() / "runtimes" / "python" / "components" / id / "linux-x86_64";
    }
    // A pack of version 1.0.0 whose module logs "<id> <command>" and exits with the code in
    // "<pack>/exit" (0 when missing).
    void lay_out_pack(std::string const& id, std::function<void(fs::path const&)> const& fill)
    {
        auto pack = pack_dir(id);
        write_file(pack / "component.json",
                   json{{"component", id}, {"version", "1.0.0"}, {"target", "linux-x86_64"}, {"python_path", "python"},
                        {"module", "capability_fixture"}, {"sha256", "00"}, {"signature", "c2ln"}}
                       .dump());
        // The module sits in components/<id>/linux-x86_64/python, so three steps up is the
        // components folder. Both packs append to that one log, which keeps the order of runs
        // between them. The line is written before the exit code is read, so a failing run is
        // logged as well.
        write_file(pack / "python" / "capability_fixture.py",
                   "import os, sys\nhere = os.path.dirname(os.path.abspath(__file__))\n"
                   "with open(os.path.join(here, '..', '..', '..', 'runs.log'), 'a') as f:\n"
                   "    f.write('" + id + " ' + ' '.join(sys.argv[1:]) + '\\n')\n"
                   "code = os.path.join(here, '..', 'exit')\n"
                   "sys.exit(int(open(code).read()) if os.path.exists(code) else 0)\n");
        fill(pack / "python");
    }
    // When no health check ran there is no log, and the case with the failing office tool relies
    // on that reading as an empty string.
    std::string health_runs() const { return read_file(data() / "runtimes" / "python" / "components" / "runs.log"); }
    Result<void> prepare()
    {
        PythonCapabilitySettings settings;
        return run(runtime, prepare_default_python_capability(app, std::move(settings)));
    }
    // Filtering by target keeps the log lines of other parts out of the comparison and leaves the
    // order of the rest as captured.
    static std::vector<std::string> messages(CaptureLog const& captured)
    {
        std::vector<std::string> found;
        for (auto const& event : captured.with_target("tarvex::python_capability"))
            found.push_back(event.message);
        return found;
    }

    // Shared because the app's state is handed the same object.
    std::shared_ptr<py::PythonRuntimeLocks> locks = std::make_shared<py::PythonRuntimeLocks>(runtime);
    py::testing::FakeHost host{runtime};
};

TEST_F(PythonCapability, EachStageRunsOnlyWhenTheOneBeforeItPassed)
{
    // An absent error means the preparation succeeds. The events and health runs are compared
    // whole, so an extra line or a changed order fails the case.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::optional<std::string> error;
        std::vector<std::string> events;
        std::string health;
        int manifest_requests;
    };
    std::string const ready = "Slatework 已通过环境检测";
    // A pack that is present but unhealthy ends the preparation with an error: doc-ai exiting with
    // 1 means doc-ai-ocr is never run. A pack that is not ready is milder: its health check is
    // skipped, the manifest is asked once, and the preparation goes on and succeeds. A failing
    // office tool stops everything before the first event.
    Case const cases[] = {
        {"everything ready", {}, std::nullopt, {ready}, "doc-ai health health\ndoc-ai-ocr health health\n", 0},
        {"doc-ai unhealthy", [&] { write_file(pack_dir("doc-ai") / "exit", "1"); }, "Python Office 包健康检查失败", {ready},
         "doc-ai health health\n", 0},
        {"doc-ai-ocr unhealthy", [&] { write_file(pack_dir("doc-ai-ocr") / "exit", "1"); },
         "OCR/Docling 离线模型健康检查失败", {ready}, "doc-ai health health\ndoc-ai-ocr health health\n", 0},
        {"doc-ai without office writers",
         [&] { fs::remove(pack_dir("doc-ai") / "python" / "tarvex-doc-ai-engines.json"); }, std::nullopt,
         {ready, "默认 Python 文档能力已准备", "Python Office 批量模板能力尚未就绪，保持 Slatework 降级并继续准备 OCR"},
         "doc-ai-ocr health health\n", 1},
        {"an empty paddleocr folder", [&] { fs::remove(pack_dir("doc-ai-ocr") / "python" / "models" / "paddleocr" / "m"); },
         std::nullopt, {ready, "默认 OCR 和复杂版面能力已准备", "OCR/Docling 离线模型尚未就绪，保持基础文档能力"},
         "doc-ai health health\n", 1},
        {"the office tool fails", [&] { fs::remove(runtime_root / "linux-x64" / "office-runtime.json"); },
         "office_runtime_manifest_missing", {}, "", 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out();
        // The first case has no arrangement, and calling an empty std::function would throw.
        if (c.arrange)
            c.arrange();
        // Made after the arrangement and anew for each case, so it holds just this preparation's
        // events.
        CaptureLog captured;
        // The host lives through the whole test and its count keeps growing, so the difference is
        // compared.
        auto before = host.hits("/manifest.json");
        auto prepared = prepare();
        if (c.error) {
            // ASSERT, because the next line reads error(), which must not be touched when the
            // result holds a value.
            ASSERT_FALSE(prepared.has_value());
            // Compared by its beginning, since the health check messages may be followed by
            // details.
            EXPECT_TRUE(format_app_error(prepared.error()).starts_with(*c.error)) << format_app_error(prepared.error());
        } else {
            EXPECT_TRUE(prepared.has_value()) << format_app_error(prepared.error());
        }
        EXPECT_EQ(messages(captured), c.events);
        EXPECT_EQ(health_runs(), c.health);
        EXPECT_EQ(host.hits("/manifest.json") - before, c.manifest_requests);
        // Not each event has the field, so those without it are passed over.
        for (auto const& event : captured.with_target("tarvex::python_capability"))
            if (event.fields.contains("installed")) {
                EXPECT_EQ(event.fields.at("installed"), "false") << "the offered version is the installed one";
            }
        // Checked after failures as well as successes: a lock kept on an error path would block
        // later users of the Python runtime.
        EXPECT_TRUE(locks->python_runtime_lock.try_lock().has_value()) << "the runtime lock was released";
    }
}

TEST_F(PythonCapability, WithoutADedicatedPythonDebiansIsWrapped)
{
    // Just the pointer goes. The preparation has to write a new one, and the test reads the folder
    // and executable names from it instead of assuming them.
    fs::remove(data() / "runtimes" / "python" / "current.json");
    auto prepared = prepare();
    ASSERT_TRUE(prepared.has_value()) << format_app_error(prepared.error());
    auto pointer = json::parse(read_file(data() / "runtimes" / "python" / "current.json"));
    auto const executable = data() / "runtimes" / "python" / "installations" / pointer.at("dir_name").get<std::string>() /
                            pointer.at("executable").get<std::string>();
    // Both sides are resolved because /usr/bin/python3 is itself usually a link to a versioned
    // binary.
    EXPECT_EQ(fs::canonical(executable), fs::canonical("/usr/bin/python3"));
}

TEST_F(PythonCapability, TheBackgroundTaskLogsItsFailure)
{
    fs::remove(runtime_root / "linux-x64" / "office-runtime.json");
    // Capturing starts before the task is spawned, otherwise a quick failure could be logged
    // unseen.
    CaptureLog captured;
    spawn_default_python_capability_preparation(app);
    // The spawn hands back no result, so the log is where the failure shows, and the test polls
    // until something appears there.
    tarvex::testing::eventually([&] { return !captured.with_target("tarvex::python_capability").empty(); });
    auto events = captured.with_target("tarvex::python_capability");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].message, "默认 Python 能力后台准备失败");
    EXPECT_EQ(events[0].fields.at("error"), "office_runtime_manifest_missing");
    // The office tool is the first stage, so its failure ends the task before the manifest is
    // asked for.
    EXPECT_EQ(host.hits("/manifest.json"), 0);
}

OfficeFormatStatus row(std::string format, OfficeFormatState state, std::string engine, std::optional<std::string> code)
{
    return {.format = std::move(format), .status = state, .engine = std::move(engine), .error_code = std::move(code)};
}

TEST(OfficeEnvironmentCheck, EntriesFollowWhatEachStepFound)
{
    // The baseline in which all steps succeeded. Each case copies it and spoils one finding, so a
    // failing entry can be traced to a single cause.
    OfficeEnvironmentFindings ready;
    ready.tool = PreparedOfficeRuntime{.executable = "/r/slatework", .version = "0.9.0", .target = "linux-x64"};
    ready.python = py::PythonRuntimeStatus{.status = "managed_ready", .message = "Tarvex 专用 Python 已准备好。"};
    ready.doc_ai_healthy = true;
    // The order matters to the cases: pdf is rows[0], and ocr is last so that pop_back removes it.
    ready.rows = {row("pdf", OfficeFormatState::Ready, "PDFium", std::nullopt),
                  row("ocr", OfficeFormatState::Ready, "PaddleOCR", std::nullopt)};
    ready.skills_found = true;
    ready.browser = system_office_browser_status();
    ready.checked_at = "2026-01-02T03:04:05.123+00:00";

    struct Case {
        std::string name;
        std::function<void(OfficeEnvironmentFindings&)> change;
        // The position of the entry that has to fail, counted as in `ids`.
        std::size_t entry;
        std::string message;
    };
    // Where a step reported its own error or code, that text becomes the entry's message; findings
    // that are a bare yes or no, and a row that is absent, get a fixed text. A Python whose status
    // is "ready" still fails, because the entry wants "managed_ready".
    Case const cases[] = {
        {"tool fails", [](auto& f) { f.tool = std::unexpected(AppError::other("office_runtime_manifest_missing")); }, 0,
         "office_runtime_manifest_missing"},
        {"skills missing", [](auto& f) { f.skills_found = false; }, 1, "bundled Office skills missing"},
        {"a system Python", [](auto& f) { f.python->status = "ready"; f.python->message = "system"; }, 2, "system"},
        {"status fails", [](auto& f) { f.python = std::unexpected(AppError::runtime_unavailable("无法获取运行时目录: x")); },
         2, "运行时不可用: 无法获取运行时目录: x"},
        {"packages unhealthy", [](auto& f) { f.doc_ai_healthy = false; }, 3,
         "managed Python Office package set is missing or unhealthy"},
        {"pdf preparing", [](auto& f) { f.rows[0] = row("pdf", OfficeFormatState::Preparing, "PDFium", "pdfium_component_preparing"); },
         4, "pdfium_component_preparing"},
        {"no ocr row", [](auto& f) { f.rows.pop_back(); }, 5, "capability status unavailable"},
        {"browser fails", [](auto& f) { f.browser = failed_office_browser_status("office_browser_unsupported_target"); }, 6,
         "Office 浏览器渲染环境未通过验证。"},
        {"preparation fails", [](auto& f) { f.preparation = std::unexpected(AppError::other("Python Office 包健康检查失败")); },
         7, "Python Office 包健康检查失败"},
    };
    // The last id has no entry while the preparation succeeds, so a good check lists seven and a
    // failed preparation adds the eighth.
    std::vector<std::string> const ids = {"slatework", "office-skills", "managed-python", "python-office",
                                          "pdfium", "office-ocr", "office-browser-render", "office-preparation"};

    auto all = build_office_environment_check(ready);
    EXPECT_TRUE(all.ok);
    ASSERT_EQ(all.checks.size(), 7u);
    EXPECT_EQ(all.checks[0].message, "Slatework 0.9.0 ready");
    EXPECT_EQ(all.checks[4].message, "PDFium ready");
    EXPECT_EQ(all.checks[6].message, "现有系统浏览器已通过 Slatework 真实截图和 PDF 导出验证，无需下载。");
    for (std::size_t i = 0; i < all.checks.size(); ++i) {
        EXPECT_EQ(all.checks[i].id, ids[i]);
        EXPECT_TRUE(all.checks[i].ok && all.checks[i].required) << ids[i];
    }
    // Compared as text, so the order of the keys and the unchanged time stamp count too.
    EXPECT_TRUE(to_json(all).dump().starts_with(R"({"ok":true,"checkedAt":"2026-01-02T03:04:05.123+00:00","checks":[{"id":"slatework","ok":true,"required":true,)"));

    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, so that a change made by one case does not reach the next.
        auto found = ready;
        c.change(found);
        auto check = build_office_environment_check(found);
        EXPECT_FALSE(check.ok);
        // Entry 7 exists just when the preparation failed; for the other cases the list keeps its
        // seven entries, with the failing one marked and not dropped.
        ASSERT_EQ(check.checks.size(), c.entry == 7 ? 8u : 7u);
        for (std::size_t i = 0; i < check.checks.size(); ++i) {
            EXPECT_EQ(check.checks[i].id, ids[i]);
            // The entries do not pull each other down: with the Python status failing, entry 2 is
            // false while python-office at 3 stays true. One false entry is still enough to make
            // the whole check not ok.
            EXPECT_EQ(check.checks[i].ok, i != c.entry) << ids[i];
        }
        EXPECT_EQ(check.checks[c.entry].message, c.message);
    }
}

} // namespace
} // namespace tarvex::office_runtime::testing
