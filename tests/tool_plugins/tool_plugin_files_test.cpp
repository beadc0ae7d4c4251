// The tool plugins' file work: the project path policy, artifact copies, the doc-ai request
// checks, the engines manifest and the installed component's record.

#include <fstream>

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/store_files.hpp"
#include "office_runtime/path_policy.hpp"
#include "project_context/project_permissions.hpp"
#include "python_runtime/components.hpp"
#include "python_runtime/doc_ai_pack.hpp"
#include "storage/storage_fixture.hpp"
#include "support/file_mode.hpp"
#include "tool_plugins/artifact_copy.hpp"
#include "tool_plugins/doc_ai_engines.hpp"
#include "tool_plugins/doc_ai_requests.hpp"
#include "support/files.hpp"
#include "support/held_reader.hpp"

namespace tarvex::tool_plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using project_context::LocalProjectPermissionState;

using testing::write_file;
using testing::read_file;

// A project folder inside the temporary directory, added to the permission state, and a
// sibling folder outside every project.
class ProjectFiles : public ::testing::Test {
protected:
    // The members below are initialised before this body runs, so the three paths are ready. The
    // folders must exist before add_root, which refuses a missing one. The check is an EXPECT
    // because a fatal ASSERT cannot return from a constructor.
    ProjectFiles()
    {
        fs::create_directories(project);
        fs::create_directories(outside);
        fs::create_directories(data);
        EXPECT_TRUE(projects.add_root(project));
    }
    testing::TempDirectory directory;
    // Resolved paths come back canonical and are compared with ==, so the expected ones start from
    // the canonical temporary directory, which may itself be reached through a link. These members
    // must stay declared after directory, since they are initialised from it.
    fs::path project = fs::canonical(directory.path()) / "project";
    // The name starts with "project", so a plain string prefix test would take this folder for
    // part of the project. Only a comparison by whole path components keeps the two apart.
    fs::path outside = fs::canonical(directory.path()) / "project-other";
    fs::path data = fs::canonical(directory.path()) / "data";
    LocalProjectPermissionState projects;
};

TEST_F(ProjectFiles, PathsResolveInsideProjectsOnly)
{
    write_file(project / "docs" / "a.docx", "x");
    write_file(outside / "b.docx", "x");
    fs::create_symlink(outside / "b.docx", project / "link.docx");
    // Unlike link.docx, this link's target does not exist, so a check that only looks at existing
    // files would take the name for a new file in the project.
    fs::create_symlink(outside / "new.docx", project / "dangling.docx");
    struct Case {
        fs::path path;
        std::optional<fs::path> resolved;
    };
    Case const cases[] = {
        {project / "docs" / "a.docx", project / "docs" / "a.docx"},
        {project / "docs" / ".." / "docs" / "a.docx", project / "docs" / "a.docx"},
        {project / "new.txt", project / "new.txt"},
        {project, project},
        {outside / "b.docx", std::nullopt},
        {project / "link.docx", std::nullopt}, // judged by where it really lies
        {project / "dangling.docx", std::nullopt}, // a write there would create a file outside
        {project / "missing" / "new.txt", std::nullopt},
        {project / "docs" / "..", project},
        {outside, std::nullopt}, // a sibling whose name begins with the project's
        {"relative/new.txt", std::nullopt},
    };
    for (auto const& c : cases) {
        auto resolved = office_runtime::resolve_path_in_projects(projects, c.path.string());
        if (c.resolved) {
            ASSERT_TRUE(resolved) << c.path;
            EXPECT_EQ(*resolved, *c.resolved) << c.path;
        } else {
            ASSERT_FALSE(resolved) << c.path;
            EXPECT_EQ(resolved.error().kind(), AppErrorKind::SecurityViolation);
            // Each refusal carries the same text, whether the path is relative, outside, behind a
            // link or under a missing folder.
            EXPECT_EQ(format_app_error(resolved.error()), "安全沙箱违规: 路径不在已添加的本地项目内");
        }
    }
    LocalProjectPermissionState empty;
    // The file exists and was accepted above, so the empty list of roots is the only reason left
    // for the refusal.
    EXPECT_FALSE(office_runtime::resolve_path_in_projects(empty, (project / "docs" / "a.docx").string()));
}

