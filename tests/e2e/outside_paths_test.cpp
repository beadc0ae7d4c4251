// Paths and files that come from outside, end to end through tarvex-invoke: a path holding a NUL
// is refused by every command that takes one before any file is touched; a backup replaces only
// a regular file; a SKILL.md or an artifact's source that is no regular file is refused at once;
// and the tool's own input lines, long or malformed, are answered.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "e2e/folder_fixture.hpp"
#include "e2e/process_runner.hpp"
#include "support/files.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The text of `path` with a NUL and `tail` after it: what the system would take for `path`.
std::string with_nul(fs::path const& path, std::string_view tail)
{
    return path.string() + std::string(1, '\0') + std::string(tail);
}

json tool(std::string name, json args) { return {{"tool", std::move(name)}, {"args", std::move(args)}}; }

std::string kind_of(fs::path const& path)
{
    switch (fs::symlink_status(path).type()) {
    case fs::file_type::regular: return "file";
    case fs::file_type::symlink: return "link";
    case fs::file_type::fifo: return "fifo";
    case fs::file_type::socket: return "socket";
    case fs::file_type::directory: return "folder";
    case fs::file_type::not_found: return "none";
    default: return "other";
    }
}

// A write the program refused: the answer is the fault's code alone, and the log line of its
// incident holds the words.
void expect_refused_in_words(InvokeRun const& run, json const& answer, std::string_view words)
{
    EXPECT_EQ(answer.at("err").at("code"), "TVX-CORE-9001") << answer;
    auto const fault = run.err.find("incident_id=" + answer.at("err").at("incidentId").get<std::string>());
    ASSERT_NE(fault, std::string::npos) << run.err;
    auto const line = run.err.substr(fault, run.err.find('\n', fault) - fault);
    EXPECT_NE(line.find(words), std::string::npos) << line;
}

class OutsidePathsTest : public FolderEndToEnd {
protected:
    // The user's own folder, where each row's entries stand.
    fs::path outside() const { return root / "O"; }
};

TEST_F(OutsidePathsTest, APathHoldingANulIsRefusedByEveryCommandBeforeAnyFileIsTouched)
{
    auto const o = outside();
    write_file(o / "x.txt", "text");
    write_file(o / "skill" / "SKILL.md", "---\nname: Cut\n---\nBody\n");
    write_file(o / "hermes" / "USER.md", "likes tea\n");
    write_file(o / "proj" / "a.txt", "source");
    fs::create_directories(o / "other");
    auto const before_backup = command("memory_v2_create_backup", {{"path", (o / "real.json").string()}});
    auto const added = command("project_context_add_project", {{"path", (o / "proj").string()}});

    struct Row {
        char const* what;
        json line;
        fs::path untouched; // what the cut path names: it must not appear, or stay as it was
    };
    Row const rows[] = {
        {"create a backup", command("memory_v2_create_backup", {{"path", with_nul(o / "bk.json", ".evil")}}),
         o / "bk.json"},
        {"restore a backup", command("memory_v2_restore_backup", {{"path", with_nul(o / "real.json", ".x")}}), {}},
        {"export to Hermes", command("memory_v2_export_hermes", {{"path", with_nul(o / "a", "b")}}), o / "a"},
        {"import from Hermes", command("memory_v2_import_hermes", {{"path", with_nul(o / "hermes", "x")}}), {}},
        {"add a project", command("project_context_add_project", {{"path", with_nul(o / "other", "/../proj")}}), {}},
        {"import a skill", command("skill_import_from_path", {{"sourcePath", with_nul(o / "skill", "x")}}), {}},
        {"copy an artifact",
         tool("tarvex.artifact.write_copy", {{"sourcePath", with_nul(o / "proj" / "a.txt", ".y")}}), {}},
    };
    std::vector<json> lines{before_backup, added};
    for (auto const& row : rows)
        lines.push_back(row.line);
    lines.push_back(command("chat_preflight_attachments", {{"paths", json::array({with_nul(o / "x.txt", ".png")})}}));
    lines.push_back(command("project_context_list_projects"));
    lines.push_back(command("memory_v2_list_entries", {{"filter", json::object()}}));
    auto const answers = this->answers(lines);

    ASSERT_TRUE(answers.at(0).contains("ok")) << answers.at(0);
    ASSERT_TRUE(answers.at(1).contains("ok")) << answers.at(1);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        auto const& answer = answers.at(2 + i);
        if (rows[i].line.contains("tool"))
            EXPECT_EQ(answer.at("tool").at("success"), false) << rows[i].what << ": " << answer;
        else
            EXPECT_TRUE(answer.contains("err")) << rows[i].what << ": " << answer;
        if (!rows[i].untouched.empty()) {
            EXPECT_EQ(kind_of(rows[i].untouched), "none") << rows[i].what;
        }
    }
    // The command frame names the argument it refused.
    EXPECT_TRUE(answers.at(2).at("err").get<std::string>().starts_with("invalid args `path` for command "
                                                                       "`memory_v2_create_backup`"))
        << answers.at(2);
    // A file's problem is its own verdict there, never the whole call's.
    auto const verdict = answers.at(2 + std::size(rows)).at("ok").at(0);
    EXPECT_EQ(verdict.at("accepted"), false);
    EXPECT_EQ(verdict.at("errorCode"), "unreadable");
    auto const projects = answers.at(3 + std::size(rows)).at("ok");
    ASSERT_EQ(projects.size(), 1u) << projects;
    EXPECT_EQ(projects.at(0).at("root_path"), fs::canonical(o / "proj").string());
    EXPECT_EQ(answers.at(4 + std::size(rows)), json({{"ok", json::array()}})); // nothing restored or imported
    EXPECT_TRUE(fs::is_empty(o / "other"));
}

