// The update hosts and the downloads over them, and the installation of component packs from a
// fake update host on the loopback address.

#include <cctype>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/async_mutex.hpp"
#include "core/crypto.hpp"
#include "core/install_download.hpp"
#include "core/json.hpp"
#include "core/scripted_server.hpp"
#include "core/text.hpp"
#include "python_runtime/component_install.hpp"
#include "python_runtime/components.hpp"
#include "python_runtime/fake_update_host.hpp"
#include "python_runtime/signing.hpp"
#include "support/capture_log.hpp"
#include "support/files.hpp"
#include "support/odd_archives.hpp"
#include "support/tar_fixture.hpp"
#include "support/temp_database.hpp"

namespace tarvex::python_runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarvex::testing::read_file;
using tarvex::testing::run;
using tarvex::testing::write_file;
using test::TarEntry;
using test::TarKind;
using testing::FakeHost;
using namespace tarvex::install;

// Both bases end without a slash, because the tests below expect a path such as /p to be appended
// directly. The order matters too: the first base is expected ahead of the second in every
// candidate list that holds both.
UpdateHosts const hosts{"https://cn.example.test", "https://global.example.test"};

TEST(UpdateHosts, VersionAtLeast)
{
    struct Case {
        char const* version;
        char const* minimum;
        bool at_least;
    };
    // A numbered rc ranks below its release: 0.5.1-rc.23 reaches 0.5.0 but neither 0.5.1 nor
    // 0.5.1-rc.24. An rc without a number, as in 1.2.3-rc or 1.2.3-rcX, still reaches 1.2.3. A
    // part that is not a plain number counts for nothing: 1.2.3-beta reaches 1.2.0 but not 1.2.1,
    // and "1. 2.3" falls short of 1.1.0. Missing parts count as zero, so 1.2 and 1.2.0 reach each
    // other, and a fourth part is ignored on either side.
    std::vector<Case> const cases{
        {"0.5.1-rc.23", "0.5.1-rc.23", true},   {"0.5.1-rc.23", "0.5.1", false},   {"0.5.1-rc.23", "0.5.0", true},
        {"0.5.1-rc.23", "0.5.1-rc.24", false},  {"1.2", "1.2.0", true},            {"1.2.0", "1.2", true},
        {"1.2.3-beta", "1.2.0", true},          {"1.2.3-beta", "1.2.1", false},    {"1.2.3-rc", "1.2.3", true},
        {"1.2.3-rcX", "1.2.3", true},           {"+1.2.3", "1.2.3", true},         {"1.2.3.4", "1.2.3", true},
        {"1.2.3", "1.2.3.9", true},             {"1.2.3-rc5", "1.2.3-rc.5", true}, {"1. 2.3", "1.1.0", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(version_at_least(c.version, c.minimum), c.at_least) << c.version << " >= " << c.minimum;
}

TEST(UpdateHosts, CandidatesForAPath)
{
    ::unsetenv("TARVEX_TEST_MANIFEST");
    // With the variable unset, each base gives one candidate in the order of the hosts. The
    // variable is cleared first because a value inherited from the shell would replace the whole
    // list.
    EXPECT_EQ(update_host_candidates("TARVEX_TEST_MANIFEST", "/runtimes/python/latest.json", hosts),
              (std::vector<std::string>{"https://cn.example.test/runtimes/python/latest.json",
                                        "https://global.example.test/runtimes/python/latest.json"}));
    // The same base twice gives one candidate.
    EXPECT_EQ(update_host_candidates("TARVEX_TEST_MANIFEST", "/x", {"https://a.test", "https://a.test"}).size(), 1u);
    struct Case {
        char const* value;
        std::vector<std::string> candidates;
    };
    // A set variable becomes the only candidate exactly as it stands: the path /p is not appended,
    // spaces are not trimmed, and even an empty value counts as set. The last value is a lone 0xff
    // byte, which is not valid UTF-8, and there the hosts are used as if nothing were set.
    for (auto const& c : std::vector<Case>{{"http://127.0.0.1:9/m.json", {"http://127.0.0.1:9/m.json"}},
                                           {" spaced ", {" spaced "}},
                                           {"", {""}},
                                           {"\xff", {"https://cn.example.test/p", "https://global.example.test/p"}}}) {
        ::setenv("TARVEX_TEST_MANIFEST", c.value, 1);
        EXPECT_EQ(update_host_candidates("TARVEX_TEST_MANIFEST", "/p", hosts), c.candidates) << c.value;
    }
    ::unsetenv("TARVEX_TEST_MANIFEST");
}

TEST(UpdateHosts, MirrorCandidatesForAUrl)
{
    struct Case {
        char const* url;
        std::vector<std::string> candidates;
    };
    // Only a URL on the second host gains a mirror: the first host's copy comes ahead of the URL
    // as given. The mirror keeps path and query but loses the fragment, while the original stays
    // untouched. Port 443 is the default for https and so still matches the host; 8443 does not. A
    // URL on the first host, on a foreign host or one that does not parse comes back alone.
    std::vector<Case> const cases{
        {"https://global.example.test/p/a.tar.gz?sig=1#frag",
         {"https://cn.example.test/p/a.tar.gz?sig=1", "https://global.example.test/p/a.tar.gz?sig=1#frag"}},
        {"https://global.example.test:443/p", {"https://cn.example.test/p", "https://global.example.test:443/p"}},
        {"https://global.example.test:8443/p", {"https://global.example.test:8443/p"}},
        {"https://cn.example.test/p", {"https://cn.example.test/p"}},
        {"https://other.test/p", {"https://other.test/p"}},
        {"not a url", {"not a url"}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(mirror_candidates_for_url(c.url, hosts), c.candidates) << c.url;
}

class Downloads : public ::testing::Test {
protected:
    // Runs one download to its end and hands back its result. The size is a ceiling here, not an
    // exact length: the first test passes 100 for a body of 8 bytes and succeeds. The short idle
    // timeout lets the stalled server below fail within about a second.
    std::expected<DownloadedFile, DownloadFailure> download(std::vector<std::string> candidates, std::uint64_t size)
    {
        DownloadLimits limits;
        limits.expected_size = size;
        limits.idle_timeout = std::chrono::milliseconds(800);
        return run(runtime, download_with_mirrors(runtime, std::move(candidates), partial, limits));
    }
    Runtime runtime{2, 2};
    tarvex::testing::TempDirectory directory;
    // Built from the directory's path, so it must stay declared after it; members are initialized
    // in the order of their declaration. Each test gets a fresh directory and therefore starts
    // without a partial file.
    fs::path partial = directory.path() / "pack.download";
};

TEST_F(Downloads, TriesCandidatesInOrderAndLogsEachBodyAttempt)
{
    FakeHost host(runtime);
    host.set("/good", {200, "the body"});
    tarvex::testing::CaptureLog log;
    // The first path was never set on the host and answers 404, so success shows that the second
    // candidate was tried. On a success the message after the assertion is not evaluated, which is
    // why error() may stand there.
    auto downloaded = download({host.url("/missing"), host.url("/good?token=secret")}, 100);
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error().text;
    EXPECT_EQ(downloaded->size, 8u);
    EXPECT_EQ(downloaded->sha256_hex, hex_lower(sha256(std::string_view("the body"))));
    EXPECT_EQ(read_file(partial), "the body");
    // Three events for two candidates: one start for each and one completion. The 404 adds none of
    // its own under this target; its reason would travel in the failure text instead.
    auto events = log.with_target(std::string(download_mirrors_target));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].message, "诊断下载候选开始");
    EXPECT_EQ(events[0].fields["candidate_index"], "0");
    EXPECT_EQ(events[1].message, "诊断下载候选开始");
    EXPECT_EQ(events[1].fields["candidate_index"], "1");
    EXPECT_EQ(events[1].fields["candidate_count"], "2");
    // The query may carry a token: it is never logged.
    EXPECT_EQ(events[1].fields["download_url"], host.url("/good") + "?…");
    EXPECT_EQ(events[2].message, "诊断下载候选完成");
    EXPECT_EQ(events[2].fields["bytes_received"], "8");
    EXPECT_EQ(events[2].fields["http_version"], "HTTP/1.1");
}

TEST_F(Downloads, FailuresAreJoinedAndLeaveNoPartialFile)
{
    FakeHost host(runtime);
    host.set("/big", {200, std::string(1000, 'x')});
    // Four candidates that fail in different ways: a status, a body of 1000 bytes against a
    // ceiling of 100, a port that cannot be parsed, and plain http to a host that is not loopback.
    // No failure stops the walk through the list, so each one must show up in the text.
    auto failed = download({host.url("/missing"), host.url("/big"), "http://127.0.0.1:-1/x", "http://example.com/plain"}, 100);
    ASSERT_FALSE(failed.has_value());
    auto const& text = failed.error().text;
    // Each candidate contributes its URL, the stage that failed and the reason, joined by "; " in
    // the order tried. The reason for the read failure is left open, so the text is checked from
    // both ends around it.
    EXPECT_TRUE(text.starts_with(host.url("/missing") + ": status failed: HTTP status 404; " + host.url("/big") +
                                 ": read failed: "))
        << text;
    EXPECT_TRUE(text.ends_with("; http://127.0.0.1:-1/x: request failed: the port is invalid; http://example.com/plain: "
                               "request failed: only https, or http to a loopback address, may be fetched"))
        << text;
    // The oversized body had begun to arrive, so a partial file may have existed by then; after a
    // failure none may remain.
    EXPECT_FALSE(fs::exists(partial));
    // An empty list is a failure, not an empty success, and as nothing was tried its text is
    // empty.
    auto none = download({}, 10);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().text, "");
}

TEST_F(Downloads, ShortBodiesAndStallsFailTheirCandidate)
{
    // Promises 100 bytes, sends 90 and closes. The ceiling passed below is 200, so the size limit
    // cannot be what fails this candidate.
    tarvex::testing::ScriptedServer short_body([](tarvex::testing::tcp::socket& socket) -> boost::asio::awaitable<void> {
        (void)co_await tarvex::testing::read_head(socket);
        (void)co_await tarvex::testing::write_text(socket, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(90, 'a'));
        socket.close();
    });
    tarvex::testing::CaptureLog log;
    auto cut = download({short_body.url("/pack")}, 200);
    ASSERT_FALSE(cut.has_value());
    auto events = log.with_target(std::string(download_mirrors_target));
    bool mismatch_logged = false;
    // The early close may surface as a failed read or as a body of the wrong length, depending on
    // how the end of the stream is reported. Both the log and the error text therefore accept
    // either form.
    for (auto const& event : events)
        mismatch_logged = mismatch_logged || event.message == "诊断下载长度不匹配" || event.message == "诊断下载响应体读取失败";
    EXPECT_TRUE(mismatch_logged);
    EXPECT_TRUE(cut.error().text.find("expected 100, received 90") != std::string::npos ||
                cut.error().text.find(": read failed: ") != std::string::npos)
        << cut.error().text;

    // Sends 3 of the promised 100 bytes and then holds the connection open until the client closes
    // it. No end of stream ever arrives, so only the idle timeout can end this download.
    tarvex::testing::ScriptedServer stall([](tarvex::testing::tcp::socket& socket) -> boost::asio::awaitable<void> {
        (void)co_await tarvex::testing::read_head(socket);
        (void)co_await tarvex::testing::write_text(socket, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
        co_await tarvex::testing::until_closed(socket);
    });
    auto stalled = download({stall.url("/pack")}, 200);
    ASSERT_FALSE(stalled.has_value());
    EXPECT_NE(stalled.error().text.find(": read failed: "), std::string::npos) << stalled.error().text;
    EXPECT_FALSE(fs::exists(partial));
}

// A fake host serving a component manifest and its packs, signed with the test key.
class ComponentInstall : public ::testing::Test {
protected:
    // The installer finds its manifest through this variable. The host is a member and already has
    // its address when this body runs. The destructor clears the variable, so a later test does
    // not inherit the address of a host that is gone.
    ComponentInstall() { ::setenv("TARVEX_PYTHON_COMPONENT_MANIFEST", host.url("/manifest.json").c_str(), 1); }
    ~ComponentInstall() override { ::unsetenv("TARVEX_PYTHON_COMPONENT_MANIFEST"); }

    // Copies the bytes with an explicit length, so zero bytes inside an archive do not cut the
    // string short.
    static std::string bytes_text(std::vector<std::byte> const& bytes)
    {
        return {reinterpret_cast<char const*>(bytes.data()), bytes.size()};
    }
    // The smallest pack that fits a platform record without python_path or module: its folder and
    // package carry the default names, python and tarvex_doc_ai.
    static std::vector<TarEntry> good_pack()
    {
        return {{"python", TarKind::Directory}, {"python/tarvex_doc_ai/__init__.py", TarKind::File, "x = 1\n"}};
    }
    // Publishes `pack` as version `version`; `edit` changes the platform record.
    void publish(std::string const& version, std::string const& pack, std::function<void(json&)> edit = {},
                 std::string const& min_app_version = "0.5.0")
    {
        host.set("/packs/" + version + ".tar.gz", {200, pack});
        // Digest, signature and size are all computed from the pack given, so an unedited record
        // passes its checks. The edit runs afterwards and can falsify one field while the others
        // stay true, which ties a refusal to that field.
        json platform{{"url", host.url("/packs/" + version + ".tar.gz")},
                      {"sha256", hex_lower(sha256(pack))},
                      {"signature", signer.manifest_signature(pack)},
                      {"size", pack.size()}};
        if (edit)
            edit(platform);
        json manifest{{"components",
                       {{"doc-ai", {{"version", version}, {"min_app_version", min_app_version},
                                    {"platforms", {{"linux-x86_64", platform}}}}}}}};
        host.set("/manifest.json", {200, manifest.dump()});
    }
    // Every call shares the fixture's lock and data folder, so repeated calls act as updates of
    // one installation and parallel calls have to take turns.
    Result<InstalledPythonComponent> install()
    {
        return run(runtime, install_python_component(runtime, lock, data, "doc-ai"));
    }
    // The tests reach the staging, backup and download neighbours by replacing this path's
    // extension. They do so on a copy, since replace_extension changes the path it is called on.
    fs::path installed_dir() const { return component_dir(data, "doc-ai", "linux-x86_64"); }

    // The runtime comes first because the host and the lock are built on it; members are destroyed
    // in reverse order, so it also outlives them. For the same reason the directory stands before
    // the data path taken from it.
    Runtime runtime{2, 2};
    FakeHost host{runtime};
    AsyncMutex lock{runtime};
    testing::TestSigner signer;
    tarvex::testing::TempDirectory directory;
    fs::path data = directory.path() / "data";
};

TEST_F(ComponentInstall, InstallsOnceAndSkipsTheSameVersion)
{
    // An upper-case digest matches, and is stored in lower case.
    publish("1.0.0", bytes_text(test::make_tar_gz(good_pack())), [](json& platform) {
        auto digest = platform["sha256"].get<std::string>();
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char may hold.
        for (auto& c : digest)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        platform["sha256"] = digest;
    });
    auto installed = install();
    ASSERT_TRUE(installed.has_value()) << installed.error().message();
    // Compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(to_json(*installed).dump(), R"({"component":"doc-ai","version":"1.0.0","target":"linux-x86_64","installed":true})");
    auto record = json::parse(read_file(installed_dir() / "component.json"));
    // The published record named neither python_path nor module, so these two are the defaults,
    // written out in full to the installed record.
    EXPECT_EQ(record["python_path"], "python");
    EXPECT_EQ(record["module"], "tarvex_doc_ai");
    EXPECT_EQ(record["sha256"], ascii_lowercase(record["sha256"].get<std::string>()));
    EXPECT_TRUE(resolve_installed_component(data, "doc-ai", "linux-x86_64").has_value());

    // Finding the same version is a success with installed set to false, so callers must read that
    // flag to learn whether anything changed. The hit count of 1 shows that the pack was not
    // fetched a second time.
    auto again = install();
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_FALSE(again->installed);
    EXPECT_EQ(host.hits("/packs/1.0.0.tar.gz"), 1);
    // Without its code folder the pack is not complete and comes again.
    fs::remove_all(installed_dir() / "python");
    auto repaired = install();
    ASSERT_TRUE(repaired.has_value()) << repaired.error().message();
    EXPECT_TRUE(repaired->installed);
    // A finished switch leaves none of its three working neighbours behind: not the unpacked
    // staging folder, not the replaced pack and not the downloaded archive.
    EXPECT_FALSE(fs::exists(fs::path(installed_dir()).replace_extension("staging")));
    EXPECT_FALSE(fs::exists(fs::path(installed_dir()).replace_extension("backup")));
    EXPECT_FALSE(fs::exists(fs::path(installed_dir()).replace_extension("download")));
}

// A kill between the switch's renames leaves the pack under its backup name and none under its
// own; the repair brings it back, and removes a backup that stands beside its folder.
TEST_F(ComponentInstall, APackKilledBetweenItsRenamesIsPutBack)
{
    publish("1.0.0", bytes_text(test::make_tar_gz(good_pack())));
    ASSERT_TRUE(install().has_value());
    auto const backup = fs::path(installed_dir()).replace_extension("backup");
    // Recreates by hand the state between the two renames. The assertion after it makes sure that
    // the pack really is out of reach before the repair runs; otherwise the repair would prove
    // nothing.
    fs::rename(installed_dir(), backup);
    ASSERT_FALSE(resolve_installed_component(data, "doc-ai", "linux-x86_64").has_value());

    ASSERT_TRUE(repair_python_component_switches(data).has_value());
    EXPECT_TRUE(resolve_installed_component(data, "doc-ai", "linux-x86_64").has_value());
    EXPECT_FALSE(fs::exists(backup));

    // Now pack and backup stand side by side. The backup holds a record of its own, so the repair
    // has to remove a folder that is not empty, and must not put it in place of the working pack.
    fs::create_directories(backup);
    write_file(backup / "component.json", "{}");
    ASSERT_TRUE(repair_python_component_switches(data).has_value());
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_TRUE(resolve_installed_component(data, "doc-ai", "linux-x86_64").has_value());
    // A data folder that does not exist, as before a first installation, is nothing to repair and
    // not an error.
    EXPECT_TRUE(repair_python_component_switches(directory.path() / "nothing-here").has_value());
}

// A partial download that a killed installation left beside the pack goes at the next update,
// though that finds the version installed and downloads nothing, and at start.
TEST_F(ComponentInstall, APartialDownloadOfAKilledInstallationGoes)
{
    publish("1.0.0", bytes_text(test::make_tar_gz(good_pack())));
    ASSERT_TRUE(install().has_value());
    auto const partial = fs::path(installed_dir()).replace_extension("download");
    struct Case {
        char const* name;
        std::function<bool()> run;
    };
    // Both ways of cleaning up run against the same installation. The loop writes the partial file
    // anew for each, since the first has already removed it by the time the second runs.
    std::vector<Case> const cases{
        {"the next update", [&] { return install().has_value(); }},
        {"the start-up repair", [&] { return repair_python_component_switches(data).has_value(); }},
    };
    for (auto const& c : cases) {
        write_file(partial, "half of a pack");
        ASSERT_TRUE(c.run()) << c.name;
        EXPECT_FALSE(fs::exists(partial)) << c.name;
        EXPECT_TRUE(resolve_installed_component(data, "doc-ai", "linux-x86_64").has_value()) << c.name;
    }
    // Still the one download from the setup: the update removed the file without fetching the pack
    // again.
    EXPECT_EQ(host.hits("/packs/1.0.0.tar.gz"), 1);
}

TEST_F(ComponentInstall, RefusesWhatFailsACheckAndKeepsTheInstalledPack)
{
    publish("1.0.0", bytes_text(test::make_tar_gz(good_pack())));
    ASSERT_TRUE(install().has_value());
    // The record's bytes serve as the witness that a refused update left the installed pack alone;
    // each case below compares against them.
    auto const before = read_file(installed_dir() / "component.json");
    auto const good = bytes_text(test::make_tar_gz(good_pack()));
    auto pack_of = [](std::vector<TarEntry> entries) { return bytes_text(test::make_tar_gz(entries)); };
    // Only the start of the error is compared, because some messages go on with details such as a
    // URL or the cause. Most rows leave out the last member and so require 0.5.0, which the
    // running application meets.
    struct Case {
        char const* name;
        std::string pack;
        std::function<void(json&)> edit;
        std::string error_start;
        std::string min_app_version = "0.5.0";
    };
    // The size is enforced twice. For "one byte more" the record describes the good pack while the
    // host serves one byte beyond it, so the ceiling stops the download itself. For "a wrong size"
    // the record claims one byte too many; the body fits under the ceiling and fails the exact
    // comparison afterwards. Among the links, python/l to ../x would still land inside the pack
    // and is refused all the same, and in "a write through a link" the link itself is harmless:
    // the entry beneath it is what gets refused.
    std::vector<Case> const cases{
        {"a newer application", good, {}, "doc-ai 组件需要 Tarvex 0.5.1 或更新版本", "0.5.1"},
        {"no platform", good, {}, "doc-ai 组件缺少平台: linux-x86_64", "0.5.0"},
        {"a blank signature", good, [](json& p) { p["signature"] = "   "; }, "doc-ai 组件缺少签名"},
        {"one byte more", good + "x", [&](json& p) { p["size"] = good.size(); p["sha256"] = hex_lower(sha256(good)); }, "doc-ai 组件下载失败: "},
        {"a wrong size", good, [&](json& p) { p["size"] = good.size() + 1; }, "Python 组件大小校验失败"},
        {"a wrong digest", good, [](json& p) { p["sha256"] = std::string(64, '0'); }, "Python 组件 SHA256 校验失败"},
        {"a signature of other bytes", good, [&](json& p) { p["signature"] = signer.manifest_signature("other"); }, "Python 组件签名校验失败: "},
        {"a signature with a newline", good, [&](json& p) { p["signature"] = signer.manifest_signature(good) + "\n"; }, "Python 组件签名 base64 无效: "},
        {"an unsafe python path", good, [](json& p) { p["python_path"] = "../python"; }, "Python 组件 Python 路径不安全"},
        {"a drive python path", good, [](json& p) { p["python_path"] = "C:\\python"; }, "Python 组件 Python 路径不安全"},
        {"a dot python path", good, [](json& p) { p["python_path"] = "./python"; }, "Python 组件 Python 路径不安全"},
        {"an unsafe module", good, [](json& p) { p["module"] = "a-b"; }, "Python 组件模块名不安全"},
        {"a climbing entry", pack_of({{"python/x", TarKind::File, "1"}, {"../x", TarKind::File, "1"}}), {}, "Python 组件包包含不安全路径"},
        {"a leading dot", pack_of({{"./python/x", TarKind::File, "1"}}), {}, "Python 组件包包含不安全路径"},
        {"a rooted entry", pack_of({{"/x", TarKind::File, "1"}}), {}, "Python 组件包包含不安全路径"},
        {"a drive entry", pack_of({{"C:\\x", TarKind::File, "1"}}), {}, "Python 组件包包含不安全路径"},
        {"a hard link", pack_of({{"python/x", TarKind::File, "1"}, {"python/y", TarKind::Hardlink, "", 0644, "python/x"}}), {}, "Python 组件包包含不安全文件类型"},
        {"a FIFO", pack_of({{"python/f", TarKind::Fifo}}), {}, "Python 组件包包含不安全文件类型"},
        {"a device", pack_of({{"python/d", TarKind::CharDevice}}), {}, "Python 组件包包含不安全文件类型"},
        {"a climbing link", pack_of({{"python/l", TarKind::Symlink, "", 0777, "../x"}}), {}, "Python 组件包包含不安全软链接"},
        {"a rooted link", pack_of({{"python/l", TarKind::Symlink, "", 0777, "/etc"}}), {}, "Python 组件包包含不安全软链接"},
        {"a write through a link", pack_of({{"python/l", TarKind::Symlink, "", 0777, "real"}, {"python/real", TarKind::Directory}, {"python/l/x", TarKind::File, "1"}}), {}, "Python 组件包包含不安全路径"},
        {"no python path", pack_of({{"lib/x", TarKind::File, "1"}}), {}, "Python 组件包缺少 Python 路径: python"},
        // The record is the installer's own file: a link the pack laid at its name is not written through.
        {"a link at the record's name", pack_of({{"python/__init__.py", TarKind::File, "import x\n"}, {"component.json", TarKind::Symlink, "", 0777, "python/__init__.py"}}), {}, "IO 错误: the folder holds a symbolic link at component.json"},
        {"not gzip", "plain bytes", {}, "IO 错误: "},
    };
    for (auto const& c : cases) {
        // publish always writes a linux-x86_64 record, so a manifest without one has to be set by
        // hand.
        if (std::string_view(c.name) == "no platform") {
            host.set("/manifest.json", {200, R"({"components":{"doc-ai":{"version":"1.0.1","min_app_version":"0.5.0","platforms":{"windows-x86_64":{"url":"https://x.test/a","sha256":"00","signature":"x","size":1}}}}})"});
        } else {
            // The version must differ from the installed 1.0.0; with the same version the
            // installer would find nothing to do and reach none of the checks on the pack.
            publish("1.0.1", c.pack, c.edit, c.min_app_version);
        }
        auto refused = install();
        ASSERT_FALSE(refused.has_value()) << c.name;
        EXPECT_TRUE(format_app_error(refused.error()).starts_with(c.error_start)) << c.name << ": " << format_app_error(refused.error());
        EXPECT_EQ(read_file(installed_dir() / "component.json"), before) << c.name;
        EXPECT_FALSE(fs::exists(fs::path(installed_dir()).replace_extension("staging"))) << c.name;
        EXPECT_FALSE(fs::exists(fs::path(installed_dir()).replace_extension("download"))) << c.name;
    }
}

TEST_F(ComponentInstall, AcceptsConfinedLinksAndRunsConcurrentInstallsInTurn)
{
    // Neither python/ nor python/bin/ has an entry of its own, so unpacking must create the
    // parents. The link stays within its own folder and is allowed. The pack lacks the
    // tarvex_doc_ai package and installs all the same.
    publish("2.0.0", bytes_text(test::make_tar_gz({{"python/bin/python3", TarKind::File, "#!"},
                                                   {"python/bin/python", TarKind::Symlink, "", 0777, "python3"}})));
    // The async policy gives each call a thread of its own. Under the default policy a call may be
    // deferred until get(), and the two might never overlap.
    auto first = std::async(std::launch::async, [&] { return install(); });
    auto second = std::async(std::launch::async, [&] { return install(); });
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a.has_value()) << a.error().message();
    ASSERT_TRUE(b.has_value()) << b.error().message();
    // One of them installed; the other waited and found it installed.
    EXPECT_NE(a->installed, b->installed);
    EXPECT_EQ(host.hits("/packs/2.0.0.tar.gz"), 1);
    // Both calls read the manifest, but only one fetched the pack.
    EXPECT_EQ(host.hits("/manifest.json"), 2);
    // The link is kept as a link with its relative target, not replaced by a copy of the file.
    EXPECT_EQ(fs::read_symlink(installed_dir() / "python" / "bin" / "python"), "python3");
}

TEST_F(ComponentInstall, UnpackingIsBoundedByItsLimits)
{
    publish("3.0.0", bytes_text(test::make_tar_gz({{"python/a.py", TarKind::File, "1"}, {"python/b.py", TarKind::File, "2"},
                                                   {"python/c.py", TarKind::File, std::string(4096, 'c')}})));
    struct Case {
        char const* name;
        ArchiveLimits limits;
    };
    // Each case tightens one limit and leaves the others at their defaults: three files against
    // two entries, then 4098 bytes of content against 1024. Both end in the same message.
    for (auto const& c : {Case{"entries", {.max_entries = 2}}, Case{"bytes", {.max_total_bytes = 1024}}}) {
        ComponentInstallSettings settings;
        settings.limits = c.limits;
        auto refused = run(runtime, install_python_component(runtime, lock, data, "doc-ai", settings));
        ASSERT_FALSE(refused.has_value()) << c.name;
        EXPECT_EQ(refused.error().message(), "Python 组件包超出解压限制") << c.name;
        EXPECT_FALSE(fs::exists(installed_dir())) << c.name;
        EXPECT_FALSE(fs::exists(fs::path(installed_dir()).replace_extension("staging"))) << c.name;
    }
    // The same pack installs with the default settings, so the refusals above came from the limits
    // and not from the archive.
    ASSERT_TRUE(install().has_value());
}

// The archive table of every installer, as the packs' entry types and paths read it.
// A later entry of a path takes the earlier one's place whatever either is; a folder named twice
// keeps what lies in it.
TEST_F(ComponentInstall, ALaterEntryOfAPathTakesItsPlace)
{
    struct Case {
        std::string what;
        std::vector<TarEntry> entries;
        std::map<std::string, std::string> files;
    };
    // The paths in files are relative to the installed python folder. In the last case the link
    // gives way to a real folder while its target m.py must keep its content, so the replacement
    // may not act through the link.
    std::vector<Case> const cases = {
        {"a folder twice",
         {{"python/dd/", TarKind::Directory}, {"python/dd/a.py", TarKind::File, "a"}, {"python/dd/", TarKind::Directory}},
         {{"dd/a.py", "a"}}},
        {"a file, then a folder",
         {{"python/dd", TarKind::File, "x"}, {"python/dd/", TarKind::Directory}, {"python/dd/a.py", TarKind::File, "a"}},
         {{"dd/a.py", "a"}}},
        {"a link, then a folder",
         {{"python/m.py", TarKind::File, "m"}, {"python/dd", TarKind::Symlink, "", 0777, "m.py"},
          {"python/dd/", TarKind::Directory}},
         {{"m.py", "m"}}},
    };
    int version = 0;
    for (auto const& c : cases) {
        // The version rises with each case, since a version already installed would be skipped.
        // Each pack replaces the one before it, so the files found belong to this case alone.
        publish("5.0." + std::to_string(++version), bytes_text(test::make_tar_gz(c.entries)));
        auto installed = install();
        ASSERT_TRUE(installed) << c.what << ": " << installed.error().message();
        EXPECT_EQ(test::regular_files_below(installed_dir() / "python"), c.files) << c.what;
        // symlink_status does not follow links, so a link that survived would fail here even if it
        // pointed at a folder.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(installed_dir() / "python" / "dd"))) << c.what;
    }
}

TEST_F(ComponentInstall, OddArchivesAsThePacksTableSays)
{
    std::string const type = "Python 组件包包含不安全文件类型";
    std::string const path = "Python 组件包包含不安全路径";
    // Maps each row of the shared archive table to its error message, or to nullopt where the pack
    // must install.
    std::map<std::string, std::optional<std::string>> const refusal = {
        {"contiguous", type}, {"dump-directory", type}, {"old-gnu-names", type}, {"unknown-flag", type},
        {"global-header", type}, {"global-header-at-end", type}, {"top-global-header", type}, {"pax-utf8-name", std::nullopt},
        {"gnu-utf8-name", std::nullopt}, {"gnu-raw-name", path}, {"pax-raw-name", path},
        {"letter-case", std::nullopt}, {"repeated-path", std::nullopt},
        {"directories", std::nullopt}, {"symlink", std::nullopt}, {"hardlink", type}, {"fifo", type},
        {"gnu-tar-sparse", type}, {"gnu-tar-long-name", std::nullopt}, {"gnu-tar-pax-name", std::nullopt},
        {"pax-unicode-forms", std::nullopt}, {"gnu-tar-long-link", std::nullopt}, {"gnu-tar-volume", type},
        {"plain-tar", "the archive is not gzip"}, {"gzip-trailing-garbage", "bytes follow the gzip stream"},
    };
    int version = 0;
    for (auto const& row : test::odd_archive_rows()) {
        // Stops the test when the shared table gains a row that has no outcome here, instead of
        // letting it pass unnoticed.
        ASSERT_TRUE(refusal.contains(row.name)) << row.name << ": every row has its outcome here";
        // The additional python/m.py travels with each odd entry. It is added to the expected
        // files further down, relative to the python folder.
        auto const bytes = test::make_odd_archive(row.name, "python/", {{"python/m.py", "m"}});
        publish("4.0." + std::to_string(++version), std::string(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
        auto installed = install();
        auto const& text = refusal.at(row.name);
        if (text) {
            EXPECT_FALSE(installed) << row.name << " (" << row.holds << ")";
            if (!installed) {
                // Here the whole message must match. message() comes without the kind in front
                // that format_app_error adds, so a plain tar reads "the archive is not gzip" with
                // no "IO 错误: " before it.
                EXPECT_EQ(installed.error().message(), *text) << row.name;
            }
            EXPECT_FALSE(fs::exists(fs::path(installed_dir()).replace_extension("staging"))) << row.name;
            continue;
        }
        EXPECT_TRUE(installed) << row.name << " (" << row.holds << "): " << installed.error().message();
        if (!installed)
            continue;
        auto expected = row.files;
        // emplace does not overwrite: if a row already lists an m.py of its own, the row's content
        // stays the expected one.
        expected.emplace("m.py", "m");
        EXPECT_EQ(test::regular_files_below(installed_dir() / "python"), expected) << row.name;
        // Empty folders do not appear in a list of regular files, so they are checked on their
        // own.
        for (auto const& folder : row.empty_folders)
            EXPECT_TRUE(fs::is_directory(installed_dir() / "python" / folder)) << row.name << ": " << folder;
    }
}

TEST(ComponentManifest, DecodesStrictly)
{
    struct Case {
        char const* name;
        char const* text;
        char const* error; // nullptr: decodes
    };
    // The first row leaves out python_path and module and must get their defaults. The repeated
    // key needs a check of its own, because a plain nlohmann parse accepts it and keeps the last
    // value. A size of 3.5 is refused and not rounded.
    std::vector<Case> const cases{
        {"defaults", R"({"components":{"a":{"version":"1","min_app_version":"0","platforms":{"t":{"url":"u","sha256":"s","signature":"g","size":3}}}}})", nullptr},
        {"a repeated key", R"({"components":{"a":{"version":"1","version":"2","min_app_version":"0","platforms":{}}}})", "duplicate field `version`"},
        {"a float size", R"({"components":{"a":{"version":"1","min_app_version":"0","platforms":{"t":{"url":"u","sha256":"s","signature":"g","size":3.5}}}}})", "size"},
        {"no components", R"({})", "missing field `components`"},
    };
    for (auto const& c : cases) {
        auto decoded = decode_component_manifest(c.text);
        if (!c.error) {
            ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error();
            auto const& platform = decoded->components.at("a").platforms.at("t");
            EXPECT_EQ(platform.python_path, "python");
            EXPECT_EQ(platform.module, "tarvex_doc_ai");
            continue;
        }
        ASSERT_FALSE(decoded.has_value()) << c.name;
        // Only a part of the error is looked for, so its wording may change as long as it still
        // names the field at fault.
        EXPECT_NE(decoded.error().find(c.error), std::string::npos) << c.name << ": " << decoded.error();
    }
}

} // namespace
} // namespace tarvex::python_runtime
