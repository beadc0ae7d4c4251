// Owner-only directories and files whatever the umask, tightening of what an older run left
// open, and writing every byte.

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_mode.hpp"
#include "support/files.hpp"

#include "core/file_io.hpp"
#include "core/json_read.hpp"
#include "core/scope_guard.hpp"
#include "core/store_files.hpp"
#include "support/time_net.hpp"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;

bool failed_with(AppError const& error, int error_number)
{
    return error.message().ends_with("(os error " + std::to_string(error_number) + ")");
}

// Each of core's ways to write a file a user names, for tables of paths that every one must treat
// alike. The save of two files writes a second one beside the first.
struct Way {
    std::string name;
    std::function<Result<void>(fs::path const&)> write;
    bool makes_folders = false;
};
std::vector<Way> file_writing_ways()
{
    return {
        {"a replacing write", [](fs::path const& path) { return write_file_atomically(path, "{}"); }},
        {"a save of two files",
         [](fs::path const& path) -> Result<void> {
             FileToWrite const files[] = {{path, "a"}, {path.parent_path() / "other.md", "b"}};
             auto written = write_files_atomically(files);
             return written ? Result<void>() : std::unexpected(std::move(written).error().error);
         }},
        {"a new file", [](fs::path const& path) { return write_new_file(path, "{}"); }},
        {"the file a write replaces", [](fs::path const& path) -> Result<void> {
             TRY(file_to_replace(path));
             return {};
         }},
    };
}

class FileIoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = fs::temp_directory_path() / ("tarvex-file-io-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        saved_umask_ = ::umask(0);
        ::umask(saved_umask_);
    }
    void TearDown() override
    {
        ::umask(saved_umask_);
        fs::remove_all(folder_);
    }

    fs::path folder_;
    mode_t saved_umask_ = 022;
};

TEST_F(FileIoTest, NewDirectoriesAndFilesAreOwnerOnlyWhateverTheUmask)
{
    for (mode_t mask : {0000, 0022, 0077, 0277}) {
        ::umask(mask);
        auto base = folder_ / ("umask-" + std::to_string(mask));
        auto directory = base / "share" / "Tarvex" / "logs";
        ASSERT_TRUE(ensure_private_directory(directory)) << mask;
        // Every directory it had to make, parents included.
        for (auto const& made : {base, base / "share", base / "share" / "Tarvex", directory})
            EXPECT_EQ(mode_of(made), 0700u) << made << " under umask " << mask;

        auto file = open_private_file(directory / "a.log", O_WRONLY | O_APPEND);
        ASSERT_TRUE(file) << mask;
        EXPECT_TRUE(write_all(*file, std::string_view("line\n")));
        ::close(*file);
        EXPECT_EQ(mode_of(directory / "a.log"), 0600u) << mask;
    }
}

TEST_F(FileIoTest, ExistingDirectoryAndFilesAreTightenedButParentsAreLeftAlone)
{
    ::umask(022);
    auto parent = folder_ / "share";
    auto directory = parent / "Tarvex";
    fs::create_directories(directory);
    fs::permissions(parent, fs::perms(0755));
    fs::permissions(directory, fs::perms(0777));
    std::ofstream(directory / "tarvex.db") << "rows";
    fs::permissions(directory / "tarvex.db", fs::perms(0644));
    std::ofstream(directory / "tarvex.db-wal") << "";
    fs::permissions(directory / "tarvex.db-wal", fs::perms(0666));

    ASSERT_TRUE(ensure_private_directory(directory / "")); // a trailing slash names the same
    EXPECT_EQ(mode_of(directory), 0700u);
    EXPECT_EQ(mode_of(parent), 0755u);

    auto file = open_private_file(directory / "tarvex.db", O_RDWR);
    ASSERT_TRUE(file);
    ::close(*file);
    EXPECT_EQ(mode_of(directory / "tarvex.db"), 0600u);
    make_file_private(directory / "tarvex.db-wal");
    EXPECT_EQ(mode_of(directory / "tarvex.db-wal"), 0600u);
    make_file_private(directory / "missing"); // nothing to do, nothing created
    EXPECT_FALSE(fs::exists(directory / "missing"));

    // The content is untouched.
    std::ifstream in(directory / "tarvex.db");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "rows");
}

TEST_F(FileIoTest, ADirectoryThatCannotBeMadeIsAnError)
{
    std::ofstream(folder_ / "file") << "not a directory";
    auto below = ensure_private_directory(folder_ / "file" / "logs");
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error().message(), "Not a directory (os error 20)");
    auto itself = ensure_private_directory(folder_ / "file");
    ASSERT_FALSE(itself);
    EXPECT_EQ(itself.error().message(), "Not a directory (os error 20)");
}

TEST_F(FileIoTest, WriteAllWritesEveryByteThroughAPipeAndReportsAClosedOne)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Larger than a pipe's buffer: the writer must go on after short writes.
    std::string bytes(1 << 20, 'x');
    for (std::size_t i = 0; i < bytes.size(); i += 4096)
        bytes[i] = static_cast<char>('a' + i / 4096 % 26);
    std::string received;
    std::thread reader([&] {
        char buffer[8192];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<std::size_t>(n));
    });
    EXPECT_TRUE(write_all(fds[1], bytes));
    ::close(fds[1]);
    reader.join();
    EXPECT_EQ(received, bytes);

    ::close(fds[0]);
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    auto previous = ::signal(SIGPIPE, SIG_IGN); // the failure is to come back as a value
    auto broken = write_all(fds[1], std::string_view("x"));
    ::signal(SIGPIPE, previous);
    ::close(fds[1]);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "Broken pipe (os error 32)");
}

std::string read_all(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(FileIoTest, AnAtomicWriteReplacesTheFileAndLeavesNoSibling)
{
    auto target = folder_ / "backup.json";
    ASSERT_TRUE(write_file_atomically(target, "old"));
    ASSERT_TRUE(write_file_atomically(target, "新的内容"));
    EXPECT_EQ(read_all(target), "新的内容");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);

    auto missing = write_file_atomically(folder_ / "none" / "file", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().io_kind(), IoErrorKind::NotFound);
}

