// tarvex-invoke: drives the real back-end without a window. It runs the program's own entry
// (lock, logging, context, shell, set-up hook) with the headless window double on the data
// directory it is given, then reads one command per line of standard input,
//   {"cmd": NAME, "args": {...}}
// dispatches it through the real shell and command table, and prints each answer as one JSON
// line, {"ok": RESULT} or {"err": ERROR}, and each event pushed to the page as
// {"event": NAME, "payload": ...}. Commands run one at a time, in order. When standard input
// closes, or SIGTERM, SIGINT or SIGHUP arrives, the exit handling runs and the process ends.
// Two switches in the environment, for the tests of opening: TARVEX_INVOKE_OPENER=system uses
// the system's opener (xdg-open) instead of the browser double, and TARVEX_INVOKE_ANSWER_TIMES=1
// adds to each answer line the milliseconds from dispatch to answer ("ms").
// Two more request lines let a test wait inside the running program: {"sleep_ms": N}, and
//   {"wait_event": NAME, "where": {JSON_POINTER: VALUE, ...}, "timeout_ms": N}
// which waits for the next event of that name (after the one the previous wait matched) whose
// payload holds each value at its pointer, and prints {"waited": {"event", "payload"}}, or
// {"err": "wait_event timed out"}. Every event is printed, but the tool keeps one for the waits
// only when a {"keep_events": [NAME, ...]} line before it named its name, and only until a wait
// passes it: events no line asks for are not held, so that what the program holds is what a
// memory figure of this process counts. The line prints nothing; a wait for a name no such line
// named prints {"err": "wait_event: no keep_events line named its event"}. The tests' runs write
// that line first, naming every event their waits ask for. A command line may add "args_from_waited": {ARG: JSON_POINTER}
// to take arguments from the payload of the last matched wait (an id the program made up); an ARG
// that begins with "/" is a JSON pointer into the arguments, for a member of a request record.
// "args_from_answer": {ARG: JSON_POINTER} does the same with the answers of the run so far: the
// pointer's first step is a command's place among the commands answered in order (0 for the first), the rest
// a pointer into its result, as in "/0/previewId". Only the answer of a line that says
// "keep_answer": true is kept for that: the tool holds no copy of the others, so that what the
// program holds is what a memory figure of this process counts.
// A command line with "detach": true is dispatched without waiting for its answer, so that later
// lines can answer what it asks; its answer is printed when it comes, with "detached": NAME
// added, and {"wait_detached": TIMEOUT_MS} waits until every detached answer has been printed
// (or prints {"err": "wait_detached timed out"}). The loop also waits for them at its end, but
// not for one whose line says "detach": "at_exit": that one is still under way when the exit
// handling runs, as a page's call is when its window closes.
// A command line with "print_answer": "bytes" prints {"ok_bytes": N} (or {"err_bytes": N}), the
// length of the answer's text, instead of the answer, for a test of answers too large to read back.
// {"resident_bytes": TIMEOUT_MS} waits until every call dispatched so far has ended (answered,
// and its task and what it held gone), then prints {"resident_bytes": N}, the resident size of
// this process, or {"err": "resident_bytes timed out"}.
// {"tool": NAME, "args": {...}} runs a tool of the program's tool registry, as an agent's call
// would, and prints {"tool": {"success", "output", "error"}}, or {"err": TEXT} when there is none.
// TARVEX_INVOKE_CREDENTIAL_PAUSE=before:N (or after:N) holds the program for good at the N-th
// write (store or remove) of the sign-in tokens' credential store, before the call or once it is
// done, and prints {"paused": {"call", "when", "op", "account"}}: a test kills it at that step.
// TARVEX_INVOKE_CREDENTIAL_SLOW=lost:N (or landed:N) makes the N-th write of that store run into
// the store's call bound: it answers that the store is unavailable, with the write not done (lost)
// or done all the same (landed: an answer that came too late), and every call of that service
// after it is refused at once, as the store rests, until the exit asks again.
// TARVEX_INVOKE_SQL_LOG=FILE writes to FILE, one JSON line each, {"cmd": NAME} as each command is
// dispatched and {"sql": TEXT} for each statement any connection of the program runs after it
// (each text once per command), so that a test can read the plans of what a command asked.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <set>

