// chat_preflight_attachments through the dispatcher: limits, kinds, MIME types and entries that
// are not regular files (a FIFO must not hang the check).

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "chat/attachments.hpp"
#include "chat/chat_fixture.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class AttachmentsTest : public ChatTest {
protected:
    // Writes at most three bytes and sets the final length afterwards, so a file at the size limit
    // costs no large write. With size 2 it holds xx; with a larger size the rest reads as zero
    // bytes.
    fs::path file(std::string name, std::uintmax_t size = 3)
    {
        auto path = directory / "files" / name;
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement. The resize has to come after
        // that, or buffered bytes could still be written to the file later.
        std::ofstream(path) << std::string(std::min<std::uintmax_t>(size, 3), 'x');
        fs::resize_file(path, size);
        return path;
    }

    Answer preflight(std::vector<std::string> paths) { return call("chat_preflight_attachments", {{"paths", paths}}); }
};

TEST_F(AttachmentsTest, VerdictsByKindAndSize)
{
    // The folder has an accepted extension, so a check that looked only at the name would let it
    // through. The link and the FIFO below are named .txt for the same reason.
    auto folder = directory / "files" / "folder.md";
    fs::create_directories(folder);
    auto target = file("target.txt");
    auto link = directory / "files" / "link.txt";
    fs::create_symlink(target, link);
    // Opening a FIFO for reading normally blocks until a writer appears. No writer ever comes
    // here, so a check that opened it would end in the "no answer" failure of call.
    auto fifo = directory / "files" / "pipe.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // The defaults let refused rows leave out the MIME type and file name, which are compared only
    // for accepted ones.
    struct Case {
        std::string path;
        std::string error; // empty: accepted
        std::string mime = {};
        std::string filename = {};
    };
    // The size limit is inclusive: a file of exactly max_attachment_bytes passes and one more byte
    // fails. Upper-case extensions are recognised, and the file name keeps its case. The table has
    // nine rows, which is also the most files one call accepts, so a tenth row would be refused
    // for its position.
    Case const cases[] = {
        {file("README.MD").string(), "", "text/markdown", "README.MD"},
        {file("main.rs").string(), "", "text/plain", "main.rs"},
        {file("data.xls").string(), "", "application/vnd.ms-excel", "data.xls"},
        {file("exact.txt", chat::max_attachment_bytes).string(), "", "text/plain", "exact.txt"},
        {file("over.txt", chat::max_attachment_bytes + 1).string(), "file_too_large"},
        {file("photo.PNG").string(), "image_unsupported"},
        {file("photo.jpeg").string(), "image_unsupported"},
        {file("archive.zip").string(), "unsupported_type"},
        {file("Makefile").string(), "unsupported_type"},
    };
    std::vector<std::string> paths;
    for (auto const& c : cases)
        paths.push_back(c.path);
    auto answer = preflight(paths);
    ASSERT_TRUE(answer.ok) << answer.body.dump();
    // There is one verdict per path, in the order given, and the loop pairs the two lists by
    // index.
    ASSERT_EQ(answer.body.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto const& c = cases[i];
        auto const& item = answer.body.at(i);
        SCOPED_TRACE(c.path);
        EXPECT_EQ(item.at("inputPath"), c.path);
        if (c.error.empty()) {
            EXPECT_EQ(item.at("accepted"), true);
            EXPECT_EQ(item.at("mimeType"), c.mime);
            EXPECT_EQ(item.at("filename"), c.filename);
            // The returned path is the canonical one, while inputPath repeats the caller's text
            // unchanged.
            EXPECT_EQ(item.at("path"), fs::canonical(c.path).string());
            EXPECT_EQ(item.at("sizeBytes"), fs::file_size(c.path));
            EXPECT_FALSE(item.contains("errorCode"));
        } else {
            // Comparing the whole object also proves that a refused entry carries no other key,
            // such as a size or a MIME type.
            EXPECT_EQ(item, json({{"inputPath", c.path}, {"accepted", false}, {"errorCode", c.error}}));
        }
    }

    // Entries that are not regular files, each checked without following or opening it.
    auto special = preflight({(directory / "missing.txt").string(), (directory / "nodir" / "x.txt").string(),
                              folder.string(), link.string(), fifo.string(), "/dev/null"});
    ASSERT_TRUE(special.ok);
    std::vector<std::string> codes;
    for (auto const& item : special.body)
        codes.push_back(item.at("errorCode").get<std::string>());
    // The type of entry is judged before the extension: /dev/null has no extension, yet it gives
    // not_regular_file and not unsupported_type. The link is refused even though its target is an
    // ordinary text file.
    EXPECT_EQ(codes, (std::vector<std::string>{"not_found", "not_found", "not_regular_file", "not_regular_file",
                                               "not_regular_file", "not_regular_file"}));
}

