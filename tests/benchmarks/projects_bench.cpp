// Project benchmarks, each beside a reference doing the same raw work in the same run: a lease
// prepare with 1,000 workspace folders present (against listing them and reading each lease
// file), the project list of 100 projects (against its SELECT alone), and the allowed-path check
// with 50 roots and a path 10 levels deep (against realpath alone). The medians of each pair and
// their ratio (reference time over ours: 1 is as fast as the reference) are printed at the end.

#include <benchmark/benchmark.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "benchmarks/paired_samples.hpp"
#include "core/ids.hpp"
#include "core/runtime.hpp"
#include "project_context/project_permissions.hpp"
#include "project_context/project_service.hpp"
#include "project_context/session_leases.hpp"
#include "project_context/session_workspaces.hpp"
#include "storage/storage.hpp"

namespace {

using namespace tarvex;
namespace fs = std::filesystem;
namespace pc = tarvex::project_context;
using nlohmann::json;
using Clock = benchmarks::SampleClock;

// Starts the coroutine on the runtime and blocks the calling thread until it ends; an exception
// thrown inside comes out of get(). Call it only from outside the runtime's threads, since a
// blocked one could be the thread the task needs.
template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task)
{
    return boost::asio::co_spawn(runtime.io(), std::move(task), boost::asio::use_future).get();
}

// Holds the data for all three pairs in one folder with one database: leases, projects and granted
// roots. Each benchmark uses its own part, but they share the storage engine and the runtime.
struct Fixture {
    Fixture()
    {
        directory = fs::temp_directory_path() / ("tarvex-projects-bench-" + std::to_string(::getpid()));
        fs::remove_all(directory);
        fs::create_directories(directory);
        // Resolves links in the temporary path, so that the stored project folders, the roots and
        // the checked path all start with the same real prefix. The folder must exist by now,
        // because canonical fails on a missing one.
        directory = fs::canonical(directory);
        engine = *storage::StorageEngine::open_in_directory(runtime, directory);
        // 1,000 open leases without sessions: the sweep reads each and keeps each.
        for (int i = 0; i < 1000; ++i) {
            // The same id names the folder and goes into the lease text. The expiry in 2099 keeps
            // the lease open however often the sweep runs, so the number of folders holds at
            // 1,000.
            auto id = new_uuid_v4();
            auto folder = pc::session_workspace_dir(directory, id);
            fs::create_directories(folder);
            std::ofstream(folder / pc::session_lease_file_name)
                << pc::session_lease_file_text(id, "2026-01-01T00:00:00+00:00", "2099-01-01T00:00:00+00:00");
        }
        // 100 projects whose folders exist, as the list grants each root again.
        for (int i = 0; i < 100; ++i) {
            // The folder is created before its row is inserted, so the root path stored for a
            // project exists from the start.
            auto folder = directory / "projects" / ("p" + std::to_string(i));
            fs::create_directories(folder);
            // Each project is last opened i minutes before now: p0 just now, p5 with the modifier
            // "-5 minutes". The sort by last opening thus has distinct keys to work on. The owner
            // 'u' must be the one both list benchmarks ask for.
            auto inserted = run(runtime, engine->writer().exec_raw_with_params(
                                             "INSERT INTO chat_projects (id, owner_user_id, name, root_path, "
                                             "last_opened_at) VALUES (?, 'u', ?, ?, datetime('now', ?))",
                                             {json("p" + std::to_string(i)), json("p" + std::to_string(i)),
                                              json(folder.string()), json("-" + std::to_string(i) + " minutes")}));
            // A failed insert stops the fixture, as a shorter list would make the benchmarks
            // compare less work than they claim.
            if (!inserted)
                throw std::runtime_error(format_app_error(inserted.error()));
        }
        // 50 roots; the checked path lies 10 levels below the last.
        for (int i = 0; i < 50; ++i) {
            auto root = directory / "roots" / ("root-" + std::to_string(i));
            fs::create_directories(root);
            roots.grant_root(root);
        }
        // Root-49 is the last root granted, so the path belongs to just one of the 50 and lies
        // outside the other 49. Its full tail is level0 to level9.
        deep = directory / "roots" / "root-49";
        for (int i = 0; i < 10; ++i)
            deep /= "level" + std::to_string(i);
        fs::create_directories(deep);
    }
    // The engine is closed before its folder is deleted, so the database files are not removed
    // under an open connection.
    ~Fixture()
    {
        engine->close();
        fs::remove_all(directory);
    }

    // Declared first, so it is destroyed last: the engine opened on this runtime goes away while
    // the runtime still exists.
    Runtime runtime{2, 2};
    fs::path directory;
    std::shared_ptr<storage::StorageEngine> engine;
    pc::LocalProjectPermissionState roots;
    fs::path deep;
};

// Built at the first call and shared by the six benchmarks. Each one calls this before its loop,
// which keeps the setup of leases, projects and roots out of the samples.
Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

