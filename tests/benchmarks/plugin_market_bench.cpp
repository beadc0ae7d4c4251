// The plugin market beside the work it stands on, each pair in the same run:
// - unpacking a 20 MiB repository archive of 400 plugins into memory and judging its
//   marketplace into the catalogue, beside libarchive reading the same archive to memory alone;
// - listing a snapshot of 400 entries with 50 installed plugins (install state, update notes),
//   beside loading the snapshot alone.
// - the runtime projection of an installed plugin of 300 files, its first build and its reuse
//   (both check every file against the lock), beside copying the same folder with
//   std::filesystem::copy.
// The medians of each pair and their ratio (reference time over ours: 1 is as fast as the
// reference) are printed at the end.

#include <benchmark/benchmark.h>

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "benchmarks/paired_samples.hpp"
#include "core/crypto.hpp"
#include "installed_plugins/plugin_locks.hpp"
#include "installed_plugins/plugin_paths.hpp"
#include "installed_plugins/plugin_runtime.hpp"
#include "plugin_market/market_fixture.hpp"
#include "plugin_market/market_paths.hpp"
#include "plugin_market/market_snapshot.hpp"
#include "plugin_market/market_views.hpp"
#include "plugin_market/marketplace.hpp"
#include "plugin_market/repository_archive.hpp"
#include "support/files.hpp"
#include "support/temp_database.hpp"

namespace {

using namespace tarvex;
using namespace tarvex::installed_plugins;
using namespace tarvex::plugin_market;
namespace fs = std::filesystem;
namespace fixture = tarvex::testing;
using Clock = benchmarks::SampleClock;

constexpr int plugin_count = 400;
constexpr int installed_count = 50;
// Each plugin's icon is incompressible, so the archive is about 20 MiB as downloaded.
constexpr std::size_t icon_size = 52u << 10;

UpstreamRepository const upstream{"acme/plugins", "https://example.test/acme/plugins"};

std::string noise(std::size_t size, std::uint64_t seed)
{
    std::string bytes(fixture::fixture_png);
    std::uint64_t state = seed * 0x9e3779b97f4a7c15ull + 1;
    while (bytes.size() < size) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        bytes.push_back(static_cast<char>(state >> 24));
    }
    return bytes;
}

// An upstream repository of 400 ready plugins, each with a manifest, a skill, a README and a
// PNG icon, listed by the first marketplace file; the second lists the first plugin.
std::map<std::string, std::string> large_repository_files()
{
    std::map<std::string, std::string> files;
    std::string listing;
    for (int i = 0; i < plugin_count; ++i) {
        std::string const name = "plugin-" + std::to_string(i);
        listing += (i == 0 ? "" : ",") + fixture::fixture_listing(name);
        std::string const folder = "plugins/" + name + "/";
        files[folder + ".codex-plugin/plugin.json"] =
            fixture::fixture_manifest(name, "Plugin " + std::to_string(i), R"("license":"MIT",)", "png");
        files[folder + "skills/write/SKILL.md"] = "---\nname: write-" + std::to_string(i) + "\n---\nWrite.";
        files[folder + "README.md"] = "# " + name + "\n\nTools for the " + name + " work.\n";
        files[folder + "icon.png"] = noise(icon_size, static_cast<std::uint64_t>(i));
    }
    files[".agents/plugins/marketplace.json"] = R"({"name":"official","plugins":[)" + listing + "]}";
    files[".agents/plugins/api_marketplace.json"] =
        R"({"name":"api","plugins":[)" + fixture::fixture_listing("plugin-0") + "]}";
    return files;
}

std::vector<std::byte> const& large_archive()
{
    static std::vector<std::byte> const archive = fixture::fixture_archive(large_repository_files());
    return archive;
}