// Writes of one file at the same moment, by threads of one program and by several programs: each
// write sweeps what killed writes left while the others make their siblings, and every write
// answers, the last one's content whole.
TEST_F(FileIoTest, WritesOfOneFileAtTheSameMomentAllAnswer)
{
    auto const target = folder_ / "backup.json";
    constexpr int writes = 200;
    // The failures of one writer's run, its first failure's text in `first`.
    auto write_many = [&](std::string const& text, std::string* first) {
        int failed = 0;
        for (int i = 0; i < writes; ++i)
            if (auto written = write_file_atomically(target, text); !written && failed++ == 0 && first != nullptr)
                *first = written.error().message();
        return failed;
    };
    std::string const texts[] = {std::string(4096, 'a'), std::string(4096, 'b'), std::string(4096, 'c'),
                                 std::string(4096, 'd')};
    std::string first[2];
    int failed[2] = {0, 0};
    {
        std::jthread one([&] { failed[0] = write_many(texts[0], &first[0]); });
        std::jthread two([&] { failed[1] = write_many(texts[1], &first[1]); });
    }
    EXPECT_EQ(failed[0], 0) << first[0];
    EXPECT_EQ(failed[1], 0) << first[1];

    std::vector<pid_t> children;
    for (auto const& text : texts) {
        pid_t const child = ::fork();
        if (child == 0)
            ::_exit(std::min(write_many(text, nullptr), 100));
        children.push_back(child);
    }
    for (auto child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed writes: " << WEXITSTATUS(status);
    }
    auto const last = read_all(target);
    EXPECT_TRUE(std::find(std::begin(texts), std::end(texts), last) != std::end(texts));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST_F(FileIoTest, ANewFileIsMadeOnlyWhereNothingIs)
{
    auto fresh = folder_ / "copy.docx";
    ASSERT_TRUE(write_new_file(fresh, "bytes"));
    EXPECT_EQ(read_all(fresh), "bytes");
    // What is already there, a file or a link that points nowhere yet, is neither written nor
    // followed.
    auto dangling = folder_ / "link.docx";
    fs::create_symlink(folder_ / "elsewhere.docx", dangling);
    for (auto const& taken : {fresh, dangling}) {
        auto refused = write_new_file(taken, "other");
        ASSERT_FALSE(refused) << taken;
        EXPECT_EQ(refused.error().io_kind(), IoErrorKind::AlreadyExists) << taken;
    }
    EXPECT_EQ(read_all(fresh), "bytes");
    EXPECT_FALSE(fs::exists(folder_ / "elsewhere.docx"));
}

TEST_F(FileIoTest, AMoveNeverReplacesWhatIsAtTheTarget)
{
    fs::create_directories(folder_ / "from");
    std::ofstream(folder_ / "from" / "SKILL.md") << "x";
    fs::create_directories(folder_ / "empty");
    fs::create_directories(folder_ / "full");
    std::ofstream(folder_ / "full" / "a") << "a";
    EXPECT_EQ(move_entry_no_replace(folder_ / "from", folder_ / "empty"), EEXIST);
    EXPECT_NE(move_entry_no_replace(folder_ / "from", folder_ / "full"), 0);
    EXPECT_TRUE(fs::exists(folder_ / "from" / "SKILL.md"));
    EXPECT_EQ(move_entry_no_replace(folder_ / "from", folder_ / "to"), 0);
    EXPECT_TRUE(fs::exists(folder_ / "to" / "SKILL.md"));
}

// A write that fails part-way (here the file-size limit) must leave the earlier file whole.
TEST_F(FileIoTest, AFailedAtomicWriteLeavesThePreviousFileWhole)
{
    auto target = folder_ / "USER.md";
    ASSERT_TRUE(write_file_atomically(target, std::string(100, 'a')));
    auto* previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto failed = write_file_atomically(target, std::string(1000, 'b'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous_handler);
    ASSERT_FALSE(failed);
    EXPECT_EQ(read_all(target), std::string(100, 'a'));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

// A write killed before its rename (here by the file-size limit's signal, in a child) leaves its
// hidden sibling, made with the mode of the file it replaces (a private file's bytes stay
// private). The next write of that file removes it, and nothing else: not another file's
// leftover, not a name that only looks like one; the sweep alone does the same.
TEST_F(FileIoTest, TheLeftoverOfAKilledAtomicWriteGoesWithTheNextWrite)
{
    ::umask(022);
    auto const target = folder_ / "current.json";
    ASSERT_TRUE(write_file_atomically(target, "{}", private_file_mode));
    auto kill_a_write = [](fs::path const& path) {
        pid_t const child = ::fork();
        if (child == 0) {
            rlimit small{10, 10};
            ::signal(SIGXFSZ, SIG_DFL);
            ::setrlimit(RLIMIT_FSIZE, &small);
            (void)write_file_atomically(path, std::string(1000, 'b'));
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ;
    };
    auto const look_alike = folder_ / ".current.json.notes.tmp";
    { std::ofstream(look_alike) << "x"; }
    auto leftovers = [&](std::string_view of) {
        std::vector<fs::path> found;
        for (auto const& entry : fs::directory_iterator(folder_))
            if (entry.path().filename().string().starts_with("." + std::string(of) + ".") && entry.path() != look_alike)
                found.push_back(entry.path());
        return found;
    };
    ASSERT_TRUE(kill_a_write(target));
    ASSERT_TRUE(kill_a_write(folder_ / "other.json"));
    ASSERT_EQ(leftovers("current.json").size(), 1u);
    EXPECT_EQ(mode_of(leftovers("current.json").front()), 0600u);

    ASSERT_TRUE(write_file_atomically(target, "{\"next\":1}"));
    EXPECT_TRUE(leftovers("current.json").empty());
    EXPECT_EQ(leftovers("other.json").size(), 1u);
    EXPECT_TRUE(fs::exists(look_alike));
    EXPECT_EQ(read_all(target), "{\"next\":1}");
    EXPECT_EQ(mode_of(target), 0600u);

    ASSERT_TRUE(kill_a_write(target));
    EXPECT_EQ(remove_atomic_write_leftovers(target), 1u);
    EXPECT_TRUE(leftovers("current.json").empty());
    EXPECT_TRUE(fs::exists(look_alike));

    // A sibling another writer filled (a child's output) under the name core gives it goes the
    // same way, a name too long to hold in full included.
    for (auto const& name : {std::string("current.json"), std::string(250, 'n')}) {
        SCOPED_TRACE(name.size());
        auto const handed = new_hidden_sibling(folder_ / name);
        EXPECT_EQ(handed.parent_path(), folder_);
        EXPECT_LE(handed.filename().native().size(), 255u);
        { std::ofstream(handed) << "half"; }
        EXPECT_EQ(remove_atomic_write_leftovers(folder_ / name), 1u);
        EXPECT_FALSE(fs::exists(handed));
    }
}

// Within a run the folder is looked through once, at the run's first write into it: what lay
// there then goes with the write of its name, whichever write came first, and nothing else does;
// a leftover made after that look stays until a write after the run. A sibling a write holds stays.
TEST_F(FileIoTest, ARunLooksThroughEachFolderOnce)
{
    auto const leftover = [&](fs::path const& folder, std::string const& name, std::string const& uuid) {
        auto const path = folder / ("." + name + "." + uuid + ".tmp");
        { std::ofstream(path) << "half"; }
        return path;
    };
    auto const other_folder = folder_ / "other";
    fs::create_directories(other_folder);
    auto const before = leftover(folder_, "b.json", "0b7c6d3e-51f4-4c8a-9a57-3c2f1e0d9b8a");
    auto const unwritten = leftover(folder_, "c.json", "1b7c6d3e-51f4-4c8a-9a57-3c2f1e0d9b8a");
    auto const look_alike = leftover(folder_, "b.json", "not-a-uuid");
    auto const held_path = leftover(folder_, "d.json", "2b7c6d3e-51f4-4c8a-9a57-3c2f1e0d9b8a");
    FileDescriptor held(::open(held_path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    fs::path late;
    fs::path elsewhere;
    {
        AtomicWriteRun run;
        AtomicWriteRun inner;
        ASSERT_TRUE(write_file_atomically(folder_ / "a.json", "a"));
        late = leftover(folder_, "b.json", "3b7c6d3e-51f4-4c8a-9a57-3c2f1e0d9b8a");
        elsewhere = leftover(other_folder, "b.json", "4b7c6d3e-51f4-4c8a-9a57-3c2f1e0d9b8a");
        EXPECT_TRUE(fs::exists(before));
        ASSERT_TRUE(write_file_atomically(folder_ / "b.json", "b"));
        ASSERT_TRUE(write_file_atomically(folder_ / "d.json", "d"));
        ASSERT_TRUE(write_file_atomically(other_folder / "b.json", "b"));
        EXPECT_FALSE(fs::exists(before));
        EXPECT_TRUE(fs::exists(late));
        EXPECT_FALSE(fs::exists(elsewhere)); // that folder's first write of the run looked
        EXPECT_TRUE(fs::exists(unwritten));
        EXPECT_TRUE(fs::exists(look_alike));
        EXPECT_TRUE(fs::exists(held_path));
        EXPECT_EQ(read_all(folder_ / "b.json"), "b");
    }
    ASSERT_TRUE(write_file_atomically(folder_ / "b.json", "again"));
    EXPECT_FALSE(fs::exists(late));
    EXPECT_TRUE(fs::exists(look_alike));
    EXPECT_TRUE(fs::exists(unwritten));
    EXPECT_TRUE(fs::exists(held_path));
}

// A start sweeps the folders the program's replacing writes write into, each by itself: a
// sibling of a killed write goes there, also where no write of its name comes again; a file of
// the sibling form in content a user or an agent laid (a copied-in skill, a workspace, a folder
// below a swept one), what only looks like one, what a write holds and what lies behind a link
// stay.
TEST_F(FileIoTest, TheStartSweepTakesUnheldSiblingsOnlyInTheFoldersItIsGiven)
{
    auto const data = folder_ / "data";
    auto const outside = folder_ / "outside";
    std::string_view const folders[] = {
        "memory-profiles/*/*/skill-review/candidates",
        "plugin-market",
        "im-runtime",
        "not-there/*",
        "../outside",
        "",
    };
    auto const sibling = [](char first, std::string const& of) {
        return "." + of + "." + std::string(1, first) + "b7c6d3e-51f4-4c8a-9a57-3c2f1e0d9b8a.tmp";
    };
    struct Row {
        std::string file; // below `data`
        bool goes;
    };
    Row const rows[] = {
        {"memory-profiles/a1/p1/skill-review/candidates/" + sibling('0', "c-17.json"), true},
        {"memory-profiles/a1/p2/skill-review/candidates/" + sibling('1', "c-18.json"), true},
        {"memory-profiles/a2/p1/skill-review/candidates/" + sibling('2', "c-19.json"), true},
        {"plugin-market/" + sibling('3', "official-snapshot.json"), true},
        {"im-runtime/" + sibling('4', "config.toml"), true},
        // What users and agents laid: never looked through.
        {"skills/my-skill/" + sibling('5', "SKILL.md"), false},
        {"memory-profiles/a1/p1/skills/made/" + sibling('6', "SKILL.md"), false},
        {"workspaces/0b7c6d3e-51f4-4c8a-9a57-3c2f1e0d9b8a/" + sibling('7', "notes.md"), false},
        {sibling('8', "settings.json"), false},
        // Below a swept folder, and beside the folders a "*" stands for.
        {"im-runtime/data/" + sibling('9', "state.json"), false},
        {"memory-profiles/a1/" + sibling('a', "profile.json"), false},
        // Only our exact form.
        {"plugin-market/.c-17.json.not-a-uuid-at-all-but-as-long-as-one.tmp", false},
        {"plugin-market/c-17.json.4b7c6d3e-51f4-4c8a-9a57-3c2f1e0d9b8a.tmp", false},
        {"plugin-market/" + sibling('b', "c-17.json") + ".bak", false},
    };
    for (auto const& row : rows) {
        fs::create_directories((data / row.file).parent_path());
        std::ofstream(data / row.file) << "half";
    }
    // Links the sweep must not follow: a profile, an account and a swept folder that lead
    // elsewhere, and a link named as a sibling.
    for (auto const& place : {"profile", "account", "folder"})
        fs::create_directories(outside / place / "skill-review" / "candidates");
    auto const behind_profile = outside / "profile" / "skill-review" / "candidates" / sibling('c', "c-1.json");
    auto const behind_account = outside / "account" / "p1" / "skill-review" / "candidates" / sibling('d', "c-2.json");
    auto const behind_folder = outside / "folder" / sibling('e', "c-3.json");
    auto const beside_data = outside / sibling('f', "x.json");
    for (auto const& file : {behind_profile, behind_account, behind_folder, beside_data}) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "not ours to sweep";
    }
    fs::create_directory_symlink(outside / "profile", data / "memory-profiles" / "a1" / "linked");
    fs::create_directory_symlink(outside / "account", data / "memory-profiles" / "linked");
    fs::create_directories(data / "memory-profiles" / "a3" / "p1" / "skill-review");
    fs::create_directory_symlink(outside / "folder", data / "memory-profiles" / "a3" / "p1" / "skill-review" / "candidates");
    auto const link_as_sibling = data / "plugin-market" / sibling('0', "y.json");
    fs::create_symlink(behind_folder, link_as_sibling);
    // A write under way holds its sibling.
    auto const held_path = data / "plugin-market" / sibling('1', "held.json");
    std::ofstream(held_path) << "being written";
    FileDescriptor held(::open(held_path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

    EXPECT_EQ(remove_atomic_write_leftovers_in(data, folders), 5u);
    for (auto const& row : rows)
        EXPECT_EQ(fs::exists(data / row.file), !row.goes) << row.file;
    for (auto const& file : {behind_profile, behind_account, behind_folder, beside_data})
        EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::is_symlink(link_as_sibling));
    EXPECT_TRUE(fs::exists(held_path));

    // Once the write is gone, its sibling is a leftover too; a data folder that is not there
    // sweeps nothing.
    held.reset();
    EXPECT_EQ(remove_atomic_write_leftovers_in(data, folders), 1u);
    EXPECT_FALSE(fs::exists(held_path));
    EXPECT_EQ(remove_atomic_write_leftovers_in(folder_ / "missing", folders), 0u);
}

// Which links a replacing write follows, which mode the new file takes and what becomes of the
// leftovers around it. Every row lays out its own folder.
TEST_F(FileIoTest, AReplacingWriteFollowsOnlyTheUsersLinksAndKeepsTheMode)
{
    enum class Then : std::uint8_t { Written, Refused };
    struct Case {
        std::string name;
        // Lays out the row's files in `root`; the file the write should end in.
        std::function<fs::path(fs::path const& root)> lay_out;
        std::function<Result<void>(fs::path const& root)> write;
        Then then;
        unsigned mode_after = 0; // of the written file
        std::function<void(fs::path const& root)> check = {};
    };
    auto const uuid = std::string("0b7c6d3e-51f4-4c8a-9a57-3c2f1e0d9b8a");
    FileDescriptor holder; // a write under way, as far as its sibling's lock shows
    auto file = [](fs::path const& path, std::string const& text, unsigned mode = 0644) {
        fs::create_directories(path.parent_path());
        { std::ofstream(path) << text; }
        ::chmod(path.c_str(), mode);
        return path;
    };
    // A sticky world-writable folder as /tmp is, and a link in it that another user owns.
    auto shared_folder = [](fs::path const& root) {
        auto const tmp = root / "tmp";
        fs::create_directories(tmp);
        ::chmod(tmp.c_str(), 01777);
        return tmp;
    };
    auto others_link = [](fs::path const& to, fs::path const& link) {
        fs::create_symlink(to, link);
        EXPECT_EQ(::lchown(link.c_str(), 65534, 65534), 0) << link;
    };
    std::vector<Case> const cases{
        {"an archive's link at the record's name is not written through",
         [&](fs::path const& root) {
             file(root / "staging" / "bin" / "python3", "elf", 0755);
             fs::create_symlink("bin/python3", root / "staging" / "runtime.json");
             return root / "staging" / "bin" / "python3";
         },
         [](fs::path const& root) {
             return write_file_atomically(FileInFilledFolder{root / "staging", "runtime.json"}, "{}");
         },
         Then::Refused, 0755,
         [](fs::path const& root) { EXPECT_EQ(read_all(root / "staging" / "bin" / "python3"), "elf"); }},
        {"an archive's link to a folder on the way is not followed",
         [&](fs::path const& root) {
             fs::create_directories(root / "staging");
             auto const elsewhere = file(root / "elsewhere" / "record.json", "theirs");
             fs::create_symlink(root / "elsewhere", root / "staging" / "meta");
             return elsewhere;
         },
         [](fs::path const& root) {
             return write_file_atomically(FileInFilledFolder{root / "staging", "meta/record.json"}, "{}");
         },
         Then::Refused, 0644},
        {"the user's link to the folder above a filled folder is followed",
         [&](fs::path const& root) {
             fs::create_directories(root / "disk" / "staging");
             fs::create_symlink(root / "disk", root / "data");
             return root / "disk" / "staging" / "record.json";
         },
         [](fs::path const& root) {
             return write_file_atomically(FileInFilledFolder{root / "data" / "staging", "record.json"}, "{}");
         },
         Then::Written, 0644},
        {"another user's link in a sticky shared folder is not followed",
         [&](fs::path const& root) {
             auto const keys = file(root / "home" / ".ssh" / "authorized_keys", "ssh-ed25519 mine", 0600);
             others_link(keys, shared_folder(root) / "backup.json");
             return keys;
         },
         [](fs::path const& root) { return write_file_atomically(root / "tmp" / "backup.json", "{}"); },
         Then::Refused, 0600,
         [](fs::path const& root) {
             EXPECT_EQ(read_all(root / "home" / ".ssh" / "authorized_keys"), "ssh-ed25519 mine");
             EXPECT_EQ(fs::symlink_status(root / "tmp" / "backup.json").type(), fs::file_type::symlink);
         }},
        {"another user's link to a folder in a sticky shared folder is not followed",
         [&](fs::path const& root) {
             fs::create_directories(root / "home" / ".ssh");
             others_link(root / "home" / ".ssh", shared_folder(root) / "out");
             return root / "home" / ".ssh" / "authorized_keys";
         },
         [](fs::path const& root) { return write_file_atomically(root / "tmp" / "out" / "authorized_keys", "{}"); },
         Then::Refused, 0},
        {"our own link in a sticky shared folder is followed",
         [&](fs::path const& root) {
             auto const kept = file(root / "kept" / "backup.json", "old", 0644);
             fs::create_symlink(kept, shared_folder(root) / "backup.json");
             return kept;
         },
         [](fs::path const& root) { return write_file_atomically(root / "tmp" / "backup.json", "{}"); },
         Then::Written, 0644},
        {"another user's link outside a sticky folder is followed, as the kernel does",
         [&](fs::path const& root) {
             auto const kept = file(root / "kept" / "backup.json", "old", 0644);
             fs::create_directories(root / "mine");
             others_link(kept, root / "mine" / "backup.json");
             return kept;
         },
         [](fs::path const& root) { return write_file_atomically(root / "mine" / "backup.json", "{}"); },
         Then::Written, 0644},
        {"the user's link to a file: the file is written with its own mode, the link stays",
         [&](fs::path const& root) {
             auto const kept = file(root / "disk" / "USER.md", "old", 0644);
             fs::create_symlink(kept, root / "USER.md");
             return kept;
         },
         [](fs::path const& root) { return write_file_atomically(root / "USER.md", "{}", private_file_mode); },
         Then::Written, 0644,
         [](fs::path const& root) {
             EXPECT_EQ(fs::symlink_status(root / "USER.md").type(), fs::file_type::symlink);
         }},
        {"the user's link to a folder on the way",
         [&](fs::path const& root) {
             fs::create_directories(root / "disk" / "backups");
             fs::create_symlink(root / "disk" / "backups", root / "backups");
             return root / "disk" / "backups" / "memory.json";
         },
         [](fs::path const& root) {
             return write_file_atomically(root / "backups" / "memory.json", "{}", private_file_mode);
         },
         Then::Written, 0600},
        {"a 0600 file stays 0600",
         [&](fs::path const& root) { return file(root / "backup.json", "old", 0600); },
         [](fs::path const& root) { return write_file_atomically(root / "backup.json", "{}"); }, Then::Written, 0600},
        {"a 0644 file stays 0644 under a narrow umask",
         [&](fs::path const& root) {
             ::umask(077);
             return file(root / "notes.md", "old", 0644);
         },
         [](fs::path const& root) { return write_file_atomically(root / "notes.md", "{}"); }, Then::Written, 0644},
        {"a new private file under umask 022",
         [&](fs::path const& root) {
             ::umask(022);
             fs::create_directories(root);
             return root / "backup.json";
         },
         [](fs::path const& root) { return write_file_atomically(root / "backup.json", "{}", private_file_mode); },
         Then::Written, 0600},
        {"a new private file under umask 000",
         [&](fs::path const& root) {
             ::umask(0);
             fs::create_directories(root);
             return root / "backup.json";
         },
         [](fs::path const& root) { return write_file_atomically(root / "backup.json", "{}", private_file_mode); },
         Then::Written, 0600},
        {"a hard link: the name gets the new file, the other link keeps the old content",
         [&](fs::path const& root) {
             auto const kept = file(root / "backup.json", "old", 0600);
             fs::create_hard_link(kept, root / "copy.json");
             return kept;
         },
         [](fs::path const& root) { return write_file_atomically(root / "backup.json", "{}"); }, Then::Written, 0600,
         [](fs::path const& root) {
             EXPECT_EQ(read_all(root / "copy.json"), "old");
             EXPECT_EQ(fs::hard_link_count(root / "backup.json"), 1u);
         }},
        {"a killed write's leftover goes beside the file a link ends at, not beside the link",
         [&](fs::path const& root) {
             auto const kept = file(root / "disk" / "memory.json", "old", 0600);
             fs::create_symlink(kept, root / "backup.json");
             file(root / "disk" / (".memory.json." + uuid + ".tmp"), "killed", 0600);
             file(root / (".backup.json." + uuid + ".tmp"), "not ours", 0600);
             return kept;
         },
         [](fs::path const& root) { return write_file_atomically(root / "backup.json", "{}"); }, Then::Written, 0600,
         [&](fs::path const& root) {
             EXPECT_FALSE(fs::exists(root / "disk" / (".memory.json." + uuid + ".tmp")));
             EXPECT_TRUE(fs::exists(root / (".backup.json." + uuid + ".tmp")));
         }},
        {"a sibling a write still holds stays",
         [&](fs::path const& root) {
             auto const held = file(root / (".backup.json." + uuid + ".tmp"), "held", 0600);
             holder.reset(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
             EXPECT_EQ(::flock(holder.get(), LOCK_EX), 0);
             return root / "backup.json";
         },
         [](fs::path const& root) { return write_file_atomically(root / "backup.json", "{}", private_file_mode); },
         Then::Written, 0600,
         [&](fs::path const& root) {
             EXPECT_TRUE(fs::exists(root / (".backup.json." + uuid + ".tmp")));
             holder.reset();
         }},
        {"a file the user made read-only is not replaced, as an in-place write would not be",
         [&](fs::path const& root) { return file(root / "backup.json", "old", 0444); },
         [](fs::path const& root) { return write_file_atomically(root / "backup.json", "{}"); }, Then::Refused, 0444},
        {"a read-only file a link of the user's ends at is not replaced",
         [&](fs::path const& root) {
             auto const kept = file(root / "disk" / "USER.md", "old", 0555);
             fs::create_symlink(kept, root / "USER.md");
             return kept;
         },
         [](fs::path const& root) { return write_file_atomically(root / "USER.md", "{}"); }, Then::Refused, 0555},
        {"a file only its owner may write is replaced",
         [&](fs::path const& root) { return file(root / "backup.json", "old", 0200); },
         [](fs::path const& root) { return write_file_atomically(root / "backup.json", "{}"); }, Then::Written, 0200},
        {"an archive's read-only record is replaced: its mode is outside input's",
         [&](fs::path const& root) { return file(root / "staging" / "runtime.json", "old", 0444); },
         [](fs::path const& root) {
             return write_file_atomically(FileInFilledFolder{root / "staging", "runtime.json"}, "{}");
         },
         Then::Written, 0444},
        {"the sticky folder owner's link is followed",
         [&](fs::path const& root) {
             auto const kept = file(root / "kept" / "backup.json", "old", 0644);
             auto const tmp = shared_folder(root);
             EXPECT_EQ(::chown(tmp.c_str(), 65534, 65534), 0);
             others_link(kept, tmp / "backup.json");
             return kept;
         },
         [](fs::path const& root) { return write_file_atomically(root / "tmp" / "backup.json", "{}"); },
         Then::Written, 0644},
        {"another user's link in a sticky folder only its group may write is followed",
         [&](fs::path const& root) {
             auto const kept = file(root / "kept" / "backup.json", "old", 0644);
             auto const group = root / "group";
             fs::create_directories(group);
             ::chmod(group.c_str(), 01770);
             others_link(kept, group / "backup.json");
             return kept;
         },
         [](fs::path const& root) { return write_file_atomically(root / "group" / "backup.json", "{}"); },
         Then::Written, 0644},
        {"a name too long to hold a sibling's name around it",
         [&](fs::path const& root) { return file(root / (std::string(240, 'n') + ".json"), "old", 0600); },
         [](fs::path const& root) {
             return write_file_atomically(root / (std::string(240, 'n') + ".json"), "{}");
         },
         Then::Written, 0600},
    };
    int row = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ::umask(saved_umask_);
        auto const root = folder_ / ("row-" + std::to_string(row++));
        auto const ends_in = c.lay_out(root);
        auto const before = fs::exists(ends_in) ? read_all(ends_in) : std::string();
        auto written = c.write(root);
        ::umask(saved_umask_);
        EXPECT_EQ(written.has_value(), c.then == Then::Written) << (written ? "" : written.error().message());
        if (written.has_value() != (c.then == Then::Written)) {
            ::umask(saved_umask_);
            continue;
        }
        if (c.then == Then::Written) {
            EXPECT_EQ(read_all(ends_in), "{}");
            EXPECT_EQ(mode_of(ends_in), c.mode_after);
        } else {
            EXPECT_EQ(written.error().kind(), AppErrorKind::Io);
            EXPECT_EQ(fs::exists(ends_in) ? read_all(ends_in) : std::string(), before);
            if (c.mode_after != 0) {
                EXPECT_EQ(mode_of(ends_in), c.mode_after);
            }
        }
        if (c.check)
            c.check(root);
        // Nothing of the write itself stays beside the file (the rows' own leftovers carry `uuid`).
        if (fs::exists(ends_in.parent_path()))
            for (auto const& entry : fs::directory_iterator(ends_in.parent_path())) {
                auto const name = entry.path().filename().string();
                EXPECT_FALSE(name.ends_with(".tmp") && name.find(uuid) == std::string::npos) << entry.path();
            }
    }
}

// A user who is not root may not replace another's file that grants writing only to its owner,
// though the folder lets the user make and rename files: the kernel's judgement of an in-place
// write decides, and the file stays whole. A file the user may write is replaced.
TEST_F(FileIoTest, AReplacingWriteRefusesAFileItsUserMayNotWrite)
{
    auto const shared = folder_ / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    struct Row {
        std::string name;
        unsigned mode;
        bool written;
    };
    Row const rows[] = {{"theirs.json", 0644, false}, {"open.json", 0666, true}};
    for (auto const& row : rows) {
        { std::ofstream(shared / row.name) << "theirs"; }
        ASSERT_EQ(::chmod((shared / row.name).c_str(), row.mode), 0);
        ASSERT_EQ(::chown((shared / row.name).c_str(), 0, 0), 0) << "the test runs as root";
    }
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        pid_t const child = ::fork();
        if (child == 0) {
            // The user "nobody": no group of root's, no capability left.
            gid_t const none[] = {65534};
            if (::setgroups(1, none) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(2);
            auto written = write_file_atomically(shared / row.name, "{}");
            ::_exit(written ? 0 : failed_with(written.error(), EACCES) ? 1 : 3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), row.written ? 0 : 1);
        EXPECT_EQ(read_all(shared / row.name), row.written ? "{}" : "theirs");
    }
}

// The program's own store files are never replaced nor made by a write of core's while they are
// kept, whichever path leads there: the name itself, the user's link, another hard link, a name
// SQLite has not made yet. Other files beside them are written, and so are they once let go.
TEST_F(FileIoTest, TheProgramsOwnStoreFilesAreRefusedWhicheverPathLeadsThere)
{
    auto const data = folder_ / "data";
    fs::create_directories(data);
    auto const database = data / "tarvex.db";
    { std::ofstream(database) << "SQLite format 3"; }
    { std::ofstream(data / "tarvex.db-wal") << "wal"; }
    fs::create_symlink(data / "tarvex.db-wal", folder_ / "link.json");
    fs::create_hard_link(database, folder_ / "hard.json");
    auto kept = std::make_optional<KeptStoreFiles>(std::vector<fs::path>{
        database, data / "tarvex.db-wal", data / "tarvex.db-shm", data / "tarvex.db-journal"});

    struct Row {
        std::string name;
        std::function<Result<void>()> write;
    };
    Row const refused[] = {
        {"the database", [&] { return write_file_atomically(database, "{}"); }},
        {"the user's link to its WAL", [&] { return write_file_atomically(folder_ / "link.json", "{}"); }},
        {"another hard link of it", [&] { return write_file_atomically(folder_ / "hard.json", "{}"); }},
        {"a journal not there yet", [&] { return write_file_atomically(data / "tarvex.db-journal", "{}"); }},
        {"a new journal", [&] { return write_new_file(data / "tarvex.db-journal", "{}"); }},
        {"one of a save of two", [&] {
             FileToWrite const files[] = {{folder_ / "USER.md", "u"}, {data / "tarvex.db-shm", "s"}};
             auto written = write_files_atomically(files);
             return written ? Result<void>() : std::unexpected(std::move(written).error().error);
         }},
        {"the file a write would replace", [&]() -> Result<void> {
             TRY(file_to_replace(folder_ / "link.json"));
             return {};
         }},
    };
    for (auto const& row : refused) {
        SCOPED_TRACE(row.name);
        auto written = row.write();
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().io_kind(), IoErrorKind::PermissionDenied);
        EXPECT_EQ(written.error().message(), store_file_refused);
    }
    EXPECT_EQ(read_all(database), "SQLite format 3");
    EXPECT_EQ(read_all(data / "tarvex.db-wal"), "wal");
    EXPECT_FALSE(fs::exists(data / "tarvex.db-journal"));
    EXPECT_FALSE(fs::exists(folder_ / "USER.md"));
    EXPECT_TRUE(write_file_atomically(data / "settings.json", "{}"));

    kept.reset();
    EXPECT_TRUE(write_file_atomically(folder_ / "link.json", "{}"));
    EXPECT_EQ(read_all(data / "tarvex.db-wal"), "{}");
}

// Every write of a path the user names, by each of core's ways to write one: a path that is not
// absolute names nothing (the working folder is nobody's target) and a folder is never made at a
// name of the program's own store, nor below one; both are refused before anything is made.
TEST_F(FileIoTest, AWriteMakesNothingOfARelativePathNorAtAStoreFilesName)
{
    auto const data = folder_ / "data";
    auto const cwd = folder_ / "cwd";
    fs::create_directories(data);
    fs::create_directories(cwd);
    { std::ofstream(data / "tarvex.db") << "SQLite format 3"; }
    fs::create_directory_symlink(data, folder_ / "data-link");
    KeptStoreFiles const kept(std::vector<fs::path>{data / "tarvex.db", data / "tarvex.db-wal", data / "tarvex.db-shm",
                                                    data / "tarvex.db-journal"});

    auto ways = file_writing_ways();
    ways.push_back({"a folder", [](fs::path const& path) -> Result<void> {
                        TRY(create_user_folder(path));
                        return {};
                    }, true});
    struct Row {
        std::string name;
        fs::path path;
        std::string message; // of the refusal
        // A folder of the path is missing: a way that makes none fails there as any write does.
        bool folder_missing = false;
    };
    Row const rows[] = {
        {"a bare name", "rel.json", "not an absolute path"},
        {"the working folder", ".", "not an absolute path"},
        {"a name below it", "./out/rel.json", "not an absolute path"},
        {"a folder of it", "out/H", "not an absolute path"},
        {"above it", "../cwd-sibling/rel.json", "not an absolute path"},
        {"the journal's name", data / "tarvex.db-journal", std::string(store_file_refused)},
        {"below the journal's name", data / "tarvex.db-journal" / "H" / "USER.md", std::string(store_file_refused), true},
        {"the WAL's name through the user's link", folder_ / "data-link" / "tarvex.db-wal" / "x",
         std::string(store_file_refused), true},
    };
    auto const saved_cwd = fs::current_path();
    fs::current_path(cwd);
    ScopeGuard back([&] { fs::current_path(saved_cwd); });
    for (auto const& way : ways)
        for (auto const& row : rows) {
            SCOPED_TRACE(way.name + ", " + row.name);
            auto written = way.write(row.path);
            EXPECT_FALSE(written);
            if (!written && (way.makes_folders || !row.folder_missing)) {
                EXPECT_EQ(written.error().message(), row.message);
            }
            EXPECT_TRUE(fs::is_empty(cwd));
            EXPECT_FALSE(fs::exists(folder_ / "cwd-sibling"));
            for (auto const* name : {"tarvex.db-journal", "tarvex.db-wal", "tarvex.db-shm"})
                EXPECT_FALSE(fs::exists(data / name)) << name;
            // What a faulty write made goes, so that each row shows its own.
            for (auto const& made : {cwd / "rel.json", cwd / "out", cwd / "other.md", folder_ / "cwd-sibling",
                                     data / "tarvex.db-journal", data / "tarvex.db-wal", data / "other.md"})
                fs::remove_all(made);
        }
    // Beside the store and in a folder of its own, all is written as before.
    ASSERT_TRUE(create_user_folder(data / "export" / "H"));
    EXPECT_TRUE(write_file_atomically(data / "export" / "H" / "USER.md", "u"));
}

// A child learns the kept files from the list its parent hands it: every byte of a path arrives,
// the list's own separator and non-UTF-8 bytes included, so the child refuses the same files.
TEST_F(FileIoTest, TheKeptFilesTravelToAChildAsAList)
{
    auto const data = folder_ / "da:ta %41 \xff";
    fs::create_directories(data);
    auto const database = data / "tarvex.db";
    { std::ofstream(database) << "SQLite format 3"; }
    fs::create_symlink(database, folder_ / "out.pdf");
    std::string list;
    {
        KeptStoreFiles const parent(std::vector<fs::path>{database, data / "tarvex.db-wal"});
        auto const entry = kept_store_files_entry();
        ASSERT_TRUE(entry.starts_with(std::string(kept_store_files_variable) + "=")) << entry;
        list = entry.substr(kept_store_files_variable.size() + 1);
    }
    ASSERT_TRUE(write_file_atomically(folder_ / "free.pdf", "x")) << "the parent's keeping ended with it";
    {
        auto const child = keep_store_files_of_list(list);
        for (auto const& path : {folder_ / "out.pdf", data / "tarvex.db-wal"}) {
            auto written = write_file_atomically(path, "%PDF-");
            ASSERT_FALSE(written) << path;
            EXPECT_EQ(written.error().message(), store_file_refused);
        }
        EXPECT_EQ(read_all(database), "SQLite format 3");
        EXPECT_FALSE(fs::exists(data / "tarvex.db-wal"));
    }
    auto const none = keep_store_files_of_list("");
    EXPECT_TRUE(write_file_atomically(folder_ / "out.pdf", "%PDF-"));
}

// The refusal texts a caller words its answer by: another user's link answers as any entry that
// is no regular file, a link laid by outside input as a link that may not be followed.
TEST_F(FileIoTest, ARefusedLinkAnswersWhatTheCallerWordsItsAnswerBy)
{
    auto const tmp = folder_ / "tmp";
    fs::create_directories(tmp);
    ::chmod(tmp.c_str(), 01777);
    { std::ofstream(folder_ / "keys") << "mine"; }
    fs::create_symlink(folder_ / "keys", tmp / "backup.json");
    ASSERT_EQ(::lchown((tmp / "backup.json").c_str(), 65534, 65534), 0);
    auto shared = write_file_atomically(tmp / "backup.json", "{}");
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().io_kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(shared.error().message(), "not a regular file");
    auto resolved = file_to_replace(tmp / "backup.json");
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message(), "not a regular file");

    fs::create_directories(folder_ / "staging");
    fs::create_symlink(folder_ / "keys", folder_ / "staging" / "component.json");
    auto filled = write_file_atomically(FileInFilledFolder{folder_ / "staging", "component.json"}, "{}");
    ASSERT_FALSE(filled);
    EXPECT_EQ(filled.error().io_kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(filled.error().message(), "the folder holds a symbolic link at component.json");
    fs::create_directories(folder_ / "elsewhere");
    fs::create_directory_symlink(folder_ / "elsewhere", folder_ / "staging" / "meta");
    auto on_the_way = write_file_atomically(FileInFilledFolder{folder_ / "staging", "meta/record.json"}, "{}");
    ASSERT_FALSE(on_the_way);
    EXPECT_EQ(on_the_way.error().message(), "the folder holds a symbolic link at meta");
    for (auto const* relative : {"", ".", "../keys", "/keys"}) {
        auto refused = write_file_atomically(FileInFilledFolder{folder_ / "staging", relative}, "{}");
        EXPECT_FALSE(refused) << relative;
    }
    EXPECT_EQ(read_all(folder_ / "keys"), "mine");
}

// A save of several files checks every target and writes every sibling before it replaces the
// first: a target that cannot be written leaves the others as they were.
TEST_F(FileIoTest, ASaveOfSeveralFilesReplacesNoneWhenOneCannotBeWritten)
{
    { std::ofstream(folder_ / "USER.md") << "old user"; }
    fs::create_directories(folder_ / "MEMORY.md");
    std::string const user = "new user";
    std::string const memory = "new memory";
    FileToWrite const refused[] = {{folder_ / "USER.md", user, private_file_mode},
                                   {folder_ / "MEMORY.md", memory, private_file_mode}};
    auto failed = write_files_atomically(refused);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().stage, AtomicWriteStage::Check);
    EXPECT_EQ(read_all(folder_ / "USER.md"), "old user");
    fs::remove(folder_ / "MEMORY.md");
    FileToWrite const both[] = {{folder_ / "USER.md", user, private_file_mode},
                                {folder_ / "MEMORY.md", memory, private_file_mode}};
    ASSERT_TRUE(write_files_atomically(both));
    EXPECT_EQ(read_all(folder_ / "USER.md"), "new user");
    EXPECT_EQ(read_all(folder_ / "MEMORY.md"), "new memory");
    EXPECT_EQ(mode_of(folder_ / "MEMORY.md"), 0600u);
    for (auto const& entry : fs::directory_iterator(folder_))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

// The bounded reader's edges: a bound one byte under the file's size, and a link where the
// caller refuses one.
TEST_F(FileIoTest, TheBoundedOpenRefusesOneByteTooManyAndALinkWhenAsked)
{
    auto const file = folder_ / "f.json";
    { std::ofstream(file) << "0123456789"; }
    fs::create_symlink(file, folder_ / "link.json");
    auto under = open_regular_file(file, 9);
    ASSERT_FALSE(under);
    EXPECT_TRUE(failed_with(under.error(), EFBIG)) << under.error().message();
    auto exact = open_regular_file(file, 10);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size, 10u);
    auto link = open_regular_file(folder_ / "link.json", 10, FinalLink::Refuse);
    ASSERT_FALSE(link);
    EXPECT_TRUE(failed_with(link.error(), ELOOP)) << link.error().message();
    EXPECT_TRUE(open_regular_file(folder_ / "link.json", 10, FinalLink::Follow));
}

TEST_F(FileIoTest, ReadRegularFileRefusesWhatIsNotARegularFileAtOnce)
{
    auto file = folder_ / "f.json";
    { std::ofstream(file) << "0123456789"; }
    auto fifo = folder_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        fs::path path;
        std::size_t limit;
        bool ok;
    };
    Case const cases[] = {
        {file, 10, true},          // exactly at the limit
        {file, 9, false},          // one byte over
        {fifo, 10, false},         // no writer: must not wait
        {folder_, 10, false},      // a folder
        {folder_ / "none", 10, false},
        {"/dev/null", 10, false},  // a device
    };
    for (auto const& c : cases) {
        auto read = read_regular_file(c.path, c.limit);
        EXPECT_EQ(read.has_value(), c.ok) << c.path;
        if (read)
            EXPECT_EQ(*read, "0123456789");
        else
            EXPECT_EQ(read.error().kind(), AppErrorKind::Io) << c.path;
    }
}

// What a user may name in place of a file: only a regular file, or a link that ends at one, is
// replaced (the link stays a link and its file gets the bytes); every other entry stays as it was.
TEST_F(FileIoTest, AnAtomicWriteReplacesOnlyARegularFile)
{
    auto file = folder_ / "file.json";
    auto linked = folder_ / "linked.json";
    { std::ofstream(linked) << "old"; }
    fs::create_symlink(linked, folder_ / "link");
    auto fifo = folder_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int const socket = testing::bind_unix_socket(folder_ / "socket");
    ASSERT_GE(socket, 0);
    fs::create_directories(folder_ / "folder");
    fs::create_symlink("/dev/null", folder_ / "device-link");
    fs::create_symlink(folder_ / "folder", folder_ / "folder-link");
    fs::create_symlink(folder_ / "nowhere.json", folder_ / "dangling");
    { std::ofstream(file) << "old"; }

    enum class Then : std::uint8_t { Written, LinkedWritten, Refused };
    struct Case {
        fs::path path;
        Then then;
        fs::file_type kind_after; // of the entry itself, links not followed
    };
    Case const cases[] = {
        {folder_ / "new.json", Then::Written, fs::file_type::regular},
        {file, Then::Written, fs::file_type::regular},
        {folder_ / "link", Then::LinkedWritten, fs::file_type::symlink},
        {fifo, Then::Refused, fs::file_type::fifo},
        {folder_ / "socket", Then::Refused, fs::file_type::socket},
        {folder_ / "folder", Then::Refused, fs::file_type::directory},
        {folder_ / "device-link", Then::Refused, fs::file_type::symlink},
        {folder_ / "folder-link", Then::Refused, fs::file_type::symlink},
        {folder_ / "dangling", Then::Refused, fs::file_type::symlink},
    };
    for (auto const& c : cases) {
        auto written = write_file_atomically(c.path, "new");
        EXPECT_EQ(written.has_value(), c.then != Then::Refused) << c.path;
        if (!written) {
            EXPECT_EQ(written.error().kind(), AppErrorKind::Io) << c.path;
        }
        EXPECT_EQ(fs::symlink_status(c.path).type(), c.kind_after) << c.path;
        if (c.then != Then::Refused) {
            EXPECT_EQ(read_all(c.path), "new") << c.path;
        }
    }
    EXPECT_EQ(fs::symlink_status(linked).type(), fs::file_type::regular);
    EXPECT_FALSE(fs::exists(folder_ / "nowhere.json"));
    EXPECT_TRUE(fs::is_empty(folder_ / "folder"));
    // No hidden sibling is left beside any of them.
    for (auto const& entry : fs::directory_iterator(folder_))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    ::close(socket);
}

// A path whose text ends in '/' names a folder, whether one stands there or not, and so does a
// folder at the path: every way of writing a file refuses both in words that ask for a file name,
// and makes nothing (above all no file named as the folder). A file's path is written as before.
TEST_F(FileIoTest, AFolderGivenForAFileIsRefusedInWordsThatAskForAFileName)
{
    auto const o = folder_ / "o";
    fs::create_directories(o / "dir");
    fs::create_directory_symlink(o / "dir", o / "dir-link");

    auto const ways = file_writing_ways();
    struct Row {
        std::string name;
        std::string path;
        bool needs_name; // else written (or, for the look-up, answered)
    };
    auto const at = [&](std::string_view tail) { return o.string() + "/" + std::string(tail); };
    Row const rows[] = {
        {"a missing folder with a slash", at("backups/"), true},
        {"a missing folder below a missing one", at("new/deep/"), true},
        {"a missing folder with two slashes", at("backups//"), true},
        {"an existing folder with a slash", at("dir/"), true},
        {"an existing folder's \".\"", at("dir/."), true},
        {"a missing folder's \"..\"", at("backups/.."), true},
        {"the user's link to a folder with a slash", at("dir-link/"), true},
        {"a file's path", at("file.json"), false},
        {"a file's path below an existing folder", at("dir/file.json"), false},
    };
    for (auto const& way : ways)
        for (auto const& row : rows) {
            SCOPED_TRACE(way.name + ", " + row.name);
            auto written = way.write(row.path);
            ASSERT_EQ(written.has_value(), !row.needs_name) << (written ? "" : written.error().message());
            if (row.needs_name) {
                EXPECT_EQ(written.error().message(), "路径指向文件夹，写入需要文件名：" + row.path);
                EXPECT_EQ(written.error().io_kind(), IoErrorKind::InvalidInput);
            }
            std::vector<std::string> names;
            for (auto const& entry : fs::recursive_directory_iterator(o))
                names.push_back(entry.path().lexically_relative(o).string());
            std::sort(names.begin(), names.end());
            if (row.needs_name) {
                EXPECT_EQ(names, (std::vector<std::string>{"dir", "dir-link"}));
            }
            for (auto const& made : {o / "file.json", o / "dir" / "file.json", o / "other.md", o / "dir" / "other.md"})
                fs::remove(made);
        }
    // An existing folder without a slash: a replacing write asks for a file name as well, and a
    // new file finds the name taken.
    auto const folder = at("dir");
    for (auto const& way : ways) {
        SCOPED_TRACE(way.name + ", an existing folder");
        auto written = way.write(folder);
        ASSERT_FALSE(written);
        if (way.name == "a new file")
            EXPECT_EQ(written.error().io_kind(), IoErrorKind::AlreadyExists);
        else
            EXPECT_EQ(written.error().message(), "路径指向文件夹，写入需要文件名：" + folder);
        EXPECT_TRUE(fs::is_empty(o / "dir"));
        fs::remove(o / "other.md");
    }
    auto linked = write_file_atomically(o / "dir-link", "{}");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), "路径指向文件夹，写入需要文件名：" + (o / "dir-link").string());
}

// A NUL ends a path for the system: each file call refuses such a path before it touches the
// shorter one, and the argument reader refuses it as a command's path.
TEST_F(FileIoTest, APathHoldingANulIsRefusedBeforeAnyFileIsTouched)
{
    auto cut = folder_ / "bk.json";
    auto const text = cut.string() + std::string("\0.evil", 6);
    { std::ofstream(folder_ / "read.json") << "{}"; }
    auto const read_text = (folder_ / "read.json").string() + std::string("\0x", 2);

    EXPECT_FALSE(is_path_text(text));
    EXPECT_TRUE(is_path_text(cut.string()));
    auto outside = outside_path(text);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().kind(), AppErrorKind::InvalidInput);
    auto atomically = write_file_atomically(fs::path(text), "x");
    ASSERT_FALSE(atomically);
    EXPECT_EQ(atomically.error().kind(), AppErrorKind::InvalidInput);
    EXPECT_FALSE(write_new_file(fs::path(text), "x"));
    EXPECT_FALSE(fs::exists(cut));
    EXPECT_FALSE(read_regular_file(fs::path(read_text), 100));
    EXPECT_FALSE(read_file_bytes(fs::path(read_text)));

    auto read = JsonRead<fs::path>::read(json(text));
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("invalid value: string")) << read.error();
    EXPECT_EQ(JsonRead<fs::path>::read(json(cut.string())).value(), cut);
    EXPECT_FALSE(JsonRead<fs::path>::read(json(5)));
}

