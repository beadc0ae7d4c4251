// The doc-ai pack that scripts/build_doc_ai_pack.sh builds: it installs like any signed pack
// and answers the runner's calls.

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

    // A one-sheet .xlsx whose <sheetData> is `rows` (cell style 1 a date, 2 a time).
    fs::path book(std::string const& rows)
    {
        auto const source = directory.path() / "rows.xml";
        auto const made = directory.path() / ("book-" + std::to_string(++books) + ".xlsx");
        write_file(source, rows);
        make_book("'" + made.string() + "' '" + source.string() + "'");
        return made;
    }

    void make_book(std::string const& arguments) { make("make_book.py", arguments); }

    // A one-sheet book of a row for each of `codes`: row N holds `cells(N, style)`, where style is
    // the attribute that formats a cell by the Nth code. `options` are further make_book options.
    fs::path coded_book(std::string const& name, std::vector<std::string> const& codes,
                        std::function<std::string(std::string const&, std::string const&)> const& cells,
                        std::string const& options = "")
    {
        std::string rows, formats;
        for (std::size_t number = 1; number <= codes.size(); ++number) {
            auto const row = std::to_string(number);
            rows += "<row r=\"" + row + "\">" + cells(row, " s=\"" + std::to_string(number + 2) + "\"") + "</row>";
            formats += " '" + std::to_string(163 + number) + "=" + codes[number - 1] + "'";
        }
        auto const source = directory.path() / (name + ".xml");
        auto const made = directory.path() / (name + ".xlsx");
        write_file(source, rows);
        make_book("'" + made.string() + "' '" + source.string() + "'" + formats + options);
        return made;
    }
    void make_document(std::string const& arguments) { make("make_document.py", arguments); }
    void make_compound(std::string const& arguments) { make("make_compound.py", arguments); }

    // Runs a fixture script of tests/fixtures/doc-ai with `arguments`.
    void make(char const* name, std::string const& arguments)
    {
        auto const script = fs::path(TARVEX_SOURCE_DIR) / "tests" / "fixtures" / "doc-ai" / name;
        ASSERT_EQ(std::system(("/usr/bin/python3 '" + script.string() + "' " + arguments).c_str()), 0) << arguments;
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
    int books = 0;
};

fs::path fixture(char const* name)
{
    return fs::path(TARVEX_SOURCE_DIR) / "tests" / "fixtures" / "doc-ai" / name;
}

// A cell of a number, or of "t:" and a text.
std::string cell_xml(std::string const& reference, std::string const& style, std::string_view value)
{
    return "<c r=\"" + reference + "\"" + style +
           (value.starts_with("t:") ? " t=\"inlineStr\"><is><t>" + std::string(value.substr(2)) + "</t></is></c>"
                                    : "><v>" + std::string(value) + "</v></c>");
}

// One sheet of the sheet reader's answer: its rows holding a value, each with its number.
nlohmann::json sheet_json(std::string const& name, nlohmann::json const& columns,
                          std::vector<std::pair<int, nlohmann::json>> const& rows)
{
    auto listed = nlohmann::json::array();
    for (auto const& [number, cells] : rows)
        listed.push_back({{"row", number}, {"cells", cells}});
    return {{"name", name}, {"columns", columns}, {"rows", listed}};
}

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
    EXPECT_EQ(document->at("text"), "Hello pack\n");
    // The text is written once: a page says where its part of it lies.
    EXPECT_EQ(document->at("pages"), nlohmann::json::parse(R"([{"page":1,"start":0,"length":11}])"));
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
    std::vector<std::pair<int, nlohmann::json>> rows;
    for (int r = 1; r <= 4; ++r) {
        rows.emplace_back(r, nlohmann::json::array());
        for (int c = 1; c <= 4; ++c)
            rows.back().second.push_back("r" + std::to_string(r) + "c" + std::to_string(c));
    }
    rows.emplace_back(6, nlohmann::json{"", "r6c2", "", ""});
    nlohmann::json const sheets{{"sheets", {sheet_json("Sheet1", {"A", "B", "C", "D"}, rows)}}};
    for (auto const* stated : {"A1:B2", "A1", "A1:Z40", "A1:D6"}) {
        SCOPED_TRACE(stated);
        auto const book = directory.path() / (std::string("stated-") + stated + ".xlsx");
        python(script, "'" + book.string() + "' '" + stated + "'");
        EXPECT_EQ(output("markitdown", book), markdown);
        EXPECT_EQ(nlohmann::json::parse(output("xlsx-read", book), nullptr, false), sheets);
    }
}

