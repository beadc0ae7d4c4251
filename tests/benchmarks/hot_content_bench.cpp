// Hot content beside the work it stands on, each pair in the same run:
// - verifying a 50 MiB package file (its size, SHA-256 and minisign signature bound to the
//   package's name and version), beside reading the same file and taking its SHA-256 alone;
// - parsing a 1 MiB feed of 500 items into news items, beside one RE2 pass of the item pattern
//   over the same text.
// The medians of each pair and their ratio (reference time over ours: 1 is as fast as the
// reference) are printed at the end.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <re2/re2.h>

#include "benchmarks/paired_samples.hpp"
#include "core/crypto.hpp"
#include "core/file_io.hpp"
#include "hot_content/fixture.hpp"
#include "hot_content/news.hpp"
#include "hot_content/package.hpp"
#include "support/temp_database.hpp"

namespace {

using namespace tarvex;
using namespace tarvex::hot_content;
namespace fs = std::filesystem;
using Clock = benchmarks::SampleClock;

constexpr std::size_t package_size = 50u << 20;
constexpr std::size_t feed_items = 500;
constexpr std::size_t feed_size = 1u << 20;

// A 50 MiB archive file signed for "notes" 1.2.3 with the build's test key, made once.
struct SignedPackage {
    SignedPackage()
    {
        std::string bytes(package_size, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        entry = hot_content::testing::entry_for(bytes, "notes", "1.2.3");
        hot_content::testing::write_bytes(archive, bytes);
    }

    tarvex::testing::TempDirectory directory{"tarvex-hot-content-bench"};
    fs::path archive = directory.path() / "notes-1.2.3.tar.gz";
    HotContentPackageEntry entry;
};

SignedPackage const& signed_package()
{
    static SignedPackage const package;
    return package;
}

void BM_VerifyPackage(benchmark::State& state)
{
    auto const& package = signed_package();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto verified = verify_hot_content_archive(package.archive, "notes", package.entry);
        benchmarks::record_sample(state, "verify", started);
        if (!verified) {
            state.SkipWithError(format_app_error(verified.error()).c_str());
            break;
        }
    }
}

void BM_Sha256OfThePackage(benchmark::State& state)
{
    auto const& package = signed_package();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto bytes = read_file_bytes(package.archive);
        auto digest = bytes ? hex_lower(sha256(*bytes)) : std::string();
        benchmarks::record_sample(state, "sha256", started);
        if (digest != package.entry.sha256) {
            state.SkipWithError("the digest differs");
            break;
        }
    }
}

// An RSS document of 500 items of about 2 KiB each, every one with a title, a link, a date and a
// summary with markup and entities, as the feeds send them.
std::string const& feed_document()
{
    static std::string const document = [] {
        std::string text = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>AI</title>\n";
        std::size_t const item_size = feed_size / feed_items;
        for (std::size_t i = 0; i < feed_items; ++i) {
            std::string item = "<item><title>Model release &amp; notes " + std::to_string(i) +
                               "</title><link>https://example.com/news/" + std::to_string(i) +
                               "</link><pubDate>Tue, 15 Dec 2026 0" + std::to_string(i % 10) +
                               ":00:00 GMT</pubDate><description><![CDATA[<p>";
            while (item.size() + 40 < item_size)
                item += "A <b>new</b> result &#8212; benchmarks. ";
            item += "</p>]]></description></item>\n";
            text += item;
        }
        return text + "</channel></rss>\n";
    }();
    return document;
}

void BM_ParseFeed(benchmark::State& state)
{
    auto const& document = feed_document();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto items = parse_feed_document(document, "OpenAI");
        benchmarks::record_sample(state, "parse_feed", started);
        if (items.size() != feed_items) {
            state.SkipWithError("the feed lost items");
            break;
        }
        benchmark::DoNotOptimize(items);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}

void BM_ItemPatternPass(benchmark::State& state)
{
    auto const& document = feed_document();
    // The pattern the parser uses to find the items.
    RE2 const pattern("(?is)<item\\b[^>]*>(.*?)</item>");
    for (auto _ : state) {
        auto const started = Clock::now();
        re2::StringPiece input(document.data(), document.size());
        re2::StringPiece body;
        std::size_t found = 0;
        while (RE2::FindAndConsume(&input, pattern, &body))
            ++found;
        benchmarks::record_sample(state, "item_pattern", started);
        if (found != feed_items) {
            state.SkipWithError("the pattern lost items");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}

} // namespace

BENCHMARK(BM_VerifyPackage)->UseManualTime()->Iterations(10)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256OfThePackage)->UseManualTime()->Iterations(10)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseFeed)->UseManualTime()->Iterations(20)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ItemPatternPass)->UseManualTime()->Iterations(20)->Repetitions(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Milliseconds,
                                                     {{"verify", "sha256"}, {"parse_feed", "item_pattern"}});
}