#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/entry.hpp"
#include "auth/auth_credential_store.hpp"
#include "core/freed_memory.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/runtime.hpp"
#include "platform/credential_store.hpp"
#include "platform/dialogs.hpp"
#include "platform/opener.hpp"
#include "platform/shell/headless_window.hpp"
#include "platform/shell/shell.hpp"
#include "tools/registry/tool_registry.hpp"

namespace {

using namespace tarvex;

// The answers' own stream: the console log layer writes to standard output, which this tool
// sends to standard error so that its standard output holds JSON lines only.
FILE* answers = stdout;

// Lines leave through one writer thread, in the order they were printed. An event is printed by
// whichever thread emitted it (a run's event consumer, a request handler of a local server): the
// window only posts a page's script, so none of them may wait for a driver that reads standard
// output late, as one that talks to a server of the program meanwhile does.
class OutputLines {
public:
    OutputLines() : writer_([this] { write_all(); }) {}
    ~OutputLines() { finish(); }

    void print(std::string text)
    {
        {
            std::lock_guard lock(mutex_);
            queued_.push_back(std::move(text));
        }
        ready_.notify_one();
    }

    // Waits until every line printed so far is written and its text freed.
    void drain()
    {
        std::unique_lock lock(mutex_);
        drained_.wait(lock, [this] { return (queued_.empty() && !writing_) || ended_; });
    }

    // Writes what is queued, then ends the writer; later lines are dropped.
    void finish()
    {
        {
            std::lock_guard lock(mutex_);
            finishing_ = true;
        }
        ready_.notify_one();
        if (writer_.joinable())
            writer_.join();
    }

private:
    void write_all()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return finishing_ || !queued_.empty(); });
            if (queued_.empty()) {
                ended_ = true;
                drained_.notify_all();
                return;
            }
            auto batch = std::move(queued_);
            queued_.clear();
            writing_ = true;
            lock.unlock();
            for (auto const& text : batch) {
                std::fputs(text.c_str(), answers);
                std::fputc('\n', answers);
            }
            std::fflush(answers);
            {
                auto const written = std::move(batch);
            }
            lock.lock();
            writing_ = false;
            drained_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable drained_;
    std::deque<std::string> queued_;
    bool writing_ = false; // a batch taken from the queue is being written
    bool finishing_ = false;
    bool ended_ = false; // the writer has ended: what is printed now is dropped
    std::thread writer_;
};

OutputLines* output = nullptr;