// What a cell shows follows its kind, by one rule for every format: the same workbook saved as
// .xls and as .xlsx reads the same, a date by its book's date system, elapsed time as elapsed
// time, a boolean as TRUE or FALSE, an error by its name, a number to 15 significant digits and a
// whole one without a fraction, and a formula whose file holds no computed value (as libraries
// write them) as its formula.
TEST_F(DocAiPack, EveryFormatShowsACellByItsKind)
{
    std::string const dates_1900 = "## Sheet1\n\n| 2021-01-01 | 15 |\n| --- | --- |\n"
                                   "| 2021-01-02 | 16 |\n| 255:10:10 | 17 |\n\n";
    std::string const dates_1904 = "## Sheet1\n\n| 2021-01-01 | 15 |\n| --- | --- |\n"
                                   "| 2021-01-02 | 16 |\n| 255:10:10 | 17 |\n\n";
    std::string const kinds = "## datatypes\n\n| 1 |\n| --- |\n| 1.5 |\n| ab |\n| FALSE |\n| test |\n"
                              "| 2016-10-20 |\n\n"
                              "## Sheet1\n\n|  |\n| --- |\n| 0 |\n\n"
                              "## issue2\n\n| 1 | a |\n| --- | --- |\n| 2 | b |\n| 3 | c |\n\n"
                              "## issue5\n\n| 0.5 |\n| --- |\n\n"
                              "## issue6\n\n| 1 |\n| --- |\n| 2 |\n| ab |\n| FALSE |\n\n";
    struct Case {
        char const* file;
        std::string markdown;
    };
    Case const cases[] = {
        {"dates-1900.xls", dates_1900},
        {"dates-1900.xlsx", dates_1900},
        {"dates-1904.xls", dates_1904},
        {"dates-1904.xlsx", dates_1904},
        {"kinds.xls", kinds},
        {"kinds.xlsx", kinds + "## spc_chrs\n\n| & |\n| --- |\n| < |\n| > |\n| aaa ' aaa |\n| \" |\n| ☺ |\n"
                               "| ֍ |\n| àâéêèçöïî«» |\n\n"},
        {"formula-results.xls",
         "## Sheet1\n\n| Description | Data |\n| --- | --- |\n| Non-latin1 text | МОСКВА Москва |\n"
         "| formula number | 0.142857142857143 |\n| formula text | ABCDEF |\n| formula zero-length text |  |\n"
         "| formula boolean | TRUE |\n| formula error | #DIV/0! |\n| formula non-latin1 text | МОСКВА Москва |\n\n"
         "## Sheet2\n\n\n## Sheet3\n\n\n"},
        {"errors.xlsx", "## Feuil1\n\n| #DIV/0! |\n| --- |\n| #NAME? |\n| #VALUE! |\n| #NULL! |\n| #REF! |\n"
                        "| #NUM! |\n| #N/A |\n\n## Feuil2\n\n\n## Feuil3\n\n\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(output("markitdown", fixture(c.file)), c.markdown);
    }

    // Dates and times in a book of the 1900 system, from its first days on, beside numbers: a date
    // format shows a date, "HH:MM" a time to the minute.
    auto const dated = output("markitdown", fixture("dates-and-times.xls"));
    EXPECT_TRUE(dated.starts_with("## Blätt1\n\n| Huber | 1907-07-03 |\n| --- | --- |\n"
                                  "| Äcker | 2005-02-23 |\n| Öcker | 1988-05-03 |\n"
                                  "| Morgen | 06:34 |\n| Mittag | 12:56 |\n| Abends | 17:47:13 |\n"
                                  "| gut | 0.974 |\n| schlecht | 0.124 |\n| viel | 1000.3 |\n| wenig | 1.2 |\n\n"
                                  "## ÖÄÜ\n\n| -100 |  |  |\n"))
        << dated;

    // A book of the oldest format, which is read whole; the library's notes on it stay out of the
    // answer.
    auto const oldest = output("markitdown", fixture("oldest-format.xls"));
    EXPECT_TRUE(oldest.starts_with("## Sheet 1\n\n| ID | TOTAL | MAIN | SUB |\n| --- | --- | --- | --- |\n"
                                   "| A | DOG & CAT PRODUCTS | Dog & Cat Product |  |\n"))
        << oldest;

    // A book as a library writes it: formulas without their values, a shared formula among them.
    auto const written = book(R"(<row r="1"><c r="A1" t="b"><v>1</v></c><c r="B1" t="b"><v>0</v></c>)"
                              R"(<c r="C1"><v>15</v></c><c r="D1"><v>15.0</v></c><c r="E1"><v>-2.50</v></c>)"
                              R"(<c r="F1"><v>1E+20</v></c><c r="G1" s="1"><v>44197</v></c>)"
                              R"(<c r="H1" s="2"><v>0.5</v></c><c r="I1" t="e"><v>#DIV/0!</v></c></row>)"
                              R"(<row r="2"><c r="A2"><f>SUM(B2:B4)</f></c>)"
                              R"(<c r="B2"><f t="shared" ref="B2:B3" si="0">C2*2</f><v>4</v></c>)"
                              R"(<c r="C2"><v>2</v></c></row>)"
                              R"(<row r="3"><c r="B3"><f t="shared" si="0"/></c>)"
                              R"(<c r="C3" t="str"><f>"a"&amp;"b"</f><v>ab</v></c></row>)");
    EXPECT_EQ(output("markitdown", written),
              "## Sheet1\n\n| TRUE | FALSE | 15 | 15 | -2.5 | 1e+20 | 2021-01-01 | 12:00:00 | #DIV/0! |\n"
              "| --- | --- | --- | --- | --- | --- | --- | --- | --- |\n"
              "| =SUM(B2:B4) | 4 | 2 |  |  |  |  |  |  |\n|  | =C3*2 | ab |  |  |  |  |  |  |\n\n");
    nlohmann::json const sheet = sheet_json(
        "Sheet1", {"A", "B", "C", "D", "E", "F", "G", "H", "I"},
        {{1, {"TRUE", "FALSE", "15", "15", "-2.5", "1e+20", "2021-01-01", "12:00:00", "#DIV/0!"}},
         {2, {"=SUM(B2:B4)", "4", "2", "", "", "", "", "", ""}},
         {3, {"", "=C3*2", "ab", "", "", "", "", "", ""}}});
    EXPECT_EQ(nlohmann::json::parse(output("xlsx-read", written), nullptr, false),
              (nlohmann::json{{"sheets", {sheet}}}));

    // The sheet reader reads an .xls book as the conversion does.
    auto const read = nlohmann::json::parse(output("xlsx-read", fixture("dates-1900.xls")), nullptr, false);
    EXPECT_EQ(read, (nlohmann::json{{"sheets", {sheet_json("Sheet1", {"A", "B"},
                                                           {{1, {"2021-01-01", "15"}},
                                                            {2, {"2021-01-02", "16"}},
                                                            {3, {"255:10:10", "17"}}})}}}));
}

// One table of number formats serves both formats: the built-in ids of every locale (the East
// Asian dates among them, which a file names by id alone), custom codes, a date, a time of day and
// elapsed time shown as a spreadsheet shows them, and a general number to 15 significant digits.
TEST_F(DocAiPack, ANumberShowsAsItsFormatShowsIt)
{
    struct Case {
        char const* format; // a built-in id, or ID=CODE declared by the book
        char const* value;
        char const* shown;
    };
    Case const cases[] = {
        {"31", "44197", "2021-01-01"},            // East Asian "2021年1月1日"
        {"27", "44197", "2021-01-01"},            // East Asian year and month
        {"57", "44197", "2021-01-01"},            // East Asian era year
        {"32", "0.5", "12:00"},                            // East Asian time
        {"71", "44197", "2021-01-01"},            // Thai date
        {"46", "1.5", "36:00:00"},                         // [h]:mm:ss
        {"79", "1.5", "36:00:00"},                         // Thai [h]:mm:ss
        {"46", "-1.5", "-36:00:00"},
        {"46", "0.0000115740740740741", "0:00:01"},        // a second, as stored with its rounding
        {"164=[h]:mm", "1.25", "30:00"},
        {"165=[mm]:ss", "0.5", "720:00"},
        {"166=[s]", "0.5", "43200"},
        {"167=[Red][h]:mm:ss;-[h]:mm:ss", "2", "48:00:00"},
        {"168=yyyy\"年\"m\"月\"d\"日\"", "44197", "2021-01-01"},
        {"169=\"Day \"0", "5", "5"},                     // a letter inside quotes is no date
        {"170=[$-409]0.00", "5", "5"},                     // nor a locale's brackets
        {"0", "0.30000000000000004", "0.3"},
        {"0", "3.3000000000000003", "3.3"},
        {"0", "123456789012345678", "1.23456789012346e+17"},
        {"10", "0.25", "0.25"},                            // a percent stays its plain value
        // A format shows the parts it names, rounded to the places it shows as a spreadsheet
        // rounds them (to whole seconds where it shows none, cutting what lies below its last
        // unit), dates in the ISO form.
        {"14", "44197.75", "2021-01-01"},                  // a date format of a date-time
        {"20", "44197.75", "18:00"},                       // h:mm of a date-time
        {"171=h:mm", "44197.5104166667", "12:15"},
        {"45", "0.00104165509259259", "01:30"},            // mm:ss of 1:29.999, stored with its error
        {"172=mm:ss.0", "0.00104212962962963", "01:30.0"}, // 1:30.04 to tenths
        {"22", "44197.99999", "2021-01-01 23:59"},         // 23:59:59.1 to the minute
        {"173=yyyy-mm-dd hh:mm:ss", "44197.999999", "2021-01-02 00:00:00"}, // 23:59:59.9 carries
        {"174=h:mm AM/PM", "0.75", "18:00"},               // AM/PM is no month
        {"175=[h]:mm:ss.00", "1.000005", "24:00:00.43"},
        {"176=0;-0;[h]:mm", "1.5", "1.5"},                 // a positive number takes the first section
    };
    std::string rows, formats;
    std::string expected = "## Sheet1\n\n";
    int style = 3;
    for (auto const& c : cases) {
        auto const number = std::to_string(style - 2);
        rows += "<row r=\"" + number + "\"><c r=\"A" + number + "\" s=\"" + std::to_string(style++) + "\"><v>" +
                c.value + "</v></c></row>";
        formats += std::string(" '") + c.format + "'";
        expected += std::string("| ") + c.shown + " |\n" + (style == 4 ? "| --- |\n" : "");
    }
    expected += "\n";
    auto const source = directory.path() / "formats.xml";
    auto const made = directory.path() / "formats.xlsx";
    write_file(source, rows);
    make_book("'" + made.string() + "' '" + source.string() + "'" + formats);
    EXPECT_EQ(output("markitdown", made), expected);
}

// A value takes the section of its format that covers it: zero, negative and text their own where
// the code has one (an empty one shows nothing, a section of only texts shows its texts), or the
// one a condition picks; a date shown alone is the day its moment falls in, and a code of
// weekdays is a date. The comment gives what LibreOffice shows; dates stay ISO dates, numbers
// plain values.
TEST_F(DocAiPack, AValueTakesTheSectionOfItsFormatThatCoversIt)
{
    struct Case {
        char const* code;
        char const* value; // a number, or "t:" and a text
        char const* shown;
    };
    Case const cases[] = {
        {"yyyy-mm-dd;;", "0", ""},                                   // ""
        {"yyyy-mm-dd;;", "-5", ""},                                  // ""
        {"yyyy-mm-dd;;", "45291", "2023-12-31"},                     // "2023-12-31"
        {"h:mm;;", "0", ""},                                         // ""
        {"h:mm;;", "0.5", "12:00"},                                  // "12:00"
        {"yyyy-mm-dd;\"neg\";\"zero\"", "0", "zero"},                // "zero"
        {"yyyy-mm-dd;\"neg\";\"zero\"", "-1", "neg"},                // "neg"
        {"yyyy-mm-dd;yyyy-mm-dd", "-45291", "2023-12-31"},           // "2023-12-31"
        {"0;-0;\"-\"", "0", "-"},                                    // "-"
        {"0;\\-0;\\-", "0", "-"},                                    // "-"
        {"General;-General;\"zero\"", "0", "zero"},                  // "zero"
        {"0;\"neg\"", "-5", "neg"},                                  // "neg"
        {"0;\"neg\"", "0", "0"},                                     // "0"
        {"0.00%;\"neg\"", "0.25", "0.25"},                           // "25.00%"
        {"0;\"neg\";", "0", ""},                                     // ""
        {";;;", "5", ""},                                            // ""
        {";;;", "t:hidden", ""},                                     // ""
        {"0;0;0;", "t:hidden", ""},                                  // ""
        {"0;0;0", "t:shown", "shown"},                               // "shown"
        {"0;\"neg\";\"z\";\"t\"", "t:hi", "t"},                      // "t"
        {"0;-0;;@", "0", ""},                                        // ""
        {"0;-0;;@", "t:hi", "hi"},                                   // "hi"
        {"0;-0;;\"text: \"@", "t:hi", "text: hi"},                   // "text: hi"
        {"\"pre \"@", "t:hi", "pre hi"},                             // "pre hi"
        {"\"pre \"@", "5", "5"},                                     // "5"
        {"\"a\"@\"b\"@", "t:hi", "ahibhi"},                          // "ahibhi"
        {"0;\"neg\";\"pre \"@", "0", "0"},                           // "0": a text's section is no zero's
        {"0;\"neg\";\"pre \"@", "-5", "neg"},                        // "neg"
        {"_(\"$\"* #,##0_);_(\"$\"* \\(#,##0\\);_(\"$\"* \"-\"??_);_(@_)", "0", "0"}, // " $-   "
        {"_(\"$\"* #,##0_);_(\"$\"* \\(#,##0\\);_(\"$\"* \"-\"??_);_(@_)", "t:hi", "hi"}, // " hi "
        {"\"x\"", "-5", "x"},                                        // "x"
        {"\\a\\b\\c", "5", "abc"},                                   // "abc"
        {"[<1]\"small\";0", "0.5", "small"},                         // "small"
        {"[<1]\"small\";0", "-3", "small"},                          // "small"
        {"[<1]\"small\";0", "5", "5"},                               // "5"
        {"[<1]\"small\";\"big\";\"z\"", "5", "z"},                   // "z"
        {"[<1]\"small\";[<5]\"mid\";\"big\"", "3", "mid"},           // "mid"
        {"[<1]\"small\";[<5]\"mid\"", "10", "10"},                   // "10"
        {"[>10]\"big\";[<0]\"neg\";\"mid\"", "5", "mid"},            // "mid"
        {"[>10]\"big\";[<0]\"neg\";\"mid\"", "-5", "neg"},           // "neg"
        {"[>10]\"big\"", "5", "5"},                                  // "5"
        {"[=0]\"nil\";0", "0", "nil"},                               // "nil"
        {"m/d/yyyy", "45291.9999999", "2023-12-31"},                 // "12/31/2023"
        {"m/d/yyyy", "45291.99999999306", "2023-12-31"},             // "12/31/2023", 0.6 ms before midnight
        {"m/d/yyyy", "45291.99999999537", "2024-01-01"},             // "1/1/2024", 0.4 ms before midnight
        {"mmm", "45291.9999999", "2023-12-31"},                      // "Dec"
        {"m/d/yyyy h:mm", "45291.9999999", "2024-01-01 00:00"},      // "1/1/2024 0:00"
        {"aaaa", "44197", "2021-01-01"},                             // "Friday"
        {"[$-411]aaa", "44197", "2021-01-01"},                       // "金"
        {"dddd", "44197", "2021-01-01"},                             // "Friday"
        {"dddd hh:mm", "44197.5", "2021-01-01 12:00"},               // "Friday 12:00"
        {"ss.000", "0.00001234", "01.066"},                          // "01.066"
        {"ss.0000", "0.00001234", "01.066"},                         // "01.0662": three places at most
        {"h:mm:ss.0000", "0.5000123", "12:00:01.063"},               // "12:00:01.0627"
    };
    std::vector<std::string> codes;
    for (auto const& c : cases)
        codes.emplace_back(c.code);
    auto const made = coded_book("sections", codes, [&](std::string const& row, std::string const& style) {
        return cell_xml("A" + row, style, cases[std::stoul(row) - 1].value) + "<c r=\"B" + row +
               "\" t=\"inlineStr\"><is><t>row " + row + "</t></is></c>";
    });
    auto const read = nlohmann::json::parse(output("xlsx-read", made), nullptr, false);
    ASSERT_FALSE(read.is_discarded());
    auto const& listed = read.at("sheets").at(0).at("rows");
    ASSERT_EQ(listed.size(), std::size(cases));
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        SCOPED_TRACE(std::string(cases[index].code) + " of " + cases[index].value);
        EXPECT_EQ(listed.at(index).at("cells").at(0), std::string(cases[index].shown));
    }

    // An .xls book reads by the same rule, its texts by their format as its numbers.
    EXPECT_EQ(output("markitdown", fixture("sections.xls")),
              "## Sheet1\n\n|  | row 1 |\n| --- | --- |\n| neg | row 2 |\n|  | row 3 |\n| text: hi | row 4 |\n"
              "| small | row 5 |\n| 2023-12-31 | row 6 |\n| 2021-01-01 | row 7 |\n| 01.066 | row 8 |\n"
              "| neg | row 9 |\n| - | row 10 |\n\n");
}

