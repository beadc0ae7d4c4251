// The re-check of one reference over a folder inside the data directory: every outcome with
// the claims' verdicts afterwards, the places a locator may not reach, and the MarkItDown path
// with a small module standing in for the doc-ai pack (the machine's python3 as the runtime).

#include <sys/stat.h>

#include "true_sources/resolution.hpp"
#include "true_sources/true_sources_fixture.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
namespace ts = true_sources;
using nlohmann::json;

// SetUp links the data directory's Python runtime to this path and stops the test when it is
// absent, so a machine without it fails plainly instead of failing in the docx cases.
constexpr char const* system_python = "/usr/bin/python3";
constexpr std::string_view fixed_markdown = "# Title\n\nBody line\n";

// The fake pack: "print" writes the fixed Markdown, "fail" exits 1 after writing to standard
// error. Each run is recorded in runs.log.
constexpr std::string_view pack_module = R"(import os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "runs.log"), "a") as log:
    log.write(sys.argv[1] + " " + sys.argv[2] + "\n")
if open(os.path.join(here, "mode")).read() == "fail":
    sys.stderr.write("secret detail\n")
    sys.exit(1)
sys.stdout.write("# Title\n\nBody line\n")
)";

struct Document {
    std::string name = "a.txt";
    std::string bytes = "one\ntwo\nthree\n";
    std::size_t pad_to = 0; // bytes appended after the text, up to this size
    // Only the hash of this text reaches the database. A value that differs from the lines at the
    // locator gives the case of a changed excerpt.
    std::string excerpt = "two\nthree";
    std::string locator_kind = "line";
    std::string locator = "L2-L3";
    bool null_body = false;
    std::string pack;                                 // "", "print" or "fail"
    // It runs after the hashes were taken and loaded, so a change to the file here makes the file
    // disagree with its row.
    std::function<void(fs::path const& file)> then;   // changes made after the rows were written
    std::function<std::string(fs::path const& file)> stored_path; // the locator written to the row
};

// What a case must give. With a fault kind set, verdict, source_changed and excerpt are not
// compared, which is why such cases leave the verdict empty; claims and read are still checked.
struct Expected {
    std::string verdict;
    bool source_changed = false;
    // Held as JSON so that a case can expect null, which differs from an empty text.
    json excerpt;
    std::string_view claims;
    std::string fault_kind; // non-empty: the command fails with this kind
    bool read = true;       // whether the file was read
};