// Each call adds a lease folder of its own to the 1,000 present, so the loop has to undo its
// effect to keep the rounds comparable.
void BM_PrepareSessionLeaseWith1000Folders(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto lease = run(f.runtime, pc::prepare_session_lease(*f.engine));
        // The sample is taken before the check and the clean-up, so neither counts.
        benchmarks::record_sample(state, "prepare_session_lease", started);
        if (!lease)
            state.SkipWithError("prepare failed");
        state.PauseTiming();
        // Without this removal each round would leave one more folder for the next sweep to read,
        // and the reference, which lists the same directory, would grow as well.
        fs::remove_all(pc::session_workspace_dir(f.directory, lease->lease_id));
        state.ResumeTiming();
    }
}

// Does the least raw work a sweep needs: one directory pass, and one open and full read for each
// lease file, with no parsing.
void BM_ReferenceListWorkspacesAndReadLeaseFiles(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        auto const started = Clock::now();
        std::size_t bytes = 0;
        for (auto const& entry : fs::directory_iterator(pc::workspaces_dir(f.directory))) {
            std::ifstream in(entry.path() / pc::session_lease_file_name, std::ios::binary);
            // The empty braces stand for the end-of-stream iterator, so the string takes the file
            // to its end.
            std::string text((std::istreambuf_iterator<char>(in)), {});
            // The total gives the reads a result that is used, so they cannot be dropped as dead
            // work.
            bytes += text.size();
        }
        benchmark::DoNotOptimize(bytes);
        benchmarks::record_sample(state, "list the folders and read each lease", started);
    }
}

void BM_ListProjects100(benchmark::State& state)
{
    auto& f = fixture();
    // Separate from the fixture's roots, because listing grants the project folders here. In the
    // shared state those grants would add up to 100 roots to the 50 that the path check is meant
    // to search.
    pc::LocalProjectPermissionState permissions;
    for (auto _ : state) {
        auto const started = Clock::now();
        auto listed = run(f.runtime, pc::list_projects(*f.engine, permissions, std::string("u")));
        // The fixture inserts exactly 100 projects for this owner, which is also the limit of the
        // reference query, so both sides handle the same number of rows.
        if (!listed || listed->size() != 100)
            state.SkipWithError("list did not give 100 projects");
        benchmark::DoNotOptimize(listed);
        benchmarks::record_sample(state, "list_projects", started);
    }
}

void BM_ReferenceListProjectsSelect(benchmark::State& state)
{
    auto& f = fixture();
    // Both placeholders take the owner. A null owner matches rows without one; for 'u' the first
    // half is false and the equality decides. The insert gives no status, so the rows pass the
    // 'active' test only through the column's default.
    std::string const sql =
        "SELECT id, name, root_path, created_at, updated_at, last_opened_at\n         FROM chat_projects\n"
        "         WHERE status = 'active'\n           AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)\n"
        "         ORDER BY COALESCE(last_opened_at, updated_at) DESC, name ASC\n         LIMIT 100";
    for (auto _ : state) {
        auto const started = Clock::now();
        // The lambda captures the query text by reference, which holds because run blocks until
        // the read is finished. A failed query leaves through TRY as an error and ends in the
        // check below.
        auto rows = run(f.runtime, f.engine->read<std::size_t>([&](storage::Connection& c) -> Result<std::size_t> {
            std::vector<json> params{json("u"), json("u")};
            auto fetched = TRY(c.query(sql, params));
            // Only the row count leaves the read, so turning rows into project objects is not part
            // of this side.
            return fetched.size();
        }));
        if (!rows || *rows != 100)
            state.SkipWithError("select did not give 100 rows");
        benchmarks::record_sample(state, "SELECT alone", started);
    }
}

// The check is an ordinary call and needs no runtime, so the sample has no thread hand-over in it,
// and neither has its reference.
void BM_IsPathInAllowedProjects50Roots(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        auto const started = Clock::now();
        bool inside = pc::is_path_in_allowed_projects(f.roots, f.deep);
        if (!inside)
            state.SkipWithError("path not inside");
        benchmark::DoNotOptimize(inside);
        benchmarks::record_sample(state, "is_path_in_allowed_projects", started);
    }
}

void BM_ReferenceRealpath(benchmark::State& state)
{
    auto& f = fixture();
    // The caller's buffer must hold PATH_MAX bytes. Passing one spares realpath an allocation on
    // each call.
    char resolved[PATH_MAX];
    for (auto _ : state) {
        auto const started = Clock::now();
        auto* done = ::realpath(f.deep.c_str(), resolved);
        benchmark::DoNotOptimize(done);
        benchmarks::record_sample(state, "realpath", started);
    }
}

// The units here only affect the library's own report: milliseconds for the lease pair,
// microseconds for the other two. The paired summary is asked for in microseconds throughout.
BENCHMARK(BM_PrepareSessionLeaseWith1000Folders)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReferenceListWorkspacesAndReadLeaseFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ListProjects100)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReferenceListProjectsSelect)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_IsPathInAllowedProjects50Roots)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReferenceRealpath)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

// Each string must equal the name given to record_sample in its benchmark. A renamed sample has to
// be renamed here too, or its pair no longer finds it.
int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"prepare_session_lease", "list the folders and read each lease"},
                                                      {"list_projects", "SELECT alone"},
                                                      {"is_path_in_allowed_projects", "realpath"}});
}
