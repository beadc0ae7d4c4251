/*
 * Carries out one named office request. The entry function has the tool prepared, bundles it with
 * the request's JSON and the project permissions into a Call, and passes that by reference to the
 * action its table lists under the name. An action that takes files first resolves their names
 * against the projects, then runs the tool and turns what it printed or wrote into a JSON result
 * carrying the engine version. Actions with an output create that file before the tool writes it
 * and test it afterwards. Parsed views are kept on disk under a key that includes the document's
 * digest, so a repeated inspection can answer without a run.
 */
#include "office_runtime/office_operations.hpp"

// Every action keeps two rules:
// (1) Every path handed to the tool has passed the project check, and is handed over in the
//     canonical form that passed. A link swapped inside a project after the check is not caught.
// (2) An output ("render", "batch_edit") is created here with O_EXCL before the tool writes it, so
//     the file deleted after a failure is always ours, never one that appeared after the check.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/async.hpp"
#include "core/file_descriptor.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/scope_guard.hpp"
#include "core/store_files.hpp"
#include "core/text.hpp"
#include "office_runtime/office_command_line.hpp"
#include "office_runtime/office_manifest.hpp"
#include "office_runtime/office_process.hpp"
#include "office_runtime/path_policy.hpp"
#include "platform/paths.hpp"
#include "platform/shell/app_handle.hpp"
#include "project_context/project_permissions.hpp"
#include "python_runtime/doc_ai_pack.hpp"