// Twin names: a path a user gives names the entry that stands under the text as given, even one
// whose name ends in a blank; only a text that names nothing loses its white space. A write never
// replaces an entry under another name than the one given: it is refused in words quoting both.
TEST_F(FileIoTest, APathNamesTheEntryTheTextGivesAndAWriteNoOtherOne)
{
    auto const t = folder_.string() + "/";
    auto lay = [&](std::string const& name) { std::ofstream(t + name) << name; };
    lay("notes.json");
    lay("twin.json");
    lay("twin.json ");
    lay("blank ");
    lay("plain");
    lay("\tlead");
    fs::create_directories(t + "dir");
    fs::create_symlink(t + "nowhere", t + "link ");
    lay("link");
    struct Row {
        char const* what;
        std::string text;
        std::string read;                 // the path a read takes
        std::optional<std::string> write; // the path a write takes; none: refused
    };
    Row const rows[] = {
        {"only the trimmed name stands", t + "notes.json ", t + "notes.json", std::nullopt},
        {"a pasted line ending, only the trimmed name stands", t + "notes.json\r\n", t + "notes.json", std::nullopt},
        {"a folder under the trimmed name", t + "dir\n", t + "dir", std::nullopt},
        {"both stand: the text with the blank", t + "twin.json ", t + "twin.json ", t + "twin.json "},
        {"both stand: the text without", t + "twin.json", t + "twin.json", t + "twin.json"},
        {"only the name with the blank stands", t + "blank ", t + "blank ", t + "blank "},
        {"a text without white space names itself", t + "blank", t + "blank", t + "blank"},
        {"a link to nothing is an entry", t + "link ", t + "link ", t + "link "},
        {"a name that begins with a tab", t + "\tlead", t + "\tlead", t + "\tlead"},
        {"neither stands: a new file without the white space", t + "new.json \n", t + "new.json", t + "new.json"},
        {"a blank before a path", " " + t + "plain", t + "plain", std::nullopt},
        {"only white space", " \n", "", ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        auto const read = user_path(row.text, PathUse::Read);
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(read->native(), row.read);
        EXPECT_EQ(JsonRead<fs::path>::read(json(row.text)).value().native(), row.read) << "every path argument";
        auto const write = user_path(row.text, PathUse::Write);
        EXPECT_EQ(write.has_value(), row.write.has_value());
        if (write && row.write) {
            EXPECT_EQ(write->native(), *row.write);
        } else if (!write) {
            EXPECT_EQ(write.error().kind(), AppErrorKind::Io);
            auto const& words = write.error().message();
            EXPECT_NE(words.find("“" + row.text + "”"), std::string::npos) << words;
            EXPECT_NE(words.find("“" + row.read + "”"), std::string::npos) << words;
        }
    }
    // A folder on the way that may not be searched: the look-up cannot tell whether the name with
    // the blank stands, so the text names what the user gave, and what follows fails on it.
    // Root searches every folder: the look-up runs as the user "nobody" then.
    auto const closed = folder_ / "closed";
    fs::create_directories(closed);
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
    auto const behind = closed.string() + "/notes.json ";
    pid_t const child = ::fork();
    if (child == 0) {
        gid_t const none[] = {65534};
        if (::geteuid() != 0 ? ::chmod(closed.c_str(), 0) != 0
                             : ::setgroups(1, none) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        struct stat entry {};
        if (::lstat(behind.c_str(), &entry) == 0 || errno != EACCES)
            ::_exit(3); // the folder can be searched after all
        auto const read = user_path(behind, PathUse::Read);
        auto const write = user_path(behind, PathUse::Write);
        ::_exit(read && write && read->native() == behind && write->native() == behind ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(closed.c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a folder that cannot be searched counted as holding nothing";

    auto nul = user_path(t + std::string("plain\0 ", 7), PathUse::Write);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind(), AppErrorKind::InvalidInput);
}

// Each kind of entry a user may name as a file to read: only a regular file within the bound is
// read, a sparse giant is refused by its size before a byte is read.
TEST_F(FileIoTest, ReadRegularFileRefusesEveryOtherKindOfEntry)
{
    auto sparse = folder_ / "sparse";
    {
        int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
        ::close(fd);
    }
    fs::create_symlink("/dev/zero", folder_ / "zero-link");
    fs::create_symlink(folder_ / "nowhere", folder_ / "dangling");
    fs::create_symlink(folder_, folder_ / "folder-link");
    for (auto const& path : {sparse, folder_ / "zero-link", folder_ / "dangling", folder_ / "folder-link"}) {
        auto const started = std::chrono::steady_clock::now();
        auto read = read_regular_file(path, 20 << 20);
        EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(std::chrono::milliseconds(200))) << path;
        ASSERT_FALSE(read) << path;
        EXPECT_EQ(read.error().kind(), AppErrorKind::Io) << path;
    }
}

} // namespace
} // namespace tarvex
