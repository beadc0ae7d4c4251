// Document conversion: the engine each file name gets, the records the engines give and the OCR
// program prints, the acceptance of OCR output, and whole conversions through fake packs and
// override commands.

#include <stdlib.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "office_runtime/conversion/document_conversion.hpp"
#include "office_runtime/document_markdown.hpp"
#include "office_runtime/path_policy.hpp"
#include "office_runtime/pdf_exporter.hpp"
#include "platform/shell/app_handle.hpp"
#include "project_context/project_permissions.hpp"
#include "python_runtime/components.hpp"
#include "storage/storage_fixture.hpp"
#include "support/fake_doc_ai.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/time_net.hpp"

namespace tarvex::office_runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using python_runtime::ComponentOutput;

// Gives the vocabulary in its declared order, as the list expected when an OCR output names no
// capabilities.
std::vector<std::string> all_capability_names()
{
    return {document_capability_names.begin(), document_capability_names.end()};
}

TEST(DocumentEngineRouting, FollowsTheExtensionTable)
{
    struct Case {
        std::string name;
        std::optional<DocumentEngine> engine;
        std::string refusal; // invalidInput otherwise
    };
    // There are two refusals: .md, .csv and .txt are told that they are not converted yet, while
    // other extensions are called unsupported. "README" and ".pdf" have no extension by the rules
    // of std::filesystem, and the name with invalid bytes is treated the same way, so these three
    // show a bare dot.
    Case const cases[] = {
        {"Report.PDF", DocumentEngine::MarkItDown, ""},
        {"scan.JPG", DocumentEngine::PaddleOcr, ""},
        {"Scan.PNG", DocumentEngine::PaddleOcr, ""},
        {"a.webp", DocumentEngine::PaddleOcr, ""},
        {"sheet.xls", DocumentEngine::MarkItDown, ""},
        {"page.htm", DocumentEngine::MarkItDown, ""},
        {"notes.md", std::nullopt, "暂不支持转换 .md 格式"},
        {"data.CSV", std::nullopt, "暂不支持转换 .csv 格式"},
        {"notes.txt", std::nullopt, "暂不支持转换 .txt 格式"},
        {"setup.EXE", std::nullopt, "不支持的文件格式: .exe"},
        {"archive.tar.gz", std::nullopt, "不支持的文件格式: .gz"},
        {"README", std::nullopt, "不支持的文件格式: ."},
        {".pdf", std::nullopt, "不支持的文件格式: ."},
        {"scan.\xff\xfe", std::nullopt, "不支持的文件格式: ."},
    };
    for (auto const& c : cases) {
        // Lowercasing comes first, so "Report.PDF" finds its engine and "data.CSV" is refused as
        // .csv.
        auto engine = engine_for_extension(lowercase_extension(fs::path("/p") / c.name));
        if (c.engine) {
            ASSERT_TRUE(engine) << c.name << ": " << engine.error().message();
            EXPECT_EQ(*engine, *c.engine) << c.name;
        } else {
            ASSERT_FALSE(engine) << c.name;
            EXPECT_EQ(engine.error().kind(), AppErrorKind::InvalidInput) << c.name;
            EXPECT_EQ(engine.error().message(), c.refusal) << c.name;
        }
    }
    // The last extension decides: "run.cmd.exe" is no script and "x.pdf.gz" is no PDF. ".bat" is a
    // file name without an extension, so it is no script either.
    for (auto [name, pdf, script] : {std::tuple{"Report.PDF", true, false}, {"ocr.CMD", false, true},
                                     {"run.bat", false, true}, {"run.cmd.exe", false, false},
                                     {"run.command", false, false}, {".bat", false, false}, {"x.pdf.gz", false, false}}) {
        EXPECT_EQ(is_pdf_path(name), pdf) << name;
        EXPECT_EQ(is_batch_script(name), script) << name;
    }
    // Started as it stands on this platform: no interpreter line is built for a script.
    auto command = build_script_command("/opt/ocr.cmd");
    EXPECT_EQ(command.program, "/opt/ocr.cmd");
    EXPECT_TRUE(command.arguments.empty());
}