TEST_F(ProjectFiles, ProjectRootsAreCanonicalFoldersKeptOnce)
{
    fs::create_symlink(project, directory.path() / "project-link");
    // The link followed by "/." is another spelling of the same folder. add_root returns the
    // canonical path, and the list still holds one entry.
    auto again = projects.add_root(directory.path() / "project-link" / ".");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, project);
    EXPECT_EQ(projects.roots(), std::vector<fs::path>{project});

    write_file(project / "file.txt", "x");
    auto file = projects.add_root(project / "file.txt");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind(), AppErrorKind::InvalidInput);
    EXPECT_FALSE(projects.add_root(project / "missing"));

    // Neither a nor b exists, so covers answers for paths that have yet to be created.
    EXPECT_TRUE(projects.covers(project / "a" / "b"));
    projects.remove_root(project);
    EXPECT_TRUE(projects.roots().empty());
    EXPECT_FALSE(projects.covers(project / "a"));
}

TEST_F(ProjectFiles, ArtifactCopiesNeverOverwrite)
{
    auto copy = [&](json arguments) { return write_artifact_copy(data, projects, arguments); };
    // Without workflowId and executionId the copy goes to the default names ad-hoc-workflow and
    // manual-run.
    auto artifacts = data / "workflows" / "ad-hoc-workflow" / "runs" / "manual-run" / "artifacts";

    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        auto written = copy({{"content", "body " + std::to_string(i)}, {"fileName", "report.txt"}});
        ASSERT_TRUE(written) << written.error().message();
        names.push_back(written->at("fileName"));
    }
    // The number goes before the extension and counts up from 1 until a name is free: the second
    // report.txt becomes report-1.txt and the third report-2.txt.
    EXPECT_EQ(names, (std::vector<std::string>{"report.txt", "report-1.txt", "report-2.txt"}));
    EXPECT_EQ(read_file(artifacts / "report.txt"), "body 0");
    EXPECT_EQ(read_file(artifacts / "report-2.txt"), "body 2");

    names.clear();
    // ".env" counts as a stem without an extension, as std::filesystem sees it, so its second copy
    // is ".env-1" and not "-1.env". The empty content is valid and still makes a file.
    for (auto name : {"notes", "notes", ".env", ".env"}) {
        auto written = copy({{"content", ""}, {"fileName", name}});
        ASSERT_TRUE(written);
        names.push_back(written->at("fileName"));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"notes", "notes-1", ".env", ".env-1"}));

    // Something already at the name, a directory or a dangling link, is never written through.
    fs::create_directories(artifacts / "taken.txt");
    // The link's target is missing, so a check that follows links would report the name as free,
    // and a plain open for writing would then create the target outside the artifacts folder.
    fs::create_symlink(directory.path() / "target-outside", artifacts / "link.txt");
    for (auto name : {"taken.txt", "link.txt"}) {
        auto written = copy({{"content", "x"}, {"fileName", name}});
        ASSERT_TRUE(written);
        EXPECT_NE(written->at("fileName"), name);
    }
    EXPECT_FALSE(fs::exists(directory.path() / "target-outside"));
}

// A doc-ai request file and an artifact's source are opened once, without waiting, and judged as
// opened: each kind of entry a tool may be pointed at that is no regular file fails at once, a
// request file above its bound unread, and a source of many pieces arrives whole.
TEST_F(ProjectFiles, ToolFilesAreReadAsBoundedRegularFiles)
{
    // A plain open of a FIFO for reading waits until a writer comes, so a reader that does not
    // open it without blocking would hang on this entry.
    testing::HeldReaderFifo fifo(project / "fifo");
    // /dev/zero has no end, so reading it to the end would never finish. The link also leads out
    // of the project.
    fs::create_symlink("/dev/zero", project / "zero-link");
    fs::create_directories(project / "folder");
    fs::create_symlink(project / "nowhere", project / "dangling");
    write_file(project / "sparse.json", "{}");
    // Growing the file by resize gives 2 GiB (2 × 2^30 bytes) without writing them. The 64-bit
    // type matters, because 2 << 30 overflows a 32-bit int.
    fs::resize_file(project / "sparse.json", std::uintmax_t{2} << 30);
    auto bounded = [&](auto work, fs::path const& path) { return fifo.bounded(work, path.string()); };
    for (auto const& path : {fifo.path(), project / "zero-link", project / "folder", project / "dangling", project / "sparse.json"}) {
        auto request = bounded([&] { return parse_doc_ai_request_json(path); }, path);
        ASSERT_FALSE(request) << path;
        // The kind is Io even for sparse.json, whose text begins with valid JSON: it is turned
        // away at the reading step, before any parsing.
        EXPECT_EQ(request.error().kind(), AppErrorKind::Io) << path;
        // The size bound belongs to request files. As an artifact source this is an ordinary
        // regular file, so it has no place among the entries that must fail below.
        if (path.filename() == "sparse.json")
            continue;
        // A link out of the project fails its authorisation first; the rest fail their open.
        auto copied = bounded([&] { return write_artifact_copy(data, projects, {{"sourcePath", path.string()}}); }, path);
        EXPECT_FALSE(copied) << path;
    }

    std::string large;
    // The text is a run of growing numbers, "0,1,2,...", of a little over 3 MiB. A piece that is
    // lost, repeated or swapped therefore changes the content and its hash, which a file of one
    // repeated byte would not show.
    for (int i = 0; large.size() < (3 << 20) + 7; ++i)
        large += std::to_string(i) + ",";
    write_file(project / "large.csv", large);
    auto copied = write_artifact_copy(data, projects, {{"sourcePath", (project / "large.csv").string()}});
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(copied->at("bytes"), large.size());
    EXPECT_EQ(copied->at("sha256"), content_sha256_hex(large));
    EXPECT_EQ(read_file(copied->at("path").get<std::string>()), large);
}