// A path pasted with its line ending, or typed with a blank around it, names the path inside:
// every command that takes one writes and reads there, and no file or folder is named with the
// white space.
TEST_F(OutsidePathsTest, APastedPathNamesThePathInsideTheWhiteSpace)
{
    auto const o = outside();
    write_file(o / "skill" / "SKILL.md", "---\nname: Pasted\ndescription: d\n---\nBody\n");
    write_file(o / "proj" / "a.txt", "text");
    struct Row {
        char const* what;
        json line;
    };
    Row const rows[] = {
        {"create a backup", command("memory_v2_create_backup", {{"path", (o / "bk9.json").string() + "\n"}})},
        {"restore it", command("memory_v2_restore_backup", {{"path", "\t" + (o / "bk9.json").string() + "\r\n"}})},
        {"export to Hermes", command("memory_v2_export_hermes", {{"path", (o / "hermes-out").string() + "\n"}})},
        {"import it", command("memory_v2_import_hermes", {{"path", "  " + (o / "hermes-out").string() + " "}})},
        {"add a project", command("project_context_add_project", {{"path", (o / "proj").string() + "\r\n"}})},
        {"import a skill", command("skill_import_from_path", {{"sourcePath", " " + (o / "skill").string() + "\n"}})},
        {"attach a file",
         command("chat_preflight_attachments", {{"paths", json::array({(o / "proj" / "a.txt").string() + "\r\n"})}})},
    };
    std::vector<json> lines;
    for (auto const& row : rows)
        lines.push_back(row.line);
    auto const answers = this->answers(lines);
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_TRUE(answers.at(i).contains("ok")) << rows[i].what << ": " << answers.at(i);
    EXPECT_EQ(kind_of(o / "bk9.json"), "file");
    EXPECT_EQ(kind_of(o / "hermes-out" / "USER.md"), "file");
    EXPECT_EQ(kind_of(o / "hermes-out" / "skills"), "folder");
    EXPECT_EQ(answers.at(std::size(rows) - 1).at("ok").at(0).at("accepted"), true) << answers.at(std::size(rows) - 1);
    EXPECT_EQ(entry_names(o), (std::vector<std::string>{"bk9.json", "hermes-out", "proj", "skill"}));
}

