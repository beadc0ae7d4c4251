// An artefact download through the install pipeline against a loopback server: the body and
// its digests, a transfer cut halfway whose partial file a resumption continues with a range
// request, and a server that ignores the range and sends the whole body again.

#include <unistd.h>

#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/install_download.hpp"
#include "core/runtime.hpp"
#include "core/scripted_server.hpp"
#include "support/files.hpp"

namespace tarvex::install {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

std::string const& body()
{
    static std::string const bytes = [] {
        std::string text((1u << 20) + 333, '\0');
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>((i * 2654435761u) >> 7);
        return text;
    }();
    return bytes;
}

// How the server answers: the first connection is cut after half the body; later ones honour a
// range, or ignore it.
struct Script {
    std::atomic<bool> cut_first{true};
    std::atomic<bool> honour_range{true};
    std::atomic<int> ranges_asked{0};
};

Script& script()
{
    static Script instance;
    return instance;
}

asio::awaitable<void> serve(testing::tcp::socket& socket)
{
    auto head = co_await testing::read_head(socket);
    if (head.empty())
        co_return;
    std::size_t from = 0;
    if (auto at = head.find("Range: bytes="); at != std::string::npos) {
        ++script().ranges_asked;
        if (script().honour_range)
            from = std::stoull(head.substr(at + 13));
    }
    auto const& whole = body();
    std::string answer = from > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
                                        "-" + std::to_string(whole.size() - 1) + "/" + std::to_string(whole.size()) + "\r\n"
                                  : std::string("HTTP/1.1 200 OK\r\n");
    answer += "Content-Length: " + std::to_string(whole.size() - from) + "\r\nConnection: close\r\n\r\n";
    std::size_t const until = script().cut_first.exchange(false) ? whole.size() / 2 : whole.size();
    answer.append(whole, from, until - from);
    (void)co_await testing::write_text(socket, std::move(answer));
}

struct Scratch {
    Scratch() : dir(fs::temp_directory_path() / ("tarvex-install-download-" + std::to_string(::getpid())))
    {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Scratch()
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    fs::path dir;
};

TEST(InstallDownloadTest, ACutDownloadResumesWithARangeAndAnIgnoredRangeStartsAgain)
{
    Scratch scratch;
    testing::ScriptedServer server(serve);
    Runtime runtime(2, 2);
    auto const partial = scratch.dir / "pack.download";
    auto const whole = digest_file([&] {
        tarvex::testing::write_file(scratch.dir / "whole", body());
        return scratch.dir / "whole";
    }());
    ASSERT_TRUE(whole.has_value());
    auto download = [&](PartialFiles use) {
        DownloadLimits limits;
        limits.expected_size = body().size();
        limits.partial = use;
        std::vector<std::string> candidates{server.url("/pack.tar.gz")};
        return asio::co_spawn(runtime.io(), download_with_mirrors(runtime, candidates, partial, limits),
                              asio::use_future)
            .get();
    };

    struct Case {
        char const* name;
        bool after_the_last; // the last case's partial file stays
        PartialFiles use;
        bool cut;
        bool honour_range;
        bool completes;
        std::uint64_t left_behind; // the partial file's size after the attempt
        int ranges_asked;
    };
    std::uint64_t const half = body().size() / 2;
    Case const cases[] = {
        {"fresh and cut: nothing is left", false, PartialFiles::Fresh, true, true, false, 0, 0},
        {"resumable and cut: what arrived stays", false, PartialFiles::Resume, true, true, false, half, 0},
        {"resumed from there with a range", true, PartialFiles::Resume, false, true, true, body().size(), 1},
        {"cut again", false, PartialFiles::Resume, true, true, false, half, 0},
        {"the range ignored: the whole body from the start", true, PartialFiles::Resume, false, false, true,
         body().size(), 1},
    };
    for (auto const& c : cases) {
        if (!c.after_the_last)
            fs::remove(partial);
        script().cut_first = c.cut;
        script().honour_range = c.honour_range;
        script().ranges_asked = 0;
        auto downloaded = download(c.use);
        EXPECT_EQ(downloaded.has_value(), c.completes) << c.name << ": " << (downloaded ? "" : downloaded.error());
        EXPECT_EQ(script().ranges_asked.load(), c.ranges_asked) << c.name;
        std::error_code error;
        auto const size = fs::exists(partial) ? fs::file_size(partial, error) : 0;
        EXPECT_EQ(size, c.left_behind) << c.name;
        if (!downloaded)
            continue;
        EXPECT_EQ(downloaded->size, body().size()) << c.name;
        EXPECT_EQ(downloaded->sha256_hex, whole->sha256_hex) << c.name;
        auto digests = downloaded->all_digests();
        ASSERT_TRUE(digests.has_value()) << c.name;
        EXPECT_EQ(digests->blake2b, whole->blake2b) << c.name;
        EXPECT_EQ(tarvex::testing::read_file(partial), body()) << c.name;
    }
}

} // namespace
} // namespace tarvex::install
