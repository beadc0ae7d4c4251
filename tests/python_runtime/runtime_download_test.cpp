// The dedicated Python from the update hosts: the manifest and how its failures are worded, the
// version and platform checks, the download through the mirrors, the verification and unpacking
// of a signed archive, and the machine's python3 when no build for this platform is on offer.

#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/fault.hpp"
#include "core/json.hpp"
#include "core/scripted_server.hpp"
#include "python_runtime/fake_python.hpp"
#include "python_runtime/fake_update_host.hpp"
#include "python_runtime/runtime_install.hpp"
#include "python_runtime/runtime_pointer.hpp"
#include "python_runtime/signing.hpp"
#include "support/files.hpp"
#include "support/private_tmpfs.hpp"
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
using testing::FakePython;
using testing::write_fake_python;

std::string text_of(std::vector<std::byte> const& bytes) { return {reinterpret_cast<char const*>(bytes.data()), bytes.size()}; }

// The interpreter a published build holds: answers the probe as Python 3.12.7 with pip.
std::string const interpreter_script = testing::fake_python_script({"3.12.7"});

std::string const good_archive = text_of(test::make_tar_gz({
    {"python/bin/python3", TarKind::File, interpreter_script, 0755},
    {"python/bin/python", TarKind::Symlink, "", 0777, "python3"},
    {"python/lib/a", TarKind::Symlink, "", 0777, "b/c"},
    {"python/lib/b/c", TarKind::File, "c"},
}));

class RuntimeDownload : public ::testing::Test {
protected:
    RuntimeDownload() { ::unsetenv("TARVEX_PYTHON_RUNTIME_MANIFEST"); }
    ~RuntimeDownload() override { ::unsetenv("TARVEX_PYTHON_RUNTIME_MANIFEST"); }

    // The fake host is the China host; the global host refuses connections.
    RuntimeInstallSettings settings() const
    {
        RuntimeInstallSettings wanted;
        wanted.hosts = {host.url(""), closed_origin};
        wanted.system_interpreter = directory.path() / "no-python3";
        wanted.probe.system_candidates = {};
        wanted.probe.limit = std::chrono::milliseconds(1500);
        wanted.request_timeout = std::chrono::milliseconds(1500);
        return wanted;
    }
    json platform_for(std::string const& archive, std::string const& path = "/python.tar.gz") const
    {
        return {{"url", host.url(path)},
                {"sha256", hex_lower(sha256(archive))},
                {"size", archive.size()},
                {"executable", "python/bin/python3"},
                {"signature", signer.manifest_signature(archive)}};
    }
    // Publishes `archive` as `version`; `edit` changes the manifest.
    void publish(std::string const& archive, std::function<void(json&)> const& edit = {},
                 std::string const& version = "3.12.7")
    {
        host.set("/python.tar.gz", {200, archive});
        json manifest{{"version", version},
                      {"min_app_version", "0.5.0"},
                      {"platforms", {{"linux-x86_64", platform_for(archive)}}}};
        if (edit)
            edit(manifest);
        host.set("/runtimes/python/latest.json", {200, manifest.dump()});
    }
    Result<void> download(RuntimeInstallSettings const& wanted) { return run(runtime, download_python_runtime(runtime, data, wanted)); }
    Result<void> download() { return download(settings()); }

    fs::path root() const { return python_runtime_root(data); }
    fs::path installations() const { return python_runtime_installations_dir(data); }
    std::string current() const { return read_file(root() / "current.json"); }
    // What an installation left beside the installation folders.
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> names;
        std::error_code ignored;
        for (auto const& entry : fs::directory_iterator(installations(), ignored)) {
            auto name = entry.path().filename().string();
            if (!name.ends_with("-linux-x86_64"))
                names.push_back(name);
        }
        return names;
    }

    static constexpr char const* closed_origin = "http://127.0.0.1:1";
    Runtime runtime{2, 2};
    FakeHost host{runtime};
    testing::TestSigner signer;
    tarvex::testing::TempDirectory directory;
    fs::path data = directory.path() / "data";
};