// Twin names: a file or folder whose name ends in a blank is named by the text as given, and a
// pasted blank goes only where the text names nothing. A write never replaces another entry than
// the one named: a backup to "notes.json " beside the user's "notes.json" is refused in logged
// words, and so is a Hermes export into a folder so named.
TEST_F(OutsidePathsTest, TwinNamesNameWhatTheTextGivesAndAWriteReplacesNoOther)
{
    auto const o = outside();
    fs::create_directories(o);
    auto const seeded = answers({command("memory_v2_create_backup", {{"path", (o / "seed.json").string()}})});
    ASSERT_TRUE(seeded.at(0).contains("ok")) << seeded.at(0);
    auto const backup_text = read_file(o / "seed.json");
    write_file(o / "notes.json", "the user's notes");
    write_file(o / "twin.json", "not a backup");
    write_file(o / "twin.json ", backup_text);
    write_file(o / "in" / "USER.md", "likes coffee\n");
    write_file(o / "in " / "USER.md", "likes tea\n");
    write_file(o / "in " / "MEMORY.md", "");
    write_file(o / "in" / "MEMORY.md", "");
    write_file(o / "hermes" / "USER.md", "the user's own\n");
    fs::create_directories(o / "out");
    fs::create_directories(o / "out ");
    write_file(o / "c.txt", "c");
    write_file(o / "c.txt ", "c with a blank");
    write_file(o / "d.txt", "d");
    write_file(o / "e.txt ", "e");
    auto const before = entry_names(o);

    auto path = [&](std::string const& name) { return (o / name).string(); };
    enum class Then : std::uint8_t { Ok, Err };
    struct Row {
        char const* what;
        json line;
        Then then;
    };
    Row const rows[] = {
        {"a backup to a blank twin of the user's file", command("memory_v2_create_backup", {{"path", path("notes.json ")}}),
         Then::Err},
        {"a restore of the blank twin", command("memory_v2_restore_backup", {{"path", path("twin.json ")}}), Then::Ok},
        {"a restore pasted with its line ending", command("memory_v2_restore_backup", {{"path", path("seed.json") + "\n"}}),
         Then::Ok},
        {"a backup to the blank twin", command("memory_v2_create_backup", {{"path", path("twin.json ")}}), Then::Ok},
        {"a backup to a new name pasted with its line ending",
         command("memory_v2_create_backup", {{"path", path("fresh.json") + "\n"}}), Then::Ok},
        {"an export into a blank twin of the user's folder", command("memory_v2_export_hermes", {{"path", path("hermes ")}}),
         Then::Err},
        {"an export into the blank twin", command("memory_v2_export_hermes", {{"path", path("out ")}}), Then::Ok},
        {"an import from the blank twin", command("memory_v2_import_hermes", {{"path", path("in ")}}), Then::Ok},
        {"an attachment check of twins and a pasted line",
         command("chat_preflight_attachments", {{"paths", json::array({path("c.txt "), path("d.txt") + " \n"})}}), Then::Ok},
        {"opening a file whose name ends in a blank", command("open_local_path", {{"path", path("e.txt ")}}), Then::Ok},
        {"a reference into it", command("open_local_reference", {{"path", path("e.txt ")}, {"line", 3}}), Then::Ok},
    };
    std::vector<json> lines;
    for (auto const& row : rows)
        lines.push_back(row.line);
    auto run = invoke(data, lines, env);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), lines.size()) << run.err;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        auto const& answer = run.answers.at(i);
        SCOPED_TRACE(rows[i].what);
        EXPECT_EQ(answer.contains("ok"), rows[i].then == Then::Ok) << answer;
        if (!answer.contains("err") || rows[i].then == Then::Ok)
            continue;
        // The answer is the fault's code; its words, quoting the path as given, are in the log.
        expect_refused_in_words(run, answer, "写入不会替换它");
    }
    EXPECT_EQ(read_file(o / "notes.json"), "the user's notes");
    EXPECT_EQ(read_file(o / "twin.json"), "not a backup");
    EXPECT_TRUE(json::parse(read_file(o / "twin.json "), nullptr, false).contains("formatVersion"));
    EXPECT_TRUE(json::parse(read_file(o / "fresh.json"), nullptr, false).contains("formatVersion"));
    EXPECT_EQ(read_file(o / "hermes" / "USER.md"), "the user's own\n");
    EXPECT_EQ(kind_of(o / "out " / "USER.md"), "file");
    EXPECT_TRUE(fs::is_empty(o / "out"));
    auto const imported = run.answers.at(7).value("ok", json::array());
    ASSERT_EQ(imported.size(), 1u) << imported;
    EXPECT_EQ(imported.at(0).at("content"), "likes tea");
    auto const verdicts = run.answers.at(8).at("ok");
    // The file the text names is "c.txt ", whose extension is "txt ": its own verdict, not its twin's.
    EXPECT_EQ(verdicts.at(0), json({{"inputPath", path("c.txt ")}, {"accepted", false}, {"errorCode", "unsupported_type"}}));
    EXPECT_EQ(verdicts.at(1).at("inputPath"), path("d.txt") + " \n") << "the verdict quotes the path as given";
    EXPECT_EQ(verdicts.at(1).at("path"), path("d.txt"));
    auto expected = before;
    expected.push_back("fresh.json");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entry_names(o), expected) << "no entry is named with a pasted blank";
}

