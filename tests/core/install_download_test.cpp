// An artefact download through the install pipeline against a loopback server: the body and
// its digests, a transfer cut halfway whose partial file a resumption continues with a range
// request, a server that ignores the range and sends the whole body again, and one that encodes
// the file though it was asked for none.

#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <vector>

#include <brotli/encode.h>
#include <zstd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/http_async.hpp"
#include "core/http_client.hpp"
#include "core/install_download.hpp"
#include "core/runtime.hpp"
#include "core/scripted_server.hpp"
#include "support/files.hpp"
#include "support/port_child.hpp"
#include "support/private_tmpfs.hpp"
#include "support/tar_fixture.hpp"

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
        EXPECT_EQ(downloaded.has_value(), c.completes) << c.name << ": " << (downloaded ? "" : downloaded.error().text);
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

// Answers every request with `reply` (then stays silent until the client leaves when `hold`),
// noting the Range each asked for.
struct Replying {
    std::string reply;
    bool hold = false;
    std::vector<std::string> ranges;
    std::mutex lock;
    testing::ScriptedServer server{[this](testing::tcp::socket& socket) -> asio::awaitable<void> {
        auto head = co_await testing::read_head(socket);
        {
            std::lock_guard held(lock);
            auto at = head.find("Range: ");
            ranges.push_back(at == std::string::npos ? "" : head.substr(at + 7, head.find("\r\n", at) - at - 7));
        }
        if (!reply.empty())
            (void)co_await testing::write_text(socket, reply);
        if (hold)
            co_await testing::until_closed(socket);
    }};
};

TEST(InstallDownloadTest, EachAttemptIsToldWithWhatItContinuedFromAndKept)
{
    Scratch scratch;
    Runtime runtime{2, 1};
    auto const partial = scratch.dir / "a.part";
    auto const answer = [](std::string status, std::string bytes, std::size_t length, std::string more = {}) {
        return "HTTP/1.1 " + status + "\r\n" + more + "Content-Length: " + std::to_string(length) +
               "\r\nConnection: close\r\n\r\n" + bytes;
    };
    auto const range = [](std::string value) { return "Content-Range: bytes " + value + "\r\n"; };
    using Ended = DownloadAttempt::Ended;
    struct Case {
        char const* name;
        std::string before; // the partial file's content
        std::string reply;
        bool hold;
        Ended ended;
        long status;
        bool too_large;
        std::string after;
        std::string range;
    };
    Case const cases[] = {
        {"continued to the end", "abc", answer("206 Partial Content", "def", 3, range("3-5/6")), false, Ended::Complete,
         206, false, "abcdef", "bytes=3-"},
        {"cut short", "ab", answer("206 Partial Content", "cd", 4, range("2-5/6")), false, Ended::Body, 206, false,
         "abcd", "bytes=2-"},
        // The file from its first byte, though as a range: written from the start.
        {"a range from byte 0", "abc", answer("206 Partial Content", "uvwxyz", 6, range("0-5/6")), false,
         Ended::Complete, 206, false, "uvwxyz", "bytes=3-"},
        // Any other range cannot continue the file: the next attempt starts it again.
        {"another range", "abc", answer("206 Partial Content", "cdef", 4, range("2-5/6")), false, Ended::Body, 206,
         false, "", "bytes=3-"},
        {"a range without its Content-Range", "abc", answer("206 Partial Content", "def", 3), false, Ended::Body, 206,
         false, "", "bytes=3-"},
        // A chunked body is delimited by its chunks: a Content-Length beside them that they do not
        // keep is the length check's to catch.
        {"fewer bytes than its length", "abc",
         "HTTP/1.1 206 Partial Content\r\n" + range("3-5/6") +
             "Content-Length: 3\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\nde\r\n0\r\n\r\n",
         false, Ended::Length, 206, false, "abcde", "bytes=3-"},
        {"a failed status", "abc", answer("503 Service Unavailable", "", 0), false, Ended::Status, 503, false, "abc",
         "bytes=3-"},
        // A continued body may not bring the file past the expected size, whatever its length says.
        {"past the expected size", "abc", answer("206 Partial Content", "defg", 4, range("3-6/7")), false, Ended::Body,
         206, true, "abc", "bytes=3-"},
        {"no head in time", "abc", "", true, Ended::Request, 0, false, "abc", "bytes=3-"},
        // Ranges that cannot continue the kept bytes: the attempt fails and the next starts again.
        {"a range that ends before it starts", "abc", answer("206 Partial Content", "def", 3, range("3-2/6")), false,
         Ended::Body, 206, false, "", "bytes=3-"},
        {"a range of a length that is no number", "abc", answer("206 Partial Content", "def", 3, range("3-5/x")),
         false, Ended::Body, 206, false, "", "bytes=3-"},
        // An encoding's ranges are not the file's, even from the kept size.
        {"an encoded range from the kept size", "abc",
         answer("206 Partial Content", test::gzip_of("def"), test::gzip_of("def").size(),
                range("3-5/6") + "Content-Encoding: gzip\r\n"),
         false, Ended::Body, 206, false, "", "bytes=3-"},
        // A range the server cannot satisfy would be asked again by every later check.
        {"a range the server cannot satisfy", "abc",
         answer("416 Range Not Satisfiable", "", 0, "Content-Range: bytes */6\r\n"), false, Ended::Status, 416, false,
         "", "bytes=3-"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_file(partial, c.before);
        Replying server{c.reply, c.hold};
        DownloadLimits const limits{.expected_size = 6, .partial = PartialFiles::Resume,
                                    .head_timeout = std::chrono::milliseconds(300)};
        std::vector<DownloadAttempt> told;
        std::vector<std::string> candidates{server.server.url("/a.zip")};
        auto const done =
            asio::co_spawn(runtime.io(),
                           download_with_mirrors(runtime, candidates, partial, limits,
                                                 [&](DownloadAttempt const& attempt) { told.push_back(attempt); }),
                           asio::use_future)
                .get();
        EXPECT_EQ(done.has_value(), c.ended == Ended::Complete);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].ended, c.ended);
        EXPECT_EQ(told[0].offset, c.before.size());
        EXPECT_EQ(told[0].status, c.status);
        EXPECT_EQ(told[0].too_large, c.too_large);
        EXPECT_EQ(told[0].error.has_value(), c.ended == Ended::Body || c.ended == Ended::Request);
        EXPECT_EQ(told[0].kept, c.after.size());
        EXPECT_EQ(testing::read_file(partial), c.after);
        std::lock_guard held(server.lock);
        EXPECT_EQ(server.ranges, std::vector<std::string>{c.range});
        if (c.ended == Ended::Request) {
            EXPECT_EQ(http::missed_deadline(*told[0].error), http::Deadline::Head);
        }
    }
    // A URL the address rule refuses is told too, without a request.
    std::vector<DownloadAttempt> told;
    std::vector<std::string> refused{"http://updates.example/a.zip"};
    (void)asio::co_spawn(runtime.io(),
                         download_with_mirrors(runtime, refused, partial, {.expected_size = 6},
                                               [&](DownloadAttempt const& attempt) { told.push_back(attempt); }),
                         asio::use_future)
        .get();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].ended, Ended::Refused);
}

