// Start-up on an empty data directory.
// - BM_StartupToEndOfSetup: from the first event the program logs ("诊断日志已启用") to the last
//   event of set-up ("StorageEngine + ConfigService 已注入 AppState"), read from the program's
//   own diagnostics log.
// - BM_EmptyDataDirToFirstAnswer: from starting tarvex-invoke on an empty data directory to its
//   answer to the first command, beside BM_Sqlite3ShellMigrationsReference, the sqlite3 shell
//   building a fresh database from the same migrations in one transaction, their repetitions in
//   turns.
// - BM_FirstAnswerAlternatingWithShell: the same two alternately in each iteration.
// - BM_FilledDataDirToFirstAnswer/N: the start on a data directory that was started once and
//   then holds N files (50,000 and ten times as many) as a long-used one holds them, most in the
//   agents' workspaces and copied-in skills, some in the program's own folders with killed
//   writes' leftovers among them, beside BM_FilledDataDirToFirstAnswer/0, the same start with
//   no file to sweep or pass over: what the files add to the way to the first answer. Each
//   start's exit waits for the sweep, so every leftover must be gone after it; the same starts
//   also time their exit, from the closing of the program's input after its first answer to its
//   end, beside the exit of the start with no file: the sweep runs beside the first commands,
//   and what of it is left when the input closes lands there.
// The medians of each pair and their ratio (the reference's time over the program's: 1 is as
// fast as the reference) are printed at the end.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "benchmarks/paired_samples.hpp"
#include "e2e/process_runner.hpp"

extern char** environ;

