// Document conversion end to end: document_convert through tarvex-invoke on a data directory
// with the fake runtime and packs, an added project, and OCR override scripts.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "e2e/process_runner.hpp"
#include "python_runtime/fake_update_host.hpp"
#include "support/fake_doc_ai.hpp"
#include "support/files.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

class DocumentConvertCommand : public ::testing::Test {
protected:
    void SetUp() override { lay_out_fake_doc_ai(data()); }

    DocumentConvertCommand()
    {
        for (auto const* name : {"a.docx", "notes.txt", "README", "archive.zip", "scan.JPG", "bad.pdf"})
            write_file(folder() / name, "document");
        project = fs::canonical(folder());
    }

    fs::path data() const { return root.path() / "data"; }
    fs::path folder() const { return root.path() / "folder"; }
    std::string in_project(std::string const& name) const { return (project / name).string(); }

    static json convert(json request) { return command("document_convert", {{"request", std::move(request)}}); }

    // A run of `commands` on `data_dir`, after the project was added.
    ProcessOptions run_of(std::vector<json> const& commands, std::map<std::string, std::string> env,
                          fs::path const& data_dir) const
    {
        ProcessOptions options;
        options.args = {"--data-dir", data_dir.string()};
        options.env = std::move(env);
        for (auto const* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
            options.env.try_emplace(name, (root.path() / "home" / name).string());
        options.env.try_emplace("TARVEX_DIAGNOSTIC_LOG_DIR", (data_dir / "logs").string());
        options.input = command("project_context_add_project", {{"path", folder().string()}}).dump() + "\n";
        for (auto const& line : commands)
            options.input += line.dump() + "\n";
        return options;
    }

    // The answers of one run in their own key order, after the project was added.
    std::vector<ordered_json> run(std::vector<json> commands, std::map<std::string, std::string> env = {})
    {
        auto ran = run_process(tarvex_invoke_binary(), run_of(commands, std::move(env), data()));
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
        outputs += ran.out + ran.err;
        std::vector<ordered_json> answers;
        std::size_t start = 0;
        while (start < ran.out.size()) {
            auto end = ran.out.find('\n', start);
            auto line = ordered_json::parse(ran.out.substr(start, end - start), nullptr, false);
            start = end == std::string::npos ? ran.out.size() : end + 1;
            if (!line.is_discarded() && !line.contains("event"))
                answers.push_back(std::move(line));
        }
        EXPECT_EQ(answers.size(), commands.size() + 1) << ran.out << ran.err;
        if (!answers.empty())
            answers.erase(answers.begin());
        answers.resize(commands.size());
        return answers;
    }

    // An OCR override that prints `output` and exits with `code`.
    std::map<std::string, std::string> ocr_script(std::string const& output, int code = 0)
    {
        auto const path = root.path() / ("ocr-" + std::to_string(++scripts));
        write_file(path, "#!/bin/sh\ncat <<'EOF'\n" + output + "\nEOF\necho secret-7f3a >&2\nexit " +
                             std::to_string(code) + "\n");
        fs::permissions(path, fs::perms::owner_all);
        return {{"TARVEX_PADDLEOCR_CMD", path.string()}};
    }

    TempDir root;
    fs::path project;
    std::string outputs; // every run's output streams, for what must never show
    int scripts = 0;
};

TEST_F(DocumentConvertCommand, RefusesWhatItCannotConvertAndConvertsWithMarkItDown)
{
    plan_fake_doc_ai(data(), "doc-ai", {{"markitdown", {{"stdout", "# Title\n\nbody\n"}}}});
    auto answers = run({convert({{"path", "/tmp/x.pdf"}}), convert({{"path", in_project("notes.txt")}}),
                        convert({{"path", in_project("README")}}), convert({{"path", in_project("archive.zip")}}),
                        convert({{"path", in_project("a.docx")}, {"forceEngine", "tesseract"}}),
                        convert({{"path", in_project("a.docx")}}),
                        convert({{"path", in_project("a.docx")}, {"forceEngine", nullptr}})});
    EXPECT_EQ(answers[0].dump(), R"({"err":"安全沙箱违规: 路径不在已添加的本地项目内"})");
    EXPECT_EQ(answers[1].dump(), R"({"err":"非法输入: 暂不支持转换 .txt 格式"})");
    EXPECT_EQ(answers[2].dump(), R"({"err":"非法输入: 不支持的文件格式: ."})");
    EXPECT_EQ(answers[3].dump(), R"({"err":"非法输入: 不支持的文件格式: .zip"})");
    auto const unknown = answers[4].value("err", "");
    EXPECT_NE(unknown.find("mark_it_down"), std::string::npos) << answers[4];
    EXPECT_NE(unknown.find("paddle_ocr"), std::string::npos) << answers[4];
    auto const converted = R"({"ok":{"engine":"mark_it_down","markdown":"# Title\n\nbody","json":null,"blocks":[],)"
                           R"("tables":[],"assets":[],"confidence":null,"capabilities":[]}})";
    EXPECT_EQ(answers[5].dump(), converted);
    EXPECT_EQ(answers[6].dump(), converted);
    // The refused requests started nothing.
    EXPECT_EQ(fake_doc_ai_runs(data(), "doc-ai"),
              "markitdown " + in_project("a.docx") + "\nmarkitdown " + in_project("a.docx") + "\n");

    plan_fake_doc_ai(data(), "doc-ai", {{"markitdown", {{"stdout", std::string(600'000, 'a')}}}});
    auto cut = run({convert({{"path", in_project("a.docx")}})});
    EXPECT_EQ(cut[0]["ok"]["markdown"], std::string(524'288, 'a') + "\n…（文档转换结果较长，已截断）");

    fs::remove(data() / "runtimes" / "python" / "current.json");
    auto missing = run({convert({{"path", in_project("a.docx")}})});
    EXPECT_EQ(missing[0].dump(), R"({"err":"Tarvex 专用 Python Runtime 未安装，请先在设置里启用运行环境"})");
}

TEST_F(DocumentConvertCommand, OcrOutputIsAcceptedAndAPdfFallsBackWithoutShowingStandardError)
{
    plan_fake_doc_ai(data(), "doc-ai", {{"markitdown", {{"exit", 1}, {"stderr", "secret-7f3a"}}}});
    auto ocr = run({convert({{"path", in_project("scan.JPG")}}), convert({{"path", in_project("bad.pdf")}})},
                   ocr_script(R"({"engine":"mark_it_down","markdown":"x"})"));
    ASSERT_TRUE(ocr[0].contains("ok")) << ocr[0];
    EXPECT_EQ(ocr[0]["ok"]["engine"], "paddle_ocr");
    std::vector<std::string> names;
    for (auto const& name : ocr[0]["ok"]["capabilities"])
        names.push_back(name.get<std::string>());
    ASSERT_EQ(names.size(), 26u);
    EXPECT_EQ(names.front(), "general_ocr");
    EXPECT_EQ(names[13], "chart_parsing");
    EXPECT_EQ(names.back(), "serving_integration");
    EXPECT_EQ(ocr[1], ocr[0]);

    auto unsafe = run({convert({{"path", in_project("scan.JPG")}})},
                      ocr_script(R"({"engine":"paddle_ocr","markdown":"x","assets":[{"kind":"image","path":"../x.png"}]})"));
    EXPECT_EQ(unsafe[0].dump(), R"({"err":"PaddleOCR 资源路径不安全: ../x.png"})");

    auto both = run({convert({{"path", in_project("bad.pdf")}})}, ocr_script(R"({"engine":"paddle_ocr"})", 1));
    EXPECT_EQ(both[0].dump(), R"({"err":"MarkItDown 转换失败: 组件执行失败，错误详情已隐藏"})");

    EXPECT_EQ(outputs.find("secret-7f3a"), std::string::npos);
    for (auto const& entry : fs::recursive_directory_iterator(data() / "logs")) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(read_file(entry.path()).find("secret-7f3a"), std::string::npos) << entry.path();
        }
    }
}

// The OCR command's copy of the document lies in its tree's own scratch folder: a quit during the
// conversion leaves nothing of it, a kill leaves it only until the next start, and a start beside
// a program still converting keeps that program's folder.
TEST_F(DocumentConvertCommand, AQuitOrAKillDuringAConversionLeavesNoScratchFolder)
{
    auto const temporary = root.path() / "tmp";
    fs::create_directories(temporary);
    auto const named = root.path() / "scratch-named";
    auto const ocr = root.path() / "slow-ocr";
    write_file(ocr, "#!/bin/sh\ncp \"$1\" \"$TMPDIR/copy\"\necho \"$TMPDIR\" > '" + named.string() + ".part'\nmv '" +
                        named.string() + ".part' '" + named.string() + "'\nexec sleep 600\n");
    fs::permissions(ocr, fs::perms::owner_all);
    std::map<std::string, std::string> const env{{"TMPDIR", temporary.string()}, {"TARVEX_PADDLEOCR_CMD", ocr.string()}};
    auto converting = convert({{"path", in_project("scan.JPG")}});
    converting["detach"] = "at_exit";
    auto scratch_of_the_run = [&] {
        auto text = read_file(named);
        return fs::path(text.substr(0, text.find('\n')));
    };

    for (int const ending : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(ending == SIGTERM ? "a quit" : "a kill");
        fs::remove(named);
        std::optional<bool> kept_beside;
        auto options = run_of({converting}, env, data());
        options.signal = ProcessOptions::Signal{
            .number = ending, .when = [&](std::string const&) {
                if (!fs::exists(named))
                    return false;
                if (ending == SIGTERM && !kept_beside) {
                    // Another program starts and ends meanwhile, on a data folder of its own.
                    auto beside = run_process(tarvex_invoke_binary(), run_of({}, env, root.path() / "other-data"));
                    EXPECT_EQ(beside.exit_code, 0) << beside.err;
                    kept_beside = fs::exists(scratch_of_the_run() / "copy");
                }
                return true;
            }};
        auto ran = run_process(tarvex_invoke_binary(), options);
        ASSERT_TRUE(fs::exists(named)) << "the OCR command never ran\n" << ran.out << ran.err;
        auto const scratch = scratch_of_the_run();
        EXPECT_TRUE(scratch.filename().string().starts_with("tarvex-scratch-")) << scratch;
        if (ending == SIGTERM) {
            EXPECT_EQ(ran.exit_code, 0) << ran.err;
            EXPECT_EQ(kept_beside, true) << "a start beside took a running program's folder";
            EXPECT_FALSE(fs::exists(scratch)) << "the quit left the conversion's scratch folder";
            continue;
        }
        EXPECT_EQ(ran.end_signal, SIGKILL);
        EXPECT_TRUE(fs::exists(scratch / "copy")) << "nothing removes what a killed program held";
        auto next = run_process(tarvex_invoke_binary(), run_of({}, env, data()));
        EXPECT_EQ(next.exit_code, 0) << next.err;
        EXPECT_FALSE(fs::exists(scratch)) << "the next start left what the killed program held";
    }
    EXPECT_EQ(entry_names(temporary), std::vector<std::string>{});
}

// The doc-ai pack the project builds, installed by the program's own commands from a loopback
// host, in place of the fakes.
class DocumentConvertWithTheBuiltPack : public DocumentConvertCommand {
protected:
    void SetUp() override {}
};

TEST_F(DocumentConvertWithTheBuiltPack, ConvertsWordWithItsTitleAndWholeSheetsAndRefusesSlides)
{
    auto const out = root.path() / "pack";
    auto const script = fs::path(TARVEX_SOURCE_DIR) / "scripts" / "build_doc_ai_pack.sh";
    ASSERT_EQ(std::system(("'" + script.string() + "' '" + out.string() + "' >/dev/null").c_str()), 0);
    auto const pack = read_file(out / "doc-ai-1.0.0-linux-x86_64.tar.gz");
    auto facts = json::parse(read_file(out / "doc-ai-1.0.0.json"));
    Runtime runtime{1, 1};
    python_runtime::testing::FakeHost host(runtime);
    host.set("/doc-ai.tar.gz", {200, pack});
    facts["url"] = host.url("/doc-ai.tar.gz");
    host.set("/manifest.json",
             {200, json{{"components",
                         {{"doc-ai", {{"version", "1.0.0"}, {"min_app_version", "0.5.0"},
                                      {"platforms", {{"linux-x86_64", facts}}}}}}}}
                       .dump()});

    // A sheet of 3 x 3 cells that states a size of 2 x 2, as files other programs write carry.
    write_file(root.path() / "sheet.py",
               "import zipfile, openpyxl\n"
               "w = openpyxl.Workbook(); w.active.title = 'Sheet1'\n"
               "for r in range(1, 4):\n"
               "    w.active.append(['%d%d' % (r, c) for c in range(1, 4)])\n"
               "w.save('whole.xlsx')\n"
               "with zipfile.ZipFile('whole.xlsx') as src, zipfile.ZipFile('sheet.xlsx', 'w') as dst:\n"
               "    for item in src.infolist():\n"
               "        data = src.read(item.filename)\n"
               "        if item.filename == 'xl/worksheets/sheet1.xml':\n"
               "            data = data.replace(b'<dimension ref=\"A1:C3\"/>', b'<dimension ref=\"A1:B2\"/>')\n"
               "            assert b'A1:B2' in data\n"
               "        dst.writestr(item, data)\n");
    auto const made = "cd '" + project.string() + "' && printf '# Title\n\nbody' | /usr/bin/pandoc -o real.docx && " +
                      "/usr/bin/python3 '" + (root.path() / "sheet.py").string() + "' && " +
                      "/usr/bin/python3 -c \"import docx; d = docx.Document(); d.add_heading('Moving Plan 2027', 0); " +
                      "d.add_paragraph('Pack the kitchen first.'); d.save('titled.docx')\"";
    ASSERT_EQ(std::system(made.c_str()), 0);
    write_file(project / "deck.pptx", "PK slides");
    // A document whose only text is in a text box, and an .xls book of dates and whole numbers.
    auto const fixtures = fs::path(TARVEX_SOURCE_DIR) / "tests" / "fixtures" / "doc-ai";
    fs::copy_file(fixtures / "text-box.docx", project / "boxed.docx");
    fs::copy_file(fixtures / "dates-1900.xls", project / "dates.xls");
    // A header and a word typed in the sheet's last row: the word is within the text's bound.
    write_file(root.path() / "far.xml", R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Name</t></is></c></row>)"
                                        R"(<row r="1048576"><c r="A1048576" t="inlineStr"><is><t>last</t></is></c></row>)");
    ASSERT_EQ(std::system(("/usr/bin/python3 '" + (fixtures / "make_book.py").string() + "' '" +
                           (project / "far.xlsx").string() + "' '" + (root.path() / "far.xml").string() + "'")
                              .c_str()),
              0);
    auto answers = run({command("python_runtime_download"), command("plugin_update_markitdown"),
                        convert({{"path", in_project("real.docx")}}), convert({{"path", in_project("sheet.xlsx")}}),
                        convert({{"path", in_project("deck.pptx")}}), convert({{"path", in_project("titled.docx")}}),
                        convert({{"path", in_project("boxed.docx")}}), convert({{"path", in_project("dates.xls")}}),
                        convert({{"path", in_project("far.xlsx")}})},
                       {{"PATH", "/usr/bin:/bin"},
                        {"TARVEX_PYTHON_COMPONENT_MANIFEST", host.url("/manifest.json")},
                        {"TARVEX_PYTHON_RUNTIME_MANIFEST", host.url("/no-runtime.json")}});
    ASSERT_TRUE(answers[0].contains("ok")) << answers[0];
    ASSERT_TRUE(answers[1].contains("ok")) << answers[1];
    EXPECT_EQ(answers[2]["ok"]["markdown"], "# Title\n\nbody") << answers[2];
    EXPECT_EQ(answers[3]["ok"]["markdown"],
              "## Sheet1\n\n| 11 | 12 | 13 |\n| --- | --- | --- |\n| 21 | 22 | 23 |\n| 31 | 32 | 33 |")
        << answers[3];
    EXPECT_EQ(answers[4].dump(), R"({"err":"MarkItDown 转换失败: 组件执行失败，错误详情已隐藏"})");
    // Word's Title paragraph is the document's first line, not metadata left behind.
    EXPECT_EQ(answers[5]["ok"]["markdown"], "# Moving Plan 2027\n\nPack the kitchen first.") << answers[5];
    EXPECT_EQ(answers[6]["ok"]["markdown"], "Datum plane") << answers[6];
    EXPECT_EQ(answers[7]["ok"]["markdown"], "## Sheet1\n\n| 2021-01-01 | 15 |\n| --- | --- |\n"
                                            "| 2021-01-02 | 16 |\n| 255:10:10 | 17 |")
        << answers[7];
    EXPECT_EQ(answers[8]["ok"]["markdown"], "## Sheet1\n\n| Name |\n| --- |\n| (rows 2:1048575 empty) |\n| last |")
        << answers[8].dump().substr(0, 300);
}

} // namespace
} // namespace tarvex::testing