class ResolutionTest : public TrueSourcesTest {
protected:
    // Lays out a Python runtime and a fake pack by hand below the data directory, so a docx runs
    // the small module above. The base part goes first because data() asks the engine for its
    // directory.
    void SetUp() override
    {
        TrueSourcesTest::SetUp();
        ASSERT_TRUE(fs::exists(system_python)) << "the tests need " << system_python;
        auto root = data() / "runtimes" / "python";
        fs::create_directories(root / "installations" / "py" / "bin");
        fs::create_symlink(system_python, root / "installations" / "py" / "bin" / "python3");
        // The two names must match the link made above: py is the folder under installations, and
        // bin/python3 is the path within it.
        write_file(root / "current.json", R"({"dir_name": "py", "executable": "bin/python3"})");
        write_file(pack_folder() / "component.json",
                   json{{"component", "doc-ai"}, {"version", "1"}, {"target", "linux-x86_64"}, {"python_path", "python"},
                        {"module", "fake_markitdown"}, {"sha256", "00"}, {"signature", "c2ln"}}
                       .dump());
        write_file(pack_folder() / "python" / "fake_markitdown.py", pack_module);
        fs::create_directories(outside);
    }
    // The folder lies beside the temporary data directory, not in it, so it is removed here. The
    // overload with an error code keeps a failed removal from throwing.
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(outside, ignored);
    }
    fs::path pack_folder() const { return data() / "runtimes" / "python" / "components" / "doc-ai" / "linux-x86_64"; }

    // Writes the document and the rows, then resolves the reference with a reader that counts.
    Result<ts::TrueSourceResolution> resolve(Document const& document, std::string const& reference = "span-local",
                                             std::optional<ts::ResolveOptions> options = std::nullopt)
    {
        // A test resolves several documents over one database, and the fixture script inserts its
        // rows afresh for each of them.
        clear_fixture();
        auto file = docs / document.name;
        auto bytes = document.bytes;
        // The default text ends with a line feed, so the padding forms a fourth line. L2-L3 still
        // selects the same two lines, and only the size of the file differs from the intact case.
        if (bytes.size() < document.pad_to)
            bytes.append(document.pad_to - bytes.size(), 'x');
        write_file(file, bytes);
        // The module compares the mode with "fail" alone, so an empty mode also prints the
        // Markdown.
        write_file(pack_folder() / "python" / "mode", document.pack);
        LocalSourceRows rows;
        rows.path = document.stored_path ? document.stored_path(file) : file.string();
        // Hashes the bytes as written, padding included. Without this the row holds NULL and there
        // is no recorded body to compare with.
        if (!document.null_body)
            rows.body_sha256 = sha256_text(bytes);
        // Deliberately not the document's own words: the answer's excerpt then shows whether it
        // was taken from the row or from the file. The hash below still belongs to the document's
        // words.
        rows.excerpt = "stored excerpt";
        rows.excerpt_sha256 = sha256_text(document.excerpt);
        rows.locator_kind = document.locator_kind;
        rows.locator = document.locator;
        load_fixture(rows);
        if (document.then)
            document.then(file);
        reads = 0;
        // A caller's own options are used as they are, so their reader does not count and reads
        // stays 0. Such a test has to expect read as false even though its reader ran.
        if (!options) {
            options.emplace();
            options->read_document = [this](fs::path const& path) {
                ++reads;
                return ts::read_local_document(path);
            };
        }
        return run(runtime, ts::resolve_true_source_reference(*app, *engine, *permissions, reference, *options));
    }

    // Checks one answer, then the claims and the reader's use. A failed ASSERT leaves only this
    // function: the checks below it are skipped for that case, and the caller goes on to the next
    // one.
    void expect(std::string const& name, Result<ts::TrueSourceResolution> const& resolved, Expected const& expected)
    {
        if (!expected.fault_kind.empty()) {
            ASSERT_FALSE(resolved) << name;
            EXPECT_EQ(app_error_kind_name(resolved.error()), expected.fault_kind) << name << ": " << resolved.error().message();
        } else {
            ASSERT_TRUE(resolved) << name << ": " << format_app_error(resolved.error());
            EXPECT_EQ(ts::verification_verdict_text(resolved->verdict), expected.verdict) << name;
            EXPECT_EQ(resolved->source_changed, expected.source_changed) << name;
            // Compares the serialized form, so an excerpt that is absent must appear as a JSON
            // null; a missing key would throw at the lookup.
            auto const answered = json::parse(ts::to_json(*resolved).dump());
            EXPECT_EQ(answered.at("reference").at("excerpt"), expected.excerpt) << name;
        }
        EXPECT_EQ(claims(), expected.claims) << name;
        EXPECT_EQ(reads > 0, expected.read) << name;
    }

    // The module appends to this log and resolve does not clear it, so it holds the runs of the
    // whole test.
    std::string runs() { return read_file(pack_folder() / "python" / "runs.log"); }

    // A sibling of the data directory whose name begins with the data directory's full name. A
    // check that compared paths as plain text prefixes would take it for a place inside.
    fs::path outside = fs::path(directory.path().string() + "-outside");
    std::atomic<int> reads = 0;
};

// Repeats a text rather than a char, since "é" takes two bytes in UTF-8. The same helper repeats a
// whole line of the converter's log.
std::string characters(std::string_view character, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += character;
    return text;
}

void replace_with_directory(fs::path const& file)
{
    fs::remove(file);
    fs::create_directory(file);
}

