// Plugin installation beside the work it stands on, in the same run: the install of a plugin of
// 300 files (download from a loopback code host that serves the archive from memory, extraction
// and validation, the content hash, the bundle check, the lock and the swap), beside extracting
// and validating the same plugin from the same archive alone. The medians of the pair and their
// ratio (reference time over ours: 1 is as fast as the reference) are printed at the end.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <span>
#include <string>

#include "benchmarks/paired_samples.hpp"
#include "installed_plugins/plugin_paths.hpp"
#include "plugin_install/plugin_install.hpp"
#include "plugin_market/market_fixture.hpp"
#include "plugin_market/market_sync.hpp"
#include "plugin_market/repository_archive.hpp"
#include "support/temp_database.hpp"

namespace {

using namespace tarvex;
using namespace tarvex::installed_plugins;
using namespace tarvex::plugin_market;
namespace fs = std::filesystem;
namespace fixture = tarvex::testing;
using Clock = benchmarks::SampleClock;

constexpr int plugin_files = 300;
constexpr std::size_t skill_size = 4u << 10;

// The market fixture's repository whose "ready" plugin holds 300 files in all: its manifest,
// README and icon, and one skill per folder.
struct LargePlugin {
    LargePlugin()
    {
        host.set([](fixture::FakeCodeHost& h) {
            int present = 0;
            for (auto const& [path, bytes] : h.files_)
                present += path.starts_with("plugins/ready/") ? 1 : 0;
            for (int i = 0; present < plugin_files; ++i, ++present) {
                auto name = "s" + std::to_string(i);
                std::string body = "---\nname: " + name + "\n---\n";
                body.resize(skill_size, static_cast<char>('a' + i % 26));
                h.files_["plugins/ready/skills/" + name + "/SKILL.md"] = body;
            }
        });
        auto synced = fixture::run(runtime, sync_plugin_market(runtime, data(), true, host.settings()));
        if (!synced)
            throw std::runtime_error(synced.error().message());
        auto found = find_plugin_market_entry(data(), "ready@official");
        if (!found)
            throw std::runtime_error(found.error().message());
        entry = std::move(*found);
        auto bytes = fixture::fixture_archive(host.files_);
        archive.assign(reinterpret_cast<char const*>(bytes.data()), bytes.size());
    }

    [[nodiscard]] fs::path data() const { return directory.path() / "data"; }

    Runtime runtime{2, 2};
    fixture::TempDirectory directory{"tarvex-plugin-install-bench"};
    fixture::FakeCodeHost host;
    PluginMarketEntry entry;
    std::string archive;
};

LargePlugin& large_plugin()
{
    static LargePlugin plugin;
    return plugin;
}

void BM_InstallPlugin(benchmark::State& state)
{
    auto& plugin = large_plugin();
    plugin_install::PluginInstallContext const context{&plugin.runtime, plugin.data(),
                                                       plugin.host.settings().code_hosting_api_base, {}};
    for (auto _ : state) {
        fs::remove_all(plugins_dir(plugin.data()));
        auto const started = Clock::now();
        auto installed = fixture::run(plugin.runtime, plugin_install::install_or_update_plugin(context, plugin.entry, false));
        benchmarks::record_sample(state, "install", started);
        if (!installed) {
            state.SkipWithError(installed.error().message().c_str());
            break;
        }
    }
}

void BM_ValidateArchiveAlone(benchmark::State& state)
{
    auto& plugin = large_plugin();
    auto const target = plugin.directory.path() / "validated";
    auto const bytes = std::as_bytes(std::span(plugin.archive.data(), plugin.archive.size()));
    for (auto _ : state) {
        fs::remove_all(target);
        auto const started = Clock::now();
        auto validated = validate_plugin_archive(bytes, plugin.entry, target);
        benchmarks::record_sample(state, "validate", started);
        if (!validated || validated->size() != static_cast<std::size_t>(plugin_files) + 1) {
            state.SkipWithError(validated ? "the plugin lost files" : validated.error().message().c_str());
            break;
        }
    }
}

} // namespace

BENCHMARK(BM_InstallPlugin)->UseManualTime()->Iterations(20)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateArchiveAlone)->UseManualTime()->Iterations(20)->Repetitions(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Milliseconds,
                                                     {{"install", "validate"}});
}