// Python's own HTTP server as the peer: /gzip encodes its answer whatever was asked, /from-zero
// answers any range with the whole file as a 206 from byte 0, and /seen lists the
// Accept-Encoding of every request before it.
// Given a folder, /CODING/NAME answers the folder's file NAME in that coding, again whatever was
// asked: gzip and deflate made by Python's own modules, br and zstd (which its library lacks) read
// from NAME.br and NAME.zstd beside it.
constexpr char const* python_peer = R"(
import gzip, http.server, os, sys, threading, zlib
body = b"tarvex " * 150000
folder = sys.argv[1] if len(sys.argv) > 1 else ""
seen = []
class Peer(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args): pass
    def answer(self, status, data, headers):
        self.send_response(status)
        for name, value in headers: self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        if self.path == "/seen":
            return self.answer(200, "\n".join(seen).encode(), [])
        seen.append(self.headers.get("Accept-Encoding", "none"))
        if self.path == "/gzip":
            return self.answer(200, gzip.compress(body), [("Content-Encoding", "gzip")])
        parts = self.path.split("/")
        if len(parts) == 3 and parts[1] in ("gzip", "deflate", "br", "zstd"):
            coding, name = parts[1], os.path.join(folder, parts[2])
            plain = open(name, "rb").read()
            if coding == "gzip": data = gzip.compress(plain)
            elif coding == "deflate": data = zlib.compress(plain)
            else: data = open(name + "." + coding, "rb").read()
            return self.answer(200, data, [("Content-Encoding", coding)])
        if self.headers.get("Range"):
            return self.answer(206, body, [("Content-Range", "bytes 0-%d/%d" % (len(body) - 1, len(body)))])
        self.answer(200, body, [])
class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, address): pass # a client that refused the answer left
server = Server(("127.0.0.1", 0), Peer)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
sys.stdin.read()
)";

