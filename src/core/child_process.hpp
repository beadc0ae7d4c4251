#pragma once
// Child processes: what an area asks for and the handle it gets back. The program is started by
// absolute path with an argument vector (never through a shell), with exactly the environment
// the caller lists, in its own process group, with every other descriptor closed. The Linux
// implementation is platform::start_child / platform::start_detached (platform/child_process.hpp).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace tarvex::child {

// A line longer than this is refused: a runaway child must not fill our memory.
inline constexpr std::size_t max_child_line_bytes = 8 << 20;

// Closed connects the stream to /dev/null (a child must never find 0, 1 or 2 unused, or the next
// file it opens would take the place). Inherit shares ours, for detached programs.
enum class StreamMode { Closed, Pipe, Inherit };

// What ChildSpec::inherited_data may hold: a datum a pipe takes without a reader goes in a pipe,
// a longer one (a list that grows with the user's data) in a sealed memory file, up to a bound
// no such list comes near.
inline constexpr std::size_t max_inherited_data = 4;
inline constexpr std::size_t max_inherited_data_bytes = 16 << 10;
inline constexpr std::size_t max_inherited_file_bytes = 64 << 20;

// What a start hands a child by exec: the kernel refuses one string past 128 KiB and all of them
// together past a quarter of the stack's limit (2 MiB as a rule), and the child then never runs.
// A start stays far below both, and is refused in words before it tries.
inline constexpr std::size_t max_exec_string_bytes = 64 << 10;
inline constexpr std::size_t max_exec_bytes = 512 << 10;

// The keeper program's name; it ships in the folder of the program's own files.
inline constexpr std::string_view keeper_program_name = "tarvex-keeper";

// Where a child writes what it keeps aside (TMPDIR). System: the folder our environment names.
// OwnFolder: a fresh folder (0700) in the system's temporary folder, made for this start and
// named to the child as TMPDIR, TMP and TEMP in place of any its environment lists; it is removed
// once the child's tree has ended, by the handle's reaping or by the background reaper when the
// handle was dropped, so a child killed at a bound or a time limit leaves nothing there either.
// The program's end waits for the reaper's; what a killed program held, the next start removes.
enum class Scratch { System, OwnFolder };

struct ChildSpec {
    std::filesystem::path program;                           // absolute, never looked up on PATH
    std::vector<std::string> arguments;                      // after argv[0], which is the program
    std::vector<std::string> environment;                    // "NAME=value", exactly these
    std::optional<std::filesystem::path> working_directory;  // none: ours
    StreamMode standard_input = StreamMode::Closed;
    StreamMode standard_output = StreamMode::Closed;
    StreamMode standard_error = StreamMode::Closed;
    // Every tied child's tree runs under the keeper program (tarvex-keeper), which starts the
    // program and holds its tree: this one, else the one shipped beside the running program. It
    // is a child subreaper, so every orphan of the tree becomes its child, and when the program
    // ends or ours dies (even by SIGKILL) it ends every process it holds. The handle's pid is
    // the program's; its exit status is the program's; the streams reach the program untouched.
    // A missing keeper is a start failure.
    std::optional<std::filesystem::path> keeper;
    // What the child reads once at its start, entry i from descriptor 3 + i, to its end: a pipe
    // holding these bytes, already at its end, or past max_inherited_data_bytes a sealed memory
    // file read from its start. For secrets (/proc shows a child's environment and arguments to
    // every process of the user, not its pipes) and for lists too long for exec. At most
    // max_inherited_data entries of at most max_inherited_file_bytes each; a secret stays under
    // max_inherited_data_bytes, so that it waits in a pipe.
    std::vector<std::string> inherited_data;
    Scratch scratch = Scratch::System; // tied children only
};

struct ExitStatus {
    std::optional<int> code;   // set when the child exited
    std::optional<int> signal; // set when a signal ended it
    [[nodiscard]] bool success() const { return code == 0; }
    // One number for both ends, as a shell reports it: the code, or 128 + the signal.
    [[nodiscard]] int exit_code() const { return code ? *code : 128 + signal.value_or(0); }
};