TEST_F(OutsidePathsTest, ABackupReplacesOnlyARegularFile)
{
    auto const o = outside();
    write_file(o / "old.json", "old");
    write_file(o / "linked.json", "old");
    fs::create_symlink(o / "linked.json", o / "link.json");
    ASSERT_EQ(::mkfifo((o / "fifo").c_str(), 0600), 0);
    int const socket = bind_unix_socket(o / "socket");
    ASSERT_GE(socket, 0);
    fs::create_directories(o / "folder");
    fs::create_symlink("/dev/null", o / "device-link");
    fs::create_symlink(o / "nowhere.json", o / "dangling");

    struct Row {
        fs::path path;
        bool written;
        std::string kind_after;
    };
    Row const rows[] = {
        {o / "new.json", true, "file"},     {o / "old.json", true, "file"},
        {o / "link.json", true, "link"},    {o / "fifo", false, "fifo"},
        {o / "socket", false, "socket"},    {o / "folder", false, "folder"},
        {o / "device-link", false, "link"}, {o / "dangling", false, "link"},
    };
    std::vector<json> lines;
    for (auto const& row : rows)
        lines.push_back(command("memory_v2_create_backup", {{"path", row.path.string()}}));
    auto const answers = this->answers(lines);
    ::close(socket);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        auto const& row = rows[i];
        EXPECT_EQ(answers.at(i).contains("ok"), row.written) << row.path << ": " << answers.at(i);
        EXPECT_EQ(kind_of(row.path), row.kind_after) << row.path;
    }
    std::ifstream linked(o / "linked.json");
    EXPECT_TRUE(json::parse(linked, nullptr, false).contains("formatVersion"));
    EXPECT_EQ(kind_of(o / "nowhere.json"), "none");
    EXPECT_TRUE(fs::is_empty(o / "folder"));
}

