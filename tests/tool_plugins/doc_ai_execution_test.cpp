// The doc-ai tools run through the registry with the real interpreter (the machine's python3 laid
// out as the dedicated runtime) and small test modules in place of the doc-ai packs.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "platform/shell/app_handle.hpp"
#include "project_context/project_permissions.hpp"
#include "storage/storage_fixture.hpp"
#include "support/capture_log.hpp"
#include "support/eventually.hpp"
#include "support/processes.hpp"
#include "tool_plugins/definitions.hpp"
#include "support/files.hpp"

namespace tarvex::tool_plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::run;

constexpr char const* system_python = "/usr/bin/python3";

using testing::write_file;
using testing::read_file;

// Every module records each run (command and argument) in runs.log beside it, so a test can
// tell which processes started.
constexpr std::string_view module_prologue = R"(import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "runs.log"), "a") as log:
    log.write(sys.argv[1] + "\n")
command, argument = sys.argv[1], sys.argv[2]
)";

class DocAiTools : public ::testing::Test {
protected:
    DocAiTools()
    {
        fs::create_directories(project);
        EXPECT_TRUE(projects->add_root(project));
        auto root = data / "runtimes" / "python";
        fs::create_directories(root / "installations" / "py" / "bin");
        fs::create_symlink(system_python, root / "installations" / "py" / "bin" / "python3");
        write_file(root / "current.json", R"({"dir_name": "py", "executable": "bin/python3"})");
        shell::AppServices services;
        services.runtime = &runtime;
        services.data_dir = data;
        app = std::make_shared<shell::AppHandle>(std::move(services));
    }

    void SetUp() override
    {
        if (!fs::exists(system_python))
            FAIL() << "the tests need " << system_python;
        ToolPluginContext context{app, projects, options};
        auto registered = run(runtime, tool_plugin_definitions(registry, context, nullptr));
        ASSERT_TRUE(registered) << registered.error().message();
    }

    // Installs a pack whose module runs `body` after the common prologue.
    void pack(std::string const& id, std::string const& body)
    {
        auto directory = data / "runtimes" / "python" / "components" / id / "linux-x86_64";
        write_file(directory / "component.json",
                   json{{"component", id}, {"version", "1.0.0"}, {"target", "linux-x86_64"}, {"python_path", "python"},
                        {"module", "fixture_module"}, {"sha256", "00"}, {"signature", "c2ln"}}
                       .dump());
        write_file(directory / "python" / "fixture_module.py", std::string(module_prologue) + body);
    }
    std::string runs(std::string const& id)
    {
        return read_file(data / "runtimes" / "python" / "components" / id / "linux-x86_64" / "python" / "runs.log");
    }

    tools::ToolExecutionResult call(std::string const& tool, json arguments)
    {
        auto done = run(runtime, registry.execute_tool(tool, "call-1", std::move(arguments)));
        EXPECT_TRUE(done);
        return done ? std::move(*done) : tools::ToolExecutionResult{};
    }
    std::string document(std::string const& name, std::string const& content)
    {
        write_file(project / name, content);
        return (project / name).string();
    }

    Runtime runtime{2, 2};
    testing::TempDirectory directory;
    fs::path project = fs::canonical(directory.path()) / "project";
    fs::path data = directory.path() / "data";
    std::shared_ptr<project_context::LocalProjectPermissionState> projects =
        std::make_shared<project_context::LocalProjectPermissionState>();
    std::shared_ptr<shell::AppHandle> app;
    python_runtime::ComponentRunOptions options;
    tools::ToolRegistry registry;
};

// The module prints the file it was given, or fails as the file says.
constexpr std::string_view echo_body = R"(
text = open(argument, "rb").read()
if text.startswith(b"FAIL"):
    sys.stderr.buffer.write(b"  broken: " + text + b"\n")
    sys.exit(2)
sys.stdout.buffer.write(text)
)";

