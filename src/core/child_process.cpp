/*
 * Runs bounded conversations with a started child through Child's operations alone, and works out
 * the environment entries and the program path that a start can be given. exchange_once writes a
 * request and closes the input, then leaves the rest to collect_to_end. That races the two stream
 * readers and the child's exit against one timer, which the output reader may also cut short, so a
 * time-out and an output past its bound end the tree by the same path. Failures of the child's
 * streams travel as Result values beside the flags that say why a run was cut off.
 */
#include "core/child_process.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"
#include "core/file_io.hpp"

// POSIX leaves this declaration to the program. It stands outside the namespace because inside it
// would name another variable.
extern char** environ;

namespace tarvex::child {

namespace {

// Only a final star is special: "LC_*" takes LC_ALL, a lone "*" takes every name, and a star
// elsewhere is compared as a plain character.
bool name_matches(std::string_view pattern, std::string_view name)
{
    if (pattern.ends_with('*'))
        return name.starts_with(pattern.substr(0, pattern.size() - 1));
    return name == pattern;
}

} // namespace

boost::asio::awaitable<void> end_tree_when_late(Child& process, std::chrono::milliseconds time,
                                                std::chrono::milliseconds end_bound,
                                                std::shared_ptr<std::atomic<bool>> late)
{
    boost::asio::steady_timer deadline(co_await boost::asio::this_coro::executor, std::max(time, std::chrono::milliseconds{1}));
    auto [error] = co_await deadline.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // A cancelled timer, as when the work wins the race, lands here and leaves the child alone.
    if (error)
        co_return;
    // Set before the tree is ended: the work's pending reads may finish during end_tree, and must
    // then already find the flag true.
    late->store(true);
    (void)co_await process.end_tree(end_bound);
}

boost::asio::awaitable<Exchange> exchange_once(Child& process, std::string request, ExchangeLimits limits)
{
    limits.time = std::max(limits.time, std::chrono::milliseconds{1});
    auto const began = std::chrono::steady_clock::now();
    auto written = co_await process.write(request, limits.time);
    // Closed after a failed write too. After a good one, a child that reads its request to the end
    // of file would otherwise never start to answer.
    process.close_input();
    Exchange out;
    if (!written) {
        // A child that stopped reading may also have stopped doing anything else.
        if (written.error().kind() == AppErrorKind::Timeout) {
            (void)co_await process.end_tree(limits.end_bound);
            out.timed_out = true;
        }
        // Only a time-out ends the tree here; after any other write failure the child is left to
        // the caller's handle.
        out.written = std::move(written);
        co_return out;
    }
    auto const spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    // Writing and collecting share one allowance: of 5000 ms with 1200 spent on the write, 3800
    // remain. When nothing remains, 1 ms still lets the collection run and report the time-out
    // itself.
    limits.time = std::max(limits.time - spent, std::chrono::milliseconds{1});
    auto collected = co_await collect_to_end(process, limits);
    out.timed_out = collected.timed_out;
    out.output_stopped = collected.output_stopped;
    out.output = std::move(collected.output);
    out.error = std::move(collected.error);
    out.status = std::move(collected.status);
    co_return out;
}

namespace {

constexpr std::string_view line_over_limit_opening = "a line from the child is longer than ";

} // namespace

bool is_line_over_limit(AppError const& error)
{
    // The kind alone is too broad, so the message's opening decides. It ends before the number, so
    // any limit matches; both functions must keep using the one constant.
    return error.kind() == AppErrorKind::InvalidInput && error.message().starts_with(line_over_limit_opening);
}

AppError line_over_limit(std::size_t max_bytes)
{
    return AppError::invalid_input(std::string(line_over_limit_opening) + std::to_string(max_bytes) + " bytes");
}

std::vector<std::string> allow_listed_environment(std::span<std::string_view const> names, char const* const* source)
{
    if (source == nullptr)
        source = environ;
    std::vector<std::string> picked;
    for (auto pattern : names) {
        for (auto entry = source; entry != nullptr && *entry != nullptr; ++entry) {
            std::string_view text(*entry);
            auto equals = text.find('=');
            // Entries without "=" or with an empty name have no name to match, and keeping them
            // out means each picked entry has an "=" for the duplicate check below.
            if (equals == std::string_view::npos || equals == 0)
                continue;
            auto name = text.substr(0, equals);
            if (!name_matches(pattern, name))
                continue;
            // A name listed twice (or matched by two patterns) is passed once.
            bool taken = false;
            // The first match wins, so with the names "LC_ALL" and "LC_*" LC_ALL keeps the place
            // the first pattern gave it.
            for (auto const& earlier : picked)
                taken = taken || std::string_view(earlier).substr(0, earlier.find('=')) == name;
            if (!taken)
                picked.emplace_back(text);
        }
    }
    return picked;
}

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path)
{
    // A slash would let the name leave the listed directory; an absolute name would even replace
    // it when the path is joined.
    if (name.empty() || name.find('/') != std::string_view::npos)
        return std::nullopt;
    while (true) {
        auto colon = search_path.find(':');
        auto directory = search_path.substr(0, colon);
        // An empty or relative entry would make the result depend on the working directory.
        if (directory.starts_with('/')) {
            auto candidate = std::filesystem::path(directory) / name;
            std::error_code error;
            // Both tests are needed, since access also grants X_OK on a directory that may be
            // searched. The error_code form makes an unreadable entry a mismatch instead of an
            // exception.
            if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        // Tested after the directory, so the last entry, which has no colon behind it, is still
        // searched.
        if (colon == std::string_view::npos)
            return std::nullopt;
        search_path.remove_prefix(colon + 1);
    }
}

boost::asio::awaitable<Result<CappedOutput>> read_to_end_capped(Child& process, OutputStream stream, std::size_t limit,
                                                                PastLimit past)
{
    CappedOutput read;
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        auto got = co_await process.read_some(stream, buffer);
        if (!got)
            co_return std::unexpected(std::move(got).error());
        if (*got == 0)
            co_return read;
        // Reached only with Drop and KeepHead: reading goes on so that the child does not block on
        // a full pipe.
        if (read.over_limit)
            continue;
        // Cannot wrap, because bytes never grows past limit. With a limit of 10 and 8 held, 5
        // arriving bytes find room for 2 and set over_limit; 2 arriving bytes fill it exactly and
        // do not.
        auto const room = limit - read.bytes.size();
        read.bytes.append(buffer.data(), std::min(*got, room));
        if (*got <= room)
            continue;
        read.over_limit = true;
        if (past == PastLimit::Drop)
            read.bytes.clear();
        if (past == PastLimit::Stop)
            co_return read;
    }
}

