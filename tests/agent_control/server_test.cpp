// The control server's lifecycle on its private socket: settings checks, directory and socket
// modes, names in use, shutdown and release, and which peers are served.

#include <array>
#include <functional>
#include <mutex>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "agent_control/control_fixture.hpp"
#include "core/freed_memory.hpp"
#include "core/scope_guard.hpp"
#include "platform/private_socket.hpp"
#include "support/eventually.hpp"
#include "support/processes.hpp"

namespace tarvex::agent_control::test {
namespace {

mode_t mode_of(fs::path const& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST_F(ControlServerTest, NamesTokensAndEndpointHaveTheirShape)
{
    auto name = new_control_pipe_name();
    EXPECT_EQ(name.size(), 33u);
    EXPECT_TRUE(name.starts_with("tarvex-agent-"));
    EXPECT_TRUE(platform::is_program_socket_name(name)) << "the start-up sweep recognises the server's directories";
    auto generated = generate_control_token();
    ASSERT_EQ(generated.size(), 64u);
    EXPECT_EQ(generated.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(generated, generate_control_token());

    auto server = start();
    auto path = socket_path(server.endpoint());
    EXPECT_TRUE(server.endpoint().starts_with("unix://" + test_runtime_dir().string() + "/tarvex/"));
    EXPECT_EQ(fs::path(path).filename(), server.pipe_name() + ".sock");
    EXPECT_EQ(mode_of(fs::path(path).parent_path()), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(test_runtime_dir() / "tarvex"), 0700u);
}

// A reply's memory goes back once it is written: the value a tool answered with (many small parts
// here, made on a thread of the server's runtime, where no job ends) and the reply's text are freed
// after the write, and a piece made after the value keeps it from merging into its arena's top,
// as other data would.
TEST_F(ControlServerTest, ALargeRepliesMemoryGoesBackOnceItIsWritten)
{
    if (!tarvex::testing::malloc_is_the_c_librarys)
        GTEST_SKIP() << "the sanitizer's allocator, not malloc, holds what a reply frees";
    auto const entry = catalog_entry("big_result");
    tools->catalog = {{entry, false}};
    std::vector<std::unique_ptr<std::array<char, 64>>> after_values;
    std::mutex after_mutex;
    tools->executor = [&](std::string, std::string, json, bool) -> Task<json> {
        json parts = json::array();
        for (int i = 0; i < 200'000; ++i)
            parts.push_back({{"type", "text"}, {"text", "a part"}});
        std::lock_guard lock(after_mutex);
        after_values.push_back(std::make_unique<std::array<char, 64>>());
        co_return json{{"result", {{"content", std::move(parts)}, {"details", json::object()}, {"isError", false}}}};
    };
    auto server = start(64 << 20);
    {
        LineClient warm(server.endpoint());
        ASSERT_TRUE(warm.call(request("tool.list")));
    }
    return_freed_memory();
    auto const before = tarvex::testing::resident_bytes();
    {
        // The reply is read as text, not parsed, and the client goes before the figure is read:
        // what it holds of the reply is this test's own.
        LineClient client(server.endpoint());
        client.send(request("tool.call", {{"name", entry.name},
                                          {"callId", "c-1"},
                                          {"capabilityId", entry.capability_id},
                                          {"schemaHash", entry.schema_hash},
                                          {"approvalGranted", false},
                                          {"arguments", json::object()}}));
        auto const reply = client.read_line();
        ASSERT_TRUE(reply);
        ASSERT_GT(reply->size(), std::size_t{200'000} * 30) << reply->substr(0, 300);
        // The next request of the connection is read once the last one's reply is freed.
        ASSERT_TRUE(client.call(request("tool.list")));
    }
    auto const written = tarvex::testing::resident_bytes();
    EXPECT_LT(written, before + (8 << 20)) << "resident " << before << " -> " << written;
}

TEST_F(ControlServerTest, SettingsAreCheckedTokenFirst)
{
    struct Case {
        std::string token;
        std::uint64_t limit;
        std::string name;
        std::optional<AppErrorKind> kind;
        std::string message;
    };
    Case const cases[] = {
        {std::string(31, 'a'), 0, new_control_pipe_name(), AppErrorKind::SecurityViolation,
         "agent control capability token is too short"},
        {std::string(32, 'a'), 0, new_control_pipe_name(), AppErrorKind::Validation,
         "agent control frame limit must be positive"},
        {std::string(32, 'a'), 1, new_control_pipe_name(), std::nullopt, ""},
        {std::string(32, 'a'), 1, "tarvex_agent", AppErrorKind::Validation, "unsafe Windows named pipe name"},
        {std::string(32, 'a'), 1, "tarvex.agent", AppErrorKind::Validation, "unsafe Windows named pipe name"},
        {std::string(32, 'a'), 1, "a b", AppErrorKind::Validation, "unsafe Windows named pipe name"},
        {std::string(32, 'a'), 1, "", AppErrorKind::Validation, "unsafe Windows named pipe name"},
        {std::string(32, 'a'), 1, "../escape", AppErrorKind::Validation, "unsafe Windows named pipe name"},
    };
    for (auto const& c : cases) {
        auto started = start_control_server(runtime, ControlServerConfig{c.name, c.token, c.limit}, handlers());
        if (!c.kind) {
            EXPECT_TRUE(started) << c.name;
            continue;
        }
        ASSERT_FALSE(started) << c.name;
        EXPECT_EQ(started.error().kind(), *c.kind) << c.name;
        EXPECT_EQ(started.error().message(), c.message) << c.name;
    }
}

TEST_F(ControlServerTest, ASecondServerOfTheSameNameFailsAndTheFirstKeepsServing)
{
    auto first = start();
    auto second = start_control_server(runtime, ControlServerConfig{first.pipe_name(), token, control_frame_limit},
                                       handlers());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), AppErrorKind::Io);
    LineClient client(first.endpoint());
    ASSERT_TRUE(client.connected());
    auto reply = client.call(request("tool.list"));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], true);
}

TEST_F(ControlServerTest, ShutdownRefusesNewClientsButAnswersLiveOnesAndRemovesTheSocket)
{
    auto server = start();
    auto endpoint = server.endpoint();
    LineClient live(endpoint);
    ASSERT_TRUE(live.connected());
    ASSERT_TRUE(live.call(request("tool.list")));
    auto stopped = run(runtime, shutdown_control_server(std::move(server)));
    EXPECT_TRUE(stopped) << stopped.error().message();
    EXPECT_FALSE(fs::exists(socket_path(endpoint)));
    EXPECT_FALSE(fs::exists(fs::path(socket_path(endpoint)).parent_path()));
    LineClient late(endpoint);
    EXPECT_FALSE(late.connected());
    auto reply = live.call(request("tool.list", nullptr, "after"));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["id"], "after");
}

TEST_F(ControlServerTest, ReleasingTheHandleClosesTheAcceptLoop)
{
    std::string endpoint;
    {
        auto server = start();
        endpoint = server.endpoint();
    }
    // The loop ends on its own strand; give it a moment.
    tarvex::testing::eventually([&] { return !fs::exists(socket_path(endpoint)); });
    EXPECT_FALSE(fs::exists(socket_path(endpoint)));
    LineClient late(endpoint);
    EXPECT_FALSE(late.connected());
}

TEST_F(ControlServerTest, AnExistingDirectoryIsNeverTakenOver)
{
    auto name = new_control_pipe_name();
    auto planted = test_runtime_dir() / "tarvex" / name;
    fs::create_directories(planted);
    auto started = start_control_server(runtime, ControlServerConfig{name, token, 1}, handlers());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), AppErrorKind::Io);
    EXPECT_TRUE(fs::exists(planted)) << "a directory this server did not make stays";
    fs::remove(planted);
}