TEST_F(DocAiTools, OutputsBecomeResultsOrErrors)
{
    pack("doc-ai", std::string(echo_body));
    struct Case {
        std::string tool;
        std::string content;
        std::optional<json> output;
        std::string error;
    };
    Case const cases[] = {
        {"tarvex.doc_ai.markitdown", "", json{{"format", "markdown"}, {"text", ""}}, ""},
        {"tarvex.doc_ai.markitdown", "# T\r\n\xff", json{{"format", "markdown"}, {"text", "# T\r\n\xEF\xBF\xBD"}}, ""},
        {"tarvex.doc_ai.xlsx_read", R"({"sheets": [1]})", json{{"sheets", {1}}}, ""},
        {"tarvex.doc_ai.pdf_text", " [1, 2] \n", json{1, 2}, ""},
        {"tarvex.doc_ai.xlsx_read", "", std::nullopt, "xlsx-read 输出不是 JSON: "},
        {"tarvex.doc_ai.xlsx_read", "FAIL\xff", std::nullopt, "  broken: FAIL\xEF\xBF\xBD\n"},
    };
    for (auto const& c : cases) {
        auto path = document("input.bin", c.content);
        auto result = call(c.tool, {{"path", path}});
        if (c.output) {
            EXPECT_TRUE(result.success) << c.tool << ": " << result.error.value_or("");
            EXPECT_EQ(result.output, *c.output) << c.tool;
        } else {
            ASSERT_FALSE(result.success) << c.tool;
            EXPECT_TRUE(result.error.value_or("").starts_with(c.error)) << result.error.value_or("");
            if (c.error.ends_with("\n")) {
                EXPECT_EQ(result.error, c.error) << "the standard error whole and untrimmed";
            }
        }
    }
}

TEST_F(DocAiTools, PathChecksComeFirstAndStartNothing)
{
    pack("doc-ai", std::string(echo_body));
    auto outside = directory.path() / "elsewhere.txt";
    write_file(outside, "x");
    auto refused = call("tarvex.doc_ai.markitdown", {{"requestPath", outside.string()}});
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.error, "安全沙箱违规: 路径不在已添加的本地项目内");
    for (auto arguments : {json::object(), json{{"path", "  "}}, json{{"path", 5}, {"requestPath", outside.string()}}}) {
        auto missing = call("tarvex.doc_ai.markitdown", arguments);
        EXPECT_EQ(missing.error, "非法输入: 缺少授权文件路径") << arguments.dump();
    }
    auto request = document("bad.json", R"({"output_path": "relative.xlsx"})");
    auto relative = call("tarvex.doc_ai.xlsx_write", {{"path", request}});
    EXPECT_EQ(relative.error, "非法输入: doc-ai request 的 output_path 必须使用绝对路径");
    EXPECT_EQ(runs("doc-ai"), "") << "no module started";

    // An engine outside the table fails once the path is authorised, not before.
    auto handler = doc_ai_tool_handler({app, projects, options}, "bogus");
    auto inside = document("in.txt", "x");
    auto unknown = run(runtime, (*handler)(json{{"path", " " + inside + " "}}, std::nullopt));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(format_app_error(unknown.error()), "非法输入: 未知 doc-ai 工具: bogus");
    auto unauthorised = run(runtime, (*handler)(json{{"path", outside.string()}}, std::nullopt));
    ASSERT_FALSE(unauthorised);
    EXPECT_EQ(unauthorised.error().kind(), AppErrorKind::SecurityViolation);

    auto ocr = call("tarvex.doc_ai.paddleocr", {{"path", inside}});
    EXPECT_EQ(ocr.error, "doc-ai-ocr 组件未安装，请先更新组件");
    fs::remove(data / "runtimes" / "python" / "current.json");
    auto no_runtime = call("tarvex.doc_ai.markitdown", {{"path", inside}});
    EXPECT_EQ(no_runtime.error, "Tarvex 专用 Python Runtime 未安装，请先在设置里启用运行环境");
    EXPECT_EQ(runs("doc-ai"), "");
}