TEST(DocumentRecords, EngineAndRequestReadersTakeTheDocumentedForms)
{
    struct Case {
        json value;
        std::optional<DocumentEngine> engine; // none with an empty error: null reads as none
        std::string error;
    };
    // The map form {"paddle_ocr": null} reads like the plain string, but a payload other than
    // null, here 1, is refused. Names are case-sensitive.
    Case const cases[] = {
        {nullptr, std::nullopt, ""},
        {"mark_it_down", DocumentEngine::MarkItDown, ""},
        {"paddle_ocr", DocumentEngine::PaddleOcr, ""},
        {{{"paddle_ocr", nullptr}}, DocumentEngine::PaddleOcr, ""},
        {"PADDLE_OCR", std::nullopt, "unknown variant `PADDLE_OCR`, expected `mark_it_down` or `paddle_ocr`"},
        {"tesseract", std::nullopt, "unknown variant `tesseract`, expected `mark_it_down` or `paddle_ocr`"},
        {3, std::nullopt, "invalid type: integer `3`, expected string or map"},
        {{{"paddle_ocr", 1}}, std::nullopt, "invalid type: integer `1`, expected unit variant"},
    };
    for (auto const& c : cases) {
        auto read = read_json<std::optional<DocumentEngine>>(c.value);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << c.value << ": " << read.error();
            EXPECT_EQ(*read, c.engine) << c.value;
        } else {
            ASSERT_FALSE(read) << c.value;
            EXPECT_EQ(read.error(), c.error) << c.value;
        }
    }
    // A null forceEngine reads as no engine, and the unknown key "x" is ignored.
    auto request = read_json<DocumentConvertRequest>(json{{"path", "/p/a.docx"}, {"forceEngine", nullptr}, {"x", 1}});
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->path, "/p/a.docx");
    EXPECT_FALSE(request->force_engine);
    // Refused in turn: a missing path, a path that is a number, an unknown engine, and a bare
    // string in place of the object.
    for (auto const& refused : {json{{"forceEngine", "paddle_ocr"}}, json{{"path", 5}},
                                json{{"path", "/p/a"}, {"forceEngine", "tesseract"}}, json("a.docx")})
        EXPECT_FALSE(read_json<DocumentConvertRequest>(refused)) << refused;
}