// A line break in a cell (LF, CR LF, CR, or the escape files write for a carriage return) stays
// in the cell's row of the Markdown table, in the header row as in the others; the sheet reader
// gives the cell's text with its breaks.
TEST_F(DocAiPack, ALineBreakInACellStaysInItsCell)
{
    auto const written = book(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>1 Main St&#10;Springfield</t></is></c>)"
                              R"(<c r="B1" t="inlineStr"><is><t>a|b&#13;&#10;c</t></is></c></row>)"
                              R"(<row r="2"><c r="A2" t="inlineStr"><is><t>cr&#13;only</t></is></c>)"
                              R"(<c r="B2" t="inlineStr"><is><t>escaped_x000D_&#10;pair</t></is></c></row>)"
                              R"(<row r="3"><c r="A3" t="inlineStr"><is><t>escaped_x000D_alone</t></is></c>)"
                              R"(<c r="B3" t="inlineStr"><is><t>kept _x005F_x000D_ text</t></is></c></row>)"
                              R"(<row r="4"><c r="A4" t="str"><f>A1</f><v>two&#10;&#10;breaks</v></c></row>)");
    EXPECT_EQ(output("markitdown", written), "## Sheet1\n\n| 1 Main St<br>Springfield | a\\|b<br>c |\n| --- | --- |\n"
                                             "| cr<br>only | escaped<br>pair |\n| escaped<br>alone | kept _x000D_ text |\n"
                                             "| two<br><br>breaks |  |\n\n");
    auto const sheet = sheet_json("Sheet1", {"A", "B"},
                                  {{1, {"1 Main St\nSpringfield", "a|b\r\nc"}},
                                   {2, {"cr\ronly", "escaped\r\npair"}},
                                   {3, {"escaped\ralone", "kept _x000D_ text"}},
                                   {4, {"two\n\nbreaks", ""}}});
    EXPECT_EQ(nlohmann::json::parse(output("xlsx-read", written), nullptr, false),
              (nlohmann::json{{"sheets", {sheet}}}));

    // The escape in a book's shared texts, as a spreadsheet program saved it.
    EXPECT_EQ(output("markitdown", fixture("carriage-return-escape.xlsx")), "## Sheet1\n\n| ABC<br>DEF |\n| --- |\n\n");

    // Backslashes before a "|" are escaped with it, so that none of them escapes the escape and
    // splits the cell.
    auto const slashes = book(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>C:\dir\|x</t></is></c>)"
                              R"(<c r="B1" t="inlineStr"><is><t>\\|\</t></is></c></row>)");
    EXPECT_EQ(output("markitdown", slashes), "## Sheet1\n\n| C:\\dir\\\\\\|x | \\\\\\\\\\|\\ |\n| --- | --- |\n\n");
}

// Rows and columns that hold nothing past the last value are neither kept nor padded: a book
// saved with styled empty cells out to the sheet's last one reads as the values it holds.
TEST_F(DocAiPack, ASheetIsReadToItsLastValue)
{
    auto const corner = directory.path() / "styled-corner.xlsx";
    make_book("'" + corner.string() + "' --styled-corner 1");
    EXPECT_EQ(output("markitdown", corner),
              "## Sheet1\n\n| Your Ref # | Contact Name | Contact Number | Address | City | Weight | Pieces | "
              "Material Cost | SPL Instruction | Remarks | Your Company |\n"
              "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n"
              "| ref 2 | name 2 | 555-0002 | 2 Main St | City | 1.5 | 1 | 1.201 | none | no | Company |\n\n");
    auto const read = nlohmann::json::parse(output("xlsx-read", corner), nullptr, false);
    ASSERT_FALSE(read.is_discarded());
    EXPECT_EQ(read.at("sheets").at(0).at("rows").size(), 2u);

    // Empty texts and styled cells hold no value; an empty row between values stays a row.
    auto const written = book(R"(<row r="1"><c r="A1"><v>1</v></c><c r="B1" s="1"/>)"
                              R"(<c r="Z1" t="inlineStr"><is><t></t></is></c></row>)"
                              R"(<row r="3"><c r="B3"><v>2</v></c><c r="C3" t="str"><v></v></c></row>)"
                              R"(<row r="9" spans="1:40"><c r="AN9" s="2"/></row>)");
    EXPECT_EQ(output("markitdown", written), "## Sheet1\n\n| 1 |  |\n| --- | --- |\n|  |  |\n|  | 2 |\n\n");
}

