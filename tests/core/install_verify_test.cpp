// The checks of a received file against independent peers: its digests beside coreutils'
// sha256sum and b2sum, and signatures made by the minisign program (both algorithms, another
// key, a changed trusted comment) through the one signature check with each installer's rules.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/install_verify.hpp"
#include "support/files.hpp"

namespace tarvex::install {
namespace {

namespace fs = std::filesystem;

// A fresh folder of the test's own, removed with everything in it.
struct Scratch {
    Scratch()
    {
        static int counter = 0;
        dir = fs::temp_directory_path() / ("tarvex-install-verify-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(counter++));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Scratch()
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    fs::path const& path() const { return dir; }
    fs::path dir;
};

// The first word a command prints.
std::string first_word_of(std::string const& command)
{
    std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(command.c_str(), "r"), &::pclose);
    std::string out;
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()))
        out += buffer;
    return out.substr(0, out.find(' '));
}

std::string quoted(fs::path const& path) { return "'" + path.string() + "'"; }

TEST(InstallVerifyTest, DigestsMatchCoreutilsInOnePass)
{
    Scratch directory;
    // Several read pieces and a ragged end.
    std::string bytes((3u << 20) + 12345, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
    auto const file = directory.path() / "pack.tar.gz";
    tarvex::testing::write_file(file, bytes);
    auto digests = digest_file(file);
    ASSERT_TRUE(digests.has_value()) << digests.error().message();
    EXPECT_EQ(digests->size, bytes.size());
    EXPECT_EQ(digests->sha256_hex, first_word_of("sha256sum " + quoted(file)));
    EXPECT_EQ(hex_lower(digests->blake2b), first_word_of("b2sum " + quoted(file)));
    EXPECT_EQ(file_sha256_hex(file).value_or(""), digests->sha256_hex);
    EXPECT_FALSE(file_sha256_hex(directory.path() / "missing").has_value());
}

// The digests of a file that grows while they are taken equal those of the whole file read
// once, whatever the steps it grew by; an abandoned one ends its threads at once.
TEST(InstallVerifyTest, DigestsOfAGrowingFileEqualThoseOfTheWholeFile)
{
    Scratch directory;
    auto const file = directory.path() / "pack.download";
    std::string bytes((2u << 20) + 777, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 2246822519u) >> 9);
    for (std::size_t step : {std::size_t{1} << 20, std::size_t{4096}, bytes.size()}) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        GrowingFileDigests growing(file);
        for (std::size_t at = 0; at < bytes.size(); at += step) {
            auto const piece = std::min(step, bytes.size() - at);
            out.write(bytes.data() + at, static_cast<std::streamsize>(piece));
            out.flush();
            growing.grown(at + piece);
        }
        auto sha256 = growing.finish(bytes.size());
        ASSERT_TRUE(sha256.has_value()) << step << ": " << sha256.error().message();
        auto whole = digest_file(file);
        ASSERT_TRUE(whole.has_value());
        EXPECT_EQ(*sha256, whole->sha256_hex) << step;
        auto all = growing.digests();
        ASSERT_TRUE(all.has_value()) << step;
        EXPECT_EQ(all->size, bytes.size()) << step;
        EXPECT_EQ(all->blake2b, whole->blake2b) << step;
    }
    // A writer that reports more than it wrote: the digests fail rather than hash what is not there.
    {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << "short";
        GrowingFileDigests growing(file);
        EXPECT_FALSE(growing.finish(100).has_value());
    }
    // Abandoned midway: the destructor returns, its threads joined.
    {
        GrowingFileDigests growing(file);
        growing.grown(3);
    }
}