TEST(DocumentRecords, ResultReaderIsStrictWhereItMustBe)
{
    struct Case {
        std::string name;
        std::string text;
        std::string error; // empty: readable
    };
    // The cases are raw text because a parsed json value holds one entry per key and could not
    // express a repeated one. Unknown keys pass, but an unknown capability name fails the whole
    // result.
    Case const cases[] = {
        {"no engine", R"({"markdown": "x"})", "missing field `engine`"},
        {"json false kept", R"({"engine": "paddle_ocr", "json": false})", ""},
        {"bbox of four", R"({"engine": "paddle_ocr", "blocks": [{"kind": "t", "bbox": [1, 2.5, 3, 4]}]})", ""},
        {"bbox null", R"({"engine": "paddle_ocr", "tables": [{"bbox": null}]})", ""},
        {"bbox of three", R"({"engine": "paddle_ocr", "blocks": [{"kind": "t", "bbox": [1, 2, 3]}]})", "bbox"},
        {"bbox of five", R"({"engine": "paddle_ocr", "tables": [{"bbox": [1, 2, 3, 4, 5]}]})", "bbox"},
        {"misspelt capability", R"({"engine": "paddle_ocr", "capabilities": ["general_ocr", "General_ocr"]})",
         "unknown variant `General_ocr`"},
        {"repeated key", R"({"engine": "paddle_ocr", "markdown": "a", "markdown": "b"})", "duplicate field `markdown`"},
        {"repeated key in a block", R"({"engine": "paddle_ocr", "blocks": [{"kind": "a", "kind": "b"}]})",
         "duplicate field `kind`"},
        {"extra keys ignored", R"({"engine": "mark_it_down", "pages": 3, "blocks": [{"kind": "t", "font": 1}]})", ""},
        {"asset without path", R"({"engine": "paddle_ocr", "assets": [{"kind": "image"}]})", "missing field `path`"},
        {"trailing text", R"({"engine": "paddle_ocr"} x)", "parse"},
        {"not an object", R"(["paddle_ocr"])", "expected struct DocumentConversionResult"},
    };
    for (auto const& c : cases) {
        auto read = read_document_conversion_result(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(read) << c.name << ": " << read.error();
        } else {
            ASSERT_FALSE(read) << c.name;
            // Looked for inside the message, because the table gives just the telling part of it,
            // such as "bbox".
            EXPECT_NE(read.error().find(c.error), std::string::npos) << c.name << ": " << read.error();
        }
    }
    // The nesting limit at its edge: the outer object and 126 arrays make 127 levels and are read,
    // while one more array makes 128 and is refused.
    auto const deep = std::string(126, '[') + std::string(126, ']');
    EXPECT_TRUE(read_document_conversion_result(R"({"engine": "paddle_ocr", "json": )" + deep + "}"));
    EXPECT_FALSE(read_document_conversion_result(R"({"engine": "paddle_ocr", "json": [)" + deep + "]}"));

    // json values that look empty are kept as they are, null reads as none.
    for (auto const& kept : {json(false), json(0), json(""), json::array(), json::object()}) {
        auto read = read_document_conversion_result(json{{"engine", "paddle_ocr"}, {"json", kept}}.dump());
        // read->json is an optional, so this asks whether a value is present, not whether it is
        // true. That is how false, 0 and "" can pass.
        ASSERT_TRUE(read && read->json) << kept;
        EXPECT_EQ(to_json(*read)["json"].dump(), kept.dump());
    }
    auto null_json = read_document_conversion_result(R"({"engine": "paddle_ocr", "json": null})");
    ASSERT_TRUE(null_json);
    EXPECT_FALSE(null_json->json);
}

TEST(DocumentRecords, WriterKeepsKeyOrderAndWritesEveryKey)
{
    DocumentConversionResult result;
    result.engine = DocumentEngine::PaddleOcr;
    // Comparing the dumped text pins the key order as well as the values. An empty result still
    // writes its eight keys, as null or as an empty list.
    EXPECT_EQ(to_json(result).dump(), R"({"engine":"paddle_ocr","markdown":null,"json":null,"blocks":[],"tables":[],)"
                                      R"("assets":[],"confidence":null,"capabilities":[]})");
    result.blocks.push_back({"line", std::nullopt, std::nullopt, std::nullopt});
    // JSON has no NaN or infinity, so this coordinate and the confidence set below are written as
    // null. The box keeps its four places, so the other coordinates do not shift.
    result.tables.push_back({"<table/>", std::nullopt, 0.5, BoundingBox{1, std::nan(""), 3, 4}});
    result.assets.push_back({"image", "images/p1.png"});
    result.confidence = std::numeric_limits<double>::infinity();
    // The numbers are positions in the vocabulary: 24 is written as browser_ocr and 0 as
    // general_ocr. Order and repeats must survive, so the writer may neither sort nor merge.
    result.capabilities = {DocumentCapability{24}, DocumentCapability{0}, DocumentCapability{0}};
    EXPECT_EQ(to_json(result).dump(),
              R"({"engine":"paddle_ocr","markdown":null,"json":null,)"
              R"("blocks":[{"kind":"line","text":null,"confidence":null,"bbox":null}],)"
              R"("tables":[{"html":"<table/>","markdown":null,"confidence":0.5,"bbox":[1.0,null,3.0,4.0]}],)"
              R"("assets":[{"kind":"image","path":"images/p1.png"}],"confidence":null,)"
              R"("capabilities":["browser_ocr","general_ocr","general_ocr"]})");
}