// Core's writer keeps its own stack, so a line nested deeper than the call stack holds is written
// whole; a text that is not UTF-8 goes as dump() replaces it.
void print_line(nlohmann::ordered_json const& line)
{
    try {
        output->print(write_json_text(line));
    } catch (nlohmann::json::type_error const&) {
        output->print(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}

// An answer is printed from the text the program wrote, never parsed into a value: its cost is
// its length, however many members or levels it has. `tail` is the rest of the line's members,
// each led by a comma.
void print_answer(bool ok, std::string const& body, std::string const& tail = {})
{
    if (!nlohmann::json::accept(body)) {
        print_line({{"err", "the answer is not JSON"}});
        return;
    }
    std::string line;
    line.reserve(body.size() + tail.size() + 8);
    line += ok ? R"({"ok":)" : R"({"err":)";
    line += body;
    line += tail;
    line += '}';
    output->print(std::move(line));
}

// The value at `pointer` in the answers so far: its first step is a place among them (`answered`
// of them, in command order), the rest a pointer into that answer, which is read only now. Null
// where there is none, as JSON pointers into a missing member give; nothing for an answer that
// was not kept.
std::optional<nlohmann::json> answer_at(std::map<std::size_t, std::string> const& kept, std::size_t answered, std::string const& pointer)
{
    auto const path = nlohmann::json::json_pointer(pointer);
    if (path.empty())
        return nlohmann::json();
    auto const first_end = pointer.find('/', 1);
    auto const first = pointer.substr(1, first_end == std::string::npos ? std::string::npos : first_end - 1);
    if (first.empty() || first.find_first_not_of("0123456789") != std::string::npos || first.size() > 9)
        return nlohmann::json();
    auto const index = std::stoul(first);
    if (index >= answered)
        return nlohmann::json();
    auto const text = kept.find(index);
    if (text == kept.end())
        return std::nullopt;
    auto answer = nlohmann::json::parse(text->second, nullptr, false);
    auto const rest = nlohmann::json::json_pointer(first_end == std::string::npos ? "" : pointer.substr(first_end));
    return answer.contains(rest) ? answer.at(rest) : nlohmann::json();
}

bool switched_on(char const* name, std::string_view value)
{
    char const* set = std::getenv(name);
    return set != nullptr && value == set;
}

// The statements of every connection the program opens, by command (TARVEX_INVOKE_SQL_LOG).
class SqlLog {
public:
    explicit SqlLog(char const* path) : file_(std::fopen(path, "w")) {}
    ~SqlLog()
    {
        active = nullptr;
        if (file_ != nullptr)
            std::fclose(file_);
    }
    SqlLog(SqlLog const&) = delete;
    SqlLog& operator=(SqlLog const&) = delete;

    // Every connection opened from now on reports each statement it starts.
    void attach()
    {
        active = this;
        ::sqlite3_auto_extension(reinterpret_cast<void (*)()>(&on_open));
    }
    void command(std::string_view name)
    {
        std::lock_guard lock(mutex_);
        seen_.clear();
        write({{"cmd", name}});
    }

private:
    static int on_open(sqlite3* db, char**, void const*)
    {
        ::sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &on_statement, nullptr);
        return SQLITE_OK;
    }
    static int on_statement(unsigned, void*, void* statement, void*)
    {
        // The statement's own text, also for the statements of its triggers.
        if (char const* text = ::sqlite3_sql(static_cast<sqlite3_stmt*>(statement)); text != nullptr && active)
            active->statement(text);
        return 0;
    }
    void statement(std::string text)
    {
        std::lock_guard lock(mutex_);
        if (seen_.insert(text).second)
            write({{"sql", std::move(text)}});
    }
    void write(nlohmann::json const& line)
    {
        if (file_ == nullptr)
            return;
        auto text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        std::fwrite(text.data(), 1, text.size(), file_);
        std::fflush(file_);
    }

    static inline SqlLog* active = nullptr;
    std::mutex mutex_;
    std::set<std::string> seen_;
    FILE* file_;
};

SqlLog* sql_log = nullptr;

// The ending signals reach a handler that writes to a pipe, which the command loop reads between
// two commands. Nothing blocks them: a child started through GLib (an auto-launched session
// bus, WebKit's processes) begins with the mask of the thread that starts it, and a bus that
// began with them blocked outlived every attempt to end it.
int ending_pipe[2] = {-1, -1};

void on_ending_signal(int)
{
    int saved = errno;
    char const noted = 1;
    [[maybe_unused]] auto written = ::write(ending_pipe[1], &noted, 1);
    errno = saved;
}

// Before any thread exists, so that no thread ever sees an ending signal's default action.
void catch_ending_signals()
{
    if (::pipe2(ending_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action{};
    action.sa_handler = &on_ending_signal;
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal_number, &action, nullptr);
}

// Standard input line by line, until it closes or an ending signal arrives. Each byte is looked
// at once and the lines taken are dropped only when they make up half the buffer, so that a long
// line costs its length, not its length squared.
class InputLines {
public:
    explicit InputLines(int signal_fd) : signal_fd_(signal_fd) {}

    std::optional<std::string> next()
    {
        while (true) {
            if (auto newline = buffer_.find('\n', scanned_); newline != std::string::npos) {
                std::string line = buffer_.substr(start_, newline - start_);
                start_ = scanned_ = newline + 1;
                return line;
            }
            scanned_ = buffer_.size();
            if (closed_) {
                if (start_ == buffer_.size())
                    return std::nullopt;
                auto rest = buffer_.substr(start_);
                start_ = buffer_.size();
                return rest;
            }
            pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
            if (::poll(watched, signal_fd_ >= 0 ? 2 : 1, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return std::nullopt;
            }
            if (signal_fd_ >= 0 && (watched[1].revents & POLLIN)) {
                std::fprintf(stderr, "tarvex-invoke: asked to end by a signal\n");
                return std::nullopt;
            }
            if (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (start_ > 0 && start_ * 2 >= buffer_.size()) {
                    buffer_.erase(0, start_);
                    scanned_ -= start_;
                    start_ = 0;
                }
                char chunk[1 << 16];
                auto got = ::read(STDIN_FILENO, chunk, sizeof chunk);
                if (got <= 0)
                    closed_ = true;
                else
                    buffer_.append(chunk, static_cast<std::size_t>(got));
            }
        }
    }

private:
    int signal_fd_;
    std::string buffer_;
    std::size_t start_ = 0;   // where the next line begins
    std::size_t scanned_ = 0; // how far the buffer holds no newline past start_
    bool closed_ = false;
};

// The events pushed to the page that a wait may still ask for: those of the names a line asked
// to keep, until a wait passes them.
class EventLog {
public:
    void add(std::string_view event, nlohmann::json const& payload)
    {
        {
            std::lock_guard lock(mutex_);
            if (!kept_names_.contains(event))
                return;
            events_.push_back({std::string(event), payload});
        }
        changed_.notify_all();
    }

    // Events of these names are kept from now on.
    void keep(std::vector<std::string> names)
    {
        std::lock_guard lock(mutex_);
        for (auto& name : names)
            kept_names_.insert(std::move(name));
    }
    [[nodiscard]] bool kept(std::string const& name)
    {
        std::lock_guard lock(mutex_);
        return kept_names_.contains(name);
    }

    // The first matching event after the last one matched, waiting up to the time-out.
    std::optional<std::pair<std::string, nlohmann::json>> wait(std::string const& name, nlohmann::json const& where,
                                                               std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        auto const deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            // An event a wait has passed is never looked at again: it goes.
            while (!events_.empty()) {
                auto event = std::move(events_.front());
                events_.pop_front();
                if (event.first == name && matches(event.second, where))
                    return event;
            }
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && events_.empty())
                return std::nullopt;
        }
    }

private:
    static bool matches(nlohmann::json const& payload, nlohmann::json const& where)
    {
        if (!where.is_object())
            return true;
        for (auto const& [pointer, expected] : where.items()) {
            nlohmann::json::json_pointer at;
            try {
                at = nlohmann::json::json_pointer(pointer);
            } catch (nlohmann::json::exception const&) {
                return false;
            }
            if (!payload.contains(at) || payload.at(at) != expected)
                return false;
        }
        return true;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string, std::less<>> kept_names_;
    std::deque<std::pair<std::string, nlohmann::json>> events_; // not passed by a wait yet
};

// A credential seam's setting, `first:N` or `second:N` with N from 1: whether it is `first`, and N.
std::optional<std::pair<bool, int>> credential_seam(char const* variable, std::string_view first, std::string_view second)
{
    char const* text = std::getenv(variable);
    if (text == nullptr)
        return std::nullopt;
    std::string_view value(text);
    auto const colon = value.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto const word = value.substr(0, colon);
    int call = 0;
    for (char c : value.substr(colon + 1)) {
        if (c < '0' || c > '9' || call > 1'000'000)
            return std::nullopt;
        call = call * 10 + (c - '0');
    }
    if (call == 0 || (word != first && word != second))
        return std::nullopt;
    return std::pair(word == first, call);
}

// The system credential store with a pause at one write of the sign-in tokens' service
// (TARVEX_INVOKE_CREDENTIAL_PAUSE): the step where a test kills the program.
class PausingCredentialStore final : public platform::CredentialStore {
public:
    enum class When : std::uint8_t { Before, After };
    PausingCredentialStore(std::shared_ptr<platform::CredentialStore> inner, When when, int call)
        : inner_(std::move(inner)), when_(when), call_(call)
    {
    }

    // before:N or after:N, N from 1.
    static std::optional<std::pair<When, int>> setting()
    {
        auto const found = credential_seam("TARVEX_INVOKE_CREDENTIAL_PAUSE", "before", "after");
        if (!found)
            return std::nullopt;
        return std::pair(found->first ? When::Before : When::After, found->second);
    }

    Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account) override
    {
        return inner_->lookup(service, account);
    }
    Result<std::map<std::string, std::string, std::less<>>> lookup_many(std::string_view service,
                                                                        std::span<std::string_view const> accounts) override
    {
        return inner_->lookup_many(service, accounts);
    }
    Result<void> store(std::string_view service, std::string_view account, std::string_view secret) override
    {
        return write("store", service, account, [&] { return inner_->store(service, account, secret); });
    }
    Result<void> remove(std::string_view service, std::string_view account) override
    {
        return write("remove", service, account, [&] { return inner_->remove(service, account); });
    }
    void ask_again() override { inner_->ask_again(); }

private:
    template <class Call>
    Result<void> write(char const* op, std::string_view service, std::string_view account, Call const& call)
    {
        if (service != auth::auth_credential_service)
            return call();
        int const number = ++calls_;
        if (number == call_ && when_ == When::Before)
            hold(op, account, number, "before");
        auto done = call();
        if (number == call_ && when_ == When::After)
            hold(op, account, number, "after");
        return done;
    }

    [[noreturn]] static void hold(char const* op, std::string_view account, int number, char const* when)
    {
        print_line({{"paused", {{"call", number}, {"when", when}, {"op", op}, {"account", std::string(account)}}}});
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    }

    std::shared_ptr<platform::CredentialStore> inner_;
    When when_;
    int call_;
    std::atomic<int> calls_{0};
};

// The system credential store whose one write of the sign-in tokens' service finds no answer
// within the bound (TARVEX_INVOKE_CREDENTIAL_SLOW), as a keyring behind an unlock prompt or a busy
// daemon does; the calls after it are refused as the resting store refuses them.
class SlowCredentialStore final : public platform::CredentialStore {
public:
    SlowCredentialStore(std::shared_ptr<platform::CredentialStore> inner, bool lands, int call)
        : inner_(std::move(inner)), lands_(lands), call_(call)
    {
    }

    // lost:N or landed:N, N from 1: whether the write lands, and N.
    static std::optional<std::pair<bool, int>> setting()
    {
        return credential_seam("TARVEX_INVOKE_CREDENTIAL_SLOW", "landed", "lost");
    }

    Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account) override
    {
        TRY(admit(service));
        return inner_->lookup(service, account);
    }
    Result<std::map<std::string, std::string, std::less<>>> lookup_many(std::string_view service,
                                                                        std::span<std::string_view const> accounts) override
    {
        TRY(admit(service));
        return inner_->lookup_many(service, accounts);
    }
    Result<void> store(std::string_view service, std::string_view account, std::string_view secret) override
    {
        return write(service, [&] { return inner_->store(service, account, secret); });
    }
    Result<void> remove(std::string_view service, std::string_view account) override
    {
        return write(service, [&] { return inner_->remove(service, account); });
    }
    void ask_again() override
    {
        resting_ = false;
        inner_->ask_again();
    }

private:
    Result<void> admit(std::string_view service) const
    {
        if (service == auth::auth_credential_service && resting_)
            return std::unexpected(AppError::adapter("credential store unavailable: resting after a call that found no answer"));
        return {};
    }

    template <class Call>
    Result<void> write(std::string_view service, Call const& call)
    {
        TRY(admit(service));
        if (service != auth::auth_credential_service || ++calls_ != call_)
            return call();
        if (lands_)
            (void)call();
        resting_ = true;
        return std::unexpected(AppError::adapter("credential store unavailable: no answer within the call bound"));
    }

    std::shared_ptr<platform::CredentialStore> inner_;
    bool lands_;
    int call_;
    std::atomic<int> calls_{0};
    std::atomic<bool> resting_{false};
};