TEST_F(ControlServerTest, APathTooLongForASocketAddressMovesToTmp)
{
    auto deep = test_runtime_dir() / std::string(90, 'd');
    fs::create_directories(deep);
    ::chmod(deep.c_str(), 0700);
    auto name = new_control_pipe_name();
    auto listener = platform::listen_private_socket_in(deep, name);
    ASSERT_TRUE(listener) << listener.error().message();
    EXPECT_EQ(listener->directory(), fs::path("/tmp") / ("tarvex-" + name));
    EXPECT_EQ(mode_of(listener->directory()), 0700u);
    EXPECT_EQ(mode_of(listener->socket_path()), 0600u);
    auto directory = listener->directory();
    { auto gone = std::move(*listener); }
    EXPECT_FALSE(fs::exists(directory));
}

std::size_t open_descriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] auto const& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

TEST_F(ControlServerTest, AcceptingGoesOnAfterTheDescriptorsRanOut)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime opens a pipe to check memory before it reads a vtable: with every
    // descriptor taken it reports our objects as invalid.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    auto server = start();
    auto endpoint = server.endpoint();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> fillers;
    {
        ScopeGuard restore([&] {
            for (int descriptor : fillers)
                ::close(descriptor);
            ::setrlimit(RLIMIT_NOFILE, &saved);
        });
        // A few descriptors above what is open now; clients then take them all, so that the
        // server's accepts of their connections fail with EMFILE.
        rlimit tight = saved;
        tight.rlim_cur = open_descriptors() + 8;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        for (;;) {
            int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (descriptor < 0)
                break;
            fillers.push_back(descriptor);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            auto path = socket_path(endpoint);
            std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
            ASSERT_EQ(::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        }
        ASSERT_EQ(errno, EMFILE);
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the server meets the shortage
    }
    EXPECT_TRUE(fs::exists(socket_path(endpoint))) << "the socket outlives a failed accept";
    LineClient client(endpoint);
    ASSERT_TRUE(client.connected());
    auto reply = client.call(request("tool.list"));
    ASSERT_TRUE(reply) << "the server accepts again once descriptors are free";
    EXPECT_EQ((*reply)["ok"], true);
}