// Opening a FIFO to read normally waits for a writer, and none comes here. The case therefore also
// shows that the re-check answers instead of hanging on such a file.
void replace_with_fifo(fs::path const& file)
{
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
}

TEST_F(ResolutionTest, EachDocumentStateGivesItsVerdictAndClaims)
{
    auto const stored = json("stored excerpt");
    auto const max = static_cast<std::size_t>(ts::max_reread_bytes);
    // 5000 characters are 10000 bytes here. The case expects the first 4000 characters, 8000
    // bytes, so a limit counted in bytes would give a shorter excerpt and fail.
    auto const long_line = characters("é", 5000);
    struct Case {
        std::string name;
        Document document;
        Expected expected;
    };
    // The excerpt tells where an answer came from: the document's words were read from the file,
    // the stored text came from the row, and null means that the lines found do not match their
    // hash. Claims are marked when the file is gone, is not a regular file, is over the size limit
    // or has another body hash. A wrong excerpt hash over an unchanged body also answers
    // source_changed, yet leaves the claims alone.
    std::vector<Case> const cases = {
        {"intact", {}, {"supported", false, "two\nthree", untouched_claims}},
        {"missing", {.then = [](fs::path const& f) { fs::remove(f); }},
         {"source_changed", true, stored, marked_claims}},
        {"directory", {.then = replace_with_directory}, {"source_changed", true, stored, marked_claims}},
        {"fifo", {.then = replace_with_fifo}, {"source_changed", true, stored, marked_claims}},
        {"exactly 50 MiB", {.pad_to = max}, {"supported", false, "two\nthree", untouched_claims}},
        {"one byte over", {.pad_to = max + 1}, {"source_changed", true, stored, marked_claims}},
        {"null body hash", {.null_body = true}, {"unable", false, stored, untouched_claims}},
        {"changed body",
         {.then = [](fs::path const& f) { write_file(f, "one\ntwo\nthree\nfour\n"); }},
         {"source_changed", true, stored, marked_claims}},
        {"changed excerpt", {.excerpt = "two\nTHREE"}, {"source_changed", true, nullptr, untouched_claims}},
        {"capital extension", {.name = "a.TXT"}, {"supported", false, "two\nthree", untouched_claims}},
        {"other extension", {.name = "a.rtf"}, {"unable", false, stored, untouched_claims}},
        {"no extension", {.name = ".txt"}, {"unable", false, stored, untouched_claims}},
        {"not a line locator", {.locator_kind = "page", .locator = "2"}, {"unable", false, stored, untouched_claims}},
        {"locator past the end", {.locator = "L9"}, {"unable", false, stored, untouched_claims}},
        {"crlf lines", {.bytes = "one\r\ntwo\r\nthree\r\n"}, {"supported", false, "two\nthree", untouched_claims}},
        {"5000 characters",
         {.name = "long.md", .bytes = "head\n" + long_line + "\n", .excerpt = characters("é", 4000), .locator = "L2"},
         {"supported", false, characters("é", 4000), untouched_claims}},
        {"not utf-8", {.bytes = "one\n\xff\n", .excerpt = "\xff", .locator = "L2"},
         {"", false, nullptr, untouched_claims, "io"}},
        {"docx with a page locator", {.name = "a.docx", .locator_kind = "page", .locator = "1", .pack = "print"},
         {"unable", false, stored, untouched_claims}},
        {"docx with a line locator", {.name = "a.docx", .excerpt = "# Title", .locator = "L1", .pack = "print"},
         {"supported", false, "# Title", untouched_claims}},
        {"docx whose conversion fails", {.name = "a.docx", .pack = "fail"},
         {"", false, nullptr, untouched_claims, "other"}},
        {"outside every allowed place",
         {.stored_path = [this](fs::path const&) {
              // The file exists with the very bytes that were hashed, so its place alone accounts
              // for the verdict. The false at the end of the expectation demands that it was not
              // even read.
              write_file(outside / "a.txt", "one\ntwo\nthree\n");
              return (outside / "a.txt").string();
          }},
         {"unable", false, stored, untouched_claims, "", false}},
        {"missing outside", {.stored_path = [this](fs::path const&) { return (outside / "gone.txt").string(); }},
         {"unable", false, stored, untouched_claims, "", false}},
        {"link from inside to outside",
         {.stored_path = [this](fs::path const& f) {
              write_file(outside / "a.txt", "one\ntwo\nthree\n");
              // The link itself lies in docs, an allowed place, and only its target is outside.
              // Judging the path without following the link would let the file be read.
              fs::create_symlink(outside / "a.txt", f.parent_path() / "link.txt");
              return (f.parent_path() / "link.txt").string();
          }},
         {"unable", false, stored, untouched_claims, "", false}},
        {"dangling link from inside to outside",
         {.stored_path = [this](fs::path const& f) {
              // The link is a folder in the middle of the locator, and its target does not exist.
              // The answer must be unable, not source_changed: a missing file counts as a change
              // only in an allowed place.
              fs::create_symlink(outside / "nothing", f.parent_path() / "dangling");
              return (f.parent_path() / "dangling" / "a.txt").string();
          }},
         {"unable", false, stored, untouched_claims, "", false}},
        {"dot dot out of the data directory",
         {.stored_path = [this](fs::path const& f) {
              write_file(outside / "a.txt", "one\ntwo\nthree\n");
              // From docs/missing the first ".." leads back to docs, the second to the data
              // directory and the third to its parent, where the outside folder lies. The folder
              // "missing" does not exist, so the steps cannot simply be followed on disk.
              return (f.parent_path() / "missing" / ".." / ".." / ".." / outside.filename() / "a.txt").string();
          }},
         {"unable", false, stored, untouched_claims, "", false}},
        {"relative path", {.stored_path = [](fs::path const&) { return std::string("docs/a.txt"); }},
         {"unable", false, stored, untouched_claims, "", false}},
    };
    for (auto const& c : cases) {
        auto resolved = resolve(c.document);
        expect(c.name, resolved, c.expected);
        // resolve clears the rows but not the files. A directory or FIFO left at a.txt would get
        // in the way of the next write, and a leftover link would make create_symlink fail. For a
        // link, remove_all deletes the link and not its target.
        for (auto const& leftover : {docs / c.document.name, docs / "link.txt", docs / "dangling"}) {
            std::error_code ignored;
            fs::remove_all(leftover, ignored);
        }
    }
    // Only the docx cases ran the converter, on the canonical path of the document.
    EXPECT_EQ(runs(), characters("markitdown " + (docs / "a.docx").string() + "\n", 3));
}