TEST_F(ProjectFiles, ArtifactCopyResultAndSources)
{
    // Each character outside the permitted set becomes one underscore: "../x" turns into "___x".
    // The run name is trimmed first and then replaced by character, not by byte, so its three
    // characters give "___". The empty content counts as given, and a sourceStep that is not a
    // string is reported as null.
    auto written = write_artifact_copy(data, projects,
                                       {{"workflowId", "../x"}, {"executionId", " 运行一 "}, {"content", ""}, {"sourceStep", 3}});
    ASSERT_TRUE(written) << written.error().message();
    auto relative = fs::path("workflows") / "___x" / "runs" / "___" / "artifacts" / "artifact.txt";
    EXPECT_EQ(*written, (json{{"artifactRef", relative.string()},
                              {"path", (data / relative).string()},
                              {"fileName", "artifact.txt"},
                              {"bytes", 0},
                              {"sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                              {"sourceStep", nullptr}}));
    EXPECT_EQ(written->dump().find("\"artifactRef\""), 1u); // keys in ascending order

    // The presence of the json key decides, not its value: null is written as the four bytes
    // "null". The default name follows the kind of source, here artifact.json.
    auto as_json = write_artifact_copy(data, projects, {{"json", nullptr}, {"sourceStep", "step-1"}});
    ASSERT_TRUE(as_json);
    EXPECT_EQ(as_json->at("fileName"), "artifact.json");
    EXPECT_EQ(read_file(as_json->at("path").get<std::string>()), "null");
    EXPECT_EQ(as_json->at("sourceStep"), "step-1");

    auto pretty = write_artifact_copy(data, projects, {{"json", {{"b", 1}, {"a", {1, 2}}}}, {"fileName", "p.json"}});
    ASSERT_TRUE(pretty);
    // A json source is written with an indent of two, keys in ascending order and no newline at
    // the end.
    EXPECT_EQ(read_file(pretty->at("path").get<std::string>()), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}");

    // Content comes before json and sourcePath. The sourcePath of 5 causes no error, because the
    // sources after the chosen one are not looked at.
    auto both = write_artifact_copy(data, projects, {{"content", "c"}, {"json", 1}, {"sourcePath", 5}});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->at("fileName"), "artifact.txt"); // content wins
    EXPECT_EQ(read_file(both->at("path").get<std::string>()), "c");

    // The explicit length is needed: built from the literal alone, the string would end at the
    // leading zero byte and be empty.
    write_file(project / "in.bin", std::string("\0\1\2", 3));
    // The spaces around the path are trimmed before it is resolved, and the copy takes its name
    // from the source file.
    auto copied = write_artifact_copy(data, projects, {{"sourcePath", " " + (project / "in.bin").string() + " "}});
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(copied->at("fileName"), "in.bin");
    EXPECT_EQ(copied->at("bytes"), 3);
    EXPECT_EQ(copied->at("sha256"), content_sha256_hex(std::string("\0\1\2", 3)));
    EXPECT_EQ(read_file(copied->at("path").get<std::string>()), std::string("\0\1\2", 3));
    // The copy can be read and written by its owner only; the mask leaves just the permission bits
    // to compare.
    EXPECT_EQ(testing::mode_of(copied->at("path").get<std::string>()) & 0777, 0600u);
}

TEST_F(ProjectFiles, ArtifactCopyFailures)
{
    write_file(outside / "secret.txt", "s");
    struct Case {
        json arguments;
        AppErrorKind kind;
        std::string message;
    };
    // Where a row could fail in two ways, its message shows which check comes first. With
    // workflowId 5 and no source, the missing source is reported. "a/.." is an illegal name rather
    // than a path, because its last part is judged before the separators. Both slashes count as
    // separators on every platform. A blank sourcePath is still a given source, so it fails the
    // project check and not the check for a missing one. The strings with a zero byte need their
    // explicit lengths to keep it.
    Case const cases[] = {
        {json::object(), AppErrorKind::InvalidInput, "缺少 sourcePath、content 或 json"},
        {json::array(), AppErrorKind::InvalidInput, "缺少 sourcePath、content 或 json"},
        {{{"workflowId", 5}}, AppErrorKind::InvalidInput, "缺少 sourcePath、content 或 json"},
        {{{"workflowId", "  "}, {"content", "x"}}, AppErrorKind::InvalidInput, "workflowId 不能为空"},
        {{{"executionId", ""}, {"content", "x"}}, AppErrorKind::InvalidInput, "executionId 不能为空"},
        {{{"content", "x"}, {"fileName", "a/b.txt"}}, AppErrorKind::SecurityViolation, "产物文件名不能包含路径"},
        {{{"content", "x"}, {"fileName", "a\\b.txt"}}, AppErrorKind::SecurityViolation, "产物文件名不能包含路径"},
        {{{"content", "x"}, {"fileName", "dir/"}}, AppErrorKind::SecurityViolation, "产物文件名不能包含路径"},
        {{{"content", "x"}, {"fileName", ".."}}, AppErrorKind::InvalidInput, "产物文件名不合法"},
        {{{"content", "x"}, {"fileName", "a/.."}}, AppErrorKind::InvalidInput, "产物文件名不合法"},
        {{{"content", "x"}, {"fileName", std::string("a\0b.txt", 7)}}, AppErrorKind::InvalidInput, "产物文件名不合法"},
        {{{"content", "x"}, {"fileName", std::string("a.txt\0", 6)}}, AppErrorKind::InvalidInput, "产物文件名不合法"},
        {{{"sourcePath", (outside / "secret.txt").string()}}, AppErrorKind::SecurityViolation, "路径不在已添加的本地项目内"},
        {{{"sourcePath", "  "}}, AppErrorKind::SecurityViolation, "路径不在已添加的本地项目内"},
    };
    for (auto const& c : cases) {
        auto written = write_artifact_copy(data, projects, c.arguments);
        ASSERT_FALSE(written) << c.arguments.dump();
        EXPECT_EQ(written.error().kind(), c.kind) << c.arguments.dump();
        EXPECT_EQ(written.error().message(), c.message) << c.arguments.dump();
    }
    // The path itself is allowed, since its parent is the project folder, so the call gets as far
    // as opening the file and fails there with Io.
    auto missing = write_artifact_copy(data, projects, {{"sourcePath", (project / "none.txt").string()}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AppErrorKind::Io);
    EXPECT_FALSE(fs::exists(data / "workflows")) << "nothing is written by a failed call before its directory step";
}

TEST_F(ProjectFiles, DocAiRequestChecks)
{
    auto in = [&](std::string name) { return (project / name).string(); };
    write_file(project / "doc.pdf", "pdf");
    write_file(project / "t.xlsx", "t");
    // Writes a request file and returns its path, so the table below creates its files while it is
    // being built. Each row needs a file name of its own, or a later row would replace an earlier
    // one's text before the loop reads it.
    auto request = [&](std::string name, std::string text) {
        write_file(project / name, text);
        return in(name);
    };
    struct Case {
        std::string engine;
        std::string path;
        std::string failure; // empty: passes
    };
    auto const outside_text = "路径不在已添加的本地项目内";
    json const good_items{{"input_path", in("doc.pdf")}, {"output_path", in("out.pdf")}};
    // A data folder inside a project: the pack's outputs never end at its store.
    write_file(project / "data" / "tarvex.db", "SQLite format 3");
    // The guard has to live as long as the loop, because the rows that aim at the store depend on
    // it. The journal is listed without being created, so a store file is refused by its name even
    // when it does not exist yet.
    KeptStoreFiles const kept(std::vector<fs::path>{project / "data" / "tarvex.db", project / "data" / "tarvex.db-journal"});
    auto const store_text = std::string(store_file_refused);
    // The refused path follows this text in the message, which is why the loop compares
    // beginnings.
    auto const folder_text = "路径指向文件夹，写入需要文件名：";
    // The snake_case key wins if it holds a string, even a blank one (w2); a value of another type
    // gives way to the camelCase key (w1). A blank template counts as none (w4). Both paths must
    // be present before either is checked for being absolute, so a2 reports the missing output and
    // not the relative input. "items" counts only as an array: in a5 it is an object, so the
    // top-level paths are judged. The engine pdf-text has no request file, so its path need not
    // even exist.
    Case const cases[] = {
        {"pdf-text", in("not-there.pdf"), ""},
        {"markitdown", (outside / "x.pdf").string(), outside_text},
        {"xlsx-write", (outside / "r.json").string(), outside_text},
        {"xlsx-write", request("w1.json", json{{"output_path", 5}, {"outputPath", in("o.xlsx")}}.dump()), ""},
        {"xlsx-write", request("w2.json", json{{"output_path", " "}, {"outputPath", in("o.xlsx")}}.dump()),
         "xlsx-write request 缺少 output_path"},
        {"xlsx-write", request("w3.json", json{{"output_path", "o.xlsx"}}.dump()),
         "doc-ai request 的 output_path 必须使用绝对路径"},
        {"xlsx-write", request("w4.json", json{{"outputPath", in("o.xlsx")}, {"template_path", ""}}.dump()), ""},
        {"xlsx-write", request("w5.json", json{{"outputPath", in("o.xlsx")}, {"templatePath", "t.xlsx"}}.dump()),
         "doc-ai request 的 template_path 必须使用绝对路径"},
        {"xlsx-write", request("w6.json", json{{"outputPath", (outside / "o.xlsx").string()}}.dump()), outside_text},
        {"xlsx-write", request("w7.json", json{{"outputPath", in("sub/o.xlsx")}}.dump()), outside_text},
        {"xlsx-write", request("w8.json", "[]"), "xlsx-write request 缺少 output_path"},
        {"pdf-annotate", request("a1.json", json{{"items", json::array()}}.dump()), ""},
        {"pdf-annotate", request("a2.json", json{{"items", {good_items, {{"input_path", "rel.pdf"}}}}}.dump()),
         "pdf-annotate request 缺少 output_path"},
        {"pdf-annotate", request("a3.json", json{{"items", json::array({json{{"inputPath", in("doc.pdf")}}})}}.dump()),
         "pdf-annotate request 缺少 output_path"},
        {"pdf-annotate", request("a4.json", json{{"output_path", "rel.pdf"}}.dump()), "pdf-annotate request 缺少 input_path"},
        {"pdf-annotate", request("a5.json", json{{"items", good_items}, {"input_path", "x.pdf"}, {"output_path", "y"}}.dump()),
         "doc-ai request 的 input_path 必须使用绝对路径"},
        {"pdf-annotate", request("a6.json", json{{"input_path", "a.pdf"}, {"output_path", "b.pdf"}}.dump()),
         "doc-ai request 的 input_path 必须使用绝对路径"},
        {"pdf-annotate", request("a7.json", good_items.dump()), ""},
        {"pdf-annotate", request("a8.json", "[1]"), "pdf-annotate request 缺少 input_path"},
        // What is wrong and where, in the program's words, not the JSON library's exception text.
        {"pdf-annotate", request("a9.json", "{} x"),
         "doc-ai request 不是合法 JSON: syntax error while parsing value - invalid literal; last read: '{} x'; "
         "expected end of input at line 1 column 4"},
        {"xlsx-write", request("w9.json", "{\n  \"output_path\": \n"),
         "doc-ai request 不是合法 JSON: syntax error while parsing value - unexpected end of input; expected '[', '{', "
         "or a literal at line 3 column 1"},
        {"xlsx-write", request("w10.json", std::string(200, '[') + std::string(200, ']')),
         "doc-ai request 不是合法 JSON: arrays and objects nested deeper than 128 levels"},
        {"pdf-annotate", in("missing.json"), "IO"},
        {"xlsx-write", request("w11.json", json{{"outputPath", in("data/tarvex.db")}}.dump()), store_text},
        {"pdf-annotate",
         request("a10.json", json{{"input_path", in("doc.pdf")}, {"output_path", in("data/tarvex.db-journal")}}.dump()),
         store_text},
        // An output is a file: a folder, standing or named by a path that ends in '/', asks for its name.
        {"xlsx-write", request("w12.json", json{{"outputPath", in("new") + "/"}}.dump()), folder_text},
        {"xlsx-write", request("w13.json", json{{"outputPath", in("data") + "/"}}.dump()), folder_text},
        {"pdf-annotate", request("a11.json", json{{"input_path", in("doc.pdf")}, {"output_path", in("data")}}.dump()),
         folder_text},
        {"xlsx-write", request("w14.json", json{{"outputPath", (outside / "new").string() + "/"}}.dump()), outside_text},
    };
    for (auto const& c : cases) {
        // Called for every engine, whatever its name suggests: the path is checked against the
        // projects each time, and the content is parsed for xlsx-write and pdf-annotate.
        auto checked = validate_xlsx_write_request(c.engine, projects, c.path);
        if (c.failure.empty()) {
            ASSERT_TRUE(checked) << c.engine << " " << c.path << ": " << checked.error().message();
            // Success returns the path of the request itself, not the output path named inside it.
            EXPECT_EQ(*checked, fs::path(c.path)) << c.path;
        } else if (c.failure == "IO") {
            ASSERT_FALSE(checked);
            // The file is absent but its folder is in the project, so the path check passes and
            // opening it fails. Only the kind is compared.
            EXPECT_EQ(checked.error().kind(), AppErrorKind::Io);
        } else {
            ASSERT_FALSE(checked) << c.engine << " " << c.path;
            EXPECT_TRUE(checked.error().message().starts_with(c.failure))
                << c.path << ": " << checked.error().message();
            EXPECT_EQ(checked.error().message().find("json.exception"), std::string::npos) << checked.error().message();
        }
    }
}

TEST_F(ProjectFiles, EnginesManifestReadiness)
{
    // The manifest is looked up in python_path, beside the packages it speaks of, so both are set
    // up under that folder.
    python_runtime::ResolvedComponent component{"doc-ai", "1.2.0", "linux-x86_64", project / "python", "m"};
    auto const manifest = component.python_path / python_runtime::doc_ai_engines_manifest_name;
    json const writers{{"docx", "python-docx"}, {"xlsx", "openpyxl"}, {"pptx", "python-pptx"}};
    // Starts from a document that passes and replaces one key, so a refused case can only be due
    // to that key. Passing schemaVersion 2 gives the passing document unchanged.
    auto with = [&](char const* key, json value) {
        json document{{"schemaVersion", 2}, {"officeWriters", writers}};
        document[key] = std::move(value);
        return document.dump();
    };
    // Does the same one level deeper, changing a single writer and leaving the other two valid.
    auto writer = [&](char const* key, json value) {
        auto changed = writers;
        changed[key] = std::move(value);
        return with("officeWriters", changed);
    };
    // These are the folders the packages are imported from, which differ from the names in the
    // manifest: python-docx installs docx and python-pptx installs pptx. They are there before the
    // loop, so its cases turn on the text alone.
    for (auto folder : {"docx", "openpyxl", "pptx"})
        fs::create_directories(component.python_path / folder);
    struct Case {
        std::string text;
        bool ready;
    };
    // The version must be an integer of at least 2: 3 passes, while 2.0, "2" and -2 do not.
    // Unknown keys are ignored at both levels, so a newer manifest stays readable. Each of the
    // three writers must be a string that is more than white space, and text after the document
    // makes it invalid.
    Case const cases[] = {
        {with("schemaVersion", 2), true},
        {R"({"schemaVersion": 3, "officeWriters": {"docx": "a", "xlsx": "b", "pptx": "c", "x": 1}, "pdf": "p"})", true},
        {with("schemaVersion", 1), false},
        {R"({"schemaVersion": 2.0, "officeWriters": {"docx": "a", "xlsx": "b", "pptx": "c"}})", false},
        {with("schemaVersion", "2"), false},
        {with("schemaVersion", -2), false},
        {with("officeWriters", json::array()), false},
        {json{{"schemaVersion", 2}}.dump(), false},
        {writer("pptx", " \t"), false},
        {writer("pptx", 1), false},
        {"[]", false},
        {with("schemaVersion", 2) + " x", false},
        {"", false},
    };
    for (auto const& c : cases) {
        write_file(manifest, c.text);
        EXPECT_EQ(python_runtime::doc_ai_engines_manifest_ready(component), c.ready) << c.text;
    }
    fs::remove(manifest);
    EXPECT_FALSE(python_runtime::doc_ai_engines_manifest_ready(component));

    // A valid manifest is put back first, so the two checks that follow depend only on the
    // openpyxl folder.
    write_file(manifest, with("schemaVersion", 2));
    fs::remove(component.python_path / "openpyxl");
    EXPECT_FALSE(python_runtime::doc_ai_engines_manifest_ready(component));
    // Something of the right name is not enough; it must be a directory.
    write_file(component.python_path / "openpyxl", "a file, not the package");
    EXPECT_FALSE(python_runtime::doc_ai_engines_manifest_ready(component));
}

TEST(ToolPluginStatusLines, DocAiAndOfficeEngines)
{
    // The version is passed through even when the engine is not ready; the flag changes only the
    // state and the text.
    EXPECT_EQ(doc_ai_engine_status("python-docx", false, "1.2.0"),
              (ToolPluginStatusEntry{"python-docx", "needsAction", "1.2.0", "需要安装 Tarvex 专用 Python Runtime 和 doc-ai 组件"}));
    EXPECT_EQ(doc_ai_engine_status("markitdown", true, "-"),
              (ToolPluginStatusEntry{"markitdown", "ready", "-", "doc-ai 组件已安装"}));
    // A null status is a valid argument and stands for a format that was not reported. The row
    // still appears, with "-" as its version.
    EXPECT_EQ(office_capability_engine_status("pdfium", nullptr),
              (ToolPluginStatusEntry{"pdfium", "needsAction", "-", "能力状态不可用"}));
    using office_runtime::OfficeFormatState;
    office_runtime::OfficeFormatStatus pdf{.format = "pdf", .status = OfficeFormatState::Ready, .engine = "PDFium"};
    // The row keeps the name it was asked for, "pdfium", while the text uses the engine's display
    // name, "PDFium". No version was set, so "-" is shown.
    EXPECT_EQ(office_capability_engine_status("pdfium", &pdf), (ToolPluginStatusEntry{"pdfium", "ready", "-", "PDFium 已就绪"}));
    office_runtime::OfficeFormatStatus ocr{.format = "ocr", .status = OfficeFormatState::Degraded, .engine = "PaddleOCR",
                                           .version = "3.0", .error_code = "ocr_offline_models_missing"};
    EXPECT_EQ(office_capability_engine_status("paddleocr", &ocr),
              (ToolPluginStatusEntry{"paddleocr", "degraded", "3.0", "ocr_offline_models_missing"}));
    office_runtime::OfficeFormatStatus docx{.format = "docx", .status = OfficeFormatState::Unavailable,
                                            .engine = "Slatework", .error_code = "office_runtime_manifest_missing"};
    EXPECT_EQ(office_capability_engine_status("slatework", &docx),
              (ToolPluginStatusEntry{"slatework", "needsAction", "-", "office_runtime_manifest_missing"}));
}

// The installed component record and the dedicated interpreter's pointer.
class PythonLayout : public ::testing::Test {
protected:
    testing::TempDirectory directory;
    fs::path data = directory.path();
    // The folder is built from the component's name and its target, and the record inside repeats
    // both, so the two can be checked against each other.
    fs::path component_dir = data / "runtimes" / "python" / "components" / "doc-ai" / "linux-x86_64";

    // Replaces the record of an earlier call. The python folder is created as well, because a
    // record whose python_path leads to no folder is refused.
    void component(json record)
    {
        fs::create_directories(component_dir / "python");
        write_file(component_dir / "component.json", record.dump());
    }
};

TEST_F(PythonLayout, InstalledComponentRecord)
{
    json const good{{"component", "doc-ai"}, {"version", "1.2.0"}, {"target", "linux-x86_64"}, {"python_path", "python"},
                    {"module", "tarvex_doc_ai.cli"}, {"sha256", "ab"}, {"signature", "c2ln"}};
    // Changes one field of a record that resolves, so each refusal below has a single cause.
    auto with = [&](char const* key, json value) {
        auto record = good;
        record[key] = std::move(value);
        return record;
    };
    component(good);
    auto resolved = python_runtime::resolve_installed_component(data, "doc-ai", "linux-x86_64");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->version, "1.2.0");
    // The record holds a path relative to its own folder; the result is the joined one.
    EXPECT_EQ(resolved->python_path, component_dir / "python");
    EXPECT_EQ(resolved->module, "tarvex_doc_ai.cli");
    EXPECT_FALSE(python_runtime::resolve_installed_component(data, "doc-ai-ocr", "linux-x86_64"));

    // The spelling of python_path is judged as well as its target: "./python" and "python/." both
    // lead to the existing folder and are still refused. "missing" is well spelt but has no folder
    // behind it. The target and component rows name something other than the folder they lie in.
    json const refused[] = {
        with("target", "windows-x86_64"), with("component", "doc-ai-ocr"), with("python_path", "../python"),
        with("python_path", "/abs"),      with("python_path", "./python"), with("python_path", "python/."),
        with("python_path", "C:python"),  with("python_path", ""),         with("python_path", "missing"),
        with("module", "a..b"),           with("module", "1abc"),          with("signature", 1),
        with("version", nullptr),
    };
    for (auto const& record : refused) {
        component(record);
        EXPECT_FALSE(python_runtime::resolve_installed_component(data, "doc-ai", "linux-x86_64")) << record.dump();
    }
    // A field that is absent is refused just like one of the wrong type.
    auto without = good;
    without.erase("sha256");
    component(without);
    EXPECT_FALSE(python_runtime::resolve_installed_component(data, "doc-ai", "linux-x86_64"));
    write_file(component_dir / "component.json", R"({"component":"doc-ai","component":"doc-ai"})");
    EXPECT_FALSE(python_runtime::resolve_installed_component(data, "doc-ai", "linux-x86_64"));
    write_file(component_dir / "component.json", "not json");
    EXPECT_FALSE(python_runtime::resolve_installed_component(data, "doc-ai", "linux-x86_64"));
}

TEST_F(PythonLayout, DedicatedInterpreterPointer)
{
    auto root = data / "runtimes" / "python";
    // The pointer's two values are joined under installations: dir_name gives python-3.12, and
    // executable gives bin/python3 below it.
    auto executable = root / "installations" / "python-3.12" / "bin" / "python3";
    write_file(executable, "");
    struct Case {
        std::string pointer;
        bool found;
    };
    // In the row with "executable" twice, a parser that keeps the last value would find
    // bin/python3 and succeed, so its refusal shows that repeated keys are not accepted.
    // "../python-3.12" and the absolute executable fail because both parts must stay below the
    // installations folder. An unknown key does no harm.
    Case const cases[] = {
        {R"({"dir_name": "python-3.12", "executable": "bin/python3", "extra": 1})", true},
        {R"({"dir_name": "python-3.12", "executable": "bin/python"})", false},
        {R"({"dir_name": "../python-3.12", "executable": "bin/python3"})", false},
        {R"({"dir_name": "python-3.12", "executable": "/usr/bin/python3"})", false},
        {R"({"dir_name": "python-3.12"})", false},
        {R"({"dir_name": "python-3.12", "executable": "bin", "executable": "bin/python3"})", false},
        {R"({"dir_name": "python-3.12", "executable": "bin"})", false}, // a directory
        {"{}", false},
        {"", false},
    };
    EXPECT_FALSE(python_runtime::managed_python_executable(data)) << "no pointer yet";
    for (auto const& c : cases) {
        write_file(root / "current.json", c.pointer);
        auto found = python_runtime::managed_python_executable(data);
        EXPECT_EQ(found.has_value(), c.found) << c.pointer;
        if (found) {
            EXPECT_EQ(*found, executable);
        }
    }
}

TEST(PythonNames, ModuleNamesAndRequestPaths)
{
    // Each part between dots must be a plain ASCII identifier: a letter or underscore first, then
    // letters, digits or underscores. "a.1b" fails on its second part, and "a..b" on the empty
    // part in the middle.
    for (auto name : {"m", "_x.y2", "tarvex_doc_ai.cli", "A.B_c"})
        EXPECT_TRUE(python_runtime::is_safe_module_name(name)) << name;
    for (auto name : {"", " ", "a.", ".a", "a..b", "1a", "a-b", "a.1b", "a b", "模块"})
        EXPECT_FALSE(python_runtime::is_safe_module_name(name)) << name;

    struct Case {
        json arguments;
        std::optional<std::string> path;
    };
    // The path key decides by being there: with path set to 5 or null, the valid requestPath
    // beside it is not used. Trimming covers Unicode white space, so the ideographic space U+3000
    // and the newline around /p/r.json both go. A path that is blank after trimming counts as
    // missing.
    Case const cases[] = {
        {{{"path", " /p/a.pdf "}}, "/p/a.pdf"},
        {{{"requestPath", "\u3000/p/r.json\n"}}, "/p/r.json"},
        {{{"path", "/p/a"}, {"requestPath", "/p/b"}}, "/p/a"},
        {json::object(), std::nullopt},
        {{{"path", "   "}}, std::nullopt},
        {{{"path", 5}, {"requestPath", "/p/b"}}, std::nullopt},
        {{{"path", nullptr}, {"requestPath", "/p/b"}}, std::nullopt},
        {json::array(), std::nullopt},
    };
    for (auto const& c : cases) {
        auto path = python_runtime::read_doc_ai_request_path(c.arguments);
        if (c.path) {
            ASSERT_TRUE(path) << c.arguments.dump();
            EXPECT_EQ(*path, *c.path);
        } else {
            ASSERT_FALSE(path) << c.arguments.dump();
            // Arguments that are no object, a missing key, a wrong type and a blank path all end
            // in this one message.
            EXPECT_EQ(format_app_error(path.error()), "非法输入: 缺少授权文件路径");
        }
    }
}

} // namespace
} // namespace tarvex::tool_plugins