TEST_F(DocAiTools, TheModuleGetsItsArgumentsAndOnlyTheAllowedEnvironment)
{
    pack("doc-ai", R"(
json.dump({"argv": sys.argv[1:], "no_site": sys.flags.no_site, "env": dict(os.environ)}, sys.stdout)
)");
    ::setenv("TARVEX_TEST_SECRET_TOKEN", "s3cret", 1);
    auto path = document("name with 'quotes' and spaces\\.pdf", "x");
    auto result = call("tarvex.doc_ai.xlsx_read", {{"path", path}});
    ::unsetenv("TARVEX_TEST_SECRET_TOKEN");
    ASSERT_TRUE(result.success) << result.error.value_or("");
    EXPECT_EQ(result.output.at("argv"), json({"xlsx-read", path}));
    EXPECT_EQ(result.output.at("no_site"), 1);

    auto code = data / "runtimes" / "python" / "components" / "doc-ai" / "linux-x86_64" / "python";
    auto const& environment = result.output.at("env");
    EXPECT_EQ(environment.at("PYTHONNOUSERSITE"), "1");
    EXPECT_EQ(environment.at("PYTHONPATH"), code.string());
    EXPECT_EQ(environment.at("HF_HUB_OFFLINE"), "1");
    EXPECT_EQ(environment.at("TRANSFORMERS_OFFLINE"), "1");
    EXPECT_EQ(environment.at("DOCLING_ARTIFACTS_PATH"), (code / "models" / "docling").string());
    EXPECT_EQ(environment.at("PADDLE_PDX_CACHE_HOME"), (code / "models" / "paddleocr").string());
    std::set<std::string> const allowed{"PATH", "LANG", "LC_ALL", "TMPDIR", "TEMP", "TMP", "HOME", "SHELL",
                                        "PYTHONNOUSERSITE", "PYTHONPATH", "HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE",
                                        "DOCLING_ARTIFACTS_PATH", "PADDLE_PDX_CACHE_HOME",
                                        // set by the interpreter itself when it coerces a C locale
                                        "LC_CTYPE"};
    for (auto const& [name, value] : environment.items())
        EXPECT_TRUE(allowed.contains(name)) << name << " reached the module";
    EXPECT_FALSE(environment.contains("TARVEX_TEST_SECRET_TOKEN"));
}

// The extractor prints the document the test wrote as the "PDF"; OCR answers a fixed object.
constexpr std::string_view extractor_body = R"(
if command == "pdf-text":
    sys.stdout.write(open(argument, encoding="utf-8").read())
else:
    json.dump({"ocrText": "recognised"}, sys.stdout)
)";