TEST(PaddleOcrOutput, IsAcceptedOnlyUnderItsRules)
{
    auto const limit = max_paddleocr_output_bytes;
    // Trailing spaces are legal JSON, so the text stays readable at any size and its length alone
    // decides. The size must not be below the text's own length, or the unsigned subtraction wraps
    // around.
    auto const padded = [](std::size_t size) {
        std::string text = R"({"engine": "paddle_ocr", "markdown": "x"})";
        return text + std::string(size - text.size(), ' ');
    };
    auto const with_asset = [](std::string const& path) {
        return json{{"engine", "paddle_ocr"}, {"markdown", "x"}, {"assets", {{{"kind", "image"}, {"path", path}}}}}.dump();
    };
    struct Case {
        std::string name;
        // Filled in the order standard output, standard error, whether the run succeeded and,
        // where given, whether it was stopped at the output cap.
        ComponentOutput output;
        std::string error; // empty: accepted
    };
    std::vector<Case> cases = {
        {"failed with detail", {R"({"engine": "paddle_ocr", "markdown": "x"})", "boom", false},
         "PaddleOCR 转换失败: 组件执行失败，错误详情已隐藏"},
        {"failed without detail", {R"({"engine": "paddle_ocr", "markdown": "x"})", "", false},
         "PaddleOCR 转换失败: 组件未返回错误详情"},
        {"exactly the limit", {padded(limit), "", true}, ""},
        {"one byte over", {padded(limit + 1), "", true}, "PaddleOCR 输出超过 2048KB"},
        {"stopped at the cap", {"", "", false, true}, "PaddleOCR 输出超过 2048KB"},
        {"no engine", {R"({"markdown": "x"})", "", true}, "PaddleOCR 输出不是合法 JSON: missing field `engine`"},
        {"blank markdown with assets",
         {R"({"engine": "paddle_ocr", "markdown": " \n\u3000", "assets": [{"kind": "i", "path": "a.png"}]})", "", true},
         "PaddleOCR 没有可审核内容，请检查输入文件或模型输出"},
        {"json false is content", {R"({"engine": "paddle_ocr", "json": false})", "", true}, ""},
        {"empty json object is content", {R"({"engine": "paddle_ocr", "markdown": " ", "json": {}})", "", true}, ""},
        {"one block is content", {R"({"engine": "paddle_ocr", "blocks": [{"kind": "t"}]})", "", true}, ""},
    };
    for (auto const* safe : {"images/p1.png", "./p1.png", "a//b.png", "."})
        cases.push_back({std::string("safe ") + safe, {with_asset(safe), "", true}, ""});
    // Paths are judged as written, without resolving them: "a/../b.png" would end up inside its
    // folder and is still refused for its "..". Backslashes and drive prefixes are refused too,
    // although a POSIX file name may contain them. The path is repeated in the message, so for the
    // empty one nothing follows the colon.
    for (auto const* unsafe : {"", "../p1.png", "a/../b.png", "/p1.png", "\\p1.png", "C:p1.png", "C:\\p1.png"})
        cases.push_back({std::string("unsafe ") + unsafe, {with_asset(unsafe), "", true},
                         std::string("PaddleOCR 资源路径不安全: ") + unsafe});
    for (auto const& c : cases) {
        auto accepted = parse_paddleocr_output(c.output);
        if (c.error.empty()) {
            EXPECT_TRUE(accepted) << c.name << ": " << accepted.error().message();
        } else {
            ASSERT_FALSE(accepted) << c.name;
            EXPECT_EQ(accepted.error().kind(), AppErrorKind::Other) << c.name;
            EXPECT_EQ(accepted.error().message(), c.error) << c.name;
        }
    }

    // The engine is always OCR's; an empty capability list becomes the whole vocabulary, a given
    // one stays as written.
    auto filled = parse_paddleocr_output({R"({"engine": "mark_it_down", "markdown": "x"})", "", true});
    ASSERT_TRUE(filled);
    auto written = to_json(*filled);
    EXPECT_EQ(written["engine"], "paddle_ocr");
    EXPECT_EQ(written["capabilities"].get<std::vector<std::string>>(), all_capability_names());
    auto given = parse_paddleocr_output({R"({"engine": "paddle_ocr", "markdown": "  x ", "capabilities": ["chat_ocr"]})",
                                         "", true});
    ASSERT_TRUE(given);
    EXPECT_EQ(to_json(*given)["capabilities"], nlohmann::ordered_json::array({"chat_ocr"}));
    // The check for blank text must not trim what is stored: the spaces around x stay.
    EXPECT_EQ(given->markdown, "  x ");
    // The first unsafe asset is named, later ones are not looked at.
    auto two = parse_paddleocr_output(
        {R"({"engine": "paddle_ocr", "markdown": "x", "assets": [{"kind": "i", "path": "ok.png"},)"
         R"({"kind": "i", "path": "/a"}, {"kind": "i", "path": "../b"}]})",
         "", true});
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().message(), "PaddleOCR 资源路径不安全: /a");
}