namespace tarvex::testing {
namespace {

using Clock = std::chrono::system_clock;
namespace fs = std::filesystem;

// "2026-12-16T21:51:42.094711+00:00" -> seconds since the epoch, with the fraction.
double parse_timestamp(std::string const& text)
{
    std::tm parts{};
    std::istringstream in(text.substr(0, 19));
    in >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%S");
    double seconds = static_cast<double>(timegm(&parts));
    auto dot = text.find('.');
    auto plus = text.find('+', 19);
    if (dot != std::string::npos && plus != std::string::npos)
        seconds += std::stod("0" + text.substr(dot, plus - dot));
    return seconds;
}

void BM_StartupToEndOfSetup(benchmark::State& state)
{
    for (auto _ : state) {
        TempDir dir;
        auto run = invoke(dir.path(), {});
        if (run.exit_code != 0) {
            state.SkipWithError("tarvex-invoke failed");
            return;
        }
        std::ifstream log(dir.path() / "logs" / "tarvex-diagnostics.log");
        std::string line;
        double first = 0, last = 0;
        while (std::getline(log, line)) {
            auto event = nlohmann::json::parse(line);
            auto message = event.at("fields").at("message").get<std::string>();
            if (message == "诊断日志已启用")
                first = parse_timestamp(event.at("timestamp"));
            if (message == "StorageEngine + ConfigService 已注入 AppState")
                last = parse_timestamp(event.at("timestamp"));
        }
        state.SetIterationTime(last - first);
    }
}
BENCHMARK(BM_StartupToEndOfSetup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

struct Spawned {
    pid_t pid = -1;
    int in = -1;  // the child's standard input
    int out = -1; // its standard output
};

// Starts the program with standard input and output on pipes and standard error discarded (the
// program's console log would otherwise fill a pipe nobody reads).
Spawned spawn(std::vector<std::string> args, std::vector<std::string> extra_env)
{
    std::vector<std::string> env_texts(std::move(extra_env));
    for (char** entry = environ; *entry; ++entry)
        env_texts.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& text : env_texts)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& text : args)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    Spawned child;
    int spawned = ::posix_spawn(&child.pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (spawned != 0)
        throw std::runtime_error("spawn failed: " + args[0]);
    child.in = in_pipe[1];
    child.out = out_pipe[0];
    return child;
}

bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t wrote = ::write(fd, text.data(), text.size());
        if (wrote <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

// Reads the child's output until its first line (true) or its end (false), then closes its
// input, drains the rest and waits for it; the exit status must be 0.
bool first_line_then_end(Spawned const& child, Clock::time_point& first_line_at, Clock::time_point& ended_at)
{
    std::string out;
    bool got_line = false;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(child.out, buffer, sizeof buffer);
        if (got <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(got));
        if (!got_line && out.find('\n') != std::string::npos) {
            first_line_at = Clock::now();
            got_line = true;
            ::close(child.in);
        }
    }
    if (!got_line)
        ::close(child.in);
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ended_at = Clock::now();
    return got_line && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           out.substr(0, out.find('\n')).find("\"ok\"") != std::string::npos;
}

// Seconds of one start: to the first answer, and from the closing of the input after it to the
// process's end.
struct StartTimes {
    double first_answer = 0;
    double exit = 0;
};

// One start of tarvex-invoke on the data directory with one command, or none.
std::optional<StartTimes> time_to_first_answer(TempDir const& dir)
{
    auto started = Clock::now();
    auto child = spawn({tarvex_invoke_binary().string(), "--data-dir", dir.path().string()},
                       {"TARVEX_DIAGNOSTIC_LOG_DIR=" + (dir.path() / "logs").string(), "NO_COLOR=1"});
    write_all(child.in, command("get_app_info").dump() + "\n");
    Clock::time_point answered;
    Clock::time_point ended;
    if (!first_line_then_end(child, answered, ended))
        return std::nullopt;
    return StartTimes{std::chrono::duration<double>(answered - started).count(),
                      std::chrono::duration<double>(ended - answered).count()};
}

// The same on a fresh data directory.
std::optional<StartTimes> time_to_first_answer()
{
    TempDir dir;
    return time_to_first_answer(dir);
}

// A data directory started once (its database made), then given `files` files: nine in ten in
// the agents' workspaces, one in twenty in copied-in skills, the rest in the program's plugin
// icon cache, where `lay_leftovers()` lays one killed write's sibling per hundred files anew
// before each start.
class FilledDataDir {
public:
    explicit FilledDataDir(std::size_t files) : files_(files)
    {
        started_ = invoke(dir_.path(), {}).exit_code == 0;
        auto const lay_in = [](fs::path const& folder, std::size_t count, std::string const& stem) {
            for (std::size_t i = 0; i < count; ++i) {
                if (i % 100 == 0)
                    fs::create_directories(folder / std::to_string(i / 100));
                std::ofstream(folder / std::to_string(i / 100) / (stem + std::to_string(i))) << "x";
            }
        };
        lay_in(dir_.path() / "workspaces" / "0b7c6d3e-51f4-4c8a-9a57-3c2f1e0d9b8a", files / 10 * 9, "file-");
        lay_in(dir_.path() / "skills" / "copied-in", files / 20, "reference-");
        fs::create_directories(icons());
        for (std::size_t i = 0; i < files - files / 10 * 9 - files / 20; ++i)
            std::ofstream(icons() / (std::to_string(i) + ".png")) << "x";
    }

    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] TempDir const& dir() const { return dir_; }
    [[nodiscard]] fs::path icons() const { return dir_.path() / "plugin-market" / "icons"; }
    [[nodiscard]] std::string leftover(std::size_t i) const
    {
        auto digits = std::to_string(i);
        return "." + digits + ".png." + std::string(8 - std::min<std::size_t>(8, digits.size()), '0') + digits +
               "-51f4-4c8a-9a57-3c2f1e0d9b8a.tmp";
    }
    void lay_leftovers() const
    {
        for (std::size_t i = 0; i < files_ / 100; ++i)
            std::ofstream(icons() / leftover(i)) << "half";
    }
    [[nodiscard]] bool leftovers_gone() const
    {
        for (std::size_t i = 0; i < files_ / 100; ++i)
            if (fs::exists(icons() / leftover(i)))
                return false;
        return true;
    }

private:
    TempDir dir_;
    std::size_t files_;
    bool started_ = false;
};

FilledDataDir const& filled_data_dir(std::size_t files)
{
    static std::map<std::size_t, std::unique_ptr<FilledDataDir>> made;
    auto& dir = made[files];
    if (!dir)
        dir = std::make_unique<FilledDataDir>(files);
    return *dir;
}

std::string files_sample_name(std::size_t files) { return "first answer, " + std::to_string(files) + " files"; }
std::string exit_sample_name(std::size_t files) { return "exit, " + std::to_string(files) + " files"; }

void BM_EmptyDataDirToFirstAnswer(benchmark::State& state)
{
    ::signal(SIGPIPE, SIG_IGN);
    for (auto _ : state) {
        auto times = time_to_first_answer();
        if (!times) {
            state.SkipWithError("tarvex-invoke gave no answer");
            return;
        }
        benchmarks::record_sample(state, "empty data directory to first answer", times->first_answer);
    }
}
BENCHMARK(BM_EmptyDataDirToFirstAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FilledDataDirToFirstAnswer(benchmark::State& state)
{
    ::signal(SIGPIPE, SIG_IGN);
    auto const files = static_cast<std::size_t>(state.range(0));
    auto const& filled = filled_data_dir(files);
    if (!filled.started()) {
        state.SkipWithError("tarvex-invoke failed its first start");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        filled.lay_leftovers();
        state.ResumeTiming();
        auto times = time_to_first_answer(filled.dir());
        if (!times) {
            state.SkipWithError("tarvex-invoke gave no answer");
            return;
        }
        if (!filled.leftovers_gone()) {
            state.SkipWithError("a killed write's leftover survived the start");
            return;
        }
        benchmarks::record_sample(state, files_sample_name(files), times->first_answer);
        benchmarks::keep_sample(exit_sample_name(files), times->exit);
    }
}
BENCHMARK(BM_FilledDataDirToFirstAnswer)
    ->Arg(0)
    ->Arg(50'000)
    ->Arg(500'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Every migration of the program, in version order, as one transaction for the sqlite3 shell.
std::string migrations_script()
{
    std::vector<fs::path> files;
    for (auto const& entry : fs::directory_iterator(TARVEX_MIGRATIONS_DIR))
        if (entry.path().extension() == ".sql")
            files.push_back(entry.path());
    std::ranges::sort(files);
    // The journal mode can only change outside a transaction; the program sets it first too.
    std::string script = "PRAGMA journal_mode=WAL;\nBEGIN;\n";
    for (auto const& file : files) {
        std::ifstream in(file);
        script.append(std::istreambuf_iterator<char>(in), {});
        script += "\n";
    }
    script += "COMMIT;\n";
    return script;
}

// Seconds of the sqlite3 shell building a fresh database from the script, or none.
std::optional<double> time_shell_migrations(std::string const& script)
{
    TempDir dir;
    auto started = Clock::now();
    auto child = spawn({TARVEX_SQLITE3_SHELL, "-bail", (dir.path() / "tarvex.db").string()}, {});
    write_all(child.in, script);
    ::close(child.in);
    std::string out;
    char buffer[4096];
    for (ssize_t got; (got = ::read(child.out, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(got));
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    auto ended = Clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return std::chrono::duration<double>(ended - started).count();
}

void BM_Sqlite3ShellMigrationsReference(benchmark::State& state)
{
    ::signal(SIGPIPE, SIG_IGN);
    auto const script = migrations_script();
    for (auto _ : state) {
        auto seconds = time_shell_migrations(script);
        if (!seconds) {
            state.SkipWithError("the sqlite3 shell failed on the migrations");
            return;
        }
        benchmarks::record_sample(state, "sqlite3 shell, same migrations in one transaction", *seconds);
    }
}
BENCHMARK(BM_Sqlite3ShellMigrationsReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The same two, one after the other in each iteration, so that a load that comes and goes
// during the run weighs on both sides alike within one iteration too.
void BM_FirstAnswerAlternatingWithShell(benchmark::State& state)
{
    ::signal(SIGPIPE, SIG_IGN);
    auto const script = migrations_script();
    for (auto _ : state) {
        auto answer = time_to_first_answer();
        auto reference = time_shell_migrations(script);
        if (!answer || !reference) {
            state.SkipWithError("tarvex-invoke or the sqlite3 shell failed");
            return;
        }
        benchmarks::record_sample(state, "first answer, alternating with the shell", answer->first_answer);
        benchmarks::keep_sample("the shell, alternating", *reference);
    }
}
BENCHMARK(BM_FirstAnswerAlternatingWithShell)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
} // namespace tarvex::testing

int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(
        argc, argv, tarvex::benchmarks::SampleUnit::Milliseconds,
        {{"empty data directory to first answer", "sqlite3 shell, same migrations in one transaction"},
         {"first answer, alternating with the shell", "the shell, alternating"},
         {tarvex::testing::files_sample_name(50'000), tarvex::testing::files_sample_name(0)},
         {tarvex::testing::files_sample_name(500'000), tarvex::testing::files_sample_name(0)},
         {tarvex::testing::exit_sample_name(50'000), tarvex::testing::exit_sample_name(0)},
         {tarvex::testing::exit_sample_name(500'000), tarvex::testing::exit_sample_name(0)}});
}