namespace tarvex::office_runtime {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A document read whole for its digest; office documents are far below this.
constexpr std::size_t max_office_document_bytes = std::size_t{1} << 31;

// What an action gets to work with. Three members are references, so what they name must outlive
// the action's suspensions; the prepared runtime is held by value.
struct Call {
    shell::AppHandle& app;
    project_context::LocalProjectPermissionState const& projects;
    PreparedOfficeRuntime runtime;
    // An object by the time an action sees it, because the entry function replaces anything else
    // by an empty one. That is why actions can call find on it directly.
    json const& input;
};

using Action = asio::awaitable<Result<json>> (*)(Call&);

// This kind is for requests refused as asked, such as an existing output or an unknown field; the
// next one is for the tool, its output or the local environment letting the run down.
AppError invalid(std::string text) { return AppError::invalid_input(std::move(text)); }
AppError other(std::string text) { return AppError::other(std::move(text)); }

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// Used on the way out of failures, so its own error is dropped and the caller's stays the one
// reported. A missing path is no error either, which lets a guard run after the file was already
// removed or renamed.
void remove_quietly(fs::path const& path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Nothing means missing, unreadable to stat or not a regular file, while 0 means an existing empty
// file; render depends on that difference. stat follows a link to its target.
std::optional<std::uint64_t> regular_file_size(fs::path const& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

std::string path_text(fs::path const& path) { return utf8_lossy(path.string()); }

// Whether a file the run wrote holds a byte other than ASCII white space; read a block at a time.
bool holds_more_than_white_space(fs::path const& path)
{
    // A link in the last component is refused, and the descriptor is not inherited by a tool
    // process started meanwhile. A file that cannot be opened counts as blank.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0)
        return false;
    std::array<char, 64 * 1024> block{};
    for (;;) {
        auto got = ::read(file.get(), block.data(), block.size());
        // A signal can interrupt the read before any data came; that is neither the end nor a
        // failure, so the read is repeated.
        if (got < 0 && errno == EINTR)
            continue;
        // End of file and a read error both end the search with no. The test must precede the cast
        // below, which would turn -1 into a huge length.
        if (got <= 0)
            return false;
        for (auto c : std::string_view(block.data(), static_cast<std::size_t>(got)))
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v')
                return true;
    }
}

// Claims the output name for this call (2).
Result<void> claim_output(fs::path const& output)
{
    auto created = write_new_file(output, {});
    // Only the name being taken becomes a refusal of the request; a full disk or a missing folder
    // keeps its own io error.
    if (!created && created.error().io_kind() == IoErrorKind::AlreadyExists)
        return std::unexpected(invalid("office_output_must_be_new_copy"));
    return created;
}

// The braces fill the request by position, so the order here follows the request's fields. The
// optional ones start unset, and callers assign what they need, such as the folder, input and
// timeout in slatework.
OfficeProcessRequest tool_run(Call const& call, std::vector<std::string> arguments)
{
    return {call.runtime.executable, std::move(arguments), std::nullopt, std::nullopt, std::nullopt};
}

// Starts no tool process: the answer is worked out from the request, the version and whether the
// writers are there. A failed writer check counts as no writers instead of failing the route.
asio::awaitable<Result<json>> route(Call& call)
{
    bool const writers = python_runtime::check_doc_ai_office_writers(call.app).value_or(false);
    co_return route_office_task(call.input, writers, call.runtime.version);
}

struct InputAndOutput {
    fs::path input;
    fs::path output;
};

// The document named by `input_key` and a new output inside the projects named by "outputPath".
Result<InputAndOutput> document_and_new_output(Call const& call, std::string_view input_key)
{
    // The input is settled first, so a request with both names wrong reports the input's error.
    auto input = TRY(check_office_document_format(call.projects, TRY(require_input_text(call.input, input_key))));
    auto output = TRY(resolve_output_in_projects(call.projects, TRY(require_input_text(call.input, "outputPath"))));
    // Checks the name without creating anything. A file that appears between this and the
    // exclusive create is still caught there.
    TRY(ensure_new_output_copy(input, output));
    return InputAndOutput{std::move(input), std::move(output)};
}

asio::awaitable<Result<json>> render(Call& call)
{
    auto paths = document_and_new_output(call, "path");
    auto [input, output] = CO_TRY(std::move(paths));
    auto format = call.input.is_object() ? call.input.find("format") : call.input.end();
    // Only the exact string "svg" selects SVG; a missing format, another string or a non-string
    // value all give HTML.
    bool const svg = format != call.input.end() && *format == "svg";
    // Tested before the output is claimed, so this refusal leaves no empty file behind.
    if (svg && lowercase_extension(input) != "pptx")
        co_return std::unexpected(invalid("office_render_svg_requires_pptx"));
    CO_TRY(claim_output(output));
    // Set up only after the claim succeeded; placed earlier, it would delete somebody else's file
    // when the name was already taken. From here every early return removes the output until the
    // guard is released.
    ScopeGuard remove_output([&] { remove_quietly(output); });

    std::vector<std::string> arguments{"view", path_text(input), svg ? "svg" : "html", "--out", path_text(output)};
    auto request = tool_run(call, std::move(arguments));
    // The tool may print the SVG instead of writing it: what it prints goes, as it comes, to a
    // hidden sibling of the output (the form a later write of the name clears after a kill), and
    // takes the output's place when the tool left that empty. Nobody reads what an HTML render
    // prints.
    auto const printed = new_hidden_sibling(output);
    ScopeGuard remove_printed([&] { remove_quietly(printed); });
    request.stdout_use = svg ? child::OutputUse::ToFile : child::OutputUse::Drained;
    if (svg)
        request.stdout_file = printed;
    auto ran = co_await run_office_process(std::move(request));
    auto run = CO_TRY(std::move(ran));
    trace_office_stage_timing("render", run.elapsed_ms, false);
    // A vanished output gives no size, which does not equal 0, so only an output still there and
    // empty is replaced. For example, with 0 bytes in the output and 5000 bytes of SVG printed,
    // the rename makes the output 5000 bytes. If only blank lines were printed, it stays empty and
    // fails below.
    if (svg && regular_file_size(output) == 0 && holds_more_than_white_space(printed)) {
        if (::rename(printed.c_str(), output.c_str()) != 0)
            co_return std::unexpected(AppError::io_from_errno(errno));
    }
    // Measured after the possible rename, so the size reported is that of the final file.
    auto size = regular_file_size(output);
    // A tool that reports success but leaves nothing, or an empty file, has still failed to
    // render.
    if (!run.success || !size || *size == 0)
        co_return std::unexpected(other("office_render_failed: " + run.stderr_text));
    // The result is certain now; without this the guard would delete the finished output on
    // return.
    remove_output.release();
    co_return json{{"outputPath", path_text(output)},
                   {"bytes", *size},
                   {"elapsedMs", run.elapsed_ms},
                   {"engineVersion", call.runtime.version}};
}

// Reports on a document without creating an output. The exit status is judged before the text, so
// a failed run gives the tool's error text and not a complaint about its JSON.
asio::awaitable<Result<json>> validate(Call& call)
{
    auto path = require_input_text(call.input, "path");
    auto document = CO_TRY(check_office_document_format(call.projects, CO_TRY(std::move(path))));
    auto ran = co_await validate_office_file(call.runtime.executable, document);
    auto run = CO_TRY(std::move(ran));
    if (!run.success)
        co_return std::unexpected(other("office_validate_failed: " + trimmed(run.stderr_text)));
    auto parsed = parse_json_text(run.stdout_text);
    if (!parsed)
        co_return std::unexpected(other("office_validate_output_invalid: " + parsed.error().message));
    co_return json{{"result", std::move(*parsed)}, {"elapsedMs", run.elapsed_ms}, {"engineVersion", call.runtime.version}};
}

// A value that names a file: absolute, holding "/", or "..".
bool names_a_path(std::string_view value) { return value.starts_with('/') || value.find('/') != std::string_view::npos || value == ".."; }

// The argument with its path part checked (1): resolved against the run's folder when relative,
// and handed over in canonical form. Without a folder of the caller's, a relative path has
// nothing inside the projects to stand on.
Result<std::string> checked_argument(Call const& call, std::string const& argument,
                                     std::optional<fs::path> const& cwd)
{
    std::string prefix;
    std::string_view value = argument;
    // Splits at the first "=", so "--out=a/b=c" gives the prefix "--out=" and the value "a/b=c".
    // An option without "=" is looked at whole.
    if (argument.starts_with("--"))
        if (auto equals = argument.find('='); equals != std::string::npos) {
            prefix = argument.substr(0, equals + 1);
            value = std::string_view(argument).substr(equals + 1);
        }
    // The tool writes where its arguments say, beyond core's writes: no argument may name one
    // of the program's own store files, a bare name in the run's folder included.
    if (!names_a_path(value)) {
        if (cwd && !value.empty())
            TRY(refuse_store_file(*cwd / std::string(value)));
        // Returned untouched, since a bare word may just as well be a subcommand or a plain value.
        // With the folder /p, "--out=notes.json" is checked as /p/notes.json but still passed as
        // written.
        return argument;
    }
    fs::path path(value);
    if (!path.is_absolute()) {
        if (!cwd)
            return std::unexpected(invalid("office_runtime_working_directory_invalid"));
        path = *cwd / path;
    }
    // Resolution comes before the store file test, so that test sees the real target and not a
    // spelling with ".." or a link in it.
    auto resolved = TRY(resolve_path_in_projects(call.projects, path.string()));
    TRY(refuse_store_file(resolved));
    // The option name goes back in front: with the folder /p/a, "--out=../b.docx" becomes
    // "--out=/p/b.docx" if no links are involved.
    return prefix + resolved.string();
}

asio::awaitable<Result<json>> slatework(Call& call)
{
    auto parsed = parse_office_argv(call.input);
    auto arguments = CO_TRY(std::move(parsed));
    std::optional<fs::path> cwd;
    // A missing, non-string or blank folder counts as not given, and the run then gets a scratch
    // folder.
    if (auto given = call.input.find("cwd"); given != call.input.end() && given->is_string() &&
                                             !trim_unicode_whitespace(given->get_ref<std::string const&>()).empty()) {
        auto folder = CO_TRY(resolve_path_in_projects(call.projects, trimmed(given->get_ref<std::string const&>())));
        std::error_code error;
        if (!fs::is_directory(folder, error))
            co_return std::unexpected(invalid("office_runtime_working_directory_invalid"));
        cwd = std::move(folder);
    }
    // Needs the folder settled above, since relative paths are joined to it. The first argument
    // refused ends the action before anything is started.
    for (auto& argument : arguments)
        argument = CO_TRY(checked_argument(call, argument, cwd));

    auto request = tool_run(call, std::move(arguments));
    // The run's own folder goes when the run does; one a killed program left, the next start takes.
    std::optional<install::StagingFolder> scratch;
    if (cwd) {
        request.working_directory = cwd;
    } else {
        auto made = platform::make_scratch_folder("office-run-");
        request.working_directory = scratch.emplace(CO_TRY(std::move(made))).path();
    }
    if (auto stdin_text = call.input.find("stdin"); stdin_text != call.input.end() && stdin_text->is_string())
        request.input = stdin_text->get<std::string>();
    // Negative, fractional and non-numeric values are ignored, leaving the timeout unset. The cap
    // of 86400 seconds, one day, is applied before the conversion, so a huge number cannot
    // overflow the duration: 100000 becomes 86400.
    if (auto seconds = call.input.find("timeoutSeconds"); seconds != call.input.end() && seconds->is_number_unsigned())
        request.timeout = std::chrono::seconds(std::min<std::uint64_t>(seconds->get<std::uint64_t>(), 86'400));

    auto ran = co_await run_office_command(std::move(request));
    auto run = CO_TRY(std::move(ran));
    // A command that ran and failed is an answer here, not an error: the caller gets success false
    // with both streams. The exit code is null when the run has none.
    co_return json{{"success", run.success},
                   {"exitCode", run.exit_code ? json(*run.exit_code) : json(nullptr)},
                   {"stdout", run.stdout_text},
                   {"stderr", run.stderr_text},
                   {"elapsedMs", run.elapsed_ms},
                   {"engineVersion", call.runtime.version}};
}

asio::awaitable<Result<json>> inspect(Call& call)
{
    auto path = require_input_text(call.input, "path");
    auto document = CO_TRY(check_office_document_format(call.projects, CO_TRY(std::move(path))));
    auto mode = call.input.find("mode");
    // The cache key takes the mode as given, while the tool is asked only for a view from the
    // fixed list. A mode "foo" therefore shows the outline but has its own cache entry; a missing
    // mode shares the one of "outline".
    std::string const key_mode = mode != call.input.end() && mode->is_string() ? mode->get<std::string>() : "outline";
    std::string const view = key_mode == "text" || key_mode == "stats" || key_mode == "issues" ? key_mode : "outline";
    // Finding the name takes the document's digest, which means reading it whole, so it is done as
    // blocking work. The lambda may capture by reference because this coroutine waits for it.
    auto named = co_await run_blocking(call.app.runtime(), [&] {
        return office_runtime_parse_cache_path(call.app, document, call.runtime.version, key_mode);
    });
    auto cache_file = CO_TRY(std::move(named));

    // Nothing distinguishes a missing entry from an unreadable or unparsable one; all of them lead
    // to a fresh parse, whose result replaces the entry.
    auto cached = co_await run_blocking(call.app.runtime(), [&]() -> std::optional<json> {
        auto bytes = read_regular_file(cache_file, max_office_document_bytes);
        return bytes ? parse_json(*bytes) : std::nullopt;
    });
    if (cached) {
        trace_office_stage_timing("parse", 0, true);
        log::info("tarvex::tools::tool_plugins", "Office parse cache reused",
                  {{"event", "office_runtime.parse_cache_hit"}});
        co_return json{{"result", std::move(*cached)}, {"elapsedMs", 0}, {"cacheHit", true},
                       {"engineVersion", call.runtime.version}};
    }

    std::vector<std::string> arguments{"view", path_text(document), view, "--json"};
    auto ran = co_await run_office_process(tool_run(call, std::move(arguments)));
    auto run = CO_TRY(std::move(ran));
    trace_office_stage_timing("parse", run.elapsed_ms, false);
    // A failed run or output that is not JSON returns here, before the store, so failures never
    // enter the cache.
    auto value = CO_TRY(office_output_json(run));
    // The view is good whether or not it could be kept: a failed store is logged, not returned.
    auto stored = co_await run_blocking(call.app.runtime(), [&]() -> Result<void> {
        auto folder = cache_file.parent_path();
        std::error_code error;
        fs::create_directories(folder, error);
        if (error)
            return std::unexpected(AppError::io_from_errno(error.value()));
        // A cache: a view read back broken is parsed again.
        TRY(write_file_atomically(cache_file, value.dump(), 0600, FileDurability::Rebuildable));
        // Pruned after the write, so the new entry is counted in the limit.
        prune_office_parse_cache(folder);
        return {};
    });
    if (!stored)
        log::warn("tarvex::office_runtime", "Office parse cache store failed",
                  {{"event", "office_runtime.parse_cache_store_failed"}, {"error", format_app_error(stored.error())}});
    // The value is moved only now; the store above reads it by reference and has finished.
    co_return json{{"result", std::move(value)}, {"elapsedMs", run.elapsed_ms}, {"cacheHit", false},
                   {"engineVersion", call.runtime.version}};
}

// The batch command is given the copy's path and never the source's. The source is read and
// validated first, copied, edited as the copy, then read again, and the two validation reports are
// compared last.
asio::awaitable<Result<json>> batch_edit(Call& call)
{
    auto paths = document_and_new_output(call, "inputPath");
    auto [input, output] = CO_TRY(std::move(paths));
    // Compared in lower case, so "A.DOCX" to "b.docx" passes and "a.docx" to "b.xlsx" does not.
    if (lowercase_extension(input) != lowercase_extension(output))
        co_return std::unexpected(invalid("office_output_format_mismatch"));
    auto operations = call.input.find("operations");
    if (operations == call.input.end() || !operations->is_array())
        co_return std::unexpected(invalid("operations 必须是数组"));
    // The whole list is checked before any file is created or process started, so a bad last
    // operation costs nothing.
    CO_TRY(validate_office_operations(*operations));

    auto read = co_await run_blocking(call.app.runtime(), [&] { return read_regular_file(input, max_office_document_bytes); });
    auto source = CO_TRY(std::move(read));
    // The copy below is written from these same bytes, so digest and copy describe one state of
    // the source even if the file changes in between.
    auto const source_digest = content_sha256_hex(source);
    auto validated_input = co_await validate_office_file(call.runtime.executable, input);
    auto input_report = CO_TRY(std::move(validated_input));
    // The source must pass validation before the edit; its report is kept as the baseline for the
    // copy's.
    if (!input_report.success)
        co_return std::unexpected(other("office_input_validation_failed: " + trimmed(input_report.stderr_text)));

    // (2) The copy is made only where nothing is.
    auto copied = co_await run_blocking(call.app.runtime(), [&] { return write_new_file(output, source, 0644); });
    if (!copied && copied.error().io_kind() == IoErrorKind::AlreadyExists)
        co_return std::unexpected(invalid("office_output_must_be_new_copy"));
    CO_TRY(std::move(copied));
    auto local = call.app.app_local_data_dir();
    if (!local)
        co_return std::unexpected(other("office_runtime_cache_unavailable: local data directory unavailable"));
    auto const work = *local / "office-runtime";
    std::error_code error;
    fs::create_directories(work, error);
    if (error)
        co_return std::unexpected(AppError::io_from_errno(error.value()));
    // A fresh name for each call keeps simultaneous edits from sharing an operations file.
    auto const operations_file = work / ("batch-" + new_uuid_v4() + ".json");
    // Armed before the write, so a partly written file is removed too.
    ScopeGuard remove_operations([&] { remove_quietly(operations_file); });
    CO_TRY(write_new_file(operations_file, operations->dump(), 0600));

    std::vector<std::string> arguments{"batch", path_text(output), "--input", path_text(operations_file),
                                       "--stop-on-error", "--json"};
    auto batched = co_await run_office_process(tool_run(call, std::move(arguments)));
    // Not needed once the tool has ended, so it goes before the slower validation; the guard's
    // second removal then finds nothing, which is harmless.
    remove_quietly(operations_file);
    if (!batched) {
        remove_quietly(output);
        co_return std::unexpected(std::move(batched).error());
    }
    trace_office_stage_timing("write", batched->elapsed_ms, false);
    if (!batched->success) {
        remove_quietly(output);
        co_return std::unexpected(other("office_batch_edit_failed: " + batched->stderr_text));
    }
    auto validated_copy = co_await validate_office_file(call.runtime.executable, output);
    auto copy_report = CO_TRY(std::move(validated_copy));

    auto again = co_await run_blocking(call.app.runtime(), [&] { return read_regular_file(input, max_office_document_bytes); });
    // Compares content, not times: a source rewritten with identical bytes passes, and one changed
    // byte fails the call.
    if (content_sha256_hex(CO_TRY(std::move(again))) != source_digest)
        co_return std::unexpected(AppError::security_violation("office_source_changed"));
    auto size = regular_file_size(output);
    if (!size || *size == 0)
        co_return std::unexpected(other("office_output_empty"));
    auto input_errors = parse_json_text(input_report.stdout_text);
    if (!input_errors)
        co_return std::unexpected(other("office_validate_output_invalid: " + input_errors.error().message));
    auto copy_errors = parse_json_text(copy_report.stdout_text);
    if (!copy_errors)
        co_return std::unexpected(other("office_validate_output_invalid: " + copy_errors.error().message));
    // Only an increase counts, as the source may already have errors. With 2 in the source, a copy
    // with 2 is accepted and one with 3 is removed and refused.
    if (count_validation_errors(*copy_errors) > count_validation_errors(*input_errors)) {
        remove_quietly(output);
        co_return std::unexpected(other("office_validation_regression"));
    }
    // Success was already decided by the run itself, so batch output that is not JSON is replaced
    // by a plain success object instead of failing a finished edit.
    auto batch = parse_json(batched->stdout_text).value_or(json{{"success", true}});
    co_return json{{"outputPath", path_text(output)},
                   {"bytes", *size},
                   {"batch", std::move(batch)},
                   {"validation", std::move(*copy_errors)},
                   {"elapsedMs", {{"write", batched->elapsed_ms}, {"validate", copy_report.elapsed_ms}}},
                   {"engineVersion", call.runtime.version}};
}

struct NamedAction {
    std::string_view name;
    Action run;
};

// The operation names callers may use, matched exactly, case included. A new action can be reached
// only once it has an entry here.
constexpr NamedAction actions[] = {
    {"route", &route},         {"render", &render},       {"inspect", &inspect},
    {"validate", &validate},   {"slatework", &slatework}, {"batch_edit", &batch_edit},
};

// The keys an operation may have. One outside this list refuses the whole batch, so a misspelt
// field is reported instead of being passed on to the tool.
constexpr std::string_view allowed_operation_keys[] = {"command", "path",  "type",  "from",   "to",
                                                       "props",   "after", "index", "parent", "before"};
constexpr std::string_view operation_commands[] = {"add", "set", "move", "swap", "remove"};

// The array size is deduced, so both lists can be passed without a separate count.
template <std::size_t N>
bool listed(std::string_view const (&names)[N], std::string_view name)
{
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

} // namespace

// The request and the operation name are held by value and live as long as the coroutine; the
// application handle and the permissions are references the caller must keep alive until it ends.
asio::awaitable<Result<json>> execute_office_operations(json arguments, shell::AppHandle& app,
                                                         project_context::LocalProjectPermissionState const& projects,
                                                         std::string operation)
{
    // Comes before the name is looked up, so without a working tool even an unknown operation
    // reports the tool's error.
    auto prepared = co_await prepare_office_runtime(app);
    auto runtime = CO_TRY(std::move(prepared));
    // Turns null, an array or a scalar into a request with no fields, so an action reports what is
    // missing instead of failing on the type.
    if (!arguments.is_object())
        arguments = json::object();
    Call call{app, projects, std::move(runtime), arguments};
    for (auto const& action : actions)
        if (action.name == operation) {
            auto done = co_await action.run(call);
            co_return done;
        }
    co_return std::unexpected(invalid("unknown_office_operation"));
}

// Counts levels of non-empty containers below the starting depth. From 0, {"a":{"b":1}} gives 2,
// {"a":[]} gives 1, and a scalar or {} gives 0.
std::size_t json_nesting_depth(json const& value, std::size_t depth)
{
    if (!value.is_structured() || value.empty())
        return depth;
    std::size_t deepest = depth;
    for (auto const& member : value)
        deepest = std::max(deepest, json_nesting_depth(member, depth + 1));
    return deepest;
}

// Stops at the first broken rule, so an error says nothing about later operations. The caller has
// already made sure the value is an array. Apart from the command, field values are not checked
// for type; "props" is limited only in depth.
Result<void> validate_office_operations(json const& operations)
{
    if (operations.empty() || operations.size() > max_office_operations)
        return std::unexpected(invalid("office_operations_count_invalid"));
    for (auto const& operation : operations) {
        if (!operation.is_object())
            return std::unexpected(invalid("office_operation_must_be_object"));
        auto command = operation.find("command");
        if (command == operation.end() || !command->is_string() ||
            !listed(operation_commands, command->get_ref<std::string const&>()))
            return std::unexpected(invalid("office_operation_command_invalid"));
        for (auto const& [key, value] : operation.items())
            if (!listed(allowed_operation_keys, key))
                return std::unexpected(invalid("office_operation_field_invalid"));
        if (auto props = operation.find("props");
            props != operation.end() && json_nesting_depth(*props, 0) > max_office_props_depth)
            return std::unexpected(invalid("office_operation_too_deep"));
    }
    return {};
}

// The sources have an order: an "errors" array, then an unsigned "errorCount", then the same
// search inside "data". {"errors":[1,2],"errorCount":5} gives 2, and {"data":{"errorCount":3}}
// gives 3. A report with none of them counts as 0.
std::uint64_t count_validation_errors(json const& report)
{
    if (!report.is_object())
        return 0;
    if (auto errors = report.find("errors"); errors != report.end() && errors->is_array())
        return errors->size();
    if (auto count = report.find("errorCount"); count != report.end() && count->is_number_unsigned())
        return count->get<std::uint64_t>();
    if (auto data = report.find("data"); data != report.end())
        return count_validation_errors(*data);
    return 0;
}

Result<std::vector<std::string>> parse_office_argv(json const& input)
{
    // "argv" wins over "command" when it has elements. Null or an empty array falls through to
    // "command", but any other type is an error even if a usable "command" is present.
    if (auto argv = input.find("argv"); argv != input.end() && !argv->is_null()) {
        if (!argv->is_array())
            return std::unexpected(invalid("office_runtime_argv_must_be_string_array"));
        if (!argv->empty())
            return strip_office_program_name(TRY(office_argv_strings(*argv)));
    }
    if (auto command = input.find("command"); command != input.end() && command->is_string())
        if (auto text = trim_unicode_whitespace(command->get_ref<std::string const&>()); !text.empty())
            return split_office_command_line(text);
    return std::unexpected(invalid("缺少 command"));
}

// Checks the exit status first, so JSON printed by a failed run is not taken for a result.
Result<json> office_output_json(OfficeProcessOutput const& output)
{
    if (!output.success)
        return std::unexpected(other("office_runtime_command_failed: " + output.stderr_text));
    auto parsed = parse_json_text(output.stdout_text);
    if (!parsed)
        return std::unexpected(other("office_runtime_invalid_json: " + parsed.error().message));
    return std::move(*parsed);
}

void prune_office_parse_cache(fs::path const& folder)
{
    struct Entry {
        std::optional<fs::file_time_type> modified;
        std::string name;
        fs::path path;
    };
    std::vector<Entry> files;
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    // A folder that cannot be listed is left as it is; pruning reports nothing to its caller.
    if (error)
        return;
    for (auto const& entry : listing) {
        std::error_code entry_error;
        if (!entry.is_regular_file(entry_error) || entry_error)
            continue;
        std::error_code time_error;
        auto modified = fs::last_write_time(entry.path(), time_error);
        // A file whose time cannot be read is still counted, with no time, so it cannot escape the
        // limit.
        files.push_back({time_error ? std::nullopt : std::optional(modified), entry.path().filename().string(),
                         entry.path()});
    }
    if (files.size() <= max_office_parse_cache_files)
        return;
    // Puts the files to remove in front: those without a time, then the oldest first. Equal times
    // are ordered by name, so the choice does not depend on the listing order.
    std::sort(files.begin(), files.end(), [](Entry const& a, Entry const& b) {
        if (a.modified != b.modified)
            return !a.modified || (b.modified && *a.modified < *b.modified);
        return a.name < b.name;
    });
    // The early return above keeps this subtraction from wrapping below zero. With three files
    // over the limit, the first three of the sorted list go.
    for (std::size_t i = 0; i < files.size() - max_office_parse_cache_files; ++i)
        remove_quietly(files[i].path);
}

} // namespace tarvex::office_runtime
