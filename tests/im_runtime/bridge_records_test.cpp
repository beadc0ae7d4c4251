// The bridge's request bodies, its field rules and the prompt's attachments.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "im_runtime/bridge/bridge_records.hpp"
#include "support/temp_database.hpp"

namespace tarvex::im_runtime {
namespace {

namespace fs = std::filesystem;

// Checks how the bridge reads and validates its input, without a running bridge: JSON bodies
// become request records, single fields go through their rules, and file references become
// attachments. Most tests walk a table of cases and print the row with a failure. Reading is
// judged by success and error kind, the later rules by their exact error codes. The attachment
// tests share a temporary folder that stands for the connector's data root, with real files and
// links in it.
struct BodyCase {
    char const* name;
    std::string body;
    bool reads;
};

std::string kind_of(AppError const& error) { return std::string(app_error_kind_name(error)); }

TEST(BridgeRecords, SessionPromptRequestReadsBothFormsStrictly)
{
    // The array form is positional: session, prompt, then optional file references, so two or
    // three elements are read while one or four are refused. In the object form an unknown member
    // is ignored, but a repeated known one is refused. The lone surrogate in the emoji row must
    // not make the whole body unreadable.
    BodyCase const cases[] = {
        {"object with the two required", R"({"sessionId":"s","prompt":"p"})", true},
        {"array of the two required", R"(["s","p"])", true},
        {"array of all three", R"(["s","p",["/a"]])", true},
        {"array of one", R"(["s"])", false},
        {"array of four", R"(["s","p",[],1])", false},
        {"extra member with an object value", R"({"sessionId":"s","prompt":"p","x":{"y":[1]}})", true},
        {"repeated sessionId", R"({"sessionId":"s","sessionId":"t","prompt":"p"})", false},
        {"missing prompt", R"({"sessionId":"s"})", false},
        {"prompt a number", R"({"sessionId":"s","prompt":1})", false},
        {"null sessionId", R"({"sessionId":null,"prompt":"p"})", false},
        {"fileReferences of numbers", R"({"sessionId":"s","prompt":"p","fileReferences":[1]})", false},
        {"text after the value", R"({"sessionId":"s","prompt":"p"} x)", false},
        {"white space around", " \n{\"sessionId\":\"s\",\"prompt\":\"p\"}\t", true},
        {"a prompt the connector cut inside an emoji", R"({"sessionId":"s","prompt":"today \ud83d"})", true},
        {"empty body", "", false},
    };
    for (auto const& row : cases) {
        auto read = read_session_prompt_request(row.body);
        EXPECT_EQ(read.has_value(), row.reads) << row.name;
        if (!read) {
            // Whatever is wrong with the body, the error kind is the same, so callers can tell an
            // unreadable body from a refused field.
            EXPECT_EQ(kind_of(read.error()), "serialization") << row.name;
        }
    }
    auto two = read_session_prompt_request(R"(["s","p"])");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->session_id, "s");
    EXPECT_EQ(two->prompt, "p");
    EXPECT_TRUE(two->file_references.empty());
}

TEST(BridgeRecords, OptionalMembersAndTheirAbsentValues)
{
    auto empty = read_session_request("{}");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->session_id);
    auto null = read_session_request(R"({"sessionId":null})");
    ASSERT_TRUE(null);
    EXPECT_FALSE(null->session_id);
    // Null and a missing member both mean absent, but a value of the wrong type is an error and
    // not taken as absent.
    EXPECT_FALSE(read_session_request(R"({"sessionId":5})"));

    auto permission = read_permission_response_request(R"({"id":"a","allowed":true,"value":null})");
    ASSERT_TRUE(permission);
    EXPECT_FALSE(permission->value);
    // Unlike value, allowed is required, and it must be a real boolean: the string "true" below is
    // refused.
    EXPECT_FALSE(read_permission_response_request(R"({"id":"a"})"));
    EXPECT_FALSE(read_permission_response_request(R"({"id":"a","allowed":"true"})"));