TEST_F(DocAiTools, SmartReadAsksForOcrBelowEightyCharactersPerPage)
{
    pack("doc-ai", std::string(extractor_body));
    pack("doc-ai-ocr", std::string(extractor_body));
    auto text = [](std::size_t count, std::string unit = "a") {
        std::string out;
        for (std::size_t i = 0; i < count; ++i)
            out += unit;
        return out;
    };
    struct Case {
        json document;
        bool ocr;
        std::size_t characters;
        std::size_t pages;
    };
    std::string const blanks = " \t\n\r\u00A0\u3000\u2028\u205F";
    Case const cases[] = {
        {{{"pages", json::array()}, {"text", text(79)}}, true, 79, 1},
        {{{"pages", json::array()}, {"text", text(80)}}, false, 80, 1},
        {{{"pages", {1, 2, 3}}, {"text", text(239) + blanks}}, true, 239, 3},
        {{{"pages", {1, 2, 3}}, {"text", text(240)}}, false, 240, 3},
        {{{"pages", {1}}, {"text", text(79, "字") + blanks + blanks}}, true, 79, 1},
        {{{"pages", {1}}, {"text", text(80, "字")}}, false, 80, 1},
        {{{"text", text(80)}}, false, 80, 1},
        {{{"pages", {1}}}, true, 0, 1},
        {{{"pages", {1}}, {"text", 5}}, true, 0, 1},
        {{{"pages", "three"}, {"text", text(79)}}, true, 79, 1},
    };
    for (auto const& c : cases) {
        auto pdf = document("scan.pdf", c.document.dump());
        auto result = call("tarvex.doc_ai.pdf_smart_read", {{"path", pdf}});
        ASSERT_TRUE(result.success) << result.error.value_or("");
        EXPECT_EQ(result.output.at("document"), c.document);
        EXPECT_EQ(result.output.at("ocrUsed"), c.ocr) << c.document.dump();
        if (c.ocr) {
            EXPECT_EQ(result.output.at("engine"), "pdfium+paddleocr");
            EXPECT_EQ(result.output.at("textCoverage"), json({{"characters", c.characters}, {"pages", c.pages}}));
            EXPECT_EQ(result.output.at("ocr"), json({{"ocrText", "recognised"}}));
        } else {
            EXPECT_EQ(result.output, json({{"engine", "pdfium"}, {"ocrUsed", false}, {"document", c.document}}));
        }
    }
    EXPECT_EQ(runs("doc-ai"), text(10, "pdf-text\n"));
    EXPECT_EQ(runs("doc-ai-ocr"), text(6, "paddleocr\n"));
    // Each read reports its model stage; a read that selects OCR says why first.
    testing::CaptureLog log;
    auto thin = call("tarvex.doc_ai.pdf_smart_read", {{"path", document("thin.pdf", json{{"pages", {1, 2}}, {"text", "ab c"}}.dump())}});
    ASSERT_TRUE(thin.success);
    std::vector<std::string> messages;
    for (auto const& event : log.events()) {
        if (event.message == "PDF text coverage below OCR threshold") {
            EXPECT_EQ(event.fields, (std::map<std::string, std::string>{
                                        {"event", "doc_ai.pdf_ocr_selected"}, {"page_count", "2"}, {"text_chars", "3"}}));
            messages.push_back(event.message);
        } else if (event.message == "Office runtime stage timing") {
            EXPECT_EQ(event.fields.at("stage"), "model");
            EXPECT_EQ(event.fields.at("event"), "office_runtime.stage_timing");
            EXPECT_EQ(event.fields.at("cache_hit"), "false");
            messages.push_back(event.message);
        }
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"PDF text coverage below OCR threshold", "Office runtime stage timing"}));
}

TEST_F(DocAiTools, SmartReadFailures)
{
    pack("doc-ai", R"(
if open(argument).read() == "fail":
    sys.stderr.write("no text layer")
    sys.exit(1)
sys.stdout.write(open(argument).read())
)");
    pack("doc-ai-ocr", R"(
sys.stdout.write("not json")
)");
    auto failing = call("tarvex.doc_ai.pdf_smart_read", {{"path", document("a.pdf", "fail")}});
    EXPECT_EQ(failing.error, "no text layer");
    auto garbled = call("tarvex.doc_ai.pdf_smart_read", {{"path", document("b.pdf", "{")}});
    EXPECT_TRUE(garbled.error.value_or("").starts_with("pdf_text 输出无效: ")) << garbled.error.value_or("");
    EXPECT_EQ(runs("doc-ai-ocr"), "") << "no OCR after a failed extraction";
    auto bad_ocr = call("tarvex.doc_ai.pdf_smart_read", {{"path", document("c.pdf", "{}")}});
    EXPECT_TRUE(bad_ocr.error.value_or("").starts_with("OCR 输出无效: ")) << bad_ocr.error.value_or("");
}