// A path that ends in '/' names a folder: a backup, whose file the user names, is refused for a
// missing folder so given (where it once wrote a file named as the folder) and for an existing
// folder with or without the slash, in logged words that ask for a file name. A Hermes export,
// whose target is a folder, writes inside one so given.
TEST_F(OutsidePathsTest, AFolderGivenForABackupIsRefusedAndAnExportWritesInsideIt)
{
    auto const o = outside();
    fs::create_directories(o / "dir");
    auto backup = [](std::string const& path) { return command("memory_v2_create_backup", {{"path", path}}); };
    struct Row {
        char const* what;
        std::string path;
        bool written;
    };
    Row const rows[] = {
        {"a missing folder with a slash", (o / "backups").string() + "/", false},
        {"an existing folder with a slash", (o / "dir").string() + "/", false},
        {"an existing folder", (o / "dir").string(), false},
        {"a file's path", (o / "backup.json").string(), true},
    };
    std::vector<json> lines;
    for (auto const& row : rows)
        lines.push_back(backup(row.path));
    lines.push_back(command("memory_v2_export_hermes", {{"path", (o / "hermes").string() + "/"}}));
    auto run = invoke(data, lines, env);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), lines.size()) << run.err;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        auto const& answer = run.answers.at(i);
        SCOPED_TRACE(rows[i].what);
        ASSERT_EQ(answer.contains("ok"), rows[i].written) << answer;
        if (rows[i].written)
            continue;
        expect_refused_in_words(run, answer, "写入需要文件名");
    }
    EXPECT_EQ(kind_of(o / "backups"), "none");
    EXPECT_TRUE(fs::is_empty(o / "dir"));
    EXPECT_EQ(kind_of(o / "backup.json"), "file");
    ASSERT_TRUE(run.answers.back().contains("ok")) << run.answers.back();
    EXPECT_EQ(kind_of(o / "hermes" / "USER.md"), "file");
    EXPECT_EQ(kind_of(o / "hermes" / "MEMORY.md"), "file");
}

// A backup onto one of the program's own store files is refused, whichever path the user gives:
// the database and the files SQLite keeps beside it, one not made yet, the user's link to one and
// another hard link of it. After a restart every session is still there.
TEST_F(OutsidePathsTest, ABackupOntoTheProgramsOwnStoreIsRefusedAndTheSessionsSurvive)
{
    auto const created = answers({command("chat_create_session", {{"title", "kept"}})});
    ASSERT_TRUE(created.at(0).contains("ok")) << created.at(0);
    auto const session = created.at(0).at("ok");
    auto const o = outside();
    fs::create_directories(o);
    auto const database = data / "tarvex.db";
    fs::create_symlink(data / "tarvex.db-wal", o / "wal-link.json");
    fs::create_hard_link(database, o / "hard.json");

    auto backup = [](fs::path const& path) { return command("memory_v2_create_backup", {{"path", path.string()}}); };
    fs::path const refused[] = {data / "tarvex.db-wal", database, data / "tarvex.db-shm", data / "tarvex.db-journal",
                                o / "wal-link.json", o / "hard.json"};
    std::vector<json> lines;
    for (auto const& path : refused)
        lines.push_back(backup(path));
    lines.push_back(backup(o / "backup.json"));
    auto const answers = this->answers(lines);
    for (std::size_t i = 0; i < std::size(refused); ++i)
        EXPECT_TRUE(answers.at(i).contains("err")) << refused[i] << ": " << answers.at(i);
    EXPECT_TRUE(answers.back().contains("ok")) << answers.back();
    EXPECT_EQ(kind_of(data / "tarvex.db-journal"), "none");
    EXPECT_EQ(kind_of(o / "wal-link.json"), "link");

    auto const after = this->answers({command("chat_list_sessions")});
    ASSERT_TRUE(after.at(0).contains("ok")) << after.at(0);
    ASSERT_EQ(after.at(0).at("ok").size(), 1u) << after.at(0);
    EXPECT_EQ(after.at(0).at("ok")[0].at("id"), session);
    std::ifstream file(database, std::ios::binary);
    std::string start(15, '\0');
    file.read(start.data(), 15);
    EXPECT_EQ(start, "SQLite format 3");
}