    struct AfterCase {
        char const* body;
        // What the reader should produce; nullopt means that the body must be refused.
        std::optional<std::uint64_t> after;
    };
    // A missing after means 0, the start of the feed. The largest unsigned 64-bit number must come
    // through exactly. 1e3 is refused although it equals 1000, because JSON exponent notation is
    // read as a floating-point number.
    AfterCase const afters[] = {
        {R"({"sessionId":"s"})", 0},
        {R"({"sessionId":"s","after":18446744073709551615})", 18446744073709551615ull},
        {R"({"sessionId":"s","after":-1})", std::nullopt},
        {R"({"sessionId":"s","after":1.5})", std::nullopt},
        {R"({"sessionId":"s","after":1e3})", std::nullopt},
        {R"({"sessionId":"s","executionId":null,"after":7})", 7},
        {R"(["s",null,9])", 9},
    };
    for (auto const& row : afters) {
        auto read = read_events_request(row.body);
        // Stops the test on a mismatch, so that below a successful read guarantees that row.after
        // holds a value.
        ASSERT_EQ(read.has_value(), row.after.has_value()) << row.body;
        if (read) {
            EXPECT_EQ(read->after, *row.after) << row.body;
            EXPECT_FALSE(read->execution_id) << row.body;
        }
    }
}

TEST(BridgeRecords, FieldRules)
{
    // 128 characters is the longest id accepted; the loop then tries one more, blanks alone and
    // nothing.
    EXPECT_TRUE(validate_bridge_session_id(std::string(128, 'a')));
    for (auto const& bad : {std::string(129, 'a'), std::string("   "), std::string()}) {
        auto refused = validate_bridge_session_id(bad);
        ASSERT_FALSE(refused) << bad.size();
        EXPECT_EQ(refused.error().message(), "im_acp_session_invalid");
    }

    auto trimmed = validate_bridge_prompt("  hi \n");
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(*trimmed, "hi");
    // The limit applies after trimming: this text has 524290 characters, but 524288 remain without
    // the two spaces, which is exactly the maximum.
    EXPECT_TRUE(validate_bridge_prompt(" " + std::string(524288, 'x') + " "));
    for (auto const& bad : {std::string("   "), std::string(524289, 'x')}) {
        auto refused = validate_bridge_prompt(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "im_acp_prompt_invalid");
    }

    // A remote "default" is the desktop's default mode, not full access.
    EXPECT_EQ(bridge_mode_of("default").value(), config::ChatPermissionMode::Default);
    EXPECT_EQ(bridge_mode_of("full_access").value(), config::ChatPermissionMode::FullAccess);
    // The remote name and the desktop's mode differ here: "plan" selects AutoReview, while the
    // desktop-like "auto_review" is not a remote name and is refused below. Matching is
    // case-sensitive, so "Plan" fails too.
    EXPECT_EQ(bridge_mode_of("plan").value(), config::ChatPermissionMode::AutoReview);
    for (auto bad : {"Plan", "auto_review", ""})
        EXPECT_EQ(bridge_mode_of(bad).error().message(), "im_acp_mode_unsupported") << bad;
}

TEST(BridgeRecords, MimeTypesByExtension)
{
    // Case is ignored, and only the last extension counts: a.tar.gz is looked up by gz, not
    // tar.gz. Unlisted extensions, names without one and dot files such as .env fall back to
    // application/octet-stream.
    std::pair<char const*, char const*> const cases[] = {
        {"/d/Report.PDF", "application/pdf"}, {"/d/notes.MD", "text/plain"}, {"/d/a.txt", "text/plain"},
        {"/d/a.png", "image/png"},           {"/d/a.JPG", "image/jpeg"},  {"/d/a.jpeg", "image/jpeg"},
        {"/d/a.gif", "image/gif"},           {"/d/a.webp", "image/webp"}, {"/d/a.zip", "application/zip"},
        {"/d/a.json", "application/json"},   {"/d/README", "application/octet-stream"},
        {"/d/.env", "application/octet-stream"}, {"/d/a.tar.gz", "application/octet-stream"},
    };
    for (auto const& [path, type] : cases)
        EXPECT_EQ(bridge_attachment_mime_type(path), type) << path;
}

