/*
 * Re-checks one stored reference against the local file behind it and answers with a verdict.
 * resolve_true_source_reference drives the work: it reads the row, limits the path, reads the
 * file, compares hashes and rebuilds the excerpt from line numbers. The helpers for path, file and
 * line range return an empty optional for a case that has a verdict of its own, while a Result
 * error ends the command. The claims in the database change only through
 * mark_claims_source_changed.
 */
#include "true_sources/resolution.hpp"

// The order of the checks is the contract:
// (1) the span's row, then its kind; web and public PDF sources answer "unable" untouched;
// (2) a local locator outside every allowed place answers "unable": the file is not touched;
// (3) a definite change of the file (gone, not a regular file, too large, another body hash)
//     marks the claims; a transient failure fails the command and writes nothing;
// (4) a NULL body hash answers "unable": there is nothing to compare;
// (5) the excerpt is cut from the same bytes that were hashed (plain text), or from the
//     converter's Markdown; a changed excerpt answers "source_changed" without writing.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>

#include "chat/attachments.hpp"
#include "core/async.hpp"
#include "core/crypto.hpp"
#include "core/path_inside.hpp"
#include "core/scope_guard.hpp"
#include "core/text.hpp"
#include "office_runtime/document_markdown.hpp"
#include "office_runtime/path_policy.hpp"
#include "project_context/project_permissions.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"

namespace tarvex::true_sources {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Uses the column names the shared decoder expects and adds the two hashes, which that decoder
// ignores.
constexpr std::string_view reference_row_sql =
    "SELECT sp.id AS reference_id, sp.locator_kind, sp.locator_value, sp.excerpt_text, sp.excerpt_sha256, "
    "s.id AS source_id, s.source_kind, s.canonical_locator, s.display_title, s.publisher, s.authority_level, "
    "s.published_at, s.effective_at, s.applicable_region, s.checked_at, s.body_sha256 FROM true_source_spans sp "
    "JOIN true_sources s ON s.id = sp.source_id WHERE sp.id = ?";

// Marks each claim linked to the span, whatever the relation of the link. Running it again sets
// the same values.
constexpr std::string_view mark_claims_sql =
    "UPDATE true_source_claims SET verdict = 'source_changed', reason_code = 'source_changed' WHERE id IN (SELECT "
    "claim_id FROM true_source_claim_evidence WHERE span_id = ?)";

constexpr std::string_view plain_text_extensions[] = {"md", "json", "txt", "csv"};

// The span's row as the checks need it: the decoded reference and the columns behind it.
struct ReferenceRow {
    TrueSourceReference reference;
    // Kept beside the reference because the decoder drops the locator of a local document, the one
    // kind whose file is opened.
    std::string canonical_locator;
    std::optional<std::string> body_sha256;
    // Compared with the hash of the excerpt after its lines are joined and cut to the limit.
    std::string excerpt_sha256;
};

Result<ReferenceRow> read_reference_row(storage::Connection& connection, std::string const& reference_id)
{
    nlohmann::json const params[] = {reference_id};
    auto row = TRY(connection.query_row(reference_row_sql, params));
    // An unknown reference id is a storage error, not an "unable" verdict.
    if (!row)
        return std::unexpected(AppError::storage("query returned no rows"));
    ReferenceRow read;
    read.reference = TRY(decode_true_source_reference_row(*row));
    read.canonical_locator = TRY(row->text("canonical_locator"));
    read.body_sha256 = TRY(row->optional_text("body_sha256"));
    read.excerpt_sha256 = TRY(row->text("excerpt_sha256"));
    return read;
}

TrueSourceResolution unable(TrueSourceReference reference)
{
    return {std::move(reference), VerificationVerdict::Unable, false};
}

// The text after the last "." of the file name; none without one and for names such as
// ".profile".
std::optional<std::string> file_extension(std::string_view locator)
{
    // "a.tar.gz" gives "gz", and "name." gives an empty string, which matches none of the plain
    // text extensions.
    auto name = fs::path(locator).filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return std::nullopt;
    return name.substr(dot + 1);
}

// Accepts blanks around the number, leading L letters and one plus sign: " L12 " gives 12 and
// "L+7" gives 7.
Result<std::uint64_t> parse_locator_number(std::string_view part)
{
    part = trim_unicode_whitespace(part);
    while (!part.empty() && part.front() == 'L')
        part.remove_prefix(1);
    if (!part.empty() && part.front() == '+')
        part.remove_prefix(1);
    std::uint64_t value = 0;
    if (part.empty() || part.front() < '0' || part.front() > '9')
        return std::unexpected(AppError::validation("line"));
    // The number must fill the rest of the text: "12a" stops at the a and fails, and a value too
    // big for 64 bits fails instead of wrapping.
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end != part.data() + part.size())
        return std::unexpected(AppError::validation("line"));
    return value;
}

} // namespace

ordered_json to_json(TrueSourceResolution const& resolution)
{
    ordered_json out;
    out["reference"] = to_json(resolution.reference);
    out["verdict"] = verification_verdict_text(resolution.verdict);
    out["sourceChanged"] = resolution.source_changed;
    return out;
}