// A data directory with the fake runtime and packs, and a project folder.
class DocumentConversion : public ::testing::Test {
protected:
    // The environment variable belongs to the whole process, so it is cleared before and after a
    // test. A value left behind would send a later conversion to the override instead of the fake
    // pack. EXPECT is used because ASSERT cannot return from a constructor.
    DocumentConversion()
    {
        testing::lay_out_fake_doc_ai(data);
        fs::create_directories(project);
        EXPECT_TRUE(projects.add_root(project));
        ::unsetenv("TARVEX_PADDLEOCR_CMD");
    }
    ~DocumentConversion() override { ::unsetenv("TARVEX_PADDLEOCR_CMD"); }

    // Returns the canonical path because the run logs name files in that form; expected log lines
    // would differ if the temporary folder were reached through a link. The file has to be written
    // first, since canonical() fails on a missing one.
    fs::path document(std::string const& name, std::string const& bytes = "document")
    {
        testing::write_file(project / name, bytes);
        return fs::canonical(project / name);
    }
    // Takes the full route: the project check, the choice of engine by extension or by force, and
    // the fallback for PDFs.
    Result<DocumentConversionResult> convert(std::string path, std::optional<DocumentEngine> force = std::nullopt)
    {
        return testing::run(runtime, convert_document({std::move(path), force}, app, projects));
    }
    // Calls the OCR step directly, without the project check or the choice of engine, and with a
    // timeout set by the test.
    Result<DocumentConversionResult> ocr(fs::path const& path, std::chrono::milliseconds timeout)
    {
        return testing::run(runtime, convert_with_paddleocr(path, app, {timeout}));
    }
    void plan(std::string const& id, json const& entry) { testing::plan_fake_doc_ai(data, id, entry); }
    // The log has one line per run, the engine's name and the file's path, and is empty when
    // nothing ran. The tests use it to prove that an engine was not started.
    std::string runs(std::string const& id) { return testing::fake_doc_ai_runs(data, id); }
    // An override script, executable unless told otherwise.
    fs::path script(std::string const& body, fs::perms mode = fs::perms::owner_all)
    {
        auto const path = scratch.path() / ("ocr-override-" + std::to_string(++scripts));
        testing::write_file(path, "#!/bin/sh\n" + body);
        fs::permissions(path, mode);
        return path;
    }

    int scripts = 0;
    // The order of declaration matters from here on: the two paths are built from scratch, and app
    // keeps a pointer to runtime. Members are destroyed in reverse, so app goes before runtime and
    // the temporary directory outlives them both.
    testing::TempDirectory scratch;
    fs::path data = scratch.path() / "data";
    fs::path project = scratch.path() / "project";
    Runtime runtime{2, 1};
    shell::AppHandle app{shell::AppServices{.runtime = &runtime, .data_dir = data}};
    project_context::LocalProjectPermissionState projects;
    // Must hold no single quote, because the override scripts put it between single quotes in an
    // echo.
    std::string const valid_ocr = R"({"engine": "paddle_ocr", "markdown": "scanned", "confidence": 0.9})";
};