// A user-named write makes nothing at a name of the program's own store: a Hermes export (a
// folder) at its journal's name is refused, so the next start still opens the store. And a path
// that is not absolute is refused before anything is made: the program's working folder is
// nobody's target.
TEST_F(OutsidePathsTest, AnExportMakesNoFolderAtAStoreFileAndNothingOfARelativePath)
{
    auto const cwd = root / "cwd";
    fs::create_directories(cwd);
    auto backup = [](fs::path const& path) { return command("memory_v2_create_backup", {{"path", path.string()}}); };
    auto hermes = [](fs::path const& path) { return command("memory_v2_export_hermes", {{"path", path.string()}}); };
    struct Row {
        char const* what;
        json line;
    };
    Row const rows[] = {
        {"a Hermes export at the journal's name", hermes(data / "tarvex.db-journal")},
        {"a Hermes export below it", hermes(data / "tarvex.db-journal" / "H")},
        {"a Hermes export at the WAL's name", hermes(data / "tarvex.db-wal")},
        {"a backup of a bare name", backup("rel.json")},
        {"a backup below the working folder", backup("./sub/rel.json")},
        {"a Hermes export to the working folder", hermes(".")},
        {"a Hermes export to a folder of it", hermes("H")},
    };
    std::vector<json> lines{command("chat_create_session", {{"title", "kept"}})};
    for (auto const& row : rows)
        lines.push_back(row.line);
    auto const saved_cwd = fs::current_path();
    fs::current_path(cwd); // the program's working folder is the test's
    auto const answers = this->answers(lines);
    fs::current_path(saved_cwd);
    ASSERT_TRUE(answers.at(0).contains("ok")) << answers.at(0);
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_TRUE(answers.at(1 + i).contains("err")) << rows[i].what << ": " << answers.at(1 + i);
    EXPECT_EQ(kind_of(data / "tarvex.db-journal"), "none");
    EXPECT_NE(kind_of(data / "tarvex.db-wal"), "folder");
    EXPECT_TRUE(fs::is_empty(cwd));

    auto const after = this->answers({command("chat_list_sessions")});
    ASSERT_TRUE(after.at(0).contains("ok")) << after.at(0);
    EXPECT_EQ(after.at(0).at("ok").size(), 1u) << after.at(0);
}