// The views point into text, which must outlive them. "a\r\nb\n" gives "a" and "b": the last feed
// adds no empty line, while "a\n\nb" keeps the blank one in the middle. A carriage return is
// removed only before a feed.
std::vector<std::string_view> split_document_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto feed = text.find('\n');
        if (feed == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        auto line = text.substr(0, feed);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(feed + 1);
    }
    return lines;
}

// Turns a locator into a range that is 1-based and includes both ends. With 10 lines, "L3-L5"
// gives 3 to 5, "L8-L20" is cut to 8 to 10, and "L12" gives none.
std::optional<LineRange> parse_line_locator(std::string_view locator, std::size_t line_count)
{
    auto rest = trim_unicode_whitespace(locator);
    while (!rest.empty() && rest.front() == 'L')
        rest.remove_prefix(1);
    auto dash = rest.find('-');
    std::string_view first = rest.substr(0, dash);
    std::optional<std::string_view> second;
    if (dash != std::string_view::npos) {
        second = rest.substr(dash + 1);
        // More than one dash, as in "1-2-3", is refused rather than read in part.
        if (second->find('-') != std::string_view::npos)
            return std::nullopt;
    }
    auto start = parse_locator_number(first);
    if (!start)
        return std::nullopt;
    auto end = second ? parse_locator_number(*second) : start;
    if (!end)
        return std::nullopt;
    // Start must be at least 1 because the caller indexes with line - 1. An empty document has a
    // line_count of 0 and so refuses every start. Once these tests pass, cutting the end to
    // line_count cannot put it before the start.
    if (*start < 1 || *start > line_count || *start > *end)
        return std::nullopt;
    return LineRange{*start, std::min<std::uint64_t>(*end, line_count)};
}

std::string truncate_chars(std::string_view text, std::size_t count) { return std::string(utf8_prefix(text, count)); }

// Stored hashes are compared with this text by plain string equality, so they must have the same
// hex form.
std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

// Has three outcomes: the bytes, an empty optional for a definite change of the file, or an error
// for a failure that says nothing about its content. The caller marks claims on the second only.
DocumentRead read_local_document(fs::path const& path)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, so the file type test
    // below gets its turn.
    int const fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Only these two codes mean that the path is gone. Another one, such as EACCES, stays an
        // error, so no claim is marked for it.
        if (errno == ENOENT || errno == ENOTDIR)
            return std::optional<std::string>();
        return std::unexpected(AppError::io_from_errno(errno));
    }
    ScopeGuard close_descriptor([fd] { ::close(fd); });
    struct stat metadata {};
    // Asking the descriptor and not the path describes the very file that is read below, even if
    // the path is replaced meanwhile.
    if (::fstat(fd, &metadata) != 0)
        return std::unexpected(AppError::io_from_errno(errno));
    if (!S_ISREG(metadata.st_mode) || static_cast<std::uint64_t>(metadata.st_size) > max_reread_bytes)
        return std::optional<std::string>();
    // One byte past the limit tells a file that grew since fstat.
    std::string bytes(static_cast<std::size_t>(metadata.st_size) + 1, '\0');
    std::size_t filled = 0;
    while (filled <= max_reread_bytes) {
        // Growing a full buffer first keeps the read length above zero; a zero-length read would
        // return 0 and look like the end of the file. A 100-byte file gets a 101-byte buffer: the
        // first read can fill 100, and the next returns 0 with no growth needed.
        if (filled == bytes.size())
            bytes.resize(std::min<std::size_t>(bytes.size() * 2, max_reread_bytes + 1));
        auto const got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(AppError::io_from_errno(errno));
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    // A file that grew past the limit while being read gets the same answer as one that was too
    // large from the start.
    if (filled > max_reread_bytes)
        return std::optional<std::string>();
    // Cuts the unused zero bytes at the end, which would otherwise change the hash.
    bytes.resize(filled);
    return std::optional<std::string>(std::move(bytes));
}

std::optional<fs::path> allowed_document_path(project_context::LocalProjectPermissionState const& projects,
                                              fs::path const& data_directory, std::string_view locator)
{
    if (locator.empty())
        return std::nullopt;
    // A missing file still resolves through its existing ancestor. It can then be reported as gone
    // by the read, where a refusal here would end as "unable".
    auto resolved = canonical_with_missing_tail(fs::path(locator));
    if (!resolved)
        return std::nullopt;
    // The nearest existing ancestor must itself lie in an allowed place.
    std::error_code error;
    // If the data directory cannot be resolved, the first half of the test is false and only the
    // projects can allow the path.
    auto data_folder = fs::weakly_canonical(data_directory, error);
    bool const inside = (!error && path_is_inside(resolved->existing, data_folder, FolderItself::Inside)) ||
                        office_runtime::resolve_path_in_projects(projects, resolved->existing.string()).has_value();
    if (!inside)
        return std::nullopt;
    return resolved->whole();
}