void BM_UnpackAndParse(benchmark::State& state)
{
    auto const& archive = large_archive();
    std::string const commit(fixture::fixture_commit);
    for (auto _ : state) {
        auto const started = Clock::now();
        auto files = read_plugin_repository_archive(archive);
        Result<MarketplaceCatalog> catalog = std::unexpected(files ? AppError::other("") : files.error());
        if (files)
            catalog = parse_marketplace(*files, commit, upstream);
        benchmarks::record_sample(state, "unpack_and_parse", started);
        if (!catalog || catalog->entries.size() != plugin_count) {
            state.SkipWithError(catalog ? "entries lost" : catalog.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(catalog);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * archive.size()));
}

// Every regular file's bytes read to memory by libarchive, nothing checked.
std::size_t libarchive_to_memory(std::vector<std::byte> const& archive)
{
    struct archive* reader = archive_read_new();
    archive_read_support_filter_gzip(reader);
    archive_read_support_format_tar(reader);
    std::size_t files = 0;
    if (archive_read_open_memory(reader, archive.data(), archive.size()) == ARCHIVE_OK) {
        std::vector<std::string> contents;
        struct archive_entry* entry = nullptr;
        while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
            if (archive_entry_filetype(entry) != AE_IFREG)
                continue;
            std::string bytes(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
            auto const read = archive_read_data(reader, bytes.data(), bytes.size());
            if (read < 0)
                break;
            bytes.resize(static_cast<std::size_t>(read));
            contents.push_back(std::move(bytes));
            ++files;
        }
        benchmark::DoNotOptimize(contents);
    }
    archive_read_free(reader);
    return files;
}

void BM_LibarchiveToMemory(benchmark::State& state)
{
    auto const& archive = large_archive();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto files = libarchive_to_memory(archive);
        benchmarks::record_sample(state, "libarchive_to_memory", started);
        if (files != 4 * plugin_count + 2) {
            state.SkipWithError("files lost");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * archive.size()));
}

// A data directory with the snapshot of the 400 plugins and every eighth installed, one in
// four of those at an older version so its entry carries an update note. Made once.
struct InstalledMarket {
    InstalledMarket()
    {
        auto catalog = parse_marketplace(large_repository_files(), std::string(fixture::fixture_commit), upstream);
        if (!catalog)
            return;
        PluginMarketSnapshot snapshot;
        snapshot.repository = upstream.repository;
        snapshot.commit = std::string(fixture::fixture_commit);
        snapshot.synced_at = "2026-12-19T10:00:00+00:00";
        snapshot.entries = catalog->entries;
        if (!write_plugin_json_atomically(plugin_market_snapshot_path(data()), snapshot))
            return;
        for (int i = 0; i < installed_count; ++i) {
            auto lock = fixture::fixture_install_lock(snapshot.entries[static_cast<std::size_t>(i * 8)]);
            if (i % 4 == 0)
                lock.version = "0.9.0";
            if (!write_plugin_data(plugins_dir(data()) / lock.name / plugin_lock_file_name, to_json(lock)))
                return;
        }
        ready = true;
    }
    [[nodiscard]] fs::path const& data() const { return directory.path(); }

    fixture::TempDirectory directory{"tarvex-plugin-market-bench"};
    bool ready = false;
};

InstalledMarket const& installed_market()
{
    static InstalledMarket const market;
    return market;
}