// What a sheet costs follows its values, not where they stand: a run of empty rows is one line
// saying which rows it stands for, a run of empty columns one column named in the table's first
// line, and the sheet reader names each row's number instead of listing the empty ones.
TEST_F(DocAiPack, ASheetCostsItsValuesNotItsGrid)
{
    auto const text = [](char const* cell, char const* value) {
        return std::string("<c r=\"") + cell + "\" t=\"inlineStr\"><is><t>" + value + "</t></is></c>";
    };
    struct Case {
        char const* label;
        std::string rows;
        char const* markdown;
        nlohmann::json sheet;
    };
    Case const cases[] = {
        {"a word typed in the sheet's last row",
         "<row r=\"1\">" + text("A1", "Name") + "</row><row r=\"1048576\">" + text("A1048576", "last") + "</row>",
         "## Sheet1\n\n| Name |\n| --- |\n| (rows 2:1048575 empty) |\n| last |\n\n",
         sheet_json("Sheet1", {"A"}, {{1, {"Name"}}, {1048576, {"last"}}})},
        {"the sheet's first and last cells",
         "<row r=\"1\">" + text("A1", "first") + "</row><row r=\"1048576\">" + text("XFD1048576", "last") + "</row>",
         "## Sheet1\n\n| first | (columns B:XFC empty) |  |\n| --- | --- | --- |\n| (rows 2:1048575 empty) |  |  |\n"
         "|  |  | last |\n\n",
         sheet_json("Sheet1", {"A", "B:XFC", "XFD"}, {{1, {"first", "", ""}}, {1048576, {"", "", "last"}}})},
        {"empty rows and columns before the first value, a lone empty row and column between values",
         "<row r=\"3\">" + text("D3", "a") + text("F3", "b") + "</row><row r=\"5\">" + text("F5", "c") + "</row>",
         "## Sheet1\n\n| (rows 1:2 empty); (columns A:C empty) |  |  |  |\n| --- | --- | --- | --- |\n|  | a |  | b |\n"
         "|  |  |  |  |\n|  |  |  | c |\n\n",
         sheet_json("Sheet1", {"A:C", "D", "E", "F"}, {{3, {"", "a", "", "b"}}, {5, {"", "", "", "c"}}})},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const made = book(c.rows);
        EXPECT_EQ(output("markitdown", made), c.markdown);
        EXPECT_EQ(nlohmann::json::parse(output("xlsx-read", made), nullptr, false),
                  (nlohmann::json{{"sheets", {c.sheet}}}));
    }

    // 1,001 rows of values and one note in the sheet's last column: each row is three cells.
    std::string rows = "<row r=\"1\"><c r=\"A1\"><v>1</v></c>" + text("XFD1", "note") + "</row>";
    for (int r = 2; r <= 1001; ++r)
        rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" + std::to_string(r) +
                "</v></c></row>";
    auto const noted = book(rows);
    auto const markdown = output("markitdown", noted);
    EXPECT_TRUE(markdown.starts_with("## Sheet1\n\n| 1 | (columns B:XFC empty) | note |\n| --- | --- | --- |\n"
                                     "| 2 |  |  |\n"))
        << markdown.substr(0, 200);
    EXPECT_TRUE(markdown.ends_with("| 1001 |  |  |\n\n")) << markdown.size();
    EXPECT_LT(markdown.size(), 20'000u);
    auto const read = nlohmann::json::parse(output("xlsx-read", noted), nullptr, false);
    ASSERT_FALSE(read.is_discarded());
    auto const& sheet = read.at("sheets").at(0);
    EXPECT_EQ(sheet.at("columns"), (nlohmann::json{"A", "B:XFC", "XFD"}));
    ASSERT_EQ(sheet.at("rows").size(), 1001u);
    EXPECT_EQ(sheet.at("rows").at(1000), (nlohmann::json{{"row", 1001}, {"cells", {"1001", "", ""}}}));
}

// A workbook is read as a spreadsheet program opens it: one saved as Strict Open XML, one whose
// sheet says state="show"; one whose sheets cannot be read is a failure that says so, never an
// empty answer.
TEST_F(DocAiPack, AWorkbookIsReadAsItsProgramOpensItOrRefusedInWords)
{
    auto const source = directory.path() / "rows.xml";
    write_file(source, R"(<row r="1"><c r="A1" t="inlineStr"><is><t>kept</t></is></c><c r="B1" s="1"><v>44197</v></c></row>)");
    auto const made = [&](std::string const& options) {
        auto const path = directory.path() / ("book-" + std::to_string(++books) + ".xlsx");
        make_book("'" + path.string() + "' '" + source.string() + "' " + options);
        return path;
    };
    for (auto const* options : {"--strict", "--state=show", "--strict --state=show"}) {
        SCOPED_TRACE(options);
        auto const path = made(options);
        EXPECT_EQ(output("markitdown", path), "## Sheet1\n\n| kept | 2021-01-01 |\n| --- | --- |\n\n");
        EXPECT_EQ(nlohmann::json::parse(output("xlsx-read", path), nullptr, false),
                  (nlohmann::json{{"sheets", {sheet_json("Sheet1", {"A", "B"}, {{1, {"kept", "2021-01-01"}}})}}}));
    }

    // Its only sheet's part stored as a folder entry, or missing from the package.
    for (auto const* options : {"--folder-sheet", "--missing-sheet"}) {
        auto const unreadable = made(options);
        for (auto const* command : {"markitdown", "xlsx-read"}) {
            SCOPED_TRACE(std::string(options) + " " + command);
            auto ran = run(runtime, run_python_component(*app, "doc-ai", "doc-ai", command, unreadable.string()));
            ASSERT_TRUE(ran.has_value()) << ran.error().message();
            EXPECT_FALSE(ran->success) << ran->stdout_bytes;
            EXPECT_EQ(ran->stdout_bytes, "");
            EXPECT_EQ(ran->stderr_bytes, std::string(command) + ": the workbook's sheets could not be read: Sheet1\n");
        }
    }
}

// A workbook reads as its program shows it in the forms other writers save, each beside the same
// value in the plain form: a cell stored as ISO text is the serial it names in the book's date
// system and shows by its format as any number does; an era and an era's year are parts of a
// date. The comment gives what LibreOffice shows; dates stay ISO dates, numbers plain values.
TEST_F(DocAiPack, ACellStoredAsIsoTextShowsByItsFormatAsItsSerialDoes)
{
    struct Case {
        char const* code;
        char const* iso;   // the cell as ISO text (t="d")
        char const* plain; // the same value as a number, or "t:" and a text
        char const* shown;
    };
    Case const cases[] = {
        {"yyyy/mm/dd hh:mm", "2014-01-16T15:59:59.999", "41655.66666665509", "2014-01-16 16:00"}, // "2014/01/16 16:00"
        {"[h]:mm", "PT24H", "1", "24:00"},                                                  // "24:00"
        {"[h]:mm:ss", "P1DT12H30M", "1.5208333333333333", "36:30:00"},                     // "36:30:00"
        {"[s]", "PT1M30S", "0.00104166666666667", "90"},                                   // "90"
        {"h:mm:ss", "15:30:00", "0.6458333333333334", "15:30:00"},                         // "15:30:00"
        {"yyyy-mm-dd", "2021-01-01", "44197", "2021-01-01"},                               // "2021-01-01"
        {"yyyy-mm-dd", "1900-02-28", "59", "1900-02-28"},                                  // "1900-02-28"
        {"yyyy-mm-dd hh:mm", "2021-01-01T12:00:00Z", "44197.5", "2021-01-01 12:00"},       // "2021-01-01 12:00"
        {"General", "2021-01-01T12:00:00", "44197.5", "44197.5"},                          // "44197.5"
        {"0.00E+00", "2021-01-01", "44197", "44197"},                                      // "4.42E+04"
        {"[$-411]ggge\"年\"", "2021-01-01", "44197", "2021-01-01"},                        // "令和3年"
        {"[$-411]gge\"年\"m\"月\"d\"日\"", "2021-01-01", "44197", "2021-01-01"},            // "令3年1月1日"
        {"[$-411]ee/mm/dd", "2021-01-01", "44197", "2021-01-01"},                          // "03/01/01"
        {"yyyy-mm-dd", "not a date", "t:not a date", "not a date"},                        // "not a date"
    };
    std::vector<std::string> codes;
    for (auto const& c : cases)
        codes.emplace_back(c.code);
    auto const cells = [&](std::string const& row, std::string const& style) {
        auto const& c = cases[std::stoul(row) - 1];
        return "<c r=\"A" + row + "\"" + style + " t=\"d\"><v>" + c.iso + "</v></c>" + cell_xml("B" + row, style, c.plain);
    };
    auto const read = nlohmann::json::parse(output("xlsx-read", coded_book("iso", codes, cells)), nullptr, false);
    ASSERT_FALSE(read.is_discarded());
    auto const& listed = read.at("sheets").at(0).at("rows");
    ASSERT_EQ(listed.size(), std::size(cases));
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        SCOPED_TRACE(std::string(cases[index].code) + " of " + cases[index].iso);
        EXPECT_EQ(listed.at(index).at("cells"), (nlohmann::json{cases[index].shown, cases[index].shown}));
    }
    // The same book saved as Strict Open XML.
    EXPECT_EQ(nlohmann::json::parse(output("xlsx-read", coded_book("iso-strict", codes, cells, " --strict")), nullptr,
                                    false),
              read);
}

// Parts are found by name without case, as the format compares part names: a package that
// stores a part in another case than the names that point to it reads as the same package
// stored in those names does.
TEST_F(DocAiPack, APartStoredInAnotherCaseIsThePartItsNameNames)
{
    auto const rename = "import sys, zipfile\n"
                        "with zipfile.ZipFile(sys.argv[1]) as src, zipfile.ZipFile(sys.argv[2], 'w') as dst:\n"
                        "    for item in src.infolist():\n"
                        "        dst.writestr(sys.argv[4] if item.filename == sys.argv[3] else item.filename,\n"
                        "                     src.read(item.filename))\n";
    auto const source = directory.path() / "rows.xml";
    write_file(source, R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" s="1"><v>44197</v></c></row>)");
    auto const plain = directory.path() / "plain.xlsx";
    make_book("'" + plain.string() + "' '" + source.string() + "'");
    auto const strict = directory.path() / "strict.xlsx";
    make_book("'" + strict.string() + "' '" + source.string() + "' --strict --odd=font-colour");
    std::string const markdown = "## Sheet1\n\n| shared | 2021-01-01 |\n| --- | --- |\n\n";
    struct Case {
        fs::path const* book;
        char const* part;
        char const* stored;
    };
    Case const books[] = {
        {&plain, "xl/worksheets/sheet1.xml", "xl/worksheets/Sheet1.xml"},
        {&plain, "xl/sharedStrings.xml", "xl/SharedStrings.xml"},
        {&plain, "xl/styles.xml", "xl/Styles.xml"},
        {&plain, "xl/workbook.xml", "xl/Workbook.xml"},
        {&plain, "xl/_rels/workbook.xml.rels", "xl/_rels/Workbook.xml.rels"},
        {&plain, "[Content_Types].xml", "[content_types].xml"},
        {&plain, "_rels/.rels", "_RELS/.rels"},
        // A workbook read from a copy in the names the library knows, with styles it reads.
        {&strict, "xl/workbook.xml", "xl/WORKBOOK.xml"},
        {&strict, "xl/styles.xml", "xl/Styles.xml"},
    };
    EXPECT_EQ(output("markitdown", plain), markdown);
    EXPECT_EQ(output("markitdown", strict), markdown);
    for (auto const& c : books) {
        SCOPED_TRACE(std::string(c.stored) + " of " + c.book->filename().string());
        auto const renamed = directory.path() / "renamed.xlsx";
        python(rename, "'" + c.book->string() + "' '" + renamed.string() + "' '" + c.part + "' '" + c.stored + "'");
        EXPECT_EQ(output("markitdown", renamed), markdown);
        EXPECT_EQ(nlohmann::json::parse(output("xlsx-read", renamed), nullptr, false),
                  (nlohmann::json{{"sheets", {sheet_json("Sheet1", {"A", "B"}, {{1, {"shared", "2021-01-01"}}})}}}));
    }

    auto const body = directory.path() / "body.xml";
    auto const notes = directory.path() / "notes.xml";
    write_file(body, R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:t>Kept heading</w:t></w:r></w:p>)"
                     R"(<w:p><w:r><w:t>Noted</w:t></w:r><w:r><w:footnoteReference w:id="1"/></w:r></w:p>)");
    write_file(notes, R"(<w:footnote w:id="1"><w:p><w:r><w:t>The note.</w:t></w:r></w:p></w:footnote>)");
    auto const document = directory.path() / "plain.docx";
    make_document("'" + document.string() + "' '" + body.string() + "' footnotes='" + notes.string() + "'");
    auto const text = "# Kept heading\n\nNoted[^1]\n\n[^1]: The note.\n";
    EXPECT_EQ(output("markitdown", document), text);
    struct Stored {
        char const* part;
        char const* stored;
    };
    for (auto const& c : {Stored{"word/document.xml", "word/Document.xml"},
                          Stored{"word/_rels/document.xml.rels", "word/_rels/DOCUMENT.xml.rels"},
                          Stored{"word/styles.xml", "word/Styles.xml"},
                          Stored{"word/footnotes.xml", "word/FootNotes.xml"},
                          Stored{"[Content_Types].xml", "[content_types].xml"}}) {
        SCOPED_TRACE(c.stored);
        auto const renamed = directory.path() / "renamed.docx";
        python(rename, "'" + document.string() + "' '" + renamed.string() + "' '" + c.part + "' '" + c.stored + "'");
        EXPECT_EQ(output("markitdown", renamed), text);
    }
}

// An .xls book's table of shared texts reads past a continuing record that holds nothing, between
// two texts or inside one split across records, as the same book without it; an encrypted book or
// package fails in words that say so, before a word of an answer.
TEST_F(DocAiPack, AnXlsBooksTextsAreReadPastAnEmptyContinuationAndAnEncryptedFileIsNamedSo)
{
    for (auto const* options : {"", "--split", "--empty-continue", "--split --empty-continue"}) {
        SCOPED_TRACE(options);
        auto const made = directory.path() / "continued.xls";
        make_compound("'" + made.string() + "' " + options);
        EXPECT_EQ(output("markitdown", made), "## Sheet1\n\n| first |\n| --- |\n| second |\n\n");
        EXPECT_EQ(nlohmann::json::parse(output("xlsx-read", made), nullptr, false),
                  (nlohmann::json{{"sheets", {sheet_json("Sheet1", {"A"}, {{1, {"first"}}, {2, {"second"}}})}}}));
    }

    struct Case {
        char const* name;
        char const* options;
        std::vector<char const*> commands;
    };
    Case const cases[] = {
        {"encrypted.xls", "--password", {"markitdown", "xlsx-read"}},
        {"encrypted.xlsx", "--encrypted-package", {"markitdown", "xlsx-read"}},
        {"encrypted.docx", "--encrypted-package", {"markitdown"}},
    };
    for (auto const& c : cases) {
        auto const made = directory.path() / c.name;
        make_compound("'" + made.string() + "' " + c.options);
        for (auto const* command : c.commands) {
            SCOPED_TRACE(std::string(c.name) + " " + command);
            auto ran = run(runtime, run_python_component(*app, "doc-ai", "doc-ai", command, made.string()));
            ASSERT_TRUE(ran.has_value()) << ran.error().message();
            EXPECT_FALSE(ran->success) << ran->stdout_bytes;
            EXPECT_EQ(ran->stdout_bytes, "");
            EXPECT_EQ(ran->stderr_bytes,
                      std::string(command) + ": the document is encrypted: it opens only with its password\n");
        }
    }
}