// Answers "source_changed" only after the transaction has succeeded; a failed write returns its
// error, so the verdict is not reported without being stored.
boost::asio::awaitable<Result<TrueSourceResolution>> mark_claims_source_changed(storage::StorageEngine const& storage,
                                                                                TrueSourceReference reference,
                                                                                std::string reference_id)
{
    std::vector<storage::SqlStatement> statements;
    statements.push_back({std::string(mark_claims_sql), {std::move(reference_id)}});
    auto written = co_await storage.writer().exec_transaction(std::move(statements));
    if (!written)
        co_return std::unexpected(std::move(written).error());
    co_return TrueSourceResolution{std::move(reference), VerificationVerdict::SourceChanged, true};
}

boost::asio::awaitable<Result<TrueSourceResolution>>
resolve_true_source_reference(shell::AppHandle& app, storage::StorageEngine const& storage,
                              project_context::LocalProjectPermissionState const& projects, std::string reference_id,
                              ResolveOptions options)
{
    // The query borrows reference_id because marking the claims may need it later. The read is
    // awaited in this same coroutine, whose frame holds the string.
    std::function<Result<ReferenceRow>(storage::Connection&)> query = [&reference_id](storage::Connection& c) {
        return read_reference_row(c, reference_id);
    };
    auto read = co_await storage.read<ReferenceRow>(std::move(query));
    auto row = CO_TRY(std::move(read));
    if (row.reference.kind != TrueSourceKind::LocalDocument)
        co_return unable(std::move(row.reference));

    auto path = allowed_document_path(projects, storage.data_directory(), row.canonical_locator);
    if (!path)
        co_return unable(std::move(row.reference));

    // A reader that throws is a background task that ended without a result: transient.
    auto read_document = [&options, &path]() -> DocumentRead {
        try {
            return options.read_document(*path);
        } catch (std::exception const&) {
            return std::unexpected(AppError::io(IoErrorKind::Other, "background task failed"));
        }
    };
    // Opening and reading a file can block, so the work goes through run_blocking.
    auto document = co_await run_blocking(storage.runtime(), read_document);
    auto bytes = CO_TRY(std::move(document));
    // CO_TRY has taken out the errors, so an empty value here means a definite change.
    if (!bytes) {
        auto marked = co_await mark_claims_source_changed(storage, std::move(row.reference), std::move(reference_id));
        co_return marked;
    }
    // Placed after the file check, so a vanished file marks its claims even when no body hash was
    // stored.
    if (!row.body_sha256)
        co_return unable(std::move(row.reference));
    if (sha256_hex(*bytes) != *row.body_sha256) {
        auto marked = co_await mark_claims_source_changed(storage, std::move(row.reference), std::move(reference_id));
        co_return marked;
    }

    std::optional<std::string> text;
    auto extension = file_extension(row.canonical_locator);
    // The extension comes from the stored locator, not from the resolved path, so the name of a
    // link decides and not that of its target.
    if (extension && is_valid_utf8(*extension)) {
        auto const lowered = ascii_lowercase(*extension);
        if (chat::is_convertible_document_ext(lowered)) {
            auto converted = co_await office_runtime::convert_with_markitdown(*path, app);
            text = CO_TRY(std::move(converted));
        } else if (std::ranges::find(plain_text_extensions, lowered) != std::ranges::end(plain_text_extensions)) {
            // Text that is not valid UTF-8 fails the command even though its hash matched.
            if (!is_valid_utf8(*bytes))
                co_return std::unexpected(AppError::io(IoErrorKind::Other, "stream did not contain valid UTF-8"));
            text = std::move(*bytes);
        }
    }
    // The text is also empty when the locator has no extension or one that neither branch handles.
    if (!text || row.reference.locator_kind != "line")
        co_return unable(std::move(row.reference));

    // These views point into text, which must not be moved or changed until the excerpt is built.
    auto const lines = split_document_lines(*text);
    auto range = parse_line_locator(row.reference.locator, lines.size());
    if (!range)
        co_return unable(std::move(row.reference));
    std::string excerpt;
    // A range of 3 to 5 reads indexes 2, 3 and 4 and puts two feeds between them. Joining with a
    // bare feed gives the same excerpt for CRLF and LF line ends within the range.
    for (auto line = range->start; line <= range->end; ++line) {
        if (line != range->start)
            excerpt += '\n';
        excerpt += lines[line - 1];
    }
    // The cut comes before the hash, so excerpt_sha256 has to be taken from text cut the same way.
    excerpt = truncate_chars(excerpt, max_excerpt_chars);
    if (sha256_hex(excerpt) != row.excerpt_sha256) {
        // The stored excerpt no longer matches the document, so it is left out of the answer.
        row.reference.excerpt.reset();
        co_return TrueSourceResolution{std::move(row.reference), VerificationVerdict::SourceChanged, true};
    }
    row.reference.excerpt = std::move(excerpt);
    co_return TrueSourceResolution{std::move(row.reference), VerificationVerdict::Supported, false};
}

} // namespace tarvex::true_sources