// Times `read` over the installed market; what it gives must hold all 400 entries.
template <class Read, class Count>
void time_market_read(benchmark::State& state, std::string const& name, Read const& read, Count const& count)
{
    auto const& market = installed_market();
    if (!market.ready) {
        state.SkipWithError("the market could not be written");
        return;
    }
    for (auto _ : state) {
        auto const started = Clock::now();
        auto value = read(market.data());
        benchmarks::record_sample(state, name, started);
        if (!value || count(*value) != plugin_count) {
            state.SkipWithError(value ? "entries lost" : value.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(value);
    }
}

void BM_MarketList(benchmark::State& state)
{
    time_market_read(
        state, "plugin_market_list", [](fs::path const& data) { return plugin_market_list(data); },
        [](std::vector<PluginMarketEntry> const& entries) { return entries.size(); });
}

void BM_LoadSnapshot(benchmark::State& state)
{
    time_market_read(state, "load_snapshot", load_plugin_market_snapshot,
                     [](PluginMarketSnapshot const& snapshot) { return snapshot.entries.size(); });
}

constexpr int projected_file_count = 300;

// An installed, enabled plugin of 300 files (a manifest and 299 skill and asset files of 1 to
// 16 KiB), its lock listing every one. Made once.
struct ProjectablePlugin {
    ProjectablePlugin()
    {
        lock.plugin_id = "big@official";
        lock.name = "big";
        lock.version = "1.0.0";
        lock.enabled = true;
        lock.source.commit = std::string(fixture::fixture_commit);
        lock.content_hash = std::string(64, 'c');
        lock.components = {{PluginComponentKind::Skill, "./skills/", 1, true}};
        add(".claude-plugin/plugin.json", R"({"name":"big","skills":"./skills/"})");
        for (int i = 1; i < projected_file_count; ++i) {
            auto const path = (i % 3 == 0 ? "assets/a" : "skills/s") + std::to_string(i) + "/file.md";
            add(path, noise(std::size_t(1 + i % 16) << 10, static_cast<std::uint64_t>(i)));
        }
    }
    void add(std::string const& path, std::string const& bytes)
    {
        fixture::write_file(folder() / path, bytes);
        lock.files.push_back({path, hex_lower(sha256(bytes)), bytes.size()});
    }
    [[nodiscard]] fs::path data() const { return directory.path(); }
    [[nodiscard]] fs::path folder() const { return plugins_dir(data()) / "big"; }

    fixture::TempDirectory directory{"tarvex-plugin-projection-bench"};
    PluginInstallLock lock;
};

ProjectablePlugin const& projectable_plugin()
{
    static ProjectablePlugin const plugin;
    return plugin;
}

void BM_ProjectFirstBuild(benchmark::State& state)
{
    auto const& plugin = projectable_plugin();
    for (auto _ : state) {
        fs::remove_all(plugin_runtime_dir(plugin.data()));
        auto const started = Clock::now();
        auto projected = project_plugin_runtime(plugin.data(), plugin.folder(), plugin.lock);
        benchmarks::record_sample(state, "project_first_build", started);
        if (!projected) {
            state.SkipWithError(projected.error().message().c_str());
            break;
        }
    }
}

void BM_ProjectReuse(benchmark::State& state)
{
    auto const& plugin = projectable_plugin();
    if (auto built = project_plugin_runtime(plugin.data(), plugin.folder(), plugin.lock); !built) {
        state.SkipWithError(built.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        auto const started = Clock::now();
        auto projected = project_plugin_runtime(plugin.data(), plugin.folder(), plugin.lock);
        benchmarks::record_sample(state, "project_reuse", started);
        if (!projected) {
            state.SkipWithError(projected.error().message().c_str());
            break;
        }
    }
}

void BM_FilesystemCopy(benchmark::State& state)
{
    auto const& plugin = projectable_plugin();
    auto const target = plugin.data() / "copied";
    for (auto _ : state) {
        fs::remove_all(target);
        auto const started = Clock::now();
        std::error_code error;
        fs::copy(plugin.folder(), target, fs::copy_options::recursive, error);
        benchmarks::record_sample(state, "filesystem_copy", started);
        if (error) {
            state.SkipWithError(error.message().c_str());
            break;
        }
    }
}

} // namespace

BENCHMARK(BM_ProjectFirstBuild)->UseManualTime()->Iterations(20)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectReuse)->UseManualTime()->Iterations(20)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilesystemCopy)->UseManualTime()->Iterations(20)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnpackAndParse)->UseManualTime()->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibarchiveToMemory)->UseManualTime()->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarketList)->UseManualTime()->Iterations(20)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadSnapshot)->UseManualTime()->Iterations(20)->Repetitions(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Milliseconds,
                                                     {{"unpack_and_parse", "libarchive_to_memory"},
                                                      {"plugin_market_list", "load_snapshot"},
                                                      {"project_first_build", "filesystem_copy"},
                                                      {"project_reuse", "filesystem_copy"}});
}