// The text Word keeps in text boxes, simple fields and wrappers of runs is the document's text,
// read where it stands: a text box's paragraphs after the paragraph that anchors it, once even
// where the file holds the box twice (as a drawing and as its older fallback).
TEST_F(DocAiPack, AWordDocumentsTextOutsideItsPlainParagraphsIsRead)
{
    // A public document whose only text is in a text box, and the same with paragraphs around it.
    EXPECT_EQ(output("markitdown", fixture("text-box.docx")), "Datum plane\n");
    auto const around = directory.path() / "around.docx";
    python("import sys, docx; d = docx.Document(sys.argv[1]); d.paragraphs[0].insert_paragraph_before('Before.'); "
           "d.add_paragraph('After.'); d.save(sys.argv[2])\n",
           "'" + fixture("text-box.docx").string() + "' '" + around.string() + "'");
    EXPECT_EQ(output("markitdown", around), "Before.\n\nDatum plane\n\nAfter.\n");

    // A text box as a drawing, and as the older markup Word writes beside it for older readers.
    auto const drawn = [](std::string const& content) {
        return R"(<w:drawing><wp:inline><wp:extent cx="100" cy="100"/><wp:docPr id="1" name="Box"/>)"
               R"(<a:graphic><a:graphicData uri="http://schemas.microsoft.com/office/word/2010/wordprocessingShape">)"
               R"(<wps:wsp><wps:txbx><w:txbxContent>)" +
               content + "</w:txbxContent></wps:txbx></wps:wsp></a:graphicData></a:graphic></wp:inline></w:drawing>";
    };
    auto const vml = [](std::string const& content) {
        return R"(<w:pict><v:shape id="Box"><v:textbox><w:txbxContent>)" + content +
               "</w:txbxContent></v:textbox></v:shape></w:pict>";
    };
    auto const paragraph = [](char const* text) { return std::string("<w:p><w:r><w:t>") + text + "</w:t></w:r></w:p>"; };
    struct Case {
        char const* label;
        std::string body; // elements of the body between "Start." and "End."; %NS% declares the prefixes
        char const* markdown;
    };
    Case const cases[] = {
        {"a text box beside the anchor's own text",
         R"(<w:p %NS%><w:r><w:t xml:space="preserve">See the box: </w:t></w:r><w:r>)" + drawn(paragraph("Boxed words.")) +
             R"(</w:r><w:r><w:t xml:space="preserve"> and on.</w:t></w:r></w:p>)",
         "Start.\n\nSee the box: and on.\n\nBoxed words.\n\nEnd.\n"},
        {"a box as a drawing and as its fallback is read once, from the drawing",
         "<w:p %NS%><w:r><mc:AlternateContent><mc:Choice Requires=\"wps\">" + drawn(paragraph("Drawn box.")) +
             "</mc:Choice><mc:Fallback>" + vml(paragraph("Fallback box.")) +
             "</mc:Fallback></mc:AlternateContent></w:r></w:p>",
         "Start.\n\nDrawn box.\n\nEnd.\n"},
        {"an older box alone", "<w:p %NS%><w:r>" + vml(paragraph("Old box.")) + "</w:r></w:p>",
         "Start.\n\nOld box.\n\nEnd.\n"},
        {"a box within a box, and two boxes of one paragraph in order",
         "<w:p %NS%><w:r>" + drawn(paragraph("Outer.") + "<w:p><w:r>" + drawn(paragraph("Inner.")) + "</w:r></w:p>") +
             "</w:r><w:r>" + drawn(paragraph("Second.")) + "</w:r></w:p>",
         "Start.\n\nOuter.\n\nInner.\n\nSecond.\n\nEnd.\n"},
        {"simple fields show their result, a link as a link",
         R"(<w:p %NS%><w:r><w:t xml:space="preserve">Author: </w:t></w:r><w:fldSimple w:instr=" AUTHOR "><w:r>)"
         R"(<w:t>Ann Lee</w:t></w:r></w:fldSimple><w:r><w:t xml:space="preserve">, see </w:t></w:r>)"
         R"(<w:fldSimple w:instr=" HYPERLINK &quot;https://example.com/&quot; "><w:r><w:t>the site</w:t></w:r>)"
         R"(</w:fldSimple></w:p>)",
         "Start.\n\nAuthor: Ann Lee, see [the site](https://example.com/)\n\nEnd.\n"},
        {"custom-XML around runs and around paragraphs",
         R"(<w:customXml %NS% w:element="section"><w:customXmlPr/><w:p><w:customXml w:element="name">)"
         R"(<w:r><w:t>Tagged name.</w:t></w:r></w:customXml></w:p></w:customXml>)",
         "Start.\n\nTagged name.\n\nEnd.\n"},
        {"direction wrappers and a ruby's base text",
         R"(<w:p %NS%><w:dir w:val="rtl"><w:r><w:t xml:space="preserve">Right to left, </w:t></w:r></w:dir>)"
         R"(<w:bdo w:val="ltr"><w:r><w:t xml:space="preserve">overridden, </w:t></w:r></w:bdo><w:r><w:ruby><w:rubyPr/>)"
         R"(<w:rt><w:r><w:t>かん</w:t></w:r></w:rt><w:rubyBase><w:r><w:t>漢</w:t></w:r></w:rubyBase></w:ruby></w:r></w:p>)",
         "Start.\n\nRight to left, overridden, 漢\n\nEnd.\n"},
        // A run holding its text beside what the reader takes for the whole run: each stands in a
        // run of its own, in order, with the run's properties.
        {"a picture in the text's run, as VML",
         R"(<w:p %NS%><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">Before the picture, </w:t><w:pict>)"
         R"(<v:shape id="p1" style="width:10pt;height:10pt"><v:imagedata r:id="rId99" o:title=""/></v:shape></w:pict>)"
         R"(<w:t>after it.</w:t></w:r></w:p>)",
         "Start.\n\n**Before the picture, after it.**\n\nEnd.\n"},
        {"a picture in the text's run, as a drawing",
         R"(<w:p %NS%><w:r><w:t>Drawn beside.</w:t><w:drawing><wp:inline><wp:extent cx="100" cy="100"/>)"
         R"(<wp:docPr id="1" name="P"/><a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture">)"
         R"(<pic:pic><pic:nvPicPr><pic:cNvPr id="0" name="x"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill>)"
         R"(<a:blip r:embed="rId99"/></pic:blipFill><pic:spPr/></pic:pic></a:graphicData></a:graphic></wp:inline>)"
         R"(</w:drawing></w:r></w:p>)",
         "Start.\n\nDrawn beside.\n\nEnd.\n"},
        {"an object and a drawing's alternatives in the text's run",
         R"(<w:p %NS%><w:r><w:t xml:space="preserve">Object, </w:t><w:object><v:shape id="o1"><v:imagedata r:id="rId99"/>)"
         R"(</v:shape></w:object><w:t xml:space="preserve">shape, </w:t><mc:AlternateContent><mc:Choice Requires="wps">)"
         R"(<w:drawing><wp:inline><wp:extent cx="1" cy="1"/><wp:docPr id="3" name="S"/><a:graphic>)"
         R"(<a:graphicData uri="http://schemas.microsoft.com/office/word/2010/wordprocessingShape"><wps:wsp/>)"
         R"(</a:graphicData></a:graphic></wp:inline></w:drawing></mc:Choice><mc:Fallback><w:pict><v:rect/></w:pict>)"
         R"(</mc:Fallback></mc:AlternateContent><w:t>end.</w:t></w:r></w:p>)",
         "Start.\n\nObject, shape, end.\n\nEnd.\n"},
        {"a whole field in one run, and a note's reference in the text's run",
         R"(<w:p %NS%><w:r><w:t xml:space="preserve">Page </w:t><w:fldChar w:fldCharType="begin"/>)"
         R"(<w:instrText xml:space="preserve"> PAGE </w:instrText><w:fldChar w:fldCharType="separate"/><w:t>7</w:t>)"
         R"(<w:fldChar w:fldCharType="end"/><w:t xml:space="preserve"> of all, noted</w:t><w:footnoteReference w:id="5"/>)"
         R"(</w:r></w:p>)",
         "Start.\n\nPage 7 of all, noted[^1]\n\nEnd.\n\n[^1]:\n"},
        {"a ruby alone",
         R"(<w:p %NS%><w:r><w:t xml:space="preserve">Read </w:t></w:r><w:r><w:ruby><w:rubyPr/><w:rt><w:r>)"
         R"(<w:t>かん</w:t></w:r></w:rt><w:rubyBase><w:r><w:t>漢</w:t></w:r></w:rubyBase></w:ruby></w:r></w:p>)",
         "Start.\n\nRead 漢\n\nEnd.\n"},
    };
    auto const script = "import sys, docx\n"
                        "from docx.oxml import parse_xml\n"
                        "NS = ('xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" '\n"
                        "      'xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" '\n"
                        "      'xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" '\n"
                        "      'xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" '\n"
                        "      'xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\" '\n"
                        "      'xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\" '\n"
                        "      'xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" '\n"
                        "      'xmlns:o=\"urn:schemas-microsoft-com:office:office\" '\n"
                        "      'xmlns:v=\"urn:schemas-microsoft-com:vml\"')\n"
                        "d = docx.Document(); d.add_paragraph('Start.'); body = d.element.body\n"
                        "body.insert(len(body) - 1, parse_xml(open(sys.argv[2], encoding='utf-8').read().replace('%NS%', NS, 1)))\n"
                        "d.add_paragraph('End.'); d.save(sys.argv[1])\n";
    // Each body also with a byte-order mark before its XML, as some writers save it.
    auto const marked = "import sys, zipfile\n"
                        "with zipfile.ZipFile(sys.argv[1]) as src, zipfile.ZipFile(sys.argv[2], 'w') as dst:\n"
                        "    for item in src.infolist():\n"
                        "        data = src.read(item.filename)\n"
                        "        dst.writestr(item, b'\\xef\\xbb\\xbf' + data if item.filename == 'word/document.xml' else data)\n";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const source = directory.path() / "body.xml";
        auto const made = directory.path() / "made.docx";
        auto const with_mark = directory.path() / "marked.docx";
        write_file(source, c.body);
        python(script, "'" + made.string() + "' '" + source.string() + "'");
        EXPECT_EQ(output("markitdown", made), c.markdown);
        python(marked, "'" + made.string() + "' '" + with_mark.string() + "'");
        EXPECT_EQ(output("markitdown", with_mark), c.markdown) << "with a byte-order mark";
    }

    // A body whose namespaces ElementTree wrote under its own prefixes ("ns0:"), with nothing else
    // to mend and with a text box.
    auto const rewrite = "import sys, zipfile\n"
                         "import xml.etree.ElementTree as ET\n"
                         "with zipfile.ZipFile(sys.argv[1]) as src, zipfile.ZipFile(sys.argv[2], 'w') as dst:\n"
                         "    for item in src.infolist():\n"
                         "        data = src.read(item.filename)\n"
                         "        if item.filename == 'word/document.xml':\n"
                         "            data = ET.tostring(ET.fromstring(data), encoding='UTF-8', xml_declaration=True)\n"
                         "            assert b'<ns0:body>' in data\n"
                         "        dst.writestr(item, data)\n";
    auto const plain = directory.path() / "plain.docx";
    python("import sys, docx; d = docx.Document(); d.add_paragraph('Written by ElementTree.'); d.save(sys.argv[1])\n",
           "'" + plain.string() + "'");
    struct Prefixed {
        fs::path document;
        char const* markdown;
    };
    for (auto const& c : {Prefixed{plain, "Written by ElementTree.\n"}, Prefixed{fixture("text-box.docx"), "Datum plane\n"}}) {
        SCOPED_TRACE(c.document.filename().string());
        auto const prefixed = directory.path() / "prefixed.docx";
        python(rewrite, "'" + c.document.string() + "' '" + prefixed.string() + "'");
        EXPECT_EQ(output("markitdown", prefixed), c.markdown);
    }

    // A document with nothing to mend reaches the converter as it is, not a copy of it.
    python("import sys\nsys.dont_write_bytecode = True\nsys.path.insert(0, sys.argv[1])\n"
           "from tarvex_doc_ai.word import mended_document\n"
           "assert mended_document(sys.argv[2], sys.argv[3]) == sys.argv[2]\n",
           "'" + (fs::path(TARVEX_SOURCE_DIR) / "resources" / "doc-ai-pack").string() + "' '" + plain.string() + "' '" +
               directory.path().string() + "'");
}