TEST(InstallDownloadTest, AServerThatEncodesOrRangesFromTheStartStillGivesTheFile)
{
    Scratch scratch;
    Runtime runtime(2, 2);
    testing::PortChild peer({"/usr/bin/python3", "-c", python_peer});
    ASSERT_NE(peer.port(), 0) << "the Python peer did not start";
    auto const base = "http://127.0.0.1:" + std::to_string(peer.port());
    std::string file;
    for (int i = 0; i < 150000; ++i)
        file += "tarvex ";
    auto const partial = scratch.dir / "peer.download";
    struct Case {
        char const* name;
        char const* path;
        std::string before; // a resumable partial file's content; none: a fresh download
    };
    Case const cases[] = {
        {"an encoded answer is the file decoded", "/gzip", {}},
        {"a range answered from byte 0 is written from the start", "/from-zero", "tarvex tar"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(partial);
        if (!c.before.empty())
            testing::write_file(partial, c.before);
        DownloadLimits limits{.expected_size = file.size(),
                              .partial = c.before.empty() ? PartialFiles::Fresh : PartialFiles::Resume};
        std::vector<std::string> candidates{base + c.path};
        auto downloaded =
            asio::co_spawn(runtime.io(), download_with_mirrors(runtime, candidates, partial, limits), asio::use_future)
                .get();
        ASSERT_TRUE(downloaded.has_value()) << downloaded.error().text;
        EXPECT_EQ(downloaded->size, file.size());
        EXPECT_EQ(downloaded->sha256_hex, hex_lower(sha256(std::string_view(file))));
        EXPECT_EQ(testing::read_file(partial), file);
    }
    // What went on the wire asked for the file as it is.
    http::GetRequest seen;
    seen.url = base + "/seen";
    seen.schemes = http::Schemes::HttpOrHttps;
    auto asked = http::get(seen);
    ASSERT_TRUE(asked.has_value()) << asked.error().message();
    EXPECT_EQ(asked->body, "identity\nidentity");
}

// The file in the two codings that Python's standard library cannot write.
void write_brotli_and_zstd(fs::path const& file, std::string const& plain)
{
    std::string br(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
    std::size_t br_size = br.size();
    ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                      reinterpret_cast<std::uint8_t const*>(plain.data()), &br_size,
                                      reinterpret_cast<std::uint8_t*>(br.data())));
    br.resize(br_size);
    tarvex::testing::write_file(fs::path(file.string() + ".br"), br);
    std::string zstd(ZSTD_compressBound(plain.size()), '\0');
    auto const zstd_size = ZSTD_compress(zstd.data(), zstd.size(), plain.data(), plain.size(), 3);
    ASSERT_FALSE(ZSTD_isError(zstd_size));
    zstd.resize(zstd_size);
    tarvex::testing::write_file(fs::path(file.string() + ".zstd"), zstd);
}

// The encoded length the peer announces for a path.
std::optional<std::uint64_t> announced_by(Runtime& runtime, std::string const& url)
{
    http::StreamRequest request;
    request.url = url;
    request.headers.push_back("Accept-Encoding: identity");
    request.max_body_bytes = std::uint64_t{1} << 40;
    return asio::co_spawn(runtime.io(),
                          [](Runtime& rt, http::StreamRequest req) -> asio::awaitable<std::optional<std::uint64_t>> {
                              auto opening = http::open(rt, std::move(req));
                              auto opened = co_await std::move(opening);
                              if (!opened)
                                  co_return std::nullopt;
                              auto length = opened->header("Content-Length");
                              co_return length ? std::optional(std::stoull(*length)) : std::nullopt;
                          }(runtime, std::move(request)),
                          asio::use_future)
        .get();
}