// A partial file that a killed installation left goes before the next one downloads.
TEST_F(RuntimeDownload, APartialFileOfAKilledInstallationIsSwept)
{
    publish(good_archive);
    write_file(installations() / "python-3.12.6-linux-x86_64.download", "half of an older build");
    auto downloaded = download();
    ASSERT_TRUE(downloaded) << format_app_error(downloaded.error());
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << "partial files stay behind";
}

// The data folder on a full disk of the test's own, made before the fixture's runtime so that
// its threads write into it.
struct FullDataDisk {
    tarvex::testing::TempDirectory place{"tarvex-python-full"};
    tarvex::testing::PrivateTmpfs disk{place.path(), "1m"};
};

class RuntimeDownloadOnAFullDisk : protected FullDataDisk, public RuntimeDownload {
protected:
    RuntimeDownloadOnAFullDisk() { data = place.path() / "data"; }
};

TEST_F(RuntimeDownloadOnAFullDisk, AFullDiskAnswersTheStorageCodeNotADownloadFailure)
{
    if (!disk.skipped().empty())
        GTEST_SKIP() << disk.skipped();
    ASSERT_TRUE(disk.mounted());
    publish(good_archive);
    disk.fill();
    auto downloaded = download();
    disk.free_space();
    ASSERT_FALSE(downloaded);
    EXPECT_TRUE(is_storage_full(downloaded.error())) << format_app_error(downloaded.error());
    auto const fault = convert_runtime_app_error(downloaded.error(), "runtime.python.download", DesktopErrorCode::Runtime3002);
    EXPECT_EQ(fault.code, DesktopErrorCode::Storage4103);
}

// A build packed by GNU tar and signed by the minisign program, offered on the global host and
// fetched from its China mirror.
TEST_F(RuntimeDownload, InstallsASignedBuildFromTheMirrorAndSwitchesToIt)
{
    auto const tree = directory.path() / "tree";
    write_fake_python(tree / "python" / "bin" / "python3", {"3.12.7"});
    fs::create_symlink("python3", tree / "python" / "bin" / "python");
    auto const archive_file = directory.path() / "python.tar.gz";
    auto const key = testing::signing_fixture_dir();
    auto const pack = "tar -czf '" + archive_file.string() + "' -C '" + tree.string() + "' python";
    ASSERT_EQ(std::system(pack.c_str()), 0);
    auto const sign = "minisign -S -s '" + (key / "test.key").string() + "' -m '" + archive_file.string() +
                      "' -t 'python 3.12.7' >/dev/null </dev/null";
    ASSERT_EQ(std::system(sign.c_str()), 0) << "minisign is required (scripts/bootstrap.sh)";
    auto const archive = read_file(archive_file);

    // The entry names the global host: its path on the China host comes first.
    auto const wanted = settings();
    host.set("/runtimes/python/3.12.7.tar.gz", {200, archive});
    auto digest = hex_lower(sha256(archive));
    for (auto& c : digest)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    json platform{{"url", "http://127.0.0.1:1/runtimes/python/3.12.7.tar.gz"},
                  {"sha256", digest},
                  {"size", archive.size()},
                  {"executable", "python/bin/python3"},
                  {"signature", base64_encode(read_file(archive_file.string() + ".minisig"))}};
    host.set("/runtimes/python/latest.json",
             {200, json{{"version", "3.12.7"},
                        {"min_app_version", "0.5.1-rc.23"},
                        {"platforms", {{"windows-x86_64", platform}, {"linux-x86_64", platform}}},
                        {"notes", "ignored"}}
                       .dump()});
    auto installed = download(wanted);
    ASSERT_TRUE(installed.has_value()) << format_app_error(installed.error());

    EXPECT_EQ(current(), "{\n  \"dir_name\": \"python-3.12.7-linux-x86_64\",\n  \"executable\": \"python/bin/python3\"\n}");
    auto const installation = installations() / "python-3.12.7-linux-x86_64";
    EXPECT_EQ(read_file(installation / "runtime.json"),
              "{\n  \"version\": \"3.12.7\",\n  \"target\": \"linux-x86_64\",\n  \"executable\": \"python/bin/python3\",\n"
              "  \"sha256\": \"" + hex_lower(sha256(archive)) + "\"\n}");
    EXPECT_EQ(fs::read_symlink(installation / "python" / "bin" / "python"), "python3");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(host.hits("/runtimes/python/3.12.7.tar.gz"), 1);
    auto status = run(runtime, probe_python_runtimes(data, wanted.probe));
    EXPECT_EQ(status.status, "managed_ready") << status.detail.value_or("");
    EXPECT_EQ(status.version, "3.12.7");

    // The same version again replaces the folder and stays current.
    write_file(installation / "marker", "old");
    ASSERT_TRUE(download(wanted).has_value());
    EXPECT_FALSE(fs::exists(installation / "marker"));
    EXPECT_EQ(current(), "{\n  \"dir_name\": \"python-3.12.7-linux-x86_64\",\n  \"executable\": \"python/bin/python3\"\n}");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(root() / "pending.json"));
}