// A Word document's text is read in every part that holds runs and in every container: a run
// holding text beside a picture keeps its text in a note as in the body, a carriage return parts
// the words around it, and an embedded document is read where it stands when it is a Word
// document, a web page or a plain text, and named where it is not.
TEST_F(DocAiPack, AWordDocumentsTextIsReadInEveryPartAndEveryContainer)
{
    auto const beside = std::string(R"(<w:r><w:t xml:space="preserve">Before the picture, </w:t><w:pict>)"
                                    R"(<v:shape id="p1" style="width:10pt;height:10pt">)"
                                    R"(<v:imagedata r:id="rId99" o:title=""/></v:shape></w:pict><w:t>after it.</w:t></w:r>)");
    auto const plain = std::string(R"(<w:r><w:t>Before the picture, after it.</w:t></w:r>)");
    auto const noted = [](char const* kind) {
        return std::string("<w:p><w:r><w:t>Noted</w:t></w:r><w:r><w:") + kind + "Reference w:id=\"1\"/></w:r></w:p>";
    };
    auto const note = [](char const* kind, std::string const& run) {
        return std::string("<w:") + kind + " w:id=\"1\"><w:p>" + run + "</w:p></w:" + kind + ">";
    };
    auto const chunk = [](char const* id) { return std::string("<w:altChunk r:id=\"") + id + "\"/>"; };
    auto const inner = directory.path() / "inner.docx";
    auto const inner_body = directory.path() / "inner.xml";
    write_file(inner_body, R"(<w:p><w:pPr><w:pStyle w:val="Heading2"/></w:pPr><w:r><w:t>Inner heading</w:t></w:r>)"
                           R"(</w:p><w:p><w:r><w:t>Inner text.</w:t></w:r></w:p>)");
    make_document("'" + inner.string() + "' '" + inner_body.string() + "'");
    auto const page = directory.path() / "page.html";
    write_file(page, "<html><body><h2>Page heading</h2><p>Page <b>text</b>.</p></body></html>");
    auto const lines = directory.path() / "lines.txt";
    write_file(lines, "Line one\r\nLine two\n");
    auto const rich = directory.path() / "rich.rtf";
    write_file(rich, "{\\rtf1 Rich text.}");
    auto const docx_type = "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";
    auto const embed = [](char const* id, char const* type, fs::path const& file) {
        return std::string(" --embed=") + id + ":" + type + ":'" + file.string() + "'";
    };
    struct Case {
        char const* label;
        std::string body;
        std::vector<std::pair<char const*, std::string>> parts; // part, its XML
        std::string embedded;                                   // options of make_document.py
        char const* markdown;
    };
    Case const cases[] = {
        {"a footnote's run beside a picture", noted("footnote"), {{"footnotes", note("footnote", beside)}}, "",
         "Noted[^1]\n\n[^1]: Before the picture, after it.\n"},
        {"the same footnote in plain runs", noted("footnote"), {{"footnotes", note("footnote", plain)}}, "",
         "Noted[^1]\n\n[^1]: Before the picture, after it.\n"},
        {"an endnote's run beside a picture", noted("endnote"), {{"endnotes", note("endnote", beside)}}, "",
         "Noted[^1]\n\n[^1]: Before the picture, after it.\n"},
        {"a carriage return between words", R"(<w:p><w:r><w:t>One</w:t><w:cr/><w:t>two</w:t></w:r></w:p>)", {}, "",
         "One  \ntwo\n"},
        {"the same as a line break", R"(<w:p><w:r><w:t>One</w:t><w:br/><w:t>two</w:t></w:r></w:p>)", {}, "",
         "One  \ntwo\n"},
        {"an embedded Word document",
         "<w:p><w:r><w:t>Before.</w:t></w:r></w:p>" + chunk("c1") + "<w:p><w:r><w:t>After.</w:t></w:r></w:p>", {},
         embed("c1", docx_type, inner), "Before.\n\n## Inner heading\n\nInner text.\n\nAfter.\n"},
        {"an embedded web page", chunk("c1"), {}, embed("c1", "text/html", page),
         "## Page heading\n\nPage **text**.\n"},
        {"an embedded plain text", chunk("c1"), {}, embed("c1", "text/plain", lines), "Line one\n\nLine two\n"},
        {"an embedded document in a table's cell",
         R"(<w:tbl><w:tblGrid><w:gridCol w:w="2000"/><w:gridCol w:w="2000"/></w:tblGrid><w:tr><w:tc><w:p><w:r>)"
         R"(<w:t>Cell</w:t></w:r></w:p></w:tc><w:tc>)" + chunk("c1") + "</w:tc></w:tr></w:tbl>",
         {}, embed("c1", "text/plain", lines),
         "<table>\n<colgroup>\n<col style=\"width: 50%\" />\n<col style=\"width: 50%\" />\n</colgroup>\n<tbody>\n"
         "<tr class=\"odd\">\n<td>Cell</td>\n<td><p>Line one</p>\n<p>Line two</p></td>\n</tr>\n</tbody>\n</table>\n"},
        {"an embedded document in a form the pack does not read, and one the package does not hold",
         chunk("c1") + chunk("c2"), {}, embed("c1", "application/rtf", rich),
         "(an embedded document could not be read: c1.rtf)\n\n(an embedded document could not be read: c2)\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const body = directory.path() / "body.xml";
        write_file(body, c.body);
        std::string arguments = "'" + (directory.path() / "made.docx").string() + "' '" + body.string() + "'";
        int number = 0;
        for (auto const& [part, xml] : c.parts) {
            auto const file = directory.path() / ("part-" + std::to_string(++number) + ".xml");
            write_file(file, xml);
            arguments += std::string(" ") + part + "='" + file.string() + "'";
        }
        make_document(arguments + c.embedded);
        EXPECT_EQ(output("markitdown", directory.path() / "made.docx"), c.markdown);
    }

    // Headers, footers and comments stay out of the text, but their runs are mended as the body's:
    // in the copy the converter reads, the text of every part stands in a run apart from the picture.
    std::string arguments = "'" + (directory.path() / "parts.docx").string() + "' '";
    auto const body = directory.path() / "body.xml";
    write_file(body, R"(<w:p><w:commentRangeStart w:id="1"/><w:r><w:t>Commented</w:t></w:r>)"
                     R"(<w:commentRangeEnd w:id="1"/><w:r><w:commentReference w:id="1"/></w:r></w:p>)" +
                         noted("footnote") + noted("endnote"));
    arguments += body.string() + "'";
    struct Part {
        char const* part;
        std::string xml;
    };
    Part const parts[] = {
        {"footnotes", note("footnote", beside)},
        {"endnotes", note("endnote", beside)},
        {"header", "<w:p>" + beside + "</w:p>"},
        {"footer", "<w:p>" + beside + "</w:p>"},
        {"comments", "<w:comment w:id=\"1\" w:author=\"A\"><w:p>" + beside + "</w:p></w:comment>"},
    };
    for (auto const& [part, xml] : parts) {
        auto const file = directory.path() / (std::string(part) + ".xml");
        write_file(file, xml);
        arguments += std::string(" ") + part + "='" + file.string() + "'";
    }
    make_document(arguments);
    python("import sys, zipfile\nsys.dont_write_bytecode = True\nsys.path.insert(0, sys.argv[1])\n"
           "import xml.etree.ElementTree as ET\n"
           "from tarvex_doc_ai.word import mended_document\n"
           "W = '{http://schemas.openxmlformats.org/wordprocessingml/2006/main}'\n"
           "copy = mended_document(sys.argv[2], sys.argv[3])\n"
           "assert copy != sys.argv[2]\n"
           "with zipfile.ZipFile(copy) as package:\n"
           "    for part in ('footnotes', 'endnotes', 'header1', 'footer1', 'comments'):\n"
           "        runs = list(ET.fromstring(package.read('word/%s.xml' % part)).iter(W + 'r'))\n"
           "        texts = [''.join(t.text for t in run.iter(W + 't'))\n"
           "                 for run in runs if run.find(W + 'pict') is None]\n"
           "        assert ''.join(texts) == 'Before the picture, after it.', (part, texts)\n"
           "        assert all(run.find(W + 't') is None for run in runs if run.find(W + 'pict') is not None), part\n",
           "'" + (fs::path(TARVEX_SOURCE_DIR) / "resources" / "doc-ai-pack").string() + "' '" +
               (directory.path() / "parts.docx").string() + "' '" + directory.path().string() + "'");
}

// A cell whose file holds a value shows it, even an empty one, as a spreadsheet program saves a
// formula that gave "" (<v></v>); its formula shows only where the file holds no value.
TEST_F(DocAiPack, AStoredValueShowsEvenAnEmptyOne)
{
    auto const written = book(R"(<row r="1"><c r="A1"><f>IF(A3="","",A3*B3)</f><v></v></c>)"
                              R"(<c r="B1" t="str"><f>IF(A3="","",A3)</f><v></v></c>)"
                              R"(<c r="C1" t="str"><f>TRIM(" ")</f><v/></c><c r="D1"><v>1</v></c></row>)"
                              R"(<row r="2"><c r="A2"><f t="shared" ref="A2:A3" si="0">IF(B2="","",B2)</f><v></v></c>)"
                              R"(<c r="B2"><f>1+1</f></c><c r="D2"><v>2</v></c></row>)"
                              R"(<row r="3"><c r="A3"><f t="shared" si="0"/></c></row>)");
    EXPECT_EQ(output("markitdown", written), "## Sheet1\n\n|  |  |  | 1 |\n| --- | --- | --- | --- |\n"
                                             "|  | =1+1 |  | 2 |\n| =IF(B3=\"\",\"\",B3) |  |  |  |\n\n");
    EXPECT_EQ(nlohmann::json::parse(output("xlsx-read", written), nullptr, false),
              (nlohmann::json{{"sheets", {sheet_json("Sheet1", {"A", "B", "C", "D"},
                                                     {{1, {"", "", "", "1"}},
                                                      {2, {"", "=1+1", "", "2"}},
                                                      {3, {"=IF(B3=\"\",\"\",B3)", "", "", ""}}})}}}));
}

// Text inside a page's form objects, where print-to-PDF and stamping tools put it, is the page's
// text, laid out line by line as the page's own.
TEST_F(DocAiPack, TextInsideAPagesFormsIsReadLineByLine)
{
    auto const pdf = directory.path() / "forms.pdf";
    auto const script = fs::path(TARVEX_SOURCE_DIR) / "tests" / "fixtures" / "doc-ai" / "make_pdf.py";
    ASSERT_EQ(std::system(("/usr/bin/python3 '" + script.string() + "' '" + pdf.string() + "'").c_str()), 0);
    auto const text = nlohmann::json::parse(output("pdf-text", pdf), nullptr, false);
    std::string const lines = "Page line\n1 of 1\n15.9.2007\nNested line\n";
    EXPECT_EQ(text, (nlohmann::json{{"text", lines},
                                    {"pages", {{{"page", 1}, {"start", 0}, {"length", lines.size()}}}}}));
    EXPECT_EQ(output("markitdown", pdf), "Page line\n\n1 of 1\n\n15.9.2007\n\nNested line\n\n\f");
}

// A content stream is read to its last operator, whether a line break follows it or it stands
// right before "endstream"; a form already being drawn is not drawn again; each page's part of
// the text is its own; and a page whose characters cannot be laid out fails in words.
TEST_F(DocAiPack, EveryContentStreamIsReadToItsLastOperator)
{
    struct Case {
        char const* shape; // of make_pdf.py
        std::vector<std::string> pages;
        char const* failure = nullptr;
    };
    Case const cases[] = {
        {"last-show", {"Hello\nWorld\n"}},
        {"last-do", {"In form\n"}},
        {"nested-last", {"Outer\nInner\n"}},
        {"self", {"Self\n"}},
        {"each-other", {"One\nTwo\n"}},
        {"deep-64", {"Deepest\n"}},
        {"two-pages", {"First page\n", "Second page\nLast line\n"}},
        {"deep-65", {}, "pdf-text: page 1: forms nested deeper than 64 levels\n"},
        {"no-font", {}, "pdf-text: page 1 holds characters that could not be read as text\n"},
    };
    auto const script = fs::path(TARVEX_SOURCE_DIR) / "tests" / "fixtures" / "doc-ai" / "make_pdf.py";
    for (auto const& c : cases)
        for (auto const* newline : {"", " --newline"}) {
            SCOPED_TRACE(std::string(c.shape) + newline);
            auto const pdf = directory.path() / (std::string(c.shape) + (*newline ? "-newline" : "") + ".pdf");
            ASSERT_EQ(std::system(("/usr/bin/python3 '" + script.string() + "' '" + pdf.string() + "' " + c.shape +
                                   newline).c_str()),
                      0);
            auto ran = run(runtime, run_doc_ai_pdf_text(*app, pdf.string()));
            ASSERT_TRUE(ran.has_value()) << ran.error().message();
            if (c.failure) {
                EXPECT_FALSE(ran->success) << ran->stdout_bytes;
                EXPECT_EQ(ran->stderr_bytes, c.failure);
                continue;
            }
            ASSERT_TRUE(ran->success) << ran->stderr_bytes;
            auto const read = nlohmann::json::parse(ran->stdout_bytes, nullptr, false);
            ASSERT_FALSE(read.is_discarded()) << ran->stdout_bytes;
            std::string joined;
            for (auto const& page : c.pages)
                joined += (joined.empty() ? "" : "\n") + page;
            auto const text = read.at("text").get<std::string>();
            EXPECT_EQ(text, joined);
            // The texts are ASCII: a character is a byte.
            ASSERT_EQ(read.at("pages").size(), c.pages.size());
            for (std::size_t index = 0; index < c.pages.size(); ++index) {
                auto const& page = read.at("pages").at(index);
                EXPECT_EQ(page.at("page"), index + 1);
                auto const start = page.at("start").get<std::size_t>();
                auto const length = page.at("length").get<std::size_t>();
                ASSERT_LE(start + length, text.size());
                EXPECT_EQ(text.substr(start, length), c.pages[index]);
            }
        }
}

// Each page's lines, sorted: where a page's blocks come in its text is each reader's own.
std::vector<std::vector<std::string>> sorted_lines(std::vector<std::string> const& pages)
{
    std::vector<std::vector<std::string>> sorted;
    for (auto const& page : pages) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < page.size()) {
            auto end = page.find('\n', start);
            end = end == std::string::npos ? page.size() : end;
            if (end > start)
                lines.push_back(page.substr(start, end - start));
            start = end + 1;
        }
        std::sort(lines.begin(), lines.end());
        sorted.push_back(std::move(lines));
    }
    return sorted;
}