class BridgeAttachments : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(root); }
    // Creates the file empty and then sets its length, so a test can have a file of any size
    // without writing that much data. The temporary stream is closed at the end of its statement,
    // before the resize.
    fs::path file(std::string const& name, std::uintmax_t size = 3)
    {
        auto path = root / name;
        std::ofstream(path) << "";
        fs::resize_file(path, size);
        return path;
    }
    // Reduces the outcome to one string, "ok" or the error code, so that tables can compare both
    // cases alike.
    std::string code(std::vector<std::string> const& references)
    {
        auto converted = collect_prompt_attachments(references, root);
        return converted ? std::string("ok") : converted.error().message();
    }

    // Declared before root, which is derived from it.
    testing::TempDirectory directory{"tarvex-im-attachments"};
    fs::path root = directory.path() / "im-runtime" / "data";
};

TEST_F(BridgeAttachments, ReferencesMustBeRegularFilesInsideTheConnectorsFolder)
{
    fs::create_directories(root / "attachments" / "dir");
    auto inside = file("Report.PDF");
    // The two links differ only in their target: this one leads out of the root and is refused,
    // the next leads to a file inside and is accepted. So the resolved target decides, not where
    // the link lies.
    fs::create_symlink("/etc/hostname", root / "hostname-link");
    fs::create_symlink(inside, root / "inner-link");
    auto outside = directory.path() / "outside.txt";
    std::ofstream(outside) << "x";

    // The relative name is refused although such a file exists in the root, while a path through
    // ".." is accepted because it resolves back inside. The NUL row passes an explicit length of
    // 5, since a string built from the bare literal would end at the NUL.
    std::pair<std::string, char const*> const cases[] = {
        {inside.string(), "ok"},
        {(root / "inner-link").string(), "ok"},
        {(root / "attachments" / "dir").string(), "im_acp_attachment_invalid"},
        {(root / "hostname-link").string(), "im_acp_attachment_invalid"},
        {"/etc/hostname", "im_acp_attachment_invalid"},
        {outside.string(), "im_acp_attachment_invalid"},
        {(root / "missing.txt").string(), "im_acp_attachment_invalid"},
        {"Report.PDF", "im_acp_attachment_invalid"},
        {"", "im_acp_attachment_invalid"},
        // The system would take the part before the NUL for the whole path.
        {inside.string() + std::string("\0.txt", 5), "im_acp_attachment_invalid"},
        {(root / ".." / "data" / "Report.PDF").string(), "ok"},
    };
    for (auto const& [reference, expected] : cases)
        EXPECT_EQ(code({reference}), expected) << reference;

    auto converted = collect_prompt_attachments({inside.string()}, root);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->at(0).filename, "Report.PDF");
    EXPECT_EQ(converted->at(0).mime_type, "application/pdf");
    // The attachment carries the resolved path, and the temporary folder may itself lie behind a
    // link, so the expected value is made canonical too.
    EXPECT_EQ(converted->at(0).path, fs::canonical(inside).string());
}

TEST_F(BridgeAttachments, CountAndSizeLimits)
{
    std::vector<std::string> many;
    for (int i = 0; i < 33; ++i)
        many.push_back(file("f" + std::to_string(i) + ".txt").string());
    // 33 references are one too many; after pop_back the remaining 32 are accepted, which fixes
    // the limit at 32.
    EXPECT_EQ(code(many), "im_acp_attachment_limit");
    many.pop_back();
    EXPECT_EQ(code(many), "ok");

    // Sparse files: the size is only metadata.
    EXPECT_EQ(code({file("exact.bin", 104'857'600).string()}), "ok");
    // 104857600 bytes, or 100 MiB, passed just above; a single byte more is refused, with a code
    // of its own.
    EXPECT_EQ(code({file("over.bin", 104'857'601).string()}), "im_acp_attachment_too_large");
    // The first failing entry decides; later ones are not looked at.
    EXPECT_EQ(code({file("a.txt").string(), (root / "missing").string(), file("big.bin", 104'857'601).string()}),
              "im_acp_attachment_invalid");
}

} // namespace
} // namespace tarvex::im_runtime