// How each mix of candidate failures is worded; with the override set, it is the only candidate.
TEST_F(RuntimeDownload, ManifestFailuresAreWordedByHowTheCandidatesFailed)
{
    tarvex::testing::ScriptedServer stall([](tarvex::testing::tcp::socket& socket) -> boost::asio::awaitable<void> {
        (void)co_await tarvex::testing::read_head(socket);
        co_await tarvex::testing::until_closed(socket);
    });
    FakeHost other{runtime};
    auto const stalled = stall.url("");
    enum class Answer { Manifest, Html, Unavailable, Missing, NoPlatforms, NegativeSize, Stall, Refused };
    auto origin_for = [&](Answer answer, FakeHost& fake) -> std::string {
        auto const path = std::string("/runtimes/python/latest.json");
        switch (answer) {
        case Answer::Stall: return stalled;
        case Answer::Refused: return closed_origin;
        case Answer::Manifest:
            fake.set(path, {200, json{{"version", "3.12.7"}, {"min_app_version", "0.5.1"}, {"platforms", json::object()}}.dump()});
            break;
        case Answer::Html: fake.set(path, {200, "<html>portal</html>"}); break;
        case Answer::Unavailable: fake.set(path, {503, "busy"}); break;
        case Answer::Missing: fake.set(path, {404, "no"}); break;
        case Answer::NoPlatforms: fake.set(path, {200, R"({"version":"1","min_app_version":"0"})"}); break;
        case Answer::NegativeSize:
            fake.set(path, {200, R"({"version":"1","min_app_version":"0","platforms":{"linux-x86_64":)"
                                 R"({"url":"http://127.0.0.1:1/a","sha256":"00","size":-1,"executable":"python"}}})"});
            break;
        }
        return fake.url("");
    };
    struct Case {
        char const* name;
        Answer china, global;
        AppErrorKind kind;
        char const* text;
    };
    std::vector<Case> const cases{
        {"503, then a manifest", Answer::Unavailable, Answer::Manifest, AppErrorKind::RuntimeIntegrity,
         "Python 运行时需要 Tarvex 0.5.1 或更新版本"},
        {"HTML, then a time-out", Answer::Html, Answer::Stall, AppErrorKind::RuntimeIntegrity, "Python 运行时 manifest 无法解析"},
        {"a time-out, then 404", Answer::Stall, Answer::Missing, AppErrorKind::RuntimeDownload, "Python 运行时 manifest 下载失败"},
        {"a time-out, then a refusal", Answer::Stall, Answer::Refused, AppErrorKind::RuntimeDownload, "Python 运行时 manifest 下载失败"},
        {"two time-outs", Answer::Stall, Answer::Stall, AppErrorKind::Timeout, "Python 运行时 manifest 请求超时"},
        {"no platforms", Answer::NoPlatforms, Answer::Missing, AppErrorKind::RuntimeIntegrity, "Python 运行时 manifest 无法解析"},
        {"a negative size", Answer::Missing, Answer::NegativeSize, AppErrorKind::RuntimeIntegrity, "Python 运行时 manifest 无法解析"},
    };
    for (auto const& c : cases) {
        FakeHost china{runtime};
        auto wanted = settings();
        wanted.request_timeout = std::chrono::milliseconds(400);
        wanted.hosts = {origin_for(c.china, china), origin_for(c.global, other)};
        auto refused = download(wanted);
        ASSERT_FALSE(refused.has_value()) << c.name;
        EXPECT_EQ(refused.error().kind(), c.kind) << c.name;
        EXPECT_EQ(refused.error().message(), c.text) << c.name;
        EXPECT_FALSE(fs::exists(root())) << c.name;
    }

    // The override alone: a time-out there is not followed by the update hosts.
    ::setenv("TARVEX_PYTHON_RUNTIME_MANIFEST", (stalled + "/m.json").c_str(), 1);
    publish(good_archive);
    auto wanted = settings();
    wanted.request_timeout = std::chrono::milliseconds(400);
    auto timed_out = download(wanted);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(format_app_error(timed_out.error()), "超时: Python 运行时 manifest 请求超时");
    EXPECT_EQ(host.hits("/runtimes/python/latest.json"), 0);
}

// Until a build for this platform is on offer to this version, nothing is downloaded: the
// machine's python3 is wrapped, and when it fails its check the reason is the manifest's.
TEST_F(RuntimeDownload, WithoutABuildOnOfferTheMachinesPythonIsWrapped)
{
    struct Case {
        char const* name;
        std::function<void(json&)> edit;
        AppErrorKind kind;
        char const* text;
    };
    auto const integrity = AppErrorKind::RuntimeIntegrity;
    std::vector<Case> const cases{
        {"a newer program", [](json& m) { m["min_app_version"] = "0.5.1"; }, integrity, "Python 运行时需要 Tarvex 0.5.1 或更新版本"},
        {"two other platforms",
         [](json& m) { m["platforms"] = {{"windows-x86_64", m["platforms"]["linux-x86_64"]}, {"macos-arm64", m["platforms"]["linux-x86_64"]}}; },
         integrity, "Python 运行时线上 manifest 缺少当前平台 linux-x86_64，已发布平台: macos-arm64, windows-x86_64。请先发布该平台的 Tarvex 专用 Python Runtime 后重试。"},
        {"no platforms", [](json& m) { m["platforms"] = json::object(); },
         integrity, "Python 运行时线上 manifest 缺少当前平台 linux-x86_64，已发布平台: 无。请先发布该平台的 Tarvex 专用 Python Runtime 后重试。"},
        {"no manifest", {}, AppErrorKind::RuntimeDownload, "Python 运行时 manifest 下载失败"},
    };
    auto const system = write_fake_python(directory.path() / "system" / "python3", {"3.11.2"});
    for (auto const& c : cases) {
        fs::remove_all(data);
        publish(good_archive, c.edit);
        if (!c.edit)
            host.set("/runtimes/python/latest.json", {404, ""});
        auto without = download();
        ASSERT_FALSE(without.has_value()) << c.name;
        EXPECT_EQ(without.error().kind(), c.kind) << c.name;
        EXPECT_EQ(without.error().message(), c.text) << c.name;
        EXPECT_FALSE(fs::exists(root())) << c.name;

        auto wanted = settings();
        wanted.system_interpreter = system;
        auto wrapped = download(wanted);
        ASSERT_TRUE(wrapped.has_value()) << c.name << ": " << format_app_error(wrapped.error());
        EXPECT_EQ(json::parse(current()), json({{"dir_name", "python-3.11.2-linux-x86_64"}, {"executable", "bin/python3"}}))
            << c.name;
        EXPECT_EQ(fs::read_symlink(installations() / "python-3.11.2-linux-x86_64" / "bin" / "python3"), fs::canonical(system));
        EXPECT_EQ(host.hits("/python.tar.gz"), 0) << c.name;
    }
    // A build on offer is taken even where the machine's python3 would do.
    fs::remove_all(data);
    publish(good_archive);
    auto wanted = settings();
    wanted.system_interpreter = system;
    ASSERT_TRUE(download(wanted).has_value());
    EXPECT_EQ(json::parse(current())["dir_name"], "python-3.12.7-linux-x86_64");
}

// Each refusal of a build on offer, in the order of the checks; the runtime that was current
// stays, and nothing is left behind.
TEST_F(RuntimeDownload, RefusesWhatFailsACheckAndKeepsTheCurrentRuntime)
{
    publish(good_archive, {}, "3.12.6");
    ASSERT_TRUE(download().has_value());
    auto const before = current();
    auto const good = good_archive;
    auto archive_of = [](std::vector<TarEntry> const& entries) { return text_of(test::make_tar_gz(entries)); };
    auto with_python = [&](std::vector<TarEntry> entries) {
        entries.insert(entries.begin(), {"python/bin/python3", TarKind::File, interpreter_script, 0755});
        return archive_of(entries);
    };
    testing::TestSigner stranger(minisign::KeyId{1, 2, 3, 4, 5, 6, 7, 8});
    auto entry = [](json& m) -> json& { return m["platforms"]["linux-x86_64"]; };
    struct Case {
        char const* name;
        std::string archive;
        std::function<void(json&)> edit;
        std::string text; // the display text, or its start when it ends with ": "
        std::string served = {};
    };
    std::vector<Case> const cases{
        {"one byte more", good, [&](json& m) { entry(m)["size"] = good.size() - 1; }, "运行时组件下载失败: Python 运行时下载失败: "},
        {"one byte less", good, [&](json& m) { entry(m)["size"] = good.size() + 1; }, "运行时完整性检查失败: Python 运行时大小校验失败"},
        {"nothing served", good, {}, "运行时组件下载失败: Python 运行时下载失败: ", "none"},
        {"another digest", good, [&](json& m) { entry(m)["sha256"] = std::string(64, 'a'); }, "运行时完整性检查失败: Python 运行时 SHA256 校验失败"},
        {"a digest with a blank", good, [&](json& m) { entry(m)["sha256"] = hex_lower(sha256(good)) + " "; }, "运行时完整性检查失败: Python 运行时 SHA256 校验失败"},
        {"no signature", good, [&](json& m) { entry(m).erase("signature"); }, "运行时完整性检查失败: Python 运行时缺少签名"},
        {"a null signature", good, [&](json& m) { entry(m)["signature"] = nullptr; }, "运行时完整性检查失败: Python 运行时缺少签名"},
        {"a blank signature", good, [&](json& m) { entry(m)["signature"] = " \t "; }, "运行时完整性检查失败: Python 运行时缺少签名"},
        {"a trailing newline", good, [&](json& m) { entry(m)["signature"] = signer.manifest_signature(good) + "\n"; }, "运行时完整性检查失败: Python 运行时签名 base64 无效: "},
        {"no UTF-8", good, [&](json& m) { entry(m)["signature"] = base64_encode(std::string("\xff\xfe")); }, "运行时完整性检查失败: Python 运行时签名不是 UTF-8: "},
        {"no signature file", good, [&](json& m) { entry(m)["signature"] = base64_encode(std::string("hello")); }, "运行时完整性检查失败: Python 运行时签名格式无效: "},
        {"no trusted comment", good, [&](json& m) {
             auto file = signer.signature_file(good);
             entry(m)["signature"] = base64_encode(file.substr(0, file.find("\ntrusted comment:") + 1));
         }, "运行时完整性检查失败: Python 运行时签名格式无效: "},
        {"other bytes signed", good, [&](json& m) { entry(m)["signature"] = signer.manifest_signature("other"); }, "运行时完整性检查失败: Python 运行时签名校验失败: "},
        {"another key", good, [&](json& m) { entry(m)["signature"] = base64_encode(stranger.signature_file(good)); }, "运行时完整性检查失败: Python 运行时签名校验失败: "},
        {"a drive executable", good, [&](json& m) { entry(m)["executable"] = "C:\\python.exe"; }, "运行时完整性检查失败: Python 运行时可执行路径不安全"},
        {"a climbing executable", good, [&](json& m) { entry(m)["executable"] = "python/../../python3"; }, "运行时完整性检查失败: Python 运行时可执行路径不安全"},
        {"an empty executable", good, [&](json& m) { entry(m)["executable"] = ""; }, "运行时完整性检查失败: Python 运行时可执行路径不安全"},
        {"a version with a separator", good, [&](json& m) { m["version"] = "1/../../x"; }, "运行时完整性检查失败: Python 运行时指针路径不安全"},
        {"a version with a NUL", good, [&](json& m) { m["version"] = std::string("3.12\0.7", 7); }, "运行时完整性检查失败: Python 运行时指针路径不安全"},
        {"a version with a line feed", good, [&](json& m) { m["version"] = "3.12\n.7"; }, "运行时完整性检查失败: Python 运行时指针路径不安全"},
        {"a version with a tab", good, [&](json& m) { m["version"] = "\t3.12.7"; }, "运行时完整性检查失败: Python 运行时指针路径不安全"},
        {"a version with a unit separator", good, [&](json& m) { m["version"] = "3.12.7\x1f"; }, "运行时完整性检查失败: Python 运行时指针路径不安全"},
        {"a version with a DEL", good, [&](json& m) { m["version"] = "3.12.\x7f"; }, "运行时完整性检查失败: Python 运行时指针路径不安全"},
        {"a climbing entry", with_python({{"python/../x", TarKind::File, "1"}}), {}, "运行时完整性检查失败: Python 运行时包包含不安全路径"},
        {"a leading dot", with_python({{"./python/x", TarKind::File, "1"}}), {}, "运行时完整性检查失败: Python 运行时包包含不安全路径"},
        {"a rooted entry", with_python({{"/x", TarKind::File, "1"}}), {}, "运行时完整性检查失败: Python 运行时包包含不安全路径"},
        {"a hard link", with_python({{"python/bin/python", TarKind::Hardlink, "", 0644, "python/bin/python3"}}), {}, "运行时完整性检查失败: Python 运行时包包含不安全文件类型"},
        {"a FIFO", with_python({{"python/f", TarKind::Fifo}}), {}, "运行时完整性检查失败: Python 运行时包包含不安全文件类型"},
        {"a device", with_python({{"python/d", TarKind::CharDevice}}), {}, "运行时完整性检查失败: Python 运行时包包含不安全文件类型"},
        {"a link out", with_python({{"python/lib/a", TarKind::Symlink, "", 0777, "../c"}}), {}, "运行时完整性检查失败: Python 运行时包包含不安全软链接"},
        {"a link through a dot", with_python({{"python/lib/a", TarKind::Symlink, "", 0777, "./c"}}), {}, "运行时完整性检查失败: Python 运行时包包含不安全软链接"},
        {"a rooted link", with_python({{"python/lib/a", TarKind::Symlink, "", 0777, "/usr/bin/python3"}}), {}, "运行时完整性检查失败: Python 运行时包包含不安全软链接"},
        {"a write through a link", with_python({{"python/l", TarKind::Symlink, "", 0777, "lib"}, {"python/lib", TarKind::Directory}, {"python/l/x", TarKind::File, "1"}}), {}, "运行时完整性检查失败: Python 运行时包包含不安全路径"},
        // The record is the installer's own file: a link the archive laid at its name is not written through.
        {"a link at the record's name", with_python({{"runtime.json", TarKind::Symlink, "", 0777, "python/bin/python3"}}), {}, "IO 错误: the folder holds a symbolic link at runtime.json"},
        {"no executable", archive_of({{"python/bin/python", TarKind::File, "#!"}}), {}, "运行时完整性检查失败: Python 运行时包缺少可执行文件: python/bin/python3"},
        {"an executable folder", archive_of({{"python/bin/python3", TarKind::Directory}}), {}, "运行时完整性检查失败: Python 运行时包缺少可执行文件: python/bin/python3"},
        {"not gzip", "plain bytes", {}, "运行时完整性检查失败: Python 运行时包无法读取: "},
    };
    for (auto const& c : cases) {
        publish(c.archive, [&](json& manifest) {
            entry(manifest) = platform_for(c.archive);
            if (c.edit)
                c.edit(manifest);
        });
        if (!c.served.empty())
            host.set("/python.tar.gz", {404, ""});
        auto refused = download();
        ASSERT_FALSE(refused.has_value()) << c.name;
        auto const shown = format_app_error(refused.error());
        if (c.text.ends_with(": "))
            EXPECT_TRUE(shown.starts_with(c.text)) << c.name << ": " << shown;
        else
            EXPECT_EQ(shown, c.text) << c.name;
        EXPECT_EQ(current(), before) << c.name;
        EXPECT_TRUE(leftovers().empty()) << c.name;
        EXPECT_FALSE(fs::exists(root() / "pending.json")) << c.name;
        EXPECT_FALSE(fs::exists(installations() / "python-3.12.7-linux-x86_64")) << c.name;
    }
}

// What the checks let through: a legacy signature, "\" in the executable's path, a link into
// its own folder's subfolder.
TEST_F(RuntimeDownload, AcceptsLegacySignaturesAndEitherSeparator)
{
    auto const legacy = base64_encode(signer.signature_file(good_archive, minisign::Algorithm::Legacy));
    publish(good_archive, [&](json& m) {
        m["platforms"]["linux-x86_64"]["signature"] = legacy;
        m["platforms"]["linux-x86_64"]["executable"] = "python\\bin\\python3";
    });
    auto installed = download();
    ASSERT_TRUE(installed.has_value()) << format_app_error(installed.error());
    auto const installation = installations() / "python-3.12.7-linux-x86_64";
    EXPECT_EQ(fs::read_symlink(installation / "python" / "lib" / "a"), "b/c");
    auto resolved = find_current_python_executable(data);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->executable, installation / "python" / "bin" / "python3");
    auto status = run(runtime, probe_python_runtimes(data, settings().probe));
    EXPECT_EQ(status.status, "managed_ready") << status.detail.value_or("");
}

// The archive table of every installer, as the runtime's entry types and paths read it.
TEST_F(RuntimeDownload, OddArchivesAsTheRuntimesTableSays)
{
    std::string const type = "Python 运行时包包含不安全文件类型";
    std::string const damaged = "Python 运行时包路径损坏: ";
    std::string const unreadable = "Python 运行时包无法读取: ";
    std::map<std::string, std::optional<std::string>> const refusal = {
        {"contiguous", type}, {"dump-directory", type}, {"old-gnu-names", type}, {"unknown-flag", type},
        {"global-header", type}, {"global-header-at-end", type}, {"top-global-header", type}, {"pax-utf8-name", std::nullopt},
        {"gnu-utf8-name", std::nullopt}, {"gnu-raw-name", damaged}, {"pax-raw-name", damaged},
        {"letter-case", std::nullopt}, {"repeated-path", std::nullopt},
        {"directories", std::nullopt}, {"symlink", std::nullopt}, {"hardlink", type}, {"fifo", type},
        {"gnu-tar-sparse", type}, {"gnu-tar-long-name", std::nullopt}, {"gnu-tar-pax-name", std::nullopt},
        {"pax-unicode-forms", std::nullopt}, {"gnu-tar-long-link", std::nullopt}, {"gnu-tar-volume", type},
        {"plain-tar", unreadable}, {"gzip-trailing-garbage", unreadable},
    };
    int patch = 0;
    for (auto const& row : test::odd_archive_rows()) {
        ASSERT_TRUE(refusal.contains(row.name)) << row.name << ": every row has its outcome here";
        auto const archive = text_of(test::make_odd_archive(row.name, "python/", {{"python/bin/python3", interpreter_script}}));
        auto const version = "3.12." + std::to_string(++patch);
        publish(archive, {}, version);
        auto installed = download();
        auto const installation = installations() / ("python-" + version + "-linux-x86_64");
        auto const& text = refusal.at(row.name);
        if (text) {
            ASSERT_FALSE(installed) << row.name << " (" << row.holds << ")";
            auto const message = installed.error().message();
            EXPECT_TRUE(text->ends_with(": ") ? message.starts_with(*text) : message == *text) << row.name << ": " << message;
            EXPECT_TRUE(leftovers().empty()) << row.name;
            EXPECT_FALSE(fs::exists(installation)) << row.name;
            continue;
        }
        ASSERT_TRUE(installed) << row.name << " (" << row.holds << "): " << format_app_error(installed.error());
        auto expected = row.files;
        expected.emplace("bin/python3", interpreter_script);
        EXPECT_EQ(test::regular_files_below(installation / "python"), expected) << row.name;
        for (auto const& folder : row.empty_folders)
            EXPECT_TRUE(fs::is_directory(installation / "python" / folder)) << row.name << ": " << folder;
        EXPECT_EQ(json::parse(current())["dir_name"], installation.filename().string()) << row.name;
    }
}

TEST(RuntimeManifest, NamesAndStrictDecoding)
{
    struct Naming {
        char const* installation;
        char const* staging;
    };
    for (auto const& c : {Naming{"python-3.12.7-linux-x86_64", "python-3.12.staging"},
                          Naming{"python-3-linux-x86_64", "python-3-linux-x86_64.staging"}})
        EXPECT_EQ(python_staging_dir(fs::path("/i") / c.installation), fs::path("/i") / c.staging) << c.installation;

    struct Case {
        char const* name;
        char const* text;
        char const* error; // nullptr: decodes
    };
    std::vector<Case> const cases{
        {"an absent signature", R"({"version":"1","min_app_version":"0","platforms":{"p":{"url":"u","sha256":"s","size":3,"executable":"x"}}})", nullptr},
        {"a repeated key", R"({"version":"1","version":"2","min_app_version":"0","platforms":{}})", "duplicate field `version`"},
        {"a repeated platform key", R"({"version":"1","min_app_version":"0","platforms":{"p":{"url":"u","url":"v","sha256":"s","size":3,"executable":"x"}}})", "duplicate field `url`"},
        {"a float size", R"({"version":"1","min_app_version":"0","platforms":{"p":{"url":"u","sha256":"s","size":3.5,"executable":"x"}}})", "size"},
        {"no executable", R"({"version":"1","min_app_version":"0","platforms":{"p":{"url":"u","sha256":"s","size":3}}})", "missing field `executable`"},
        {"a numeric signature", R"({"version":"1","min_app_version":"0","platforms":{"p":{"url":"u","sha256":"s","size":3,"executable":"x","signature":1}}})", "signature"},
        {"platforms a list", R"({"version":"1","min_app_version":"0","platforms":[]})", "invalid type"},
    };
    for (auto const& c : cases) {
        auto decoded = decode_python_runtime_manifest(c.text);
        if (!c.error) {
            ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error();
            EXPECT_FALSE(decoded->platforms.at("p").signature.has_value()) << c.name;
            continue;
        }
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_NE(decoded.error().find(c.error), std::string::npos) << c.name << ": " << decoded.error();
    }
}

} // namespace
} // namespace tarvex::python_runtime