// The same outside file that is refused in the table above becomes readable once its folder is
// added as a root.
TEST_F(ResolutionTest, AnAddedProjectIsAnAllowedPlace)
{
    write_file(outside / "a.txt", "one\ntwo\nthree\n");
    Document document{.stored_path = [this](fs::path const&) { return (outside / "a.txt").string(); }};
    ASSERT_TRUE(permissions->add_root(outside));
    expect("project", resolve(document), {"supported", false, "two\nthree", untouched_claims});
    // Inside an allowed place a missing file is evidence of a change, so the claims are marked
    // now. The case "missing outside" above gets unable for the same absence.
    fs::remove(outside / "a.txt");
    expect("gone from the project", resolve(document), {"source_changed", true, "stored excerpt", marked_claims});
}

// A read that fails for another reason than absence says nothing about the source, so the command
// must fail with an Io error and keep the claims as they were. An exception thrown by the reader
// has to arrive as the same kind of error.
TEST_F(ResolutionTest, ATransientReadFailureWritesNothing)
{
    struct Case {
        std::string name;
        std::function<ts::DocumentRead(fs::path const&)> reader;
        IoErrorKind kind;
    };
    Case const cases[] = {
        {"permission denied", [](fs::path const&) -> ts::DocumentRead { return std::unexpected(AppError::io_from_errno(EACCES)); },
         IoErrorKind::PermissionDenied},
        {"read error", [](fs::path const&) -> ts::DocumentRead { return std::unexpected(AppError::io_from_errno(EIO)); },
         IoErrorKind::Other},
        {"task without a result", [](fs::path const&) -> ts::DocumentRead { throw std::runtime_error("lost"); },
         IoErrorKind::Other},
    };
    for (auto const& c : cases) {
        ts::ResolveOptions options{c.reader};
        auto resolved = resolve({}, "span-local", options);
        ASSERT_FALSE(resolved) << c.name;
        EXPECT_EQ(resolved.error().kind(), AppErrorKind::Io) << c.name;
        EXPECT_EQ(resolved.error().io_kind(), c.kind) << c.name;
        EXPECT_EQ(claims(), untouched_claims) << c.name;
    }
}