enum class OutputStream { Standard, Error };

// The variables that children running outside programs (Node, Python) inherit from ours; what
// else they need is set explicitly, so tokens held in our environment never reach them.
inline constexpr std::string_view runtime_environment_allow_list[] = {"PATH", "LANG",  "LC_ALL", "TMPDIR",
                                                                      "TEMP", "TMP", "HOME",   "SHELL"};

// The entries of `source` (default: this program's environment) whose name is in `names`. A name
// ending in '*' is a prefix ("LC_*", "XDG_*"). Order follows `names`, then `source`.
[[nodiscard]] std::vector<std::string> allow_listed_environment(std::span<std::string_view const> names,
                                                                char const* const* source = nullptr);

// The first executable file called `name` in the directories of `search_path` (PATH's form);
// for resolving a program's absolute path once, at start-up, rather than at each start.
[[nodiscard]] std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path);

// Whether a read_line failed for a line over its limit, after which reading can go on.
[[nodiscard]] bool is_line_over_limit(AppError const& error);
// The failure of such a read.
[[nodiscard]] AppError line_over_limit(std::size_t max_bytes);

// A started child tied to the program: its tree dies with it (when the program ends, even by a
// crash) and with its own top, and it is reaped through its pidfd. One reader per output stream
// and one writer at a time. Destroying the handle of a child still running kills its whole tree
// and leaves the reaping to the background reaper, so no zombie is left either way.
class Child {
public:
    virtual ~Child() = default;

    [[nodiscard]] virtual int pid() const = 0;

    // The next line of a piped output stream without its "\n" (or "\r\n"); none at the end of
    // the stream. A last line without "\n" is still returned. A line over `max_bytes` fails alone
    // (is_line_over_limit): the next read gives the line after it.
    [[nodiscard]] virtual boost::asio::awaitable<Result<std::optional<std::string>>>
    read_line(OutputStream stream, std::size_t max_bytes) = 0;
    // The same with max_bytes at its default: a coroutine takes no defaulted argument.
    [[nodiscard]] boost::asio::awaitable<Result<std::optional<std::string>>> read_line(OutputStream stream)
    {
        return read_line(stream, max_child_line_bytes);
    }

    // What a piped output stream holds now, at most `buffer.size()` bytes, waiting for at least
    // one; 0 at the end of the stream. For readers that frame the bytes themselves: do not mix it
    // with read_line on the same stream. A whole stream is read with read_to_end_capped: there is
    // no reader without a bound.
    [[nodiscard]] virtual boost::asio::awaitable<Result<std::size_t>> read_some(OutputStream stream,
                                                                                std::span<char> buffer) = 0;

    // Writes all of `data` to the piped standard input, or fails with a time-out when the child
    // has not taken it by `deadline` (a child that stopped reading).
    [[nodiscard]] virtual boost::asio::awaitable<Result<void>> write(std::string_view data,
                                                                    std::chrono::milliseconds deadline) = 0;

    // Closes our end of standard input: the child reads end of file.
    virtual void close_input() = 0;

    // Waits for the child's end and reaps it. What is left of its process group is killed just
    // before the reaping, while the group's id is still the child's.
    [[nodiscard]] virtual boost::asio::awaitable<Result<ExitStatus>> wait() = 0;

    // The status once the child has ended (it is then reaped as wait() reaps it), none while it
    // runs; never waits.
    [[nodiscard]] virtual Result<std::optional<ExitStatus>> try_wait() = 0;

    // Asks the child to end (SIGTERM; the keeper passes it on to the program). Fails once the
    // child was reaped: nothing is signalled by a pid that may have been reused.
    [[nodiscard]] virtual Result<void> terminate() = 0;

    // Ends the child's whole tree: its process group, then every descendant found under /proc
    // (also those that left the group with setsid), waiting at most `bound` for each, then reaps
    // the child. Fails with a time-out when something survived the bound.
    [[nodiscard]] virtual boost::asio::awaitable<Result<ExitStatus>> end_tree(std::chrono::milliseconds bound) = 0;
};