// A PDF reads as a viewer shows it, as pdftotext reads it: each annotation's appearance drawn at
// its rectangle (a field's value where it has none, or where the form asks the viewer to make
// it), a hidden one not at all; text turned sideways, written top to bottom or on a page turned
// by /Rotate reads as lines. A document in which no page can be found fails in words.
TEST_F(DocAiPack, APdfReadsAsAViewerShowsIt)
{
    auto const make = [&](std::string const& name, std::string const& options) {
        auto const pdf = directory.path() / (name + ".pdf");
        EXPECT_EQ(std::system(("/usr/bin/python3 '" + fixture("make_pdf.py").string() + "' '" + pdf.string() + "' " +
                               options).c_str()),
                  0);
        return pdf;
    };
    auto const ours = [&](fs::path const& pdf) {
        auto const read = nlohmann::json::parse(output("pdf-text", pdf), nullptr, false);
        std::vector<std::string> pages;
        if (read.is_discarded())
            return sorted_lines(pages);
        // A page's start and length count characters; the text is UTF-8.
        auto const text = read.at("text").get<std::string>();
        auto const byte = [&](std::size_t characters) {
            std::size_t at = 0;
            for (; at < text.size(); ++at)
                if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && characters-- == 0)
                    break;
            return at;
        };
        for (auto const& page : read.at("pages")) {
            auto const start = page.at("start").get<std::size_t>();
            auto const from = byte(start);
            pages.push_back(text.substr(from, byte(start + page.at("length").get<std::size_t>()) - from));
        }
        return sorted_lines(pages);
    };

    auto const form = make("viewer", "viewer");
    auto const shown = directory.path() / "viewer.txt";
    ASSERT_EQ(std::system(("pdftotext '" + form.string() + "' '" + shown.string() + "' 2>/dev/null").c_str()), 0);
    std::vector<std::string> pages;
    auto const text = read_file(shown);
    for (std::size_t start = 0, end; (end = text.find('\f', start)) != std::string::npos; start = end + 1)
        pages.push_back(text.substr(start, end - start));
    auto const viewer = sorted_lines(pages);
    ASSERT_EQ(viewer.size(), 2U);
    EXPECT_EQ(ours(form), viewer);

    // The same form asking for its fields' appearances to be made from their values: the name
    // field shows its value, not the appearance made before it was filled. (pdftotext makes the
    // signature's anew too, blank; a signed appearance is the signer's, kept as it was signed.)
    auto made = viewer;
    std::replace(made[0].begin(), made[0].end(), std::string("Old name"), std::string("Ada Lovelace"));
    std::sort(made[0].begin(), made[0].end());
    EXPECT_EQ(ours(make("made", "viewer --need-appearances")), made);

    auto const lost = make("lost", "lost-tree");
    for (auto const* command : {"pdf-text", "markitdown"}) {
        SCOPED_TRACE(command);
        auto ran = run(runtime, run_python_component(*app, "doc-ai", "doc-ai", command, lost.string()));
        ASSERT_TRUE(ran.has_value()) << ran.error().message();
        EXPECT_FALSE(ran->success) << ran->stdout_bytes;
        EXPECT_EQ(ran->stderr_bytes, std::string(command) + ": no page of the document could be read\n");
    }
}