TEST_F(DocumentConversion, MarkItDownGivesItsResultAndAPdfFallsBackToOcr)
{
    auto const docx = document("a.docx");
    // The line breaks at both ends must be trimmed, while the blank line between title and body
    // stays.
    plan("doc-ai", {{"markitdown", {{"stdout", "\n# Title\n\nbody\n"}}}});
    auto converted = convert(docx.string());
    ASSERT_TRUE(converted) << converted.error().message();
    EXPECT_EQ(to_json(*converted).dump(), R"({"engine":"mark_it_down","markdown":"# Title\n\nbody","json":null,)"
                                          R"("blocks":[],"tables":[],"assets":[],"confidence":null,"capabilities":[]})");

    auto const pdf = document("bad.PDF");
    // This plan replaces the first one and stays for the rest of the test, so the .docx converted
    // again at the end fails as well.
    plan("doc-ai", {{"markitdown", {{"exit", 1}, {"stderr", "secret-7f3a"}}}});
    plan("doc-ai-ocr", {{"paddleocr", {{"stdout", valid_ocr}}}});
    auto fell_back = convert(pdf.string());
    ASSERT_TRUE(fell_back) << fell_back.error().message();
    EXPECT_EQ(fell_back->engine, DocumentEngine::PaddleOcr);
    EXPECT_EQ(fell_back->markdown, "scanned");
    EXPECT_EQ(fell_back->confidence, 0.9);

    // Both fail: MarkItDown's error stands and neither standard error is shown.
    plan("doc-ai-ocr", {{"paddleocr", {{"exit", 1}, {"stderr", "secret-ocr"}}}});
    auto both = convert(pdf.string());
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message(), "MarkItDown 转换失败: 组件执行失败，错误详情已隐藏");
    // One line for each OCR attempt: the fallback that succeeded and the one that failed.
    EXPECT_EQ(runs("doc-ai-ocr"), "paddleocr " + pdf.string() + "\npaddleocr " + pdf.string() + "\n");

    // A .docx that MarkItDown cannot read is not tried with OCR.
    auto docx_failed = convert(docx.string());
    ASSERT_FALSE(docx_failed);
    // Still the length of two lines, so the failed .docx started no third OCR run.
    EXPECT_EQ(runs("doc-ai-ocr").size(), 2 * ("paddleocr " + pdf.string() + "\n").size());
}

TEST_F(DocumentConversion, AForcedEngineRunsAloneWhateverTheExtension)
{
    auto const docx = document("a.docx");
    plan("doc-ai-ocr", {{"paddleocr", {{"stdout", valid_ocr}}}});
    auto forced_ocr = convert(docx.string(), DocumentEngine::PaddleOcr);
    ASSERT_TRUE(forced_ocr) << forced_ocr.error().message();
    EXPECT_EQ(forced_ocr->engine, DocumentEngine::PaddleOcr);
    // The empty log shows that MarkItDown was not even tried first, although .docx would normally
    // go to it.
    EXPECT_EQ(runs("doc-ai"), "");

    // Without force, .txt is refused by the extension table; forcing an engine passes that table
    // by.
    auto const notes = document("notes.txt");
    EXPECT_TRUE(convert(notes.string(), DocumentEngine::PaddleOcr));

    auto const pdf = document("scan.pdf");
    // There is no standard error here, so the message says that no detail came back instead of
    // saying that it is hidden.
    plan("doc-ai", {{"markitdown", {{"exit", 2}}}});
    auto forced_markitdown = convert(pdf.string(), DocumentEngine::MarkItDown);
    ASSERT_FALSE(forced_markitdown);
    EXPECT_EQ(forced_markitdown.error().message(), "MarkItDown 转换失败: 组件未返回错误详情");
    // scan.pdf is absent from the log: when MarkItDown is forced, its failure on a PDF does not
    // lead to OCR.
    EXPECT_EQ(runs("doc-ai-ocr"), "paddleocr " + docx.string() + "\npaddleocr " + notes.string() + "\n");
}