namespace {

// Standard output under its bound: once past it, the deadline is cut short so that the race in
// collect_to_end ends the tree at once instead of waiting for a child that will not stop
// writing. The head is handed out through `head`, since that race drops this branch's result.
boost::asio::awaitable<Result<CappedOutput>> read_output_or_stop(Child& process, std::size_t cap,
                                                                 boost::asio::steady_timer& deadline,
                                                                 std::optional<std::string>& head)
{
    auto read = co_await read_to_end_capped(process, OutputStream::Standard, cap, PastLimit::Stop);
    if (read && read->over_limit) {
        // Filled before the cancel, because collect_to_end tells a stopped output from a time-out
        // by head alone.
        head = std::move(read->bytes);
        deadline.cancel();
    }
    co_return read;
}

// Standard output that nobody parses: written to `file` as it comes, or dropped when there is none.
boost::asio::awaitable<Result<CappedOutput>> pass_output(Child& process, int file)
{
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        auto got = co_await process.read_some(OutputStream::Standard, buffer);
        if (!got)
            co_return std::unexpected(std::move(got).error());
        if (*got == 0)
            co_return CappedOutput{};
        if (file < 0)
            continue;
        if (auto written = write_all(file, std::string_view(buffer.data(), *got)); !written)
            co_return std::unexpected(std::move(written).error());
    }
}

boost::asio::awaitable<Result<CappedOutput>> read_output(Child& process, CollectLimits const& limits,
                                                         boost::asio::steady_timer& deadline,
                                                         std::optional<std::string>& head)
{
    if (limits.output_use == OutputUse::Held)
        return read_output_or_stop(process, limits.output_cap, deadline, head);
    // output_file counts only with ToFile; Drained passes -1 even if a descriptor was set.
    return pass_output(process, limits.output_use == OutputUse::ToFile ? limits.output_file : -1);
}

} // namespace

boost::asio::awaitable<Collected> collect_to_end(Child& process, CollectLimits limits)
{
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer deadline(co_await boost::asio::this_coro::executor,
                                       std::max(limits.time, std::chrono::milliseconds{1}));
    std::optional<std::string> head;
    // The exit is awaited beside both reads, not before them, since a child blocked on a full pipe
    // would never exit. as_tuple turns a cancelled timer into an ordinary result, so
    // deadline.cancel() wins the race; as an exception it would count as a failed branch and the
    // race would go on waiting for the child.
    auto raced = co_await serialized((read_output(process, limits, deadline, head) &&
                                      read_to_end_capped(process, OutputStream::Error, limits.error_cap,
                                                         PastLimit::KeepHead) &&
                                      process.wait()) ||
                                     deadline.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    Collected out;
    if (raced.index() == 1) {
        // The child may have started children of its own; they go with it. A failure to end them
        // is not reported: the time-out or the bound is the answer either way.
        (void)co_await process.end_tree(limits.end_bound);
    } else {
        auto& [output, error, status] = std::get<0>(raced);
        // The child may have ended just as its output passed the bound: nothing is left to end.
        out.output = std::move(output);
        out.error = std::move(error);
        out.status = std::move(status);
    }
    // Head is asked first because index 1 means either an expired or a cancelled timer.
    if (head) {
        out.output_stopped = true;
        // Also replaces an output taken from a finished race, whose bytes were already moved into
        // head.
        out.output = CappedOutput{std::move(*head), true};
    } else {
        out.timed_out = raced.index() == 1;
    }
    co_return out;
}

} // namespace tarvex::child