// The calls dispatched and not yet ended. A call ends once every holder of its answer channel is
// gone (its task ended and what it held was freed): the channel's callback holds open().
class OpenCalls : public std::enable_shared_from_this<OpenCalls> {
public:
    [[nodiscard]] std::shared_ptr<void> open()
    {
        {
            std::lock_guard lock(mutex_);
            ++open_;
        }
        return std::shared_ptr<void>(nullptr, [calls = shared_from_this()](void*) { calls->close(); });
    }

    // False when some are still open after `timeout`.
    [[nodiscard]] bool wait_all_ended(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        return ended_.wait_for(lock, timeout, [this] { return open_ == 0; });
    }

private:
    void close()
    {
        std::lock_guard lock(mutex_);
        --open_;
        ended_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable ended_;
    int open_ = 0;
};

class HeadlessLoop final : public app::EventLoop {
public:
    explicit HeadlessLoop(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

    Result<int> run(Runtime& runtime, app::GeneratedContext const&, app::LoopCallbacks callbacks) override
    {
        shell::AppServices services;
        services.runtime = &runtime;
        services.windows = std::make_shared<shell::HeadlessWindowHost>(
            [this](std::string_view event, nlohmann::json const& payload) {
                print_line({{"event", event}, {"payload", payload}});
                events_.add(event, payload);
            });
        // Loopback addresses are visited as a browser would, so sign-in callbacks complete.
        if (switched_on("TARVEX_INVOKE_OPENER", "system"))
            services.opener = platform::make_xdg_opener();
        else
            services.opener = std::make_shared<platform::LoopbackBrowserOpener>();
        bool answer_times = switched_on("TARVEX_INVOKE_ANSWER_TIMES", "1");
        services.dialogs = std::make_shared<platform::HeadlessDialogs>();
        services.exit = [this](int code) { exit_code_ = code; };
        services.data_dir = data_dir_;
        if (auto slow = SlowCredentialStore::setting())
            services.credentials = std::make_shared<SlowCredentialStore>(platform::make_secret_service_store(),
                                                                         slow->first, slow->second);
        if (auto pause = PausingCredentialStore::setting()) {
            auto inner = services.credentials ? services.credentials : platform::make_secret_service_store();
            services.credentials = std::make_shared<PausingCredentialStore>(std::move(inner), pause->first, pause->second);
        }
        auto built = callbacks.build_shell(std::move(services));
        if (!built)
            return std::unexpected(std::move(built).error());
        auto& router = **built;
        // No loop runs here to hold calls: the lines are read once set-up has ended.
        std::promise<Result<void>> set_up;
        callbacks.setup_hook(router, [&set_up](Result<void> ready) { set_up.set_value(std::move(ready)); });
        if (auto ready = set_up.get_future().get(); !ready)
            return std::unexpected(std::move(ready).error());

        InputLines input(ending_pipe[0]);
        std::optional<std::string> next;
        nlohmann::json last_waited;
        std::size_t answered_count = 0;               // the waited-for commands answered so far
        std::map<std::size_t, std::string> kept;      // the text of those whose line said keep_answer
        while (!exit_requested() && (next = input.next())) {
            auto const& text = *next;
            if (text.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            auto request = tarvex::parse_json(text).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
            // {"sleep_ms": N} lets a test wait inside the running program (timers, watchdogs).
            if (request.is_object() && request.contains("sleep_ms") && request["sleep_ms"].is_number_unsigned()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(request["sleep_ms"].get<std::uint64_t>()));
                continue;
            }
            if (request.is_object() && request.contains("keep_events") && request["keep_events"].is_array()) {
                std::vector<std::string> names;
                for (auto const& name : request["keep_events"])
                    if (name.is_string())
                        names.push_back(name.get<std::string>());
                events_.keep(std::move(names));
                continue;
            }
            if (request.is_object() && request.contains("wait_event") && request["wait_event"].is_string()) {
                auto const& timeout_ms = request.contains("timeout_ms") ? request["timeout_ms"] : nlohmann::json(std::uint64_t{30'000});
                if (!timeout_ms.is_number_unsigned()) {
                    print_line({{"err", "invalid timeout_ms: not a count of milliseconds"}});
                    continue;
                }
                if (!events_.kept(request["wait_event"].get<std::string>())) {
                    print_line({{"err", "wait_event: no keep_events line named its event"}});
                    continue;
                }
                auto timeout = timeout_ms.get<std::uint64_t>();
                auto waited = events_.wait(request["wait_event"].get<std::string>(), request.value("where", nlohmann::json()),
                                           std::chrono::milliseconds(timeout));
                if (waited)
                    last_waited = waited->second;
                if (waited)
                    print_line({{"waited", {{"event", waited->first}, {"payload", waited->second}}}});
                else
                    print_line({{"err", "wait_event timed out"}});
                continue;
            }
            if (request.is_object() && request.contains("wait_detached") && request["wait_detached"].is_number_unsigned()) {
                std::unique_lock lock(detached_mutex_);
                auto timeout = std::chrono::milliseconds(request["wait_detached"].get<std::uint64_t>());
                if (!detached_done_.wait_for(lock, timeout, [this] { return detached_ == 0; }))
                    print_line({{"err", "wait_detached timed out"}});
                continue;
            }
            if (request.is_object() && request.contains("resident_bytes") && request["resident_bytes"].is_number_unsigned()) {
                // The printed copies count as long as they wait for standard output.
                bool const ended = open_calls_->wait_all_ended(
                    std::chrono::milliseconds(request["resident_bytes"].get<std::uint64_t>()));
                output->drain();
                if (ended)
                    print_line({{"resident_bytes", process_resident_bytes()}});
                else
                    print_line({{"err", "resident_bytes timed out"}});
                continue;
            }
            if (request.is_object() && request.contains("tool") && request["tool"].is_string()) {
                print_line(run_tool(runtime, router, request["tool"].get<std::string>(),
                                    request.value("args", nlohmann::json::object())));
                continue;
            }
            if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
                !request["cmd"].is_string()) {
                print_line({{"err", "invalid request line"}});
                continue;
            }
            shell::Call call;
            call.name = request["cmd"].get<std::string>();
            auto args = request.contains("args") ? request["args"] : nlohmann::json::object();
            // A pointer that is no string or no JSON pointer, or that steps where the arguments
            // have no room, makes the line an error, answered like any other.
            std::optional<std::string> malformed;
            for (auto const* source : {"args_from_waited", "args_from_answer"}) {
                if (malformed || !request.contains(source) || !request[source].is_object() || !args.is_object())
                    continue;
                bool const waited = std::string_view(source) == "args_from_waited";
                try {
                    for (auto const& [name, pointer] : request[source].items()) {
                        auto const path = nlohmann::json::json_pointer(pointer.get<std::string>());
                        auto value = !waited                      ? answer_at(kept, answered_count, pointer.get<std::string>())
                                     : last_waited.contains(path) ? std::optional(last_waited.at(path))
                                                                  : std::optional(nlohmann::json());
                        if (!value) {
                            malformed = std::string("invalid ") + source + ": the answer at " + pointer.get<std::string>() +
                                        " was not kept (its line needs \"keep_answer\": true)";
                            break;
                        }
                        if (name.starts_with('/'))
                            args[nlohmann::json::json_pointer(name)] = std::move(*value);
                        else
                            args[name] = std::move(*value);
                    }
                } catch (nlohmann::json::exception const& error) {
                    malformed = std::string("invalid ") + source + ": " + error.what();
                }
            }
            auto const detach = request.contains("detach") ? request["detach"] : nlohmann::json(false);
            if (!malformed && !detach.is_boolean() && detach != "at_exit")
                malformed = "invalid detach: neither a boolean nor \"at_exit\"";
            auto const keep_answer = request.contains("keep_answer") ? request["keep_answer"] : nlohmann::json(false);
            if (!malformed && !keep_answer.is_boolean())
                malformed = "invalid keep_answer: not a boolean";
            auto const print = request.contains("print_answer") ? request["print_answer"] : nlohmann::json("whole");
            if (!malformed && print != "whole" && print != "bytes")
                malformed = "invalid print_answer: neither \"whole\" nor \"bytes\"";
            if (malformed) {
                print_line({{"err", *malformed}});
                continue;
            }
            call.args = std::move(args);
            if (detach == true || detach == "at_exit") {
                bool const waited = detach == true;
                {
                    std::lock_guard lock(detached_mutex_);
                    detached_ += waited ? 1 : 0;
                }
                call.respond = shell::Responder([this, waited, name = call.name, open = open_calls_->open()](shell::CallAnswer answer) {
                    print_answer(answer.ok, answer.body, R"(,"detached":)" + write_json_text(nlohmann::json(name)));
                    std::lock_guard lock(detached_mutex_);
                    detached_ -= waited ? 1 : 0;
                    detached_done_.notify_all();
                });
                router.handle(std::move(call));
                continue;
            }
            // The answer is printed where it arrives, as a page's host takes its copy there, and
            // its text is kept only for a later line that asks for it.
            std::promise<std::optional<std::string>> answered;
            auto const dispatched = std::chrono::steady_clock::now();
            call.respond = shell::Responder([&answered, dispatched, answer_times, keep = keep_answer == true,
                                             bytes_only = print == "bytes", open = open_calls_->open()](shell::CallAnswer answer) {
                auto took = std::chrono::steady_clock::now() - dispatched;
                auto tail = answer_times ? R"(,"ms":)" + nlohmann::json(std::chrono::duration<double, std::milli>(took).count()).dump()
                                         : std::string();
                // As the program wrote it, so records keep its key order.
                if (bytes_only)
                    output->print((answer.ok ? R"({"ok_bytes":)" : R"({"err_bytes":)") + std::to_string(answer.body.size()) + tail + "}");
                else
                    print_answer(answer.ok, answer.body, tail);
                answered.set_value(keep ? std::optional(std::move(answer.body)) : std::nullopt);
            });
            if (sql_log)
                sql_log->command(call.name);
            router.handle(std::move(call));
            if (auto text = answered.get_future().get())
                kept.emplace(answered_count, std::move(*text));
            ++answered_count;
        }
        {
            std::unique_lock lock(detached_mutex_);
            while (detached_ > 0 && !exit_requested())
                detached_done_.wait_for(lock, std::chrono::milliseconds(10));
        }
        return exit_requested() ? exit_code_.load() : 0;
    }

private:
    static nlohmann::ordered_json run_tool(Runtime& runtime, shell::Shell& router, std::string name, nlohmann::json args)
    {
        auto registry = router.app().state().get<tools::ToolRegistry>();
        if (!registry)
            return {{"err", "no tool registry"}};
        auto ran = boost::asio::co_spawn(runtime.io(), registry->execute_tool(std::move(name), "invoke", std::move(args)),
                                         boost::asio::use_future)
                       .get();
        if (!ran)
            return {{"err", tarvex::format_app_error(ran.error())}};
        return {{"tool", {{"success", ran->success}, {"output", ran->output}, {"error", ran->error ? nlohmann::json(*ran->error) : nlohmann::json()}}}};
    }

    // A failure dialog asks the program to end; the loop stops before the next command.
    bool exit_requested() const { return exit_code_.load() >= 0; }

    std::filesystem::path data_dir_;
    std::atomic<int> exit_code_{-1};
    std::mutex detached_mutex_;
    std::condition_variable detached_done_;
    int detached_ = 0; // detached commands not answered yet
    EventLog events_;
    std::shared_ptr<OpenCalls> open_calls_ = std::make_shared<OpenCalls>();
};

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args{argc > 0 ? argv[0] : "tarvex-invoke"};
    std::optional<std::filesystem::path> data_dir;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        if (arg == "--data-dir" && i + 1 < argc)
            data_dir = std::filesystem::absolute(argv[++i]);
        else
            args.emplace_back(arg);
    }
    if (!data_dir) {
        std::cerr << "usage: tarvex-invoke --data-dir DIR [program options]\n";
        return 2;
    }
    int answers_fd = ::dup(STDOUT_FILENO);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    answers = ::fdopen(answers_fd, "w");
    // Each data directory gets its own diagnostics log, and so its own instance lock.
    ::setenv("TARVEX_DIAGNOSTIC_LOG_DIR", (*data_dir / "logs").c_str(), 0);
    catch_ending_signals();
    std::optional<SqlLog> statements;
    if (char const* path = std::getenv("TARVEX_INVOKE_SQL_LOG")) {
        statements.emplace(path);
        statements->attach();
        sql_log = &*statements;
    }
    OutputLines lines;
    output = &lines;
    // An exit that leaves a computing command behind ends the process at once: what is queued
    // for standard output is written first.
    std::at_quick_exit([] { output->finish(); });
    HeadlessLoop loop(*data_dir);
    auto code = tarvex::app::run_app(args, loop);
    lines.finish();
    return code;
}
