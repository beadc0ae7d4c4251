// The doc-ai pack that scripts/build_doc_ai_pack.sh builds: it installs like any signed pack
// and answers the runner's calls.

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "core/install_verify.hpp"
#include "core/json.hpp"
#include "platform/shell/app_handle.hpp"
#include "python_runtime/component_install.hpp"
#include "python_runtime/components.hpp"
#include "python_runtime/signing.hpp"
#include "support/files.hpp"
#include "support/temp_database.hpp"

namespace tarvex::python_runtime {
namespace {

namespace fs = std::filesystem;
using tarvex::testing::read_file;
using tarvex::testing::run;
using tarvex::testing::write_file;

// The pack built and installed into a fresh data directory, with the dedicated Python a pointer
// to Debian's interpreter.
class DocAiPack : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto out = directory.path() / "out";
        auto script = fs::path(TARVEX_SOURCE_DIR) / "scripts" / "build_doc_ai_pack.sh";
        ASSERT_EQ(std::system(("'" + script.string() + "' '" + out.string() + "' >/dev/null").c_str()), 0);
        auto pack = out / "doc-ai-1.0.0-linux-x86_64.tar.gz";
        auto facts = nlohmann::json::parse(read_file(out / "doc-ai-1.0.0.json"));

        auto data = directory.path() / "data";
        ComponentPlatform platform;
        platform.url = "https://example.test/doc-ai.tar.gz";
        platform.sha256 = facts.at("sha256").get<std::string>();
        platform.size = facts.at("size").get<std::uint64_t>();
        platform.signature = facts.at("signature").get<std::string>();
        ComponentInstallSettings settings;
        settings.signing_key = built_in_signing_key();
        auto received = install::digest_file(pack);
        ASSERT_TRUE(received.has_value()) << received.error().message();
        auto installed = verify_and_install_component(data, "doc-ai", "1.0.0", "linux-x86_64", platform, pack,
                                                      *received, settings);
        ASSERT_TRUE(installed.has_value()) << installed.error().message();

        auto root = data / "runtimes" / "python";
        fs::create_directories(root / "installations" / "py" / "bin");
        fs::create_symlink("/usr/bin/python3", root / "installations" / "py" / "bin" / "python3");
        write_file(root / "current.json", R"({"dir_name": "py", "executable": "bin/python3"})");
        shell::AppServices services;
        services.runtime = &runtime;
        services.data_dir = data;
        app.emplace(std::move(services));
    }

    // The command's standard output, which must succeed.
    std::string output(std::string const& command, fs::path const& document)
    {
        auto ran = run(runtime, run_python_component(*app, "doc-ai", "doc-ai", command, document.string()));
        EXPECT_TRUE(ran.has_value()) << ran.error().message();
        if (!ran)
            return {};
        EXPECT_TRUE(ran->success) << ran->stderr_bytes;
        return ran->stdout_bytes;
    }

    // Runs a Python script of Debian's interpreter with `arguments`.
    void python(std::string const& script, std::string const& arguments)
    {
        auto const file = directory.path() / "make.py";
        write_file(file, script);
        ASSERT_EQ(std::system(("/usr/bin/python3 '" + file.string() + "' " + arguments).c_str()), 0) << script;
    }

    tarvex::testing::TempDirectory directory;
    Runtime runtime{2, 2};
    std::optional<shell::AppHandle> app;
};

TEST_F(DocAiPack, AnswersHealthAndPdfText)
{
    auto health = run(runtime, run_python_component(*app, "doc-ai", "doc-ai", "health", "health"));
    ASSERT_TRUE(health.has_value()) << health.error().message();
    EXPECT_TRUE(health->success) << health->stderr_bytes;

    auto pdf = fs::path(TARVEX_SOURCE_DIR) / "tests" / "fixtures" / "doc-ai" / "small.pdf";
    auto text = run(runtime, run_doc_ai_pdf_text(*app, pdf.string()));
    ASSERT_TRUE(text.has_value()) << text.error().message();
    ASSERT_TRUE(text->success) << text->stderr_bytes;
    auto document = parse_component_output("pdf-text", *text);
    ASSERT_TRUE(document.has_value()) << document.error().message();
    EXPECT_EQ(document->at("pages").size(), 1u);
    EXPECT_EQ(document->at("text"), "Hello pack\n");
}