struct MinisignKeys {
    explicit MinisignKeys(fs::path dir) : dir(std::move(dir))
    {
        for (auto const* name : {"ours", "stranger"}) {
            auto command = "minisign -G -W -f -p " + quoted(this->dir / (std::string(name) + ".pub")) + " -s " +
                           quoted(this->dir / (std::string(name) + ".key")) + " >/dev/null";
            EXPECT_EQ(std::system(command.c_str()), 0) << "minisign 0.11 is required (scripts/bootstrap.sh)";
        }
    }
    // minisign's signature file of `file` under the named key; -l for the legacy algorithm.
    std::string sign(fs::path const& file, std::string const& key, bool legacy = false) const
    {
        auto signature = dir / "out.minisig";
        auto command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quoted(dir / (key + ".key")) +
                       " -m " + quoted(file) + " -x " + quoted(signature) + " -t 'package=notes@1.2.3' >/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return tarvex::testing::read_file(signature);
    }
    fs::path dir;
};

TEST(InstallVerifyTest, OneSignatureCheckWithEachInstallersRules)
{
    Scratch directory;
    MinisignKeys keys(directory.path());
    auto const file = directory.path() / "pack.tar.gz";
    tarvex::testing::write_file(file, "signed package bytes");
    auto const other = directory.path() / "other.tar.gz";
    tarvex::testing::write_file(other, "other package bytes");
    auto key = minisign::parse_public_key(tarvex::testing::read_file(directory.path() / "ours.pub"));
    ASSERT_TRUE(key.has_value()) << key.error().message();

    auto const prehashed = keys.sign(file, "ours");
    auto changed_comment = prehashed;
    changed_comment.replace(changed_comment.find("package=notes@1.2.3"), 19, "package=notes@9.9.9");
    using minisign::LegacySignatures;
    using minisign::Refusal;
    using minisign::TrustedComments;
    minisign::CheckRules const packs{};                                                 // minisign -V
    minisign::CheckRules const hot{LegacySignatures::Refuse, TrustedComments::Check};   // prehashed only
    minisign::CheckRules const updater{LegacySignatures::Accept, TrustedComments::Ignore};
    struct Case {
        char const* name;
        std::string signature;
        fs::path data;
        minisign::CheckRules rules;
        std::optional<Refusal> refusal;
    };
    Case const cases[] = {
        {"prehashed", prehashed, file, packs, std::nullopt},
        {"prehashed, prehashed only", prehashed, file, hot, std::nullopt},
        {"legacy, read from the file", keys.sign(file, "ours", true), file, packs, std::nullopt},
        {"legacy where refused", keys.sign(file, "ours", true), file, hot, Refusal::LegacyAlgorithm},
        {"another key", keys.sign(file, "stranger"), file, packs, Refusal::KeyId},
        {"other data", prehashed, other, packs, Refusal::Data},
        {"legacy over other data", keys.sign(file, "ours", true), other, packs, Refusal::Data},
        {"changed trusted comment", changed_comment, file, packs, Refusal::TrustedComment},
        {"changed trusted comment, ignored", changed_comment, file, updater, std::nullopt},
        {"no trusted comment", prehashed.substr(0, prehashed.find("\ntrusted comment:") + 1), file, packs,
         Refusal::NoTrustedComment},
    };
    for (auto const& c : cases) {
        auto signature = minisign::parse_signature(c.signature);
        ASSERT_TRUE(signature.has_value()) << c.name << ": " << signature.error().message();
        auto digests = digest_file(c.data);
        ASSERT_TRUE(digests.has_value()) << c.name;
        auto checked = check_file_signature(*key, *signature, c.data, digests->blake2b, c.rules);
        ASSERT_TRUE(checked.has_value()) << c.name << ": " << checked.error().message();
        if (!c.refusal) {
            EXPECT_TRUE(checked->has_value()) << c.name << ": " << checked->error().error.message();
            continue;
        }
        ASSERT_FALSE(checked->has_value()) << c.name;
        EXPECT_EQ(checked->error().refusal, *c.refusal) << c.name << ": " << checked->error().error.message();
    }
}

} // namespace
} // namespace tarvex::install
