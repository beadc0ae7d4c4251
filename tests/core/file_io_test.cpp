// Owner-only directories and files whatever the umask, tightening of what an older run left
// open, and writing every byte.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/file_mode.hpp"
#include "support/files.hpp"

#include "core/file_io.hpp"
#include "core/json_read.hpp"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;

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
// hidden sibling; the sweep of that file's leftovers removes it, and nothing else: not the file,
// not another file's leftover, not a name that only looks like one.
TEST_F(FileIoTest, TheLeftoverOfAKilledAtomicWriteIsSwept)
{
    auto const target = folder_ / "current.json";
    ASSERT_TRUE(write_file_atomically(target, "{}"));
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
    ASSERT_TRUE(kill_a_write(target));
    ASSERT_TRUE(kill_a_write(folder_ / "other.json"));
    auto const look_alike = folder_ / ".current.json.notes.tmp";
    { std::ofstream(look_alike) << "x"; }
    auto leftovers = [&](std::string_view of) {
        int count = 0;
        for (auto const& entry : fs::directory_iterator(folder_))
            count += entry.path().filename().string().starts_with("." + std::string(of) + ".") &&
                     entry.path() != look_alike;
        return count;
    };
    ASSERT_EQ(leftovers("current.json"), 1);

    EXPECT_EQ(remove_atomic_write_leftovers(target), 1u);
    EXPECT_EQ(leftovers("current.json"), 0);
    EXPECT_EQ(leftovers("other.json"), 1);
    EXPECT_TRUE(fs::exists(look_alike));
    EXPECT_EQ(read_all(target), "{}");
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
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200)) << path;
        ASSERT_FALSE(read) << path;
        EXPECT_EQ(read.error().kind(), AppErrorKind::Io) << path;
    }
}

} // namespace
} // namespace tarvex