// A file rewritten after it was hashed cannot lend the old hash to its new lines.
TEST_F(ResolutionTest, TheExcerptComesFromTheBytesThatWereHashed)
{
    ts::ResolveOptions options;
    options.read_document = [](fs::path const& path) {
        auto recorded = ts::read_local_document(path);
        // Changes the file after its bytes were taken but before they are returned. If the lines
        // were read from disk again, they would be TWO and THREE, and the recorded excerpt hash
        // would not match.
        write_file(path, "one\nTWO\nTHREE\n");
        return recorded;
    };
    // The last value is false because this reader replaces the counting one, not because nothing
    // was read.
    expect("rewritten after the read", resolve({}, "span-local", options),
           {"supported", false, "two\nthree", untouched_claims, "", false});
}

TEST_F(ResolutionTest, WebAndOutsideSpansAreNeverReadAndUnknownRowsFail)
{
    Document const intact;
    // The words here and for span-etc come from the shared fixture's own rows; resolve fills in
    // only the local source. The intact document is on disk each time, so a read by mistake would
    // show in the counter.
    expect("web", resolve(intact, "span-web"), {"unable", false, "web words", untouched_claims, "", false});
    expect("etc", resolve(intact, "span-etc"), {"unable", false, "host", untouched_claims, "", false});
    expect("unknown", resolve(intact, "nope"), {"", false, nullptr, untouched_claims, "storage", false});
    expect("empty", resolve(intact, ""), {"", false, nullptr, untouched_claims, "storage", false});
}

TEST_F(ResolutionTest, TheCommandAnswersTheRecordAndItsFaults)
{
    load_default_fixture();
    auto answer = call("true_sources_resolve_reference", {{"referenceId", "span-local"}});
    ASSERT_TRUE(answer.ok) << answer.body.dump();
    // The keys are taken from the ordered parse, as the plain json type sorts them and would put
    // sourceChanged before verdict whatever the command sent.
    std::vector<std::string> keys;
    for (auto const& [key, value] : answer.ordered.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"reference", "verdict", "sourceChanged"}));
    EXPECT_EQ(answer.body.at("reference").at("excerpt"), "two\nthree");
    EXPECT_TRUE(answer.body.at("reference").at("publicUrl").is_null());
    EXPECT_EQ(answer.body.at("verdict"), "supported");
    EXPECT_EQ(answer.body.at("sourceChanged"), false);

    EXPECT_EQ(fault_code(call("true_sources_resolve_reference", {{"referenceId", "nope"}})), "TVX-STORAGE-4102");
    write_file(docs / "a.txt", "one\n\xff\n");
    // The new body hash matches the broken bytes, so the re-check gets past the body comparison
    // and fails on the invalid UTF-8. With the old hash the file would count as changed and the
    // claims would be marked.
    ASSERT_TRUE(exec("UPDATE true_sources SET body_sha256 = ? WHERE id = 'src-local'", {sha256_text("one\n\xff\n")}));
    EXPECT_EQ(fault_code(call("true_sources_resolve_reference", {{"referenceId", "span-local"}})), "TVX-CORE-9001");
    EXPECT_EQ(claims(), untouched_claims);
}

} // namespace
} // namespace tarvex::testing
