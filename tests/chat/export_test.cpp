// export_save_files through the dispatcher with the headless save dialog: refused names and
// contents, cancel, overwrite, and the all-or-nothing write.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "chat/chat_fixture.hpp"
#include "chat/export_files.hpp"
#include "core/crypto.hpp"
#include "support/capture_log.hpp"
#include "support/file_mode.hpp"
#include "support/files.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json file(std::string name, std::string content = "bytes")
{
    return {{"filename", std::move(name)}, {"bytesBase64", base64_encode(content)}};
}

std::string read(fs::path const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ExportTest : public ChatTest {
protected:
    ExportTest() { fs::create_directories(out); }

    Answer save(json files) { return call("export_save_files", {{"files", std::move(files)}}); }

    // Everything in the output folder, hidden files included.
    std::vector<std::string> listing()
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(out))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path out = directory / "out";
};

TEST_F(ExportTest, RefusedRequestsOpenNoDialog)
{
    dialogs->queue_save_answer(out / "never.pdf");
    json const refused[] = {
        json::array(),
        json::array({file("report.txt")}),
        json::array({file(".pdf")}),
        json::array({file("a/b.pdf")}),
        json::array({file("a\\b.pdf")}),
        json::array({file(std::string("a\0.txt.pdf", 10))}), // the save dialog would end the name at the NUL
        json::array({file("   ")}),
        json::array({file("ok.pdf"), {{"filename", "last.pdf"}, {"bytesBase64", "QQ"}}}),
        json::array({file("ok.pdf"), {{"filename", "last.pdf"}, {"bytesBase64", "QR=="}}}),
        json::array({{{"filename", "x.pdf"}, {"bytesBase64", "QQ-_"}}}),
    };
    for (auto const& files : refused) {
        SCOPED_TRACE(files.dump());
        EXPECT_EQ(fault_code(save(files)), "TVX-FILE-4003");
    }
    // The queued answer is still there: no dialog was opened.
    ASSERT_TRUE(save(json::array({file("x.pdf", "content")})).ok);
    EXPECT_EQ(read(out / "never.pdf"), "content");

    auto missing = save(json::array({{{"filename", "x.pdf"}}}));
    EXPECT_EQ(missing.body, "invalid args `files` for command `export_save_files`: missing field `bytesBase64`");
}

TEST_F(ExportTest, WritesEveryFileOrNothing)
{
    std::ofstream(out / "existing.docx") << "old contents";
    dialogs->queue_save_answer(out / "Report.PDF");
    dialogs->queue_save_answer(out / "existing.docx");
    auto written = save(json::array({file(" Report.PDF ", "pdf bytes"),
                                     {{"filename", "sheet.docx"}, {"bytesBase64", base64_encode("new") + "\n"}}}));
    ASSERT_TRUE(written.ok) << written.body.dump();
    EXPECT_EQ(written.body, true);
    EXPECT_EQ(read(out / "Report.PDF"), "pdf bytes");
    EXPECT_EQ(read(out / "existing.docx"), "new");

    // Cancelling the second of three dialogs writes nothing and opens no third.
    dialogs->queue_save_answer(out / "one.pdf");
    dialogs->queue_save_answer(std::nullopt);
    dialogs->queue_save_answer(out / "three.pdf");
    auto cancelled = save(json::array({file("1.pdf"), file("2.pdf"), file("3.pdf")}));
    ASSERT_TRUE(cancelled.ok);
    EXPECT_EQ(cancelled.body, false);
    EXPECT_EQ(listing(), (std::vector<std::string>{"Report.PDF", "existing.docx"}));
    // The third answer was left queued: the next export receives it.
    ASSERT_TRUE(save(json::array({file("3.pdf", "third")})).ok);
    EXPECT_EQ(read(out / "three.pdf"), "third");
}

TEST_F(ExportTest, AFailingLaterFileLeavesEarlierTargetsUntouched)
{
    CaptureLog log;
    std::ofstream(out / "first.pdf") << "original";
    fs::create_directories(out / "folder.pdf");
    struct Case {
        fs::path second;
        std::string code;
    };
    Case const cases[] = {
        {out / std::string(300, 'n').append(".pdf"), "TVX-FILE-4004"}, // the name is too long to write
        {out / "folder.pdf", "TVX-FILE-4003"},                          // a directory
        {out / "gone" / "x.pdf", "TVX-FILE-4002"},                      // a missing folder
        {out / "first.pdf" / "x.pdf", "TVX-FILE-4003"},                 // a parent that is a file
        {out / ".." / "out" / "x.pdf", "TVX-FILE-4003"},               // a parent step
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.second.string());
        dialogs->queue_save_answer(out / "first.pdf");
        dialogs->queue_save_answer(c.second);
        EXPECT_EQ(fault_code(save(json::array({file("a.pdf", "replacement"), file("b.pdf")}))), c.code);
        EXPECT_EQ(read(out / "first.pdf"), "original");
        EXPECT_EQ(listing(), (std::vector<std::string>{"first.pdf", "folder.pdf"})) << "no temporary file is left";
    }
    for (auto const& fault : log.with_target(std::string(desktop_fault_target)))
        EXPECT_EQ(fault.fields.at("operation"), "file.export.write");
}