TEST_F(AttachmentsTest, TheTenthFileAndLaterAreRefused)
{
    std::vector<std::string> paths;
    for (int i = 0; i < 11; ++i)
        paths.push_back(file("f" + std::to_string(i) + ".txt").string());
    // The position is checked first. Otherwise this entry would give not_found instead of
    // too_many_files.
    paths[10] = (directory / "missing.txt").string(); // not even looked at
    auto answer = preflight(paths);
    ASSERT_TRUE(answer.ok);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(i);
        // Too many files do not fail the call: indexes 0 to 8 are still accepted, and only 9 and
        // 10 are refused.
        EXPECT_EQ(answer.body.at(i).at("accepted"), i < 9);
        if (i >= 9) {
            EXPECT_EQ(answer.body.at(i).at("errorCode"), "too_many_files");
        }
    }
    EXPECT_EQ(preflight({}).body, json::array());
    // A list with a number in it fails the whole call, and the error body is a plain string rather
    // than a list of verdicts.
    auto bad = call("chat_preflight_attachments", {{"paths", {"a", 1}}});
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.body.is_string());
}

TEST_F(AttachmentsTest, AFileThatCannotBeOpenedIsUnreadable)
{
    // Root opens anything; a name whose parent denies search is caught by lstat either way.
    auto path = file("locked.txt");
    // Reading a file's metadata needs no permission on the file itself, so it is still found as a
    // regular file and the refusal comes from opening it.
    fs::permissions(path, fs::perms::none);
    auto answer = preflight({path.string()});
    ASSERT_TRUE(answer.ok);
    if (::geteuid() != 0)
        EXPECT_EQ(answer.body.at(0).at("errorCode"), "unreadable");
    else
        EXPECT_EQ(answer.body.at(0).at("accepted"), true);
}

TEST(AttachmentTypesTest, ExtensionsAndMimeTypes)
{
    using chat::guess_attachment_mime;
    EXPECT_TRUE(chat::is_text_attachment_ext("yml"));
    EXPECT_TRUE(chat::is_text_attachment_ext("yaml"));
    // These extensions belong to both groups, so a caller cannot take one answer as the opposite
    // of the other.
    for (auto both : {"xml", "htm", "html"}) {
        EXPECT_TRUE(chat::is_text_attachment_ext(both)) << both;
        EXPECT_TRUE(chat::is_convertible_document_ext(both)) << both;
    }
    for (auto document : {"pdf", "xls", "docx", "xlsx", "pptx"}) {
        EXPECT_FALSE(chat::is_text_attachment_ext(document)) << document;
        EXPECT_TRUE(chat::is_convertible_document_ext(document)) << document;
    }
    EXPECT_FALSE(chat::is_text_attachment_ext(std::nullopt));
    EXPECT_FALSE(chat::is_convertible_document_ext(std::nullopt));
    EXPECT_EQ(guess_attachment_mime(std::nullopt), "text/plain");
    // Unknown extensions fall back to text/plain. The MIME guess therefore says nothing about
    // acceptance: zip gets a type here but is refused in the verdict test.
    for (auto plain : {"txt", "log", "ini", "zip"})
        EXPECT_EQ(guess_attachment_mime(plain), "text/plain") << plain;
    EXPECT_EQ(guess_attachment_mime("webp"), "image/webp");
    // Only the part after the last dot counts, in lower case. A name whose single dot comes first
    // has no extension.
    EXPECT_EQ(chat::file_extension("a.TaR.GZ"), "gz");
    EXPECT_FALSE(chat::file_extension(".bashrc"));
    EXPECT_FALSE(chat::file_extension("Makefile"));
}

} // namespace
} // namespace tarvex::testing