TEST_F(DocumentConversion, PathsAreJudgedInCanonicalForm)
{
    auto const docx = document("sub/a.docx");
    plan("doc-ai", {{"markitdown", {{"stdout", "text"}}}});
    auto through_dots = convert((project / "sub" / ".." / "sub" / "a.docx").string());
    ASSERT_TRUE(through_dots) << through_dots.error().message();
    // The engine was given the canonical path, not the spelling with dots that was passed in.
    EXPECT_EQ(runs("doc-ai"), "markitdown " + docx.string() + "\n");

    testing::write_file(scratch.path() / "outside" / "x.pdf", "pdf");
    // The second spelling begins with the project's own path and leaves it through "..", so
    // comparing the raw text with the root would accept it.
    for (auto const& outside : {(scratch.path() / "outside" / "x.pdf").string(),
                                (project / ".." / "outside" / "x.pdf").string()}) {
        auto refused = convert(outside);
        ASSERT_FALSE(refused) << outside;
        EXPECT_EQ(format_app_error(refused.error()), "安全沙箱违规: 路径不在已添加的本地项目内");
    }
    // The log still has its one earlier line, so both refusals came before an engine was started.
    EXPECT_EQ(runs("doc-ai"), "markitdown " + docx.string() + "\n");
    EXPECT_EQ(runs("doc-ai-ocr"), "");

    // The same file was converted earlier in this test, so the installed runtime must be looked up
    // for the new conversion and not remembered from the last one.
    fs::remove(data / "runtimes" / "python" / "current.json");
    auto no_runtime = convert(docx.string());
    ASSERT_FALSE(no_runtime);
    EXPECT_EQ(no_runtime.error().message(), "Tarvex 专用 Python Runtime 未安装，请先在设置里启用运行环境");
}

TEST_F(DocumentConversion, TheOverrideCommandRunsWithoutAShell)
{
    // Quotes, "&", "%" and "$" reach the program as one argument, never interpreted.
    auto const image = document("it's \"a\" & 100% $HOME.png");
    auto const seen = scratch.path() / "seen";
    ::setenv("TARVEX_PADDLEOCR_CMD",
             script("printf '%s' \"$1\" > '" + seen.string() + "'\necho '" + valid_ocr + "'\n").c_str(), 1);
    // setenv has copied the value, so the temporary path from script() need not live on.
    auto converted = ocr(image, std::chrono::seconds(30));
    ASSERT_TRUE(converted) << converted.error().message();
    EXPECT_EQ(converted->markdown, "scanned");
    // The script stores its first argument with printf '%s', which adds no newline, so the file
    // equals the path byte for byte.
    EXPECT_EQ(testing::read_file(seen), image.string());
    EXPECT_EQ(runs("doc-ai-ocr"), "");

    struct Case {
        std::string name;
        std::string value;
        std::string prefix;
    };
    // An empty value still counts as set: it fails to start instead of leaving the work to the
    // component. The failed run prints a valid result before it exits with 1, and the exit status
    // outweighs that result.
    Case const cases[] = {
        {"empty value", "", "PaddleOCR 启动失败: No such file or directory"},
        {"not executable", script("exit 0\n", fs::perms::owner_read | fs::perms::owner_write).string(),
         "PaddleOCR 启动失败: "},
        {"missing program", (scratch.path() / "nowhere").string(), "PaddleOCR 启动失败: "},
        {"failed run", script("echo '" + valid_ocr + "'\necho oops >&2\nexit 1\n").string(),
         "PaddleOCR 转换失败: 组件执行失败，错误详情已隐藏"},
    };
    for (auto const& c : cases) {
        ::setenv("TARVEX_PADDLEOCR_CMD", c.value.c_str(), 1);
        auto failed = ocr(image, std::chrono::seconds(30));
        ASSERT_FALSE(failed) << c.name;
        // Compared as a prefix, because some rows leave out the system's reason that follows the
        // colon.
        EXPECT_TRUE(failed.error().message().starts_with(c.prefix)) << c.name << ": " << failed.error().message();
    }
    // The component is never tried while the variable is set.
    EXPECT_EQ(runs("doc-ai-ocr"), "");
}