// A stream read to its end under a cap: its bytes, or none once it went past the cap.
struct CappedOutput {
    std::string bytes;
    bool over_limit = false;
};

// What a capped read does once a stream passes its cap.
enum class PastLimit {
    Drop,     // the rest is read and dropped, and so are the bytes read so far: only the fact stays
    KeepHead, // the first `limit` bytes stay; the rest is read and dropped
    Stop,     // the first `limit` bytes stay and reading stops at once; the child is not drained
};

// Reads a piped output stream to its end. Past `limit`, by `past`: a child writing too much still
// reaches its exit when its stream is drained (Drop, KeepHead); Stop leaves ending it to the caller.
[[nodiscard]] boost::asio::awaitable<Result<CappedOutput>> read_to_end_capped(Child& process, OutputStream stream,
                                                                             std::size_t limit,
                                                                             PastLimit past);
// The same with past at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<Result<CappedOutput>>
read_to_end_capped(Child& process, OutputStream stream, std::size_t limit)
{
    return read_to_end_capped(process, stream, limit, PastLimit::Drop);
}

// A child that takes no input, run to its end: both output streams read under their bounds and
// the exit awaited, all within `time`. This is how a caller that parses a child's output reads
// it: there is no unbounded collection, so a child that writes without end costs its bounds, not
// our memory. Past the time the child's tree is ended; so it is the moment standard output passes
// its bound, since what is parsed whole must not be drained for ever. Standard error past its
// bound keeps its head and the rest is drained: a chatty log is no reason to end a run.
//
// That bound is for output that is parsed. Output that only goes to a file is written to it as it
// comes, and output nobody reads is drained: neither is held, so neither is a reason to end a run.
enum class OutputUse {
    Held,    // read under output_cap for the caller to parse
    ToFile,  // written as it comes to output_file, a descriptor the caller owns; `output` holds nothing
    Drained, // read and dropped; `output` holds nothing
};

struct CollectLimits {
    std::chrono::milliseconds time;
    std::size_t output_cap; // no default: each caller names its bound and its reason
    std::size_t error_cap;
    std::chrono::milliseconds end_bound; // ending the tree of a child that outran `time`
    OutputUse output_use = OutputUse::Held;
    int output_file = -1; // with OutputUse::ToFile
};

struct Collected {
    bool timed_out = false; // the tree was ended at the time limit; nothing below is the child's
    // Standard output passed output_cap and the tree was ended there: `output` holds its first
    // output_cap bytes (over_limit set); `error` and `status` are not the child's own.
    bool output_stopped = false;
    Result<CappedOutput> output;
    Result<CappedOutput> error;
    Result<ExitStatus> status;
};

[[nodiscard]] boost::asio::awaitable<Collected> collect_to_end(Child& process, CollectLimits limits);

// One request and its answer with a child that reads a request and exits: the request written to
// its standard input within `time`, input closed, then the child collected as collect_to_end
// collects it, in what is left of `time`.
using ExchangeLimits = CollectLimits;

struct Exchange {
    bool timed_out = false;      // the tree was ended; nothing below is the child's answer
    bool output_stopped = false; // as in Collected: `output` holds the head, the rest is not the child's
    Result<void> written;
    Result<CappedOutput> output;
    Result<CappedOutput> error;
    Result<ExitStatus> status;
};

// For a `||` race with the work that talks to a child: once `time` has passed, marks `late` and
// ends the child's tree, so that the work's pending reads and writes finish by themselves.
[[nodiscard]] boost::asio::awaitable<void> end_tree_when_late(Child& process, std::chrono::milliseconds time,
                                                              std::chrono::milliseconds end_bound,
                                                              std::shared_ptr<std::atomic<bool>> late);

[[nodiscard]] boost::asio::awaitable<Exchange> exchange_once(Child& process, std::string request,
                                                             ExchangeLimits limits);

} // namespace tarvex::child