// The module writes what the file names: "json N" a JSON array of N MiB, "text N" N MiB of
// three-byte characters, "forever" JSON without end. The run is ended once its output passes the
// tools' 4 MiB, so "forever" must come back, and in words.
constexpr std::string_view flood_body = R"(
kind, _, size = open(argument).read().partition(" ")
out = sys.stdout.buffer
mib = 1 << 20
if kind == "json":
    out.write(b"[" + b"0," * (int(size) * mib // 2) + b"0]")
elif kind == "text":
    out.write("字".encode() * (int(size) * mib // 3))
else:
    out.write(b"[")
    while True:
        out.write(b"0," * 65536)
)";

TEST_F(DocAiTools, AnOutputPastTheBoundIsEndedAndAnsweredInWords)
{
    pack("doc-ai", std::string(flood_body));
    std::string const refused = " 输出超过 4 MiB，已停止读取：请改用 tarvex.doc_ai.markitdown 读取文档的开头部分，"
                                "或先将文档转换为文件再分段读取";
    struct Case {
        std::string tool;
        std::string plan;
        std::string error; // empty: a result
    };
    Case const cases[] = {
        {"tarvex.doc_ai.xlsx_read", "json 3", ""},
        {"tarvex.doc_ai.xlsx_read", "json 5", "xlsx-read" + refused},
        {"tarvex.doc_ai.xlsx_read", "forever", "xlsx-read" + refused},
        {"tarvex.doc_ai.pdf_text", "forever", "pdf-text" + refused},
        {"tarvex.doc_ai.pdf_smart_read", "forever", "pdf-text" + refused},
    };
    for (auto const& c : cases) {
        auto result = call(c.tool, {{"path", document("book.xlsx", c.plan)}});
        if (c.error.empty()) {
            EXPECT_TRUE(result.success) << c.tool << " " << c.plan << ": " << result.error.value_or("");
            EXPECT_TRUE(result.output.is_array()) << c.plan;
        } else {
            EXPECT_FALSE(result.success) << c.tool << " " << c.plan;
            EXPECT_EQ(result.error, c.error) << c.tool << " " << c.plan;
        }
    }

    // A conversion's text keeps its first 4 MiB, whole characters only, is marked as cut and
    // ends with the one note: how much is shown, that the rest was not read, and a step that a
    // tool offers (none of doc-ai's takes a part of a document).
    auto cut = call("tarvex.doc_ai.markitdown", {{"path", document("long.docx", "text 6")}});
    ASSERT_TRUE(cut.success) << cut.error.value_or("");
    EXPECT_EQ(cut.output.at("truncated"), true);
    auto const& text = cut.output.at("text").get_ref<std::string const&>();
    auto const shown = (std::size_t{4} << 20) / 3 * 3;
    std::string const note = "\n…[truncated: the first " + std::to_string(shown) +
                             " bytes are shown; the text ran past 4194304 bytes and the rest was not read; "
                             "no doc-ai tool reads a part of a document: convert a smaller document (fewer pages or "
                             "sheets), or read an Office file's outline with tarvex.office.inspect]";
    ASSERT_TRUE(text.ends_with(note)) << text.substr(text.size() - 300);
    auto const head = std::string_view(text).substr(0, text.size() - note.size());
    EXPECT_EQ(head.size(), shown);
    EXPECT_EQ(head.find("\xEF\xBF\xBD"), std::string_view::npos) << "no character was cut in two";
    auto whole = call("tarvex.doc_ai.markitdown", {{"path", document("short.docx", "text 3")}});
    ASSERT_TRUE(whole.success) << whole.error.value_or("");
    EXPECT_EQ(whole.output.at("text").get_ref<std::string const&>().size(), (std::size_t{3} << 20) / 3 * 3);
}

bool process_gone(int pid) { return !tarvex::testing::process_alive(pid); }

TEST_F(DocAiTools, ATimeOutEndsTheModuleAndWhatItStarted)
{
    pack("doc-ai", R"py(
import subprocess, time
helper = subprocess.Popen([sys.executable, "-S", "-c", "import time; time.sleep(600)"])
with open(os.path.join(here, "pids"), "w") as out:
    out.write("%d %d" % (os.getpid(), helper.pid))
time.sleep(600)
)py");
    // Long enough for the module to start and write its pids on a loaded machine.
    options.timeout = std::chrono::milliseconds(6000);
    auto handler = doc_ai_tool_handler({app, projects, options}, "markitdown");
    auto started = std::chrono::steady_clock::now();
    auto timed_out = run(runtime, (*handler)(json{{"path", document("slow.docx", "x")}}, std::nullopt));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(format_app_error(timed_out.error()), "markitdown 转换超时");
    EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(std::chrono::seconds(30)));

    int module = 0;
    int helper = 0;
    std::ifstream(data / "runtimes" / "python" / "components" / "doc-ai" / "linux-x86_64" / "python" / "pids") >> module >>
        helper;
    ASSERT_GT(module, 0);
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(process_gone(module));
    tarvex::testing::eventually([&] { return process_gone(helper); });
    EXPECT_TRUE(process_gone(helper)) << "the module's own child outlived the time-out";
}

} // namespace
} // namespace tarvex::tool_plugins
