/*
 * A test derives from ControlServerTest, fills the map or the catalog, and calls start(), which
 * puts a server on the fixture's Runtime and names this process as its client. LineClient then
 * connects to the endpoint and exchanges JSON, one object a line, while the handlers answer from
 * the fields the test can still reach through the shared pointers. Handler coroutines run on the
 * runtime's side and the assertions on the test's, hence the mutexes and atomics. The runtime
 * directory must be set up before a server starts, which the fixture's constructor sees to.
 */
#pragma once
// A running control server in the test process, a line client over its Unix socket, and small
// scriptable handlers for the cases where the real adapters would only add noise.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent_control/control_server.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "support/eventually.hpp"

namespace tarvex::agent_control::test {

namespace fs = std::filesystem;
using nlohmann::json;

// Blocks the calling thread until the coroutine ends and rethrows what it threw. Another thread
// must be driving runtime.io(), so a call from a handler on the only such thread would wait for
// itself.
template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task)
{
    return boost::asio::co_spawn(runtime.io(), std::move(task), boost::asio::use_future).get();
}

// Every server of the test process lives under one private runtime directory, removed when the
// process ends.
inline fs::path test_runtime_dir()
{
    struct RuntimeDir {
        fs::path path;
        ~RuntimeDir()
        {
            // The error_code overload keeps a failed removal from throwing out of a destructor at
            // process exit.
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    };
    // The static's initializer runs once, on the first call, so the folder and the variable are
    // set a single time however many fixtures are built.
    static RuntimeDir const dir = [] {
        auto path = fs::temp_directory_path() / ("tarvex-control-" + std::to_string(::getpid()));
        // A folder left by an earlier process with the same pid would bring stale sockets along,
        // so it goes first.
        fs::remove_all(path);
        fs::create_directories(path);
        ::chmod(path.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
        // The object is built straight into the static. A temporary here would run the destructor
        // and remove the folder just made.
        return RuntimeDir{path};
    }();
    return dir.path;
}

inline std::string socket_path(std::string const& endpoint) { return endpoint.substr(std::string("unix://").size()); }

// A blocking line client; every wait has a deadline so that a silent server fails the test.
class LineClient {
public:
    explicit LineClient(std::string const& endpoint)
    {
        descriptor_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        auto path = socket_path(endpoint);
        // The zeroed address and the bound one short of the array keep the path terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        // A refused connection is recorded, not thrown, so a test can assert on it through
        // connected().
        connected_ = ::connect(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~LineClient()
    {
        if (descriptor_ >= 0)
            ::close(descriptor_);
    }
    // The destructor closes the descriptor, so a copy would close it twice.
    LineClient(LineClient const&) = delete;
    LineClient& operator=(LineClient const&) = delete;

    [[nodiscard]] bool connected() const { return connected_; }
    void send_raw(std::string const& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; the default
            // SIGPIPE would end the whole test process. A short send continues from the bytes
            // already taken.
            auto n = ::send(descriptor_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
    }
    // dump() without indentation escapes line feeds inside strings, so the one appended here is
    // the only one in the frame.
    void send(json const& request) { send_raw(request.dump() + "\n"); }
    // The next line without its line feed; none when the server closed or stayed silent for
    // `wait`, a net stretched by the time scale.
    std::optional<std::string> read_line(std::chrono::milliseconds wait = std::chrono::seconds(10))
    {
        // One deadline covers the whole line: bytes that trickle in don't extend it.
        auto deadline = std::chrono::steady_clock::now() + tarvex::test::time_net(wait);
        for (;;) {
            // The buffer is searched before the socket is touched. If one chunk brought "a\nb\n",
            // this call returns "a" and the next returns "b" without polling.
            auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                auto line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd ready{descriptor_, POLLIN, 0};
            // Running out of time leaves closed_ as it was, which is how silence is told from a
            // closed connection.
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[65536];
            auto n = ::recv(descriptor_, chunk, sizeof(chunk), 0);
            // Zero is an orderly end and a negative value an error such as a reset; both count as
            // closed. An unfinished line stays in the buffer and is not returned.
            if (n <= 0) {
                closed_ = true;
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Takes the next line as the answer without comparing ids, so no earlier reply may still be
    // unread. A line that isn't JSON throws.
    std::optional<json> call(json const& request)
    {
        send(request);
        auto line = read_line();
        if (!line)
            return std::nullopt;
        return json::parse(*line);
    }
    // True when the server closed the connection (and sent nothing) within the wait.
    bool closed_without_reply(std::chrono::milliseconds wait = std::chrono::seconds(10))
    {
        auto line = read_line(wait);
        // An absent line alone could also be a timeout, so closed_ has to confirm it.
        return !line && closed_;
    }
    // Ends our sending side; the server sees the end of the stream.
    void close_sending() { ::shutdown(descriptor_, SHUT_WR); }
    void close()
    {
        ::close(descriptor_);
        // The destructor skips -1; the old number may by then belong to another descriptor.
        descriptor_ = -1;
    }

private:
    int descriptor_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string buffer_;
};

// Credentials in a map, each route answered as stored; failures by route.
class MapCredentials final : public CredentialAdapter {
public:
    Task<std::optional<json>> read_credential(CredentialRoute route) override
    {
        std::lock_guard lock(mutex);
        // A failure set for the account wins over a stored credential, whatever the provider. The
        // lock is held to the end, which is fine as nothing here suspends.
        if (auto failure = failures.find(route.account_id); failure != failures.end())
            co_return std::unexpected(failure->second);
        auto found = stored.find(route);
        co_return found == stored.end() ? std::nullopt : std::optional<json>(found->second);
    }
    Task<std::vector<CredentialListEntry>> list_credentials(std::vector<CredentialRoute> routes) override
    {
        std::vector<CredentialListEntry> out;
        std::lock_guard lock(mutex);
        // The answer follows the order of the routes asked for and leaves out those with nothing
        // stored. A credential without a "type" is listed as "api_key".
        for (auto const& route : routes)
            if (auto found = stored.find(route); found != stored.end())
                out.push_back({route.provider_id, found->second.value("type", "api_key")});
        co_return out;
    }
    Task<void> commit_credential(CredentialRoute route, json credential) override
    {
        std::lock_guard lock(mutex);
        stored[route] = std::move(credential);
        ++commits;
        co_return Result<void>{};
    }
    Task<void> delete_credential(CredentialRoute route) override
    {
        std::lock_guard lock(mutex);
        stored.erase(route);
        co_return Result<void>{};
    }

    std::mutex mutex;
    std::map<CredentialRoute, json> stored;
    std::map<std::string, AppError> failures; // by account id
    int commits = 0;
};

// A catalog given by the test; calls answered by a function.
class ScriptedTools final : public HostToolAdapter {
public:
    Task<std::vector<HostToolEntry>> list_host_tool_catalog() override
    {
        // Counted before the failure check, so a listing that fails counts too.
        ++list_calls;
        std::lock_guard lock(mutex);
        if (catalog_failure)
            co_return std::unexpected(*catalog_failure);
        co_return catalog;
    }
    Task<json> execute_host_tool(std::string name, std::string call_id, json arguments, bool approval_granted) override
    {
        // The executor is read and awaited without the mutex, since a lock must not be held across
        // a suspension. Set it before a call can arrive. Without one, the reply echoes the name
        // and the approval flag, enough to see what reached the adapter.
        if (executor)
            co_return co_await executor(std::move(name), std::move(call_id), std::move(arguments), approval_granted);
        co_return json{{"name", name}, {"approvalGranted", approval_granted}};
    }
    Task<bool> cancel_host_tool_call(std::string) override { co_return false; }
    std::optional<std::uint64_t> catalog_generation() const override
    {
        auto value = generation.load();
        // Zero is a real generation; only negative values mean none.
        return value < 0 ? std::nullopt : std::optional<std::uint64_t>(value);
    }

    std::mutex mutex;
    std::vector<HostToolEntry> catalog;
    std::atomic<std::int64_t> generation{-1}; // below 0: the adapter tells none
    std::optional<AppError> catalog_failure;
    std::function<Task<json>(std::string, std::string, json, bool)> executor;
    std::atomic<int> list_calls{0};
};

// An available, read-only tool by default; a test alters the fields it cares about. "wipe" gives
// the id "cap.wipe" and the hash "hash-wipe", and name is moved only after both are built.
inline tools::CapabilityCatalogEntry catalog_entry(std::string name, std::string source = "tarvex:builtin:test")
{
    tools::CapabilityCatalogEntry entry;
    entry.capability_id = "cap." + name;
    entry.capability_version = "1";
    entry.schema_hash = "hash-" + name;
    entry.name = std::move(name);
    entry.description = "a test tool";
    entry.input_schema = json{{"type", "object"}};
    entry.source = std::move(source);
    entry.availability = "available";
    entry.action_class = "read";
    return entry;
}

class ControlServerTest : public ::testing::Test {
protected:
    ControlServerTest() { (void)test_runtime_dir(); }

    ControlHandlers handlers()
    {
        // No prompter is given, so a test about project trust builds its own ControlHandlers.
        return ControlHandlers{credentials, tools, nullptr};
    }
    // A server whose only client is this process.
    ControlServerHandle start(std::uint64_t limit = control_frame_limit, std::optional<ControlHandlers> given = std::nullopt)
    {
        // Each call takes a new pipe name, so one test can run several servers. A small limit lets
        // a test reach the frame bound with little data.
        auto started = start_control_server(runtime, ControlServerConfig{new_control_pipe_name(), token, limit},
                                            given ? *given : handlers());
        if (!started)
            throw std::runtime_error(started.error().message());
        // LineClient connects from this very process, so its own pid is the one to announce, and
        // before the handle is given out.
        started->set_client_pid(::getpid());
        return std::move(*started);
    }
    json request(std::string method, json params = nullptr, std::string id = "r-1")
    {
        // Null params leave the key out altogether instead of sending "params": null.
        json out{{"id", id}, {"protocolVersion", 1}, {"capabilityToken", token}, {"method", method}};
        if (!params.is_null())
            out["params"] = std::move(params);
        return out;
    }

    // Declared first and so destroyed last of these members; a handle held in a test body is gone
    // before it.
    Runtime runtime{2, 2};
    std::string token = generate_control_token();
    std::shared_ptr<MapCredentials> credentials = std::make_shared<MapCredentials>();
    std::shared_ptr<ScriptedTools> tools = std::make_shared<ScriptedTools>();
};

} // namespace tarvex::agent_control::test