// A server that encodes the file all the same: the file's expected size bounds the bytes it
// decodes to, never the length of its encoding, which for a file that does not compress (every
// compressed archive) is longer than the file.
TEST(InstallDownloadTest, AnEncodedAnswerIsBoundedByTheBytesItDecodesTo)
{
    Scratch scratch;
    Runtime runtime(2, 2);
    std::string noise(1u << 20, '\0');
    std::mt19937_64 random(7);
    for (auto& byte : noise)
        byte = static_cast<char>(random());
    std::string text;
    for (int i = 0; i < 150000; ++i)
        text += "tarvex ";
    auto const files = scratch.dir / "files";
    fs::create_directories(files);
    for (auto const& [name, plain] : {std::pair{"noise", &noise}, std::pair{"text", &text}}) {
        tarvex::testing::write_file(files / name, *plain);
        write_brotli_and_zstd(files / name, *plain);
    }
    testing::PortChild peer({"/usr/bin/python3", "-c", python_peer, files.string()});
    ASSERT_NE(peer.port(), 0) << "the Python peer did not start";
    auto const base = "http://127.0.0.1:" + std::to_string(peer.port());
    auto const partial = scratch.dir / "encoded.download";
    struct Case {
        char const* coding;
        char const* name;
        bool longer; // the encoding is longer than the file
    };
    Case const cases[] = {
        {"gzip", "noise", true}, {"deflate", "noise", true}, {"br", "noise", true}, {"zstd", "noise", true},
        {"gzip", "text", false}, {"deflate", "text", false}, {"br", "text", false}, {"zstd", "text", false},
    };
    for (auto const& c : cases) {
        std::string const& plain = std::string_view(c.name) == "noise" ? noise : text;
        auto const url = base + "/" + c.coding + "/" + c.name;
        SCOPED_TRACE(url);
        auto const encoded = announced_by(runtime, url);
        ASSERT_TRUE(encoded.has_value());
        EXPECT_EQ(*encoded > plain.size(), c.longer) << *encoded << " encoded bytes for " << plain.size();
        // The file's own size is taken; a byte less is passed by what the encoding decodes to.
        for (std::uint64_t const expected : {plain.size(), plain.size() - 1}) {
            std::vector<DownloadAttempt> told;
            DownloadLimits const limits{.expected_size = expected};
            std::vector<std::string> candidates{url};
            auto downloaded = asio::co_spawn(runtime.io(),
                                             download_with_mirrors(runtime, candidates, partial, limits,
                                                                   [&](DownloadAttempt const& attempt) { told.push_back(attempt); }),
                                             asio::use_future)
                                  .get();
            ASSERT_EQ(told.size(), 1u);
            if (expected < plain.size()) {
                EXPECT_FALSE(downloaded.has_value());
                EXPECT_TRUE(told[0].too_large) << (downloaded ? "" : downloaded.error().text);
                EXPECT_FALSE(fs::exists(partial));
                continue;
            }
            EXPECT_TRUE(downloaded.has_value()) << downloaded.error().text;
            if (!downloaded)
                continue;
            EXPECT_EQ(told[0].ended, DownloadAttempt::Ended::Complete);
            EXPECT_EQ(downloaded->size, plain.size());
            EXPECT_EQ(downloaded->sha256_hex, hex_lower(sha256(std::string_view(plain))));
            EXPECT_EQ(testing::read_file(partial), plain);
        }
    }
}

// The partial file on a full disk of the test's own, made before the runtime so that its threads
// write into it.
struct FullDisk {
    Scratch scratch;
    testing::PrivateTmpfs disk{scratch.dir, "1m"};
};

TEST(InstallDownloadTest, AFullDiskEndsTheDownloadWithItsStorageError)
{
    FullDisk full;
    if (!full.disk.skipped().empty())
        GTEST_SKIP() << full.disk.skipped();
    ASSERT_TRUE(full.disk.mounted());
    Runtime runtime(2, 2);
    testing::ScriptedServer first(serve);
    testing::ScriptedServer second(serve);
    script().cut_first = false;
    script().honour_range = true;
    full.disk.fill();
    for (auto use : {PartialFiles::Fresh, PartialFiles::Resume}) {
        DownloadLimits limits{.expected_size = body().size(), .partial = use};
        std::vector<std::string> candidates{first.url("/pack.tar.gz"), second.url("/pack.tar.gz")};
        auto downloaded = asio::co_spawn(runtime.io(),
                                         download_with_mirrors(runtime, candidates, full.scratch.dir / "pack.download", limits),
                                         asio::use_future)
                              .get();
        ASSERT_FALSE(downloaded.has_value());
        ASSERT_TRUE(downloaded.error().storage.has_value()) << downloaded.error().text;
        EXPECT_TRUE(is_storage_full(*downloaded.error().storage)) << downloaded.error().storage->message();
        EXPECT_TRUE(downloaded.error().text.starts_with(first.url("/pack.tar.gz") + ": read failed: "))
            << downloaded.error().text;
    }
    // Another mirror would meet the same disk: none was asked.
    EXPECT_EQ(second.accepted(), 0);
    full.disk.free_space();
}

TEST(InstallDownloadTest, TheSweepTakesOnlyFreshPartialFiles)
{
    Scratch scratch;
    auto const at = [&](char const* name) { return scratch.dir / name; };
    testing::write_file(at("runtime-1.download"), "a");
    testing::write_file(at("notes-2.0.download"), "b");
    testing::write_file(at("chromium.zip.part"), "resumed later");
    testing::write_file(at("kept.txt"), "c");
    testing::write_file(at("elsewhere"), "d");
    fs::create_symlink(at("elsewhere"), at("link.download"));
    fs::create_directories(at("folder.download"));
    fs::create_directories(at("below"));
    testing::write_file(at("below") / "deeper.download", "e");

    EXPECT_EQ(sweep_partial_downloads(scratch.dir), 2u);
    EXPECT_FALSE(fs::exists(at("runtime-1.download")));
    EXPECT_FALSE(fs::exists(at("notes-2.0.download")));
    for (auto const* kept : {"chromium.zip.part", "kept.txt", "elsewhere", "link.download", "folder.download"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(at(kept)))) << kept;
    EXPECT_TRUE(fs::exists(at("below") / "deeper.download"));
    EXPECT_EQ(sweep_partial_downloads(scratch.dir / "missing"), 0u);
}

} // namespace
} // namespace tarvex::install
