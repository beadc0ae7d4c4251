// The PDF exporter: its requests refused with their codes and exit statuses, the print page box
// read from the rendering, a browser that lingers after a finished PDF, a source changed during
// the export, how the output replaces what stood at its path, and one real export through the
// headless browser.

#include <cstdlib>
#include <functional>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "office_fixture.hpp"
#include "core/text.hpp"
#include "office_runtime/pdf_exporter.hpp"
#include "support/time_net.hpp"

namespace tarvex::office_runtime::testing {
namespace {

// The rows climb through the checks. Status 5 answers a call that is not a well-formed export, 2 a
// missing, blank or unusable argument, and 3 a wrong file ending. The last row has nothing wrong
// in its arguments and stops at the office tool, which is why the tool's variable is cleared
// first.
TEST(OfficePdfExporter, RequestsAreCheckedInOrder)
{
    TempDirectory directory;
    auto const source = (directory.path() / "a.docx").string();
    write_file(source, "d");
    // A folder with a valid ending gets past the ending check and is refused for what it is, with
    // 2 rather than 3. Its row also writes the output as b.PDF, so an upper-case ending has to be
    // accepted on the way.
    fs::create_directories(directory.path() / "folder.docx");
    ::unsetenv("TARVEX_SLATEWORK_BIN");
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    Case const cases[] = {
        {{}, 5},
        {{"--info", "x"}, 5},
        {{"import", source}, 5},
        {{"export"}, 2},
        {{"export", " ", "--out", "b.pdf"}, 2},
        {{"export", source, "--out"}, 2},
        {{"export", source, "--out", "b.pdf", "--options"}, 2},
        {{"export", "a.doc", "--out", "b.pdf"}, 3},
        {{"export", source, "--out", "b"}, 3},
        {{"export", (directory.path() / "folder.docx").string(), "--out", "b.PDF"}, 2},
        {{"export", source, "--out", "b.pdf", "--options", "{}"}, 5}, // no office tool named
    };
    for (auto const& c : cases)
        EXPECT_EQ(run_office_pdf_exporter(c.args), c.status) << ::testing::PrintToString(c.args);
    // Alone, --info succeeds; the table's row with one more argument gets 5.
    EXPECT_EQ(run_office_pdf_exporter({"--info"}), 0);
}

TEST(OfficePdfExporter, PageBoxesComeFromTheRendering)
{
    // Sizes are printed with two decimals, so 792.126pt becomes 792.13pt. The width and min-height
    // of the page element become the paper size, with no margin added by the browser.
    EXPECT_NE(office_print_style("docx", R"(<div class="page" style="width:612pt;min-height:792.126pt">)")
                  .find("@page{size:612.00pt 792.13pt;margin:0}"),
              std::string::npos);
    // Three renderings that yield no usable box: no page element, a width of 9pt, and a space
    // after "width:". The whole box then falls back to 595.30 by 841.90, so the valid 700pt height
    // is not kept on its own.
    for (auto html : {"<div>no page</div>", R"(<div class="page" style="width:9pt;min-height:700pt">)",
                      R"(<div class="page" style="width: 600pt;min-height:700pt">)"})
        EXPECT_NE(office_print_style("docx", html).find("@page{size:595.30pt 841.90pt;"), std::string::npos) << html;
    // Slide sizes carry no unit in the rendering and are taken as points: 720 by 405 stays
    // 720.00pt by 405.00pt. Without them the box is 960 by 540.
    EXPECT_NE(office_print_style("pptx", ":root{--slide-design-w:720;--slide-design-h:405}")
                  .find("@page{size:720.00pt 405.00pt;"),
              std::string::npos);
    EXPECT_NE(office_print_style("pptx", "").find("@page{size:960.00pt 540.00pt;"), std::string::npos);
    // Sheets get a fixed landscape page even from an empty rendering, and unlike the other two
    // formats they get a margin.
    EXPECT_TRUE(office_print_style("xlsx", "").starts_with("@page{size:A4 landscape;margin:18pt}"));
    // Slashes stay as separators, the space becomes %20, and ü becomes its two UTF-8 bytes, C3 and
    // BC.
    EXPECT_EQ(file_url_for_path("/tmp/a b/ü.html"), "file:///tmp/a%20b/%C3%BC.html");
    EXPECT_TRUE(is_pdf_path("x/B.PDF"));
    // A file merely named "pdf" has no ending, so the dot is needed.
    EXPECT_FALSE(is_pdf_path("x/pdf"));
}

TEST(OfficePdfExporter, AFinishedPdfNeedsItsSizeAndBothMarkers)
{
    TempDirectory directory;
    auto const pdf = directory.path() / "x.pdf";
    // The header takes 9 bytes and the end marker 6, so size - 15 spaces bring the file to exactly
    // the size asked for. A size below 15 would wrap around, because std::size_t is unsigned.
    auto const body = [](std::size_t size) { return "%PDF-1.7\n" + std::string(size - 15, ' ') + "%%EOF\n"; };
    write_file(pdf, body(512));
    // 512 bytes is the smallest size that passes; 511 with the same two markers fails just below.
    // The second half of the pair is the file's size.
    EXPECT_EQ(pdf_output_complete(pdf), std::pair(true, std::uint64_t{512}));
    write_file(pdf, body(511));
    EXPECT_FALSE(pdf_output_complete(pdf).first);
    // The first 2000 bytes keep the header and lose the end marker, and 2096 spaces restore the
    // 4096 bytes. Size and header are then fine, so the missing marker alone decides the result.
    write_file(pdf, body(4096).substr(0, 2000) + std::string(2096, ' '));
    EXPECT_FALSE(pdf_output_complete(pdf).first) << "no end marker near the end";
    EXPECT_EQ(pdf_output_complete(directory.path() / "missing.pdf"), std::pair(false, std::uint64_t{0}));
}

// Runs this program's exporter with the fake tool and a browser.
class OfficeExport : public ::testing::Test {
protected:
    // TMPDIR points into the test's own directory so that the exporter's work folders land where
    // work_folders_left() looks for them.
    void SetUp() override
    {
        source = directory.path() / "deck.pptx";
        write_file(source, "slides");
        ::setenv("TARVEX_SLATEWORK_BIN", fake_tool_source().c_str(), 1);
        ::setenv("TMPDIR", directory.path().c_str(), 1);
    }
    // Environment variables belong to the whole process, so they are cleared here to keep them
    // from reaching the tests that run next.
    void TearDown() override
    {
        ::unsetenv("TARVEX_SLATEWORK_BIN");
        ::unsetenv("TARVEX_OFFICE_BROWSER_BIN");
        ::unsetenv("TMPDIR");
    }
    // A browser that writes a finished PDF at its --print-to-pdf path, then does `after`.
    void fake_browser(std::string const& after)
    {
        // The loop picks the output path out of the arguments. In a printf format %% prints one
        // percent sign, so the file is a 9-byte header, 600 zero bytes and a 7-byte ending: 616
        // bytes, above the 512 a finished PDF needs. `after` runs once the PDF is complete.
        write_file(browser, "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in --print-to-pdf=*) out=\"${a#--print-to-pdf=}\";; "
                            "esac; done\nprintf '%%PDF-1.4\\n' > \"$out\"; head -c 600 /dev/zero >> \"$out\"; "
                            "printf '\\n%%%%EOF\\n' >> \"$out\"\n" + after + "\n");
        fs::permissions(browser, fs::perms::owner_all);
        ::setenv("TARVEX_OFFICE_BROWSER_BIN", browser.c_str(), 1);
    }
    // Looks at the top level of the directory, which is enough because the work folders are made
    // directly under TMPDIR.
    bool work_folders_left() const
    {
        for (auto const& entry : fs::directory_iterator(directory.path()))
            if (entry.path().filename().string().starts_with("tarvex-office-pdf-export-"))
                return true;
        return false;
    }
    // Must stay declared before browser and output, whose initializers read it; members are
    // initialized in declaration order.
    TempDirectory directory{"tarvex-export"};
    fs::path source;
    fs::path browser = directory.path() / "browser";
    // The "out" folder is not made here, so an export to this path has to create it.
    fs::path output = directory.path() / "out" / "deck.pdf";
};

TEST_F(OfficeExport, ABrowserThatLingersAfterAFinishedPdfIsEnded)
{
    // With exec, sleep takes over the script's process, so ending the browser's process also ends
    // the sleep and leaves no child behind.
    fake_browser("exec sleep 120");
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_office_pdf_exporter({"export", source.string(), "--out", output.string()}), 0);
    // Waiting for the browser to exit by itself would take the full 120 seconds; the exporter has
    // to notice the finished PDF and go on.
    EXPECT_LT(std::chrono::steady_clock::now() - start, tarvex::test::time_net(std::chrono::seconds(20)));
    EXPECT_TRUE(read_file(output).starts_with("%PDF-"));
    EXPECT_FALSE(work_folders_left());
}

TEST_F(OfficeExport, ASourceChangedDuringTheExportLeavesNoOutput)
{
    // The script appends to the source after writing a complete PDF, so the browser's result is
    // good and the changed source is the reason for status 5.
    fake_browser("printf x >> '" + source.string() + "'");
    EXPECT_EQ(run_office_pdf_exporter({"export", source.string(), "--out", output.string()}), 5);
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(work_folders_left());
    // Through the user's link, the file it ends at goes; the link stays.
    auto const real = directory.path() / "elsewhere" / "real.pdf";
    write_file(real, "old");
    // This needs the "out" folder, which the first, refused export has already made. The script
    // appends again on the second run, so the source changes during that one too.
    fs::create_symlink(real, output);
    EXPECT_EQ(run_office_pdf_exporter({"export", source.string(), "--out", output.string()}), 5);
    EXPECT_FALSE(fs::exists(real));
    // The link now points at nothing. fs::exists follows links and would report false here, so the
    // link itself is tested.
    EXPECT_TRUE(fs::is_symlink(output));
}

TEST_F(OfficeExport, TheOutputReplacesWhatStoodThereByCoresWrite)
{
    fake_browser("");
    auto const real = directory.path() / "elsewhere" / "real.pdf";
    // A temporary name is a dot, the output's file name, a UUID and .tmp. The look-alike has the
    // same frame without a UUID, so it must not be taken for a leftover.
    auto const left = output.parent_path() / ".deck.pdf.0d6f8b52-3c1e-4a7b-9f1d-2e5c8a9b0c11.tmp";
    auto const alike = output.parent_path() / ".deck.pdf.not-a-uuid.tmp";
    struct Case {
        std::string_view name;
        std::function<void()> arrange;
        std::function<void()> check;
    };
    // Masking with 0777 drops the file type bits, leaving the permissions. EXPECT is used because
    // ASSERT cannot stand in a function that returns a value.
    auto const mode_of = [](fs::path const& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 0777U;
    };
    Case const cases[] = {
        {"an old output keeps its mode",
         [&] {
             write_file(output, "old");
             fs::permissions(output, fs::perms::owner_read | fs::perms::owner_write);
         },
         [&] { EXPECT_EQ(mode_of(output), 0600U); }},
        {"the user's link is written through",
         [&] {
             write_file(real, "old");
             fs::create_directories(output.parent_path());
             fs::create_symlink(real, output);
         },
         [&] {
             EXPECT_TRUE(fs::is_symlink(output));
             EXPECT_TRUE(read_file(real).starts_with("%PDF-"));
         }},
        {"a killed write's sibling goes, a look-alike stays",
         [&] {
             write_file(left, "half");
             write_file(alike, "other");
         },
         [&] {
             EXPECT_FALSE(fs::exists(left));
             EXPECT_TRUE(fs::exists(alike));
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Both folders go before each arrangement, so no link, mode or leftover passes from one
        // case to the next. remove_all deletes a link itself and not its target, hence the second
        // call for the real file.
        fs::remove_all(output.parent_path());
        fs::remove_all(real.parent_path());
        c.arrange();
        EXPECT_EQ(run_office_pdf_exporter({"export", source.string(), "--out", output.string()}), 0);
        EXPECT_TRUE(read_file(output).starts_with("%PDF-"));
        c.check();
        EXPECT_FALSE(work_folders_left());
    }
}

TEST_F(OfficeExport, TheFoldersMadeForTheOutputAreNobodyElsesToWrite)
{
    fake_browser("");
    auto const nested = directory.path() / "a" / "b" / "deck.pdf";
    // With a mask of 0 the system removes no permission bits, so the folders show exactly the
    // modes the exporter gave them. The old mask is restored before the ASSERT, which could leave
    // the test early and keep 0 for the whole process.
    auto const old_mask = ::umask(0);
    auto const status = run_office_pdf_exporter({"export", source.string(), "--out", nested.string()});
    ::umask(old_mask);
    ASSERT_EQ(status, 0);
    for (auto const& made : {directory.path() / "a", directory.path() / "a" / "b"}) {
        struct stat info {};
        ASSERT_EQ(::stat(made.c_str(), &info), 0) << made;
        // 0022 is the write bit for the group and for others. Both folders on the way are checked,
        // not just the innermost.
        EXPECT_EQ(info.st_mode & 0022U, 0U) << made;
    }
}

// The exporter runs apart from the program that keeps the store; it is handed the kept files in
// its environment and refuses an output that is one of them: the user's link or another hard link.
TEST_F(OfficeExport, AnOutputOntoTheProgramsOwnStoreIsRefused)
{
    fake_browser("");
    auto const database = directory.path() / "data" / "tarvex.db";
    write_file(database, "SQLite format 3");
    fs::create_directories(output.parent_path());
    fs::create_symlink(database, output);
    // A hard link is a second name for the same file and resolves to no other path, so comparing
    // paths would not reveal it; the file's identity has to be compared.
    auto const hard = output.parent_path() / "hard.pdf";
    fs::create_hard_link(database, hard);
    // The list joins percent-encoded paths with colons. The -wal file is named but never created,
    // and such an entry must not upset the check.
    auto const list = percent_encode(database.string(), "/") + ":" + percent_encode((database.string() + "-wal"), "/");
    ::setenv("TARVEX_KEPT_STORE_FILES", list.c_str(), 1);
    // EXPECT lets the test continue to the unsetenv below after a failure; TearDown does not clear
    // this variable.
    for (auto const& path : {output, hard})
        EXPECT_EQ(run_office_pdf_exporter({"export", source.string(), "--out", path.string()}), 2) << path;
    // The counterpart: a new name in the same folder with the same list set is accepted, so the
    // refusals come from the files themselves and not from their folder.
    auto const free = output.parent_path() / "free.pdf";
    EXPECT_EQ(run_office_pdf_exporter({"export", source.string(), "--out", free.string()}), 0);
    ::unsetenv("TARVEX_KEPT_STORE_FILES");
    EXPECT_EQ(read_file(database), "SQLite format 3");
    EXPECT_TRUE(fs::is_symlink(output));
    EXPECT_TRUE(read_file(free).starts_with("%PDF-"));
    EXPECT_FALSE(work_folders_left());
}

TEST_F(OfficeExport, TheHeadlessBrowserPrintsTheRendering)
{
    fs::path const shell = "/usr/bin/chromium-headless-shell";
    ASSERT_TRUE(fs::exists(shell)) << "install chromium-headless-shell (scripts/bootstrap.sh)";
    if (::geteuid() == 0) {
        // The browser's sandbox refuses root; the program never turns it off itself.
        write_file(browser, "#!/bin/sh\nexec " + shell.string() + " --no-sandbox \"$@\"\n");
        fs::permissions(browser, fs::perms::owner_all);
        ::setenv("TARVEX_OFFICE_BROWSER_BIN", browser.c_str(), 1);
    } else {
        ::setenv("TARVEX_OFFICE_BROWSER_BIN", shell.c_str(), 1);
    }
    ASSERT_EQ(run_office_pdf_exporter({"export", source.string(), "--out", output.string()}), 0);
    auto const pdf = read_file(output);
    // 512 is also the least size pdf_output_complete accepts.
    EXPECT_GE(pdf.size(), 512u);
    EXPECT_TRUE(pdf.starts_with("%PDF-"));
    EXPECT_NE(pdf.find("%%EOF"), std::string::npos);
    EXPECT_FALSE(work_folders_left());
}

} // namespace
} // namespace tarvex::office_runtime::testing