// A backup and a Hermes export write where the user says, by the replacing write's rules: another
// user's link in a shared sticky folder is not followed, the user's own is; a file replaced keeps
// its mode and a new one is the user's alone whatever the umask; a killed write's leftover goes
// with the next write; an export that cannot write one of its files replaces neither.
TEST_F(OutsidePathsTest, ABackupAndAnExportFollowOnlySafeLinksAndKeepTheFilesPrivate)
{
    auto const o = outside();
    auto const tmp = o / "tmp";
    fs::create_directories(tmp);
    ::chmod(tmp.c_str(), 01777);
    auto const keys = root / "home" / ".ssh" / "authorized_keys";
    write_file(keys, "ssh-ed25519 mine\n");
    ::chmod(keys.c_str(), 0600);
    fs::create_symlink(keys, tmp / "backup.json");
    ASSERT_EQ(::lchown((tmp / "backup.json").c_str(), 65534, 65534), 0);
    write_file(o / "mine.json", "old");
    ::chmod((o / "mine.json").c_str(), 0644);
    fs::create_symlink(o / "mine.json", tmp / "mine.json");
    write_file(o / "private.json", "old");
    ::chmod((o / "private.json").c_str(), 0600);
    auto const uuid = std::string("0b7c6d3e-51f4-4c8a-9a57-3c2f1e0d9b8a");
    write_file(o / (".private.json." + uuid + ".tmp"), "a killed backup");
    write_file(o / ".private.json.notes.tmp", "a look-alike");
    write_file(o / "hermes" / "USER.md", "old user\n");
    fs::create_directories(o / "hermes" / "MEMORY.md");
    write_file(o / "kept" / "USER.md", "old user\n");
    write_file(o / "kept" / "MEMORY.md", "old memory\n");
    ::chmod((o / "kept" / "USER.md").c_str(), 0600);
    ::chmod((o / "kept" / "MEMORY.md").c_str(), 0600);

    auto backup = [](fs::path const& path) { return command("memory_v2_create_backup", {{"path", path.string()}}); };
    auto hermes = [](fs::path const& path) { return command("memory_v2_export_hermes", {{"path", path.string()}}); };
    mode_t const saved = ::umask(0);
    auto const answers = this->answers({backup(tmp / "backup.json"), backup(tmp / "mine.json"),
                                        backup(o / "private.json"), backup(o / "new.json"), hermes(o / "hermes"),
                                        hermes(o / "kept"), hermes(o / "new-hermes")});
    ::umask(saved);
    auto mode_of = [](fs::path const& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    };
    EXPECT_TRUE(answers.at(0).contains("err")) << answers.at(0);
    std::ifstream kept_keys(keys);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept_keys), {}), "ssh-ed25519 mine\n");
    EXPECT_EQ(kind_of(tmp / "backup.json"), "link");
    EXPECT_TRUE(answers.at(1).contains("ok")) << answers.at(1);
    EXPECT_EQ(kind_of(tmp / "mine.json"), "link");
    EXPECT_EQ(mode_of(o / "mine.json"), 0644u);
    EXPECT_TRUE(answers.at(2).contains("ok")) << answers.at(2);
    EXPECT_EQ(mode_of(o / "private.json"), 0600u);
    EXPECT_EQ(kind_of(o / (".private.json." + uuid + ".tmp")), "none");
    EXPECT_EQ(kind_of(o / ".private.json.notes.tmp"), "file");
    EXPECT_TRUE(answers.at(3).contains("ok")) << answers.at(3);
    EXPECT_EQ(mode_of(o / "new.json"), 0600u);

    EXPECT_TRUE(answers.at(4).contains("err")) << answers.at(4);
    std::ifstream user(o / "hermes" / "USER.md");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(user), {}), "old user\n");
    EXPECT_TRUE(answers.at(5).contains("ok")) << answers.at(5);
    EXPECT_EQ(mode_of(o / "kept" / "USER.md"), 0600u);
    EXPECT_EQ(mode_of(o / "kept" / "MEMORY.md"), 0600u);
    EXPECT_TRUE(answers.at(6).contains("ok")) << answers.at(6);
    EXPECT_EQ(mode_of(o / "new-hermes" / "USER.md"), 0600u);
    EXPECT_EQ(mode_of(o / "new-hermes" / "MEMORY.md"), 0600u);
    for (auto const& folder : {o / "hermes", o / "kept", o / "new-hermes"})
        for (auto const& entry : fs::directory_iterator(folder))
            EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