// Only a regular file is saved over, through a link too (the link stays and its file gets the
// bytes); a FIFO, a socket, a device link or a link to nothing is no file to save into.
TEST_F(ExportTest, OnlyARegularFileIsSavedOver)
{
    std::ofstream(out / "linked.pdf") << "old";
    fs::create_symlink(out / "linked.pdf", out / "link.pdf");
    ASSERT_EQ(::mkfifo((out / "fifo.pdf").c_str(), 0600), 0);
    int const socket = bind_unix_socket(out / "socket.pdf");
    ASSERT_GE(socket, 0);
    fs::create_symlink("/dev/null", out / "device.pdf");
    fs::create_symlink(out / "nowhere.pdf", out / "dangling.pdf");
    struct Case {
        char const* name;
        std::optional<std::string> code; // none: saved
        fs::file_type kind_after;
    };
    Case const cases[] = {
        {"link.pdf", std::nullopt, fs::file_type::symlink},
        {"fifo.pdf", "TVX-FILE-4003", fs::file_type::fifo},
        {"socket.pdf", "TVX-FILE-4003", fs::file_type::socket},
        {"device.pdf", "TVX-FILE-4003", fs::file_type::symlink},
        {"dangling.pdf", "TVX-FILE-4002", fs::file_type::symlink},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs->queue_save_answer(out / c.name);
        auto saved = save(json::array({file("x.pdf", "new")}));
        if (c.code)
            EXPECT_EQ(fault_code(saved), *c.code);
        else
            EXPECT_TRUE(saved.ok) << saved.body.dump();
        EXPECT_EQ(fs::symlink_status(out / c.name).type(), c.kind_after);
    }
    ::close(socket);
    EXPECT_EQ(read(out / "linked.pdf"), "new");
    EXPECT_FALSE(fs::exists(out / "nowhere.pdf"));
    for (auto const& name : listing())
        EXPECT_FALSE(name.starts_with(".")) << "no temporary file is left: " << name;
}

// An exported chat is the user's own: a new file is 0600 whatever the umask; a file saved over
// keeps its mode.
TEST_F(ExportTest, ANewExportIsTheUsersAloneAndASavedOverFileKeepsItsMode)
{
    std::ofstream(out / "shared.pdf") << "old";
    ::chmod((out / "shared.pdf").c_str(), 0644);
    mode_t const saved = ::umask(0);
    for (mode_t mask : {mode_t{022}, mode_t{0}}) {
        ::umask(mask);
        auto const name = "new-" + std::to_string(mask) + ".pdf";
        dialogs->queue_save_answer(out / name);
        dialogs->queue_save_answer(out / "shared.pdf");
        auto written = save(json::array({file("a.pdf", "mine"), file("b.pdf", "again")}));
        EXPECT_TRUE(written.ok) << written.body.dump();
        EXPECT_EQ(mode_of(out / name), 0600u) << mask;
        EXPECT_EQ(mode_of(out / "shared.pdf"), 0644u) << mask;
    }
    ::umask(saved);
    EXPECT_EQ(read(out / "shared.pdf"), "again");
}

TEST(ExportHelpersTest, NamesTargetsAndFaultCodes)
{
    EXPECT_TRUE(chat::is_valid_export_name(" Deck.pptx "));
    EXPECT_TRUE(chat::is_valid_export_name("a.b.XLSX"));
    for (auto bad : {"", " ", "x.pdf.txt", "x", ".docx", "x/y.pdf", "\u3000"})
        EXPECT_FALSE(chat::is_valid_export_name(bad)) << bad;
    EXPECT_FALSE(chat::is_safe_export_target("/tmp/a/../b.pdf", "b.pdf"));
    EXPECT_FALSE(chat::is_safe_export_target("/", "b.pdf"));
    EXPECT_FALSE(chat::is_safe_export_target("/tmp/x.pdf", "x.txt"));
    EXPECT_TRUE(chat::is_safe_export_target("/tmp/x.pdf", "x.pdf"));
    EXPECT_EQ(chat::export_extension(" Report.PDF "), "PDF");

    using K = chat::ExportFailure::Kind;
    std::pair<chat::ExportFailure, std::string> const mapping[] = {
        {{K::InvalidFile}, "TVX-FILE-4003"},
        {{K::InvalidRequest}, "TVX-FILE-4003"},
        {{K::TargetMissing}, "TVX-FILE-4002"},
        {{K::Io, IoErrorKind::PermissionDenied}, "TVX-FILE-4001"},
        {{K::Io, IoErrorKind::NotFound}, "TVX-FILE-4002"},
        {{K::Io, IoErrorKind::Other}, "TVX-FILE-4004"},
    };
    for (auto const& [failure, code] : mapping)
        EXPECT_EQ(desktop_error_code_text(chat::export_failure_to_command_error(failure).code), code);

    EXPECT_EQ(chat::decode_export_base64(" QUI=\n"), (std::vector<std::uint8_t>{'A', 'B'}));
    EXPECT_FALSE(chat::decode_export_base64("QUI"));
    EXPECT_FALSE(chat::decode_export_base64("Q=I="));
}

} // namespace
} // namespace tarvex::testing