TEST_F(DocAiPack, WordDocumentsComeBackAsMarkdownWithTheirHead)
{
    // A .docx made with Debian's python-docx comes back as Markdown through pandoc.
    auto docx = directory.path() / "small.docx";
    python("import sys, docx; d = docx.Document(); d.add_heading('Pack heading', 1); "
           "d.add_paragraph('Some text.'); d.save(sys.argv[1])\n",
           "'" + docx.string() + "'");
    auto markdown = output("markitdown", docx);
    EXPECT_NE(markdown.find("# Pack heading"), std::string::npos) << markdown;
    EXPECT_NE(markdown.find("Some text."), std::string::npos) << markdown;

    // What Word keeps as styled paragraphs of the document, pandoc's reader takes for metadata:
    // each one reaches the text where the document has it, a title or subtitle as a heading, and
    // an empty one gives nothing.
    struct Case {
        char const* label;
        char const* make; // python-docx statements on the document d
        char const* markdown;
    };
    Case const cases[] = {
        {"a title", "d.add_heading('Moving Plan 2027', 0); d.add_paragraph('Pack the kitchen first.')",
         "# Moving Plan 2027\n\nPack the kitchen first.\n"},
        {"a title and a subtitle",
         "d.add_heading('Moving Plan 2027', 0); d.add_paragraph('From Berlin to Lyon', style='Subtitle'); "
         "d.add_heading('Week one', 1); d.add_paragraph('Pack the kitchen first.')",
         "# Moving Plan 2027\n\n## From Berlin to Lyon\n\n# Week one\n\nPack the kitchen first.\n"},
        {"authors, a date and an abstract",
         "[d.styles.add_style(n, 1) for n in ('Author', 'Date', 'Abstract')]; "
         "d.add_heading('Moving Plan 2027', 0); d.add_paragraph('Ann Lee', style='Author'); "
         "d.add_paragraph('Bo Chen', style='Author'); d.add_paragraph('1 May 2027', style='Date'); "
         "d.add_paragraph('How we move.', style='Abstract'); d.add_paragraph('Pack the kitchen first.')",
         "# Moving Plan 2027\n\nAnn Lee\n\nBo Chen\n\n1 May 2027\n\nHow we move.\n\nPack the kitchen first.\n"},
        {"the document's properties are no text",
         "d.core_properties.title = 'Kept aside'; d.add_paragraph('Only a body.')", "Only a body.\n"},
        {"an empty title and subtitle",
         "d.add_heading('', 0); d.add_paragraph('', style='Subtitle'); d.add_paragraph('Only a body.')",
         "Only a body.\n"},
        {"a title of blanks, an empty author, date and abstract",
         "[d.styles.add_style(n, 1) for n in ('Author', 'Date', 'Abstract')]; d.add_heading('  ', 0); "
         "d.add_paragraph(' ', style='Author'); d.add_paragraph('', style='Date'); "
         "d.add_paragraph('', style='Abstract'); d.add_paragraph('Only a body.')",
         "Only a body.\n"},
        {"an empty second title paragraph",
         "d.add_heading('Moving Plan 2027', 0); d.add_heading('', 0); d.add_paragraph('Only a body.')",
         "# Moving Plan 2027\n\nOnly a body.\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const made = directory.path() / "made.docx";
        python(std::string("import sys, docx; d = docx.Document(); ") + c.make + "; d.save(sys.argv[1])\n",
               "'" + made.string() + "'");
        EXPECT_EQ(output("markitdown", made), c.markdown);
    }
}

// A sheet's stated size, as files other programs write it, is often stale: every cell the sheet
// holds is read all the same, by the Markdown conversion and by the sheet reader alike.
TEST_F(DocAiPack, ASpreadsheetIsReadToTheCellsItHoldsWhateverSizeItStates)
{
    auto const script = "import re, sys, zipfile, openpyxl\n"
                        "w = openpyxl.Workbook(); s = w.active; s.title = 'Sheet1'\n"
                        "for r in range(1, 5):\n"
                        "    for c in range(1, 5):\n"
                        "        s.cell(r, c, 'r%dc%d' % (r, c))\n"
                        "s['B6'] = 'r6c2'\n"
                        "w.save(sys.argv[1] + '.whole')\n"
                        "with zipfile.ZipFile(sys.argv[1] + '.whole') as src, zipfile.ZipFile(sys.argv[1], 'w') as dst:\n"
                        "    for item in src.infolist():\n"
                        "        data = src.read(item.filename)\n"
                        "        if item.filename == 'xl/worksheets/sheet1.xml':\n"
                        "            data, n = re.subn(rb'<dimension ref=\"[^\"]*\"/>', ('<dimension ref=\"%s\"/>' % sys.argv[2]).encode(), data)\n"
                        "            assert n == 1\n"
                        "        dst.writestr(item, data)\n";
    auto const markdown = "## Sheet1\n\n"
                          "| r1c1 | r1c2 | r1c3 | r1c4 |\n| --- | --- | --- | --- |\n"
                          "| r2c1 | r2c2 | r2c3 | r2c4 |\n| r3c1 | r3c2 | r3c3 | r3c4 |\n| r4c1 | r4c2 | r4c3 | r4c4 |\n"
                          "|  |  |  |  |\n|  | r6c2 |  |  |\n\n";
    nlohmann::json rows = nlohmann::json::array();
    for (int r = 1; r <= 4; ++r) {
        rows.push_back(nlohmann::json::array());
        for (int c = 1; c <= 4; ++c)
            rows.back().push_back("r" + std::to_string(r) + "c" + std::to_string(c));
    }
    rows.push_back({"", "", "", ""});
    rows.push_back({"", "r6c2", "", ""});
    nlohmann::json const sheets{{"sheets", {{{"name", "Sheet1"}, {"rows", rows}}}}};
    for (auto const* stated : {"A1:B2", "A1", "A1:Z40", "A1:D6"}) {
        SCOPED_TRACE(stated);
        auto const book = directory.path() / (std::string("stated-") + stated + ".xlsx");
        python(script, "'" + book.string() + "' '" + stated + "'");
        EXPECT_EQ(output("markitdown", book), markdown);
        EXPECT_EQ(nlohmann::json::parse(output("xlsx-read", book), nullptr, false), sheets);
    }
}

} // namespace
} // namespace tarvex::python_runtime