// Each kind of entry that may stand where a file is read: a FIFO without a writer, a link to an
// endless device, a sparse giant, a folder and a link to nothing. Every one is refused at once,
// and the run ends.
TEST_F(OutsidePathsTest, FilesThatAreNoRegularFileAreRefusedAtOnce)
{
    auto const o = outside();
    auto place = [](fs::path const& at, std::string_view kind) {
        fs::create_directories(at.parent_path());
        if (kind == "fifo")
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        else if (kind == "device")
            fs::create_symlink("/dev/zero", at);
        else if (kind == "sparse") {
            write_file(at, "---\nname: Huge\n---\nBody\n");
            fs::resize_file(at, std::uintmax_t{2} << 30);
        } else if (kind == "folder")
            fs::create_directories(at);
        else
            fs::create_symlink(at.parent_path() / "nowhere", at);
    };
    std::vector<json> lines{command("project_context_add_project", {{"path", (o / "proj").string()}})};
    fs::create_directories(o / "proj");
    std::vector<std::string> const skill_kinds{"fifo", "device", "sparse", "folder", "dangling"};
    for (auto const& kind : skill_kinds) {
        place(o / ("skill-" + kind) / "SKILL.md", kind);
        lines.push_back(command("skill_import_from_path", {{"sourcePath", (o / ("skill-" + kind)).string()}}));
    }
    std::vector<std::string> const source_kinds{"fifo", "device", "folder", "dangling"};
    for (auto const& kind : source_kinds) {
        place(o / "proj" / ("source-" + kind), kind);
        lines.push_back(tool("tarvex.artifact.write_copy", {{"sourcePath", (o / "proj" / ("source-" + kind)).string()}}));
    }
    auto const started = std::chrono::steady_clock::now();
    auto run = invoke(data, lines, env);
    EXPECT_LT(std::chrono::steady_clock::now() - started, test::time_net(std::chrono::seconds(30)));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), lines.size()) << run.err;
    // A sparse SKILL.md is a regular file: it is told by the size bound it passes, read no further.
    for (std::size_t i = 0; i < skill_kinds.size(); ++i)
        EXPECT_EQ(run.answers.at(1 + i),
                  json({{"err", skill_kinds[i] == "sparse" ? std::string("技能文件总大小超过上限 20 MB。")
                                                           : "技能目录必须包含非空 SKILL.md：" +
                                                                 fs::canonical(o / ("skill-" + skill_kinds[i])).string()}}))
            << skill_kinds[i];
    for (std::size_t i = 0; i < source_kinds.size(); ++i)
        EXPECT_EQ(run.answers.at(1 + skill_kinds.size() + i).at("tool").at("success"), false) << source_kinds[i];
}

TEST_F(OutsidePathsTest, TheToolAnswersALongLineInLinearTimeAndAMalformedOneWithAnError)
{
    json long_line = command("no_such_command", {{"pad", std::string(64 << 20, 'x')}});
    std::vector<json> const lines{
        long_line,
        {{"cmd", "chat_preflight_attachments"}, {"args", {{"paths", json::array()}}}, {"args_from_answer", {{"paths", 5}}}},
        {{"cmd", "chat_preflight_attachments"}, {"args", {{"paths", json::array()}}}, {"args_from_answer", {{"paths", "no-slash"}}}},
        // The first line's answer was not kept for a later line.
        {{"cmd", "chat_preflight_attachments"}, {"args", {{"paths", json::array()}}}, {"args_from_answer", {{"paths", "/0/x"}}}},
        {{"cmd", "chat_preflight_attachments"}, {"args", {{"paths", json::array()}}}, {"keep_answer", "yes"}},
        {{"cmd", "chat_preflight_attachments"}, {"args", {{"paths", json::array()}}}, {"print_answer", "some"}},
        {{"cmd", "chat_preflight_attachments"}, {"args", {{"paths", json::array()}}}, {"args_from_waited", {{"/paths/x/y", "/0"}}}},
        {{"cmd", "chat_preflight_attachments"}, {"args", {{"paths", json::array()}}}, {"detach", "yes"}},
        {{"wait_event", "never"}, {"timeout_ms", "soon"}},
        command("chat_preflight_attachments", {{"paths", json::array()}}),
    };
    auto const started = std::chrono::steady_clock::now();
    auto run = invoke(data, lines, env);
    EXPECT_LT(std::chrono::steady_clock::now() - started, test::time_net(std::chrono::seconds(20)));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), lines.size()) << run.err;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_TRUE(run.answers.at(i).contains("err")) << i << ": " << run.answers.at(i).dump().substr(0, 200);
    EXPECT_EQ(run.answers.at(3).value("err", ""),
              R"(invalid args_from_answer: the answer at /0/x was not kept (its line needs "keep_answer": true))");
    EXPECT_EQ(run.answers.back(), json({{"ok", json::array()}}));
}

} // namespace
} // namespace tarvex::testing