TEST_F(DocumentConversion, AHangingOcrProgramEndsWithItsChildren)
{
    auto const image = document("scan.png");
    // The script starts a 600-second sleep in the background, records its process id from $! and
    // waits for it, so both the shell and its child would outlast the timeout.
    auto const pid_file = scratch.path() / "child.pid";
    ::setenv("TARVEX_PADDLEOCR_CMD",
             script("/bin/sleep 600 &\necho $! > '" + pid_file.string() + "'\nwait\n").c_str(), 1);
    auto const started = std::chrono::steady_clock::now();
    auto hung = ocr(image, std::chrono::milliseconds(800));
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().message(), "PaddleOCR 转换超时");
    // Far below the 600 seconds of the sleep. The sleep inherits the script's standard output, so
    // ending the shell alone and reading on to the end of the pipe would block until the sleep
    // finished.
    EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(std::chrono::seconds(10)));
    // Relies on the script having written the id within the 800 ms, since stoi throws on an empty
    // text.
    auto const child = std::stoi(testing::read_file(pid_file));
    EXPECT_FALSE(testing::process_alive(child));

    // The same through the component runner, whose tree is ended too.
    ::unsetenv("TARVEX_PADDLEOCR_CMD");
    // With the variable unset the call goes to the component. The lower-case name in the timeout
    // message below tells this route from the override.
    plan("doc-ai-ocr", {{"paddleocr", {{"sleep", 600}, {"child_pid_file", pid_file.string()}}}});
    auto component_hung = ocr(image, std::chrono::milliseconds(1500));
    ASSERT_FALSE(component_hung);
    EXPECT_EQ(component_hung.error().message(), "paddleocr 转换超时");
    EXPECT_FALSE(testing::process_alive(std::stoi(testing::read_file(pid_file))));
}

// Reads this process's peak resident memory in KiB from Linux's VmHWM line, or gives 0 when the
// line is missing. Freeing memory does not lower the peak, so a buffer held for a moment still
// shows. It is marked maybe_unused because the bound that uses it is left out under
// AddressSanitizer.
[[maybe_unused]] long peak_resident_kib()
{
    auto const status = testing::read_file("/proc/self/status");
    auto const at = status.find("VmHWM:");
    // The 6 skips "VmHWM:"; stol then passes over the blanks and stops before the unit.
    return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

TEST_F(DocumentConversion, OversizedOutputIsCutOffWithoutBeingHeld)
{
    auto const image = document("scan.png");
    auto const pdf = document("big.pdf");
    // Taken before either engine runs, so the difference at the end covers both. Its bound of 100
    // * 1024 KiB is 100 MiB, half of a single output.
    [[maybe_unused]] auto const before = peak_resident_kib();
    // 200 MiB from each engine: OCR stops at its cap at once, MarkItDown keeps its head only.
    plan("doc-ai-ocr", {{"paddleocr", {{"stdout", std::string(1 << 20, 'x')}, {"repeat", 200}}}});
    plan("doc-ai", {{"markitdown", {{"stdout", std::string(1 << 20, 'a')}, {"repeat", 200}}}});
    auto const started = std::chrono::steady_clock::now();
    auto recognised = ocr(image, std::chrono::seconds(60));
    ASSERT_FALSE(recognised);
    EXPECT_EQ(recognised.error().message(), "PaddleOCR 输出超过 2048KB");
    EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(std::chrono::seconds(10)));

    auto converted = convert(pdf.string(), DocumentEngine::MarkItDown);
    ASSERT_TRUE(converted) << converted.error().message();
    // Too much output is an error for OCR, whose cut JSON could not be parsed, but a success for
    // MarkItDown: the first max_markitdown_output_bytes bytes are kept and the notice is appended
    // after them, on top of that limit.
    EXPECT_EQ(*converted->markdown, std::string(max_markitdown_output_bytes, 'a') + std::string(markitdown_cut_notice));
    // Neither output was held whole: the peak grew by far less than one of them. AddressSanitizer
    // keeps freed pieces in its quarantine (up to 256 MiB), so there the peak measures the
    // quarantine, not what the conversion holds; the cut-offs above are checked either way.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peak_resident_kib() - before, 100 * 1024);
#endif
}

} // namespace
} // namespace tarvex::office_runtime