// The peer check: a child process that holds the right token but is not the launched child (or
// not our user) is closed on without a reply.
class PeerTest : public ControlServerTest {
protected:
    // Runs the client in a forked process; gives what it saw: 'r' a reply, 'c' closed, 'x' failure.
    // `before_connect` runs in the parent with the child's pid before the child connects.
    char client_in_child(std::string const& endpoint, std::optional<uid_t> drop_to,
                         std::function<void(pid_t)> const& before_connect = {})
    {
        int result_pipe[2];
        int go_pipe[2];
        EXPECT_EQ(::pipe(result_pipe), 0);
        EXPECT_EQ(::pipe(go_pipe), 0);
        auto line = request("tool.list").dump() + "\n";
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(result_pipe[0]);
            ::close(go_pipe[1]);
            char go = 0;
            (void)!::read(go_pipe[0], &go, 1);
            char seen = 'x';
            if (!drop_to || (::setgid(65534) == 0 && ::setuid(*drop_to) == 0)) {
                LineClient client(endpoint);
                if (client.connected()) {
                    client.send_raw(line);
                    seen = client.read_line(std::chrono::seconds(8)) ? 'r' : 'c';
                }
            }
            (void)!::write(result_pipe[1], &seen, 1);
            ::_exit(0);
        }
        ::close(result_pipe[1]);
        ::close(go_pipe[0]);
        if (before_connect)
            before_connect(pid);
        (void)!::write(go_pipe[1], "g", 1);
        ::close(go_pipe[1]);
        char seen = 'x';
        (void)!::read(result_pipe[0], &seen, 1);
        ::close(result_pipe[0]);
        ::waitpid(pid, nullptr, 0);
        return seen;
    }
};

TEST_F(PeerTest, ASameUserProcessThatIsNotTheLaunchedChildGetsNothing)
{
    auto server = start(); // the launched child is this process
    EXPECT_EQ(client_in_child(server.endpoint(), std::nullopt), 'c');
    LineClient client(server.endpoint());
    EXPECT_TRUE(client.call(request("tool.list")));
}

TEST_F(PeerTest, AForkedChildRegisteredAsTheLaunchedChildIsServed)
{
    auto server = start();
    EXPECT_EQ(client_in_child(server.endpoint(), std::nullopt, [&](pid_t child) { server.set_client_pid(child); }),
              'r');
}

TEST_F(PeerTest, AProcessOfAnotherUserGetsNothing)
{
    if (::geteuid() != 0) {
        ASSERT_EQ(std::getenv("CI"), nullptr) << "CI runs the tests as root so that this case is real";
        GTEST_SKIP() << "needs root to drop a child to nobody";
    }
    // Above the test's own folder the machine decides: a root folder closed to others (as in some
    // chroots) keeps nobody from every path, so no peer check could be what refuses it.
    for (auto folder = test_runtime_dir().parent_path();; folder = folder.parent_path()) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) == 0 && (info.st_mode & S_IXOTH) == 0)
            GTEST_SKIP() << folder << " is closed to other users";
        if (folder == folder.root_path())
            break;
    }
    auto server = start();
    // The directories (0700) already keep nobody out; open them so that only the peer check
    // stands, and close them again for the servers of later tests.
    auto socket = fs::path(socket_path(server.endpoint()));
    std::vector<fs::path> opened{test_runtime_dir(), test_runtime_dir() / "tarvex", socket.parent_path()};
    for (auto const& directory : opened)
        ::chmod(directory.c_str(), 0711);
    ::chmod(socket.c_str(), 0777);
    struct Restore {
        std::vector<fs::path> directories;
        ~Restore()
        {
            for (auto const& directory : directories)
                ::chmod(directory.c_str(), 0700);
        }
    } restore{opened};
    auto* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The child is registered as the launched child, so only the uid check can refuse it.
    EXPECT_EQ(client_in_child(server.endpoint(), nobody->pw_uid, [&](pid_t child) { server.set_client_pid(child); }),
              'c');
}

TEST_F(PeerTest, TheLaunchedChildIsServedEvenWhenItConnectsBeforeItsPidArrives)
{
    auto started = start_control_server(runtime, ControlServerConfig{new_control_pipe_name(), token, control_frame_limit},
                                        handlers());
    ASSERT_TRUE(started);
    LineClient early(started->endpoint());
    ASSERT_TRUE(early.connected());
    early.send(request("tool.list"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    started->set_client_pid(::getpid());
    auto line = early.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line)["ok"], true);
}

} // namespace
} // namespace tarvex::agent_control::test