// Reading a page's text costs what its text costs: pdfminer reads no more of a page among ten
// thousand path segments than of one among ten, and text that reads like path operators (in
// strings, a hex string, a comment, an inline image's bytes) is read as written.
TEST_F(DocAiPack, APagesPathsCostNothingToItsText)
{
    auto const pdf = [&](int segments) {
        auto const made = directory.path() / ("paths-" + std::to_string(segments) + ".pdf");
        EXPECT_EQ(std::system(("/usr/bin/python3 '" + fixture("make_pdf.py").string() + "' '" + made.string() +
                               "' paths-" + std::to_string(segments)).c_str()),
                  0);
        return made;
    };
    auto const few = pdf(10);
    auto const many = pdf(10'000);
    auto const counts = directory.path() / "counts.json";
    // The pack is imported from the source tree, which keeps no compiled modules.
    python("import json, sys\n"
           "sys.dont_write_bytecode = True\n"
           "sys.path.insert(0, sys.argv[1])\n"
           "from pdfminer.psparser import PSBaseParser\n"
           "from tarvex_doc_ai.pdf import pdf_pages\n"
           "tokens = 0\n"
           "read = PSBaseParser.nexttoken\n"
           "def counted(parser):\n"
           "    global tokens\n"
           "    tokens += 1\n"
           "    return read(parser)\n"
           "PSBaseParser.nexttoken = counted\n"
           "results = []\n"
           "for path in sys.argv[3:]:\n"
           "    tokens = 0\n"
           "    text = ''.join(''.join(boxes) for boxes in pdf_pages(path))\n"
           "    results.append({'tokens': tokens, 'text': text})\n"
           "json.dump(results, open(sys.argv[2], 'w'))\n",
           "'" + (fs::path(TARVEX_SOURCE_DIR) / "resources" / "doc-ai-pack").string() + "' '" + counts.string() +
               "' '" + few.string() + "' '" + many.string() + "'");
    auto const read = nlohmann::json::parse(read_file(counts), nullptr, false);
    ASSERT_EQ(read.size(), 2U) << read.dump();
    EXPECT_EQ(read[1].at("tokens"), read[0].at("tokens"));
    for (auto const& page : read)
        EXPECT_EQ(page.at("text"), "Look: 1 2 m 3 4 l S\na ) (b 5 5 l) c\nHl\nLast line\n");
    EXPECT_EQ(nlohmann::json::parse(output("pdf-text", many), nullptr, false).at("text"),
              "Look: 1 2 m 3 4 l S\na ) (b 5 5 l) c\nHl\nLast line\n");
}

// What a reader refuses and a document's text does not need refuses nothing: workbooks that
// spreadsheet programs open are read, a sheet that cannot be read is named beside the ones that
// can, a Word document saved as Strict Open XML or with its styles under other prefixes reads as
// Word shows it, and a failure always says what failed.
TEST_F(DocAiPack, WhatAReaderRefusesAndTheTextDoesNotNeedRefusesNothing)
{
    auto const shown = R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" s="1"><v>44197</v></c></row>)";
    struct Case {
        char const* label;
        char const* rows;
        char const* options;
    };
    Case const cases[] = {
        {"a font colour that is not aRGB hex", shown, "--odd=font-colour"},
        {"the same in a Strict workbook", shown, "--odd=font-colour --strict"},
        {"a fill pattern the format does not name", shown, "--odd=fill"},
        {"a sheet's tab colour that is not aRGB hex", shown, "--odd=tab-colour"},
        {"a shared text's run coloured so", shown, "--odd=shared-colour"},
        {"an inline text's run coloured so, with its reading aid",
         R"(<row r="1"><c r="A1" t="inlineStr"><is><r><rPr><color rgb="green"/></rPr><t>shared</t></r>)"
         R"(<rPh sb="0" eb="1"><t>x</t></rPh></is></c><c r="B1" s="1"><v>44197</v></c></row>)",
         ""},
        {"a style naming a number format the styles never declare",
         R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" s="1"><v>44197</v></c><c r="C1" s="3"><v>5</v></c></row>)",
         "200"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const source = directory.path() / "rows.xml";
        auto const made = directory.path() / ("odd-" + std::to_string(++books) + ".xlsx");
        write_file(source, c.rows);
        make_book("'" + made.string() + "' '" + source.string() + "' " + c.options);
        bool const third = std::string(c.options) == "200";
        EXPECT_EQ(output("markitdown", made), third ? "## Sheet1\n\n| shared | 2021-01-01 | 5 |\n| --- | --- | --- |\n\n"
                                                    : "## Sheet1\n\n| shared | 2021-01-01 |\n| --- | --- |\n\n");
        auto const cells = third ? nlohmann::json{"shared", "2021-01-01", "5"} : nlohmann::json{"shared", "2021-01-01"};
        EXPECT_EQ(nlohmann::json::parse(output("xlsx-read", made), nullptr, false),
                  (nlohmann::json{{"sheets", {sheet_json("Sheet1", third ? nlohmann::json{"A", "B", "C"}
                                                                         : nlohmann::json{"A", "B"},
                                                         {{1, cells}})}}}));
    }

    // A sheet that is no well-formed XML and one stored as a folder entry are named after the
    // sheet that reads.
    auto const source = directory.path() / "rows.xml";
    auto const broken = directory.path() / "broken.xlsx";
    write_file(source, shown);
    make_book("'" + broken.string() + "' '" + source.string() + "' --broken-sheet");
    EXPECT_EQ(output("markitdown", broken), "## Sheet1\n\n| shared | 2021-01-01 |\n| --- | --- |\n\n"
                                            "## Broken\n\n(this sheet could not be read)\n\n"
                                            "## Folder\n\n(this sheet could not be read)\n\n");
    EXPECT_EQ(nlohmann::json::parse(output("xlsx-read", broken), nullptr, false),
              (nlohmann::json{{"sheets", {sheet_json("Sheet1", {"A", "B"}, {{1, {"shared", "2021-01-01"}}})}},
                              {"unreadableSheets", {"Broken", "Folder"}}}));

    // An .xls book whose shared-text table declares one text more than it holds, as some writers
    // count them, reads as the book it is; one whose date system is neither of the two fails in
    // words, before a word of an answer.
    auto const patch = "import struct, sys\n"
                       "data = bytearray(open(sys.argv[1], 'rb').read())\n"
                       "at = data.find(b'\\xfc\\x00')\n"
                       "while not (8 <= struct.unpack_from('<H', data, at + 2)[0] < 8224):\n"
                       "    at = data.find(b'\\xfc\\x00', at + 1)\n"
                       "struct.pack_into('<I', data, at + 8, struct.unpack_from('<I', data, at + 8)[0] + 1)\n"
                       "open(sys.argv[2], 'wb').write(data)\n"
                       "at = data.find(b'\\x22\\x00\\x02\\x00\\x00\\x00')\n"
                       "assert at > 0\n"
                       "data[at + 4] = 2\n"
                       "open(sys.argv[3], 'wb').write(data)\n";
    auto const counted = directory.path() / "counted.xls";
    auto const dated = directory.path() / "dated.xls";
    python(patch, "'" + fixture("kinds.xls").string() + "' '" + counted.string() + "' '" + dated.string() + "'");
    auto const kinds = output("markitdown", fixture("kinds.xls"));
    EXPECT_EQ(output("markitdown", counted), kinds);
    EXPECT_EQ(nlohmann::json::parse(output("xlsx-read", counted), nullptr, false),
              nlohmann::json::parse(output("xlsx-read", fixture("kinds.xls")), nullptr, false));
    for (auto const* command : {"markitdown", "xlsx-read"}) {
        SCOPED_TRACE(command);
        auto ran = run(runtime, run_python_component(*app, "doc-ai", "doc-ai", command, dated.string()));
        ASSERT_TRUE(ran.has_value()) << ran.error().message();
        EXPECT_FALSE(ran->success) << ran->stdout_bytes;
        EXPECT_EQ(ran->stdout_bytes, "");
        EXPECT_EQ(ran->stderr_bytes, std::string(command) + ": the document could not be read (AssertionError)\n");
    }

    // Word documents as Word opens them: saved as Strict Open XML, and with the styles part (which
    // makes a heading a heading) written under ElementTree's prefixes.
    auto const plain = directory.path() / "plain.docx";
    python("import sys, docx; d = docx.Document(); d.add_heading('Kept heading', 1); d.add_paragraph('Kept text.'); "
           "d.save(sys.argv[1])\n",
           "'" + plain.string() + "'");
    auto const rewrite = "import sys, zipfile\n"
                         "import xml.etree.ElementTree as ET\n"
                         "STRICT = {b'http://schemas.openxmlformats.org/wordprocessingml/2006/main':\n"
                         "          b'http://purl.oclc.org/ooxml/wordprocessingml/main',\n"
                         "          b'http://schemas.openxmlformats.org/officeDocument/2006/relationships':\n"
                         "          b'http://purl.oclc.org/ooxml/officeDocument/relationships'}\n"
                         "with zipfile.ZipFile(sys.argv[1]) as src, zipfile.ZipFile(sys.argv[3], 'w') as dst:\n"
                         "    for item in src.infolist():\n"
                         "        data = src.read(item.filename)\n"
                         "        if sys.argv[2] == 'strict':\n"
                         "            for transitional, strict in STRICT.items():\n"
                         "                data = data.replace(transitional, strict)\n"
                         "        elif item.filename == 'word/styles.xml':\n"
                         "            data = ET.tostring(ET.fromstring(data), encoding='UTF-8', xml_declaration=True)\n"
                         "            assert b'<ns0:styles' in data\n"
                         "        dst.writestr(item.filename, data)\n";
    for (auto const* how : {"strict", "prefixed-styles"}) {
        SCOPED_TRACE(how);
        auto const made = directory.path() / (std::string(how) + ".docx");
        python(rewrite, "'" + plain.string() + "' " + how + " '" + made.string() + "'");
        EXPECT_EQ(output("markitdown", made), "# Kept heading\n\nKept text.\n");
    }
}

} // namespace
} // namespace tarvex::python_runtime
