// Request signing for Bedrock: SigV4 against AWS's published vectors, the event-stream framing
// with its checksums, and where the signing keys come from.

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "llm/chat_client/aws_credentials.hpp"
#include "llm/chat_client/event_stream.hpp"
#include "llm/chat_client/sigv4.hpp"
#include "llm/event_stream_frames.hpp"
#include "storage/storage_fixture.hpp"

namespace tarvex::llm::chat_client {
namespace {

std::chrono::system_clock::time_point at(int year, unsigned month, unsigned day, int hour, int minute)
{
    using namespace std::chrono;
    return sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day)) + hours(hour) +
           minutes(minute);
}

std::string authorization(Result<HeaderList> const& headers)
{
    if (!headers)
        return "error: " + headers.error().message();
    for (auto const& [name, value] : *headers)
        if (name == "authorization")
            return value;
    return "";
}

// The signing test suite's vectors and the S3 reference's GET Object example.
TEST(SigV4, PublishedVectors)
{
    AwsSigningKey suite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};
    AwsSigningKey s3{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", std::nullopt};
    auto const empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    struct Case {
        std::string name;
        AwsSigningKey key;
        SigV4Request request;
        SigV4Scope scope;
        std::chrono::system_clock::time_point time;
        PathEncoding encoding;
        std::string expected;
    };
    Case cases[] = {
        {"get-vanilla", suite, {"GET", "https://example.amazonaws.com/", {}, ""}, {"us-east-1", "service"},
         at(2015, 8, 30, 12, 36), PathEncoding::Twice,
         "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
         "SignedHeaders=host;x-amz-date, Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {"query order", suite, {"GET", "https://example.amazonaws.com/?Param2=value2&Param1=value1", {}, ""},
         {"us-east-1", "service"}, at(2015, 8, 30, 12, 36), PathEncoding::Twice,
         "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
         "SignedHeaders=host;x-amz-date, Signature=b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
        {"post-vanilla", suite, {"POST", "https://example.amazonaws.com/", {}, ""}, {"us-east-1", "service"},
         at(2015, 8, 30, 12, 36), PathEncoding::Twice,
         "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
         "SignedHeaders=host;x-amz-date, Signature=5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
        {"s3 get object", s3,
         {"GET", "https://examplebucket.s3.amazonaws.com/test.txt",
          {{"Range", "bytes=0-9"}, {"x-amz-content-sha256", empty_hash}}, ""},
         {"us-east-1", "s3"}, at(2013, 5, 24, 0, 0), PathEncoding::AsSent,
         "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
         "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
         "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(authorization(sign_sigv4(c.request, c.key, c.scope, c.time, c.encoding)), c.expected) << c.name;
}

TEST(SigV4, SessionTokenIsSignedAndSentAndTheDateHeaderIsTheSigningTime)
{
    AwsSigningKey key{"AKIDEXAMPLE", "secret", "the-session-token"};
    auto headers = sign_sigv4({"POST", "https://bedrock-runtime.us-east-1.amazonaws.com/model/m/converse",
                               {{"content-type", "application/json"}}, "{}"},
                              key, {"us-east-1", "bedrock"}, at(2026, 1, 2, 3, 4));
    ASSERT_TRUE(headers);
    EXPECT_EQ((*headers)[0], std::pair(std::string("x-amz-date"), std::string("20260102T030400Z")));
    EXPECT_EQ((*headers)[1], std::pair(std::string("x-amz-security-token"), std::string("the-session-token")));
    EXPECT_NE(authorization(headers).find("SignedHeaders=content-type;host;x-amz-date;x-amz-security-token,"),
              std::string::npos);
    EXPECT_EQ(authorization(headers).find("the-session-token"), std::string::npos);
}

// Bedrock's model ids hold ":" ("amazon.nova-pro-v1:0"): sent as %3A, signed as %253A.
TEST(SigV4, PathSegmentsAreEncodedAgainExceptForS3)
{
    AwsSigningKey key{"id", "secret", std::nullopt};
    auto time = at(2026, 1, 1, 0, 0);
    auto twice = sign_sigv4({"GET", "https://h/model/a%3A0/converse", {}, ""}, key, {"r", "bedrock"}, time);
    auto once = sign_sigv4({"GET", "https://h/model/a%3A0/converse", {}, ""}, key, {"r", "bedrock"}, time,
                           PathEncoding::AsSent);
    EXPECT_NE(authorization(twice), authorization(once));
    // Signed twice, ":" sent as %3A is signed as %253A: what S3's rule signs for a path sent as %253A.
    auto spelled = sign_sigv4({"GET", "https://h/model/a%253A0/converse", {}, ""}, key, {"r", "bedrock"}, time,
                              PathEncoding::AsSent);
    EXPECT_EQ(authorization(twice), authorization(spelled));
    EXPECT_TRUE(authorization(sign_sigv4({"GET", "not a url", {}, ""}, key, {"r", "s"}, time)).starts_with("error"));
}

using Frames = std::vector<EventStreamMessage>;

TEST(EventStream, DecodesFramesSplitAtEveryByte)
{
    auto body = testing::bedrock_event("messageStart", R"({"role":"assistant"})") +
                testing::event_stream_frame({}, "") +
                testing::bedrock_event("contentBlockDelta", R"({"delta":{"text":"Hi"}})");
    for (std::size_t split = 0; split <= body.size(); ++split) {
        EventStreamDecoder decoder;
        Frames frames;
        ASSERT_TRUE(decoder.feed(std::string_view(body).substr(0, split), frames));
        ASSERT_TRUE(decoder.feed(std::string_view(body).substr(split), frames));
        ASSERT_TRUE(decoder.finish());
        ASSERT_EQ(frames.size(), 3u) << split;
        EXPECT_EQ(frames[0].header(":event-type"), "messageStart");
        EXPECT_EQ(frames[0].header(":message-type"), "event");
        EXPECT_EQ(frames[0].payload, R"({"role":"assistant"})");
        EXPECT_TRUE(frames[1].headers.empty());
        EXPECT_EQ(frames[1].payload, "");
        EXPECT_EQ(frames[2].payload, R"({"delta":{"text":"Hi"}})");
        EXPECT_EQ(frames[2].header(":nothing"), std::nullopt);
    }
}

TEST(EventStream, NonStringHeadersAreReadPastByTheirSizes)
{
    // A bool (type 0), an int32 (type 4) and a byte array (type 6) before a string header.
    std::string headers;
    headers += std::string("\x01" "a" "\x00", 3);
    headers += std::string("\x01" "b" "\x04", 3) + std::string("\x00\x00\x00\x05", 4);
    headers += std::string("\x01" "c" "\x06\x00\x02", 5) + "xy";
    headers += std::string("\x01" "d" "\x07\x00\x01", 5) + "z";
    std::string frame;
    testing::put_u32(frame, static_cast<std::uint32_t>(16 + headers.size() + 2));
    testing::put_u32(frame, static_cast<std::uint32_t>(headers.size()));
    testing::put_u32(frame, event_stream_crc(frame));
    frame += headers + "{}";
    testing::put_u32(frame, event_stream_crc(frame));
    EventStreamDecoder decoder;
    Frames frames;
    ASSERT_TRUE(decoder.feed(frame, frames));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header("a"), "true");
    EXPECT_EQ(frames[0].header("c"), "xy");
    EXPECT_EQ(frames[0].header("d"), "z");
    EXPECT_EQ(frames[0].payload, "{}");
}

TEST(EventStream, DamagedFramesAreErrors)
{
    auto good = testing::bedrock_event("contentBlockDelta", R"({"delta":{"text":"Hi"}})");
    auto flip = [&](std::size_t at) {
        auto copy = good;
        copy[at] = static_cast<char>(copy[at] ^ 0x01);
        return copy;
    };
    std::string huge;
    testing::put_u32(huge, max_event_stream_message_bytes + 1);
    testing::put_u32(huge, 0);
    testing::put_u32(huge, event_stream_crc(huge));
    std::string bad_header_type = testing::event_stream_frame({{"x", "y"}}, "");
    bad_header_type[12 + 2] = 42; // the value type byte of header "x"
    // Mend the message checksum, so that only the header is wrong.
    bad_header_type.resize(bad_header_type.size() - 4);
    testing::put_u32(bad_header_type, event_stream_crc(bad_header_type));
    struct Case {
        std::string name;
        std::string body;
        std::string error;
    };
    Case cases[] = {
        {"prelude checksum", flip(9), "prelude checksum mismatch"},
        {"length under the prelude checksum", flip(2), "prelude checksum mismatch"},
        {"payload byte", flip(good.size() - 6), "message checksum mismatch"},
        {"message checksum", flip(good.size() - 1), "message checksum mismatch"},
        {"length past the limit", huge, "frame length out of bounds"},
        {"header value type", bad_header_type, "unknown header value type"},
    };
    for (auto const& c : cases) {
        EventStreamDecoder decoder;
        Frames frames;
        auto fed = decoder.feed(c.body, frames);
        ASSERT_FALSE(fed) << c.name;
        EXPECT_EQ(fed.error().message(), "event stream: " + c.error) << c.name;
        EXPECT_TRUE(frames.empty()) << c.name;
        EXPECT_FALSE(decoder.feed(good, frames)) << c.name << ": nothing is decoded after an error";
        EXPECT_TRUE(frames.empty()) << c.name;
    }
}

TEST(EventStream, AFrameCutAtTheEndOfTheBodyIsAnError)
{
    auto frame = testing::bedrock_event("messageStop", R"({"stopReason":"end_turn"})");
    for (std::size_t keep : {std::size_t{1}, std::size_t{12}, frame.size() - 1}) {
        EventStreamDecoder decoder;
        Frames frames;
        ASSERT_TRUE(decoder.feed(frame.substr(0, keep), frames));
        EXPECT_TRUE(frames.empty());
        auto finished = decoder.finish();
        ASSERT_FALSE(finished) << keep;
        EXPECT_EQ(finished.error().message(), "event stream: truncated frame at the end of the stream");
    }
}

// The credential chain against a temporary HOME and an environment of the test's own.
class AwsCredentialChain : public ::testing::Test {
protected:
    testing::TempDirectory home;
    // The instance metadata service, the chain's last source, is left out: these cases end before it.
    std::map<std::string, std::string, std::less<>> variables{{"HOME", home.path().string()},
                                                              {"AWS_EC2_METADATA_DISABLED", "true"}};
    Runtime runtime{2, 2};

    EnvironmentLookup environment()
    {
        return [this](std::string_view name) -> std::optional<std::string> {
            auto found = variables.find(name);
            return found == variables.end() ? std::nullopt : std::optional<std::string>(found->second);
        };
    }
    void write(std::string const& name, std::string const& text)
    {
        std::filesystem::create_directories(home.path() / ".aws");
        std::ofstream(home.path() / ".aws" / name) << text;
    }
    std::string resolved(AwsCredentials const& account = {})
    {
        auto key = testing::run(runtime, aws_signing_key(runtime, account, {environment(), "us-east-1", {}}));
        if (!key)
            return "error: " + key.error().message();
        return key->access_key_id + "/" + key->secret_access_key + "/" + key->session_token.value_or("-");
    }
};

TEST_F(AwsCredentialChain, SourcesInTheirOrder)
{
    write("credentials", "# keys\n[default]\naws_access_key_id = FILEDEFAULT\naws_secret_access_key = s1\n\n"
                         "[work]\naws_access_key_id=FILEWORK\naws_secret_access_key=s2\naws_session_token=t2\n");
    write("config", "[default]\nregion = us-east-1\n[profile cfg]\naws_access_key_id = CFG\n"
                    "aws_secret_access_key = s3\ns3 =\n  max_concurrent_requests = 20\n[sso-session x]\nsso_region=r\n");
    AwsCredentials keys;
    keys.access_key_id = "ACCOUNT";
    keys.secret_access_key = "s0";
    keys.session_token = "t0";
    keys.profile = "work";
    AwsCredentials profile;
    profile.profile = "cfg";

    EXPECT_EQ(resolved(), "FILEDEFAULT/s1/-");
    EXPECT_EQ(resolved(profile), "CFG/s3/-");
    variables["AWS_PROFILE"] = "work";
    EXPECT_EQ(resolved(), "FILEWORK/s2/t2");
    variables["AWS_ACCESS_KEY_ID"] = "ENV";
    variables["AWS_SECRET_ACCESS_KEY"] = "s4";
    EXPECT_EQ(resolved(), "ENV/s4/-");
    variables["AWS_SESSION_TOKEN"] = "t4";
    EXPECT_EQ(resolved(), "ENV/s4/t4");
    EXPECT_EQ(resolved(profile), "CFG/s3/-") << "the account's profile comes before the environment";
    EXPECT_EQ(resolved(keys), "ACCOUNT/s0/t0") << "the account's keys come first";
}

TEST_F(AwsCredentialChain, FileLocationsFromTheEnvironment)
{
    auto elsewhere = home.path() / "elsewhere";
    std::ofstream(elsewhere) << "[work]\naws_access_key_id = MOVED\naws_secret_access_key = s\n";
    variables["AWS_PROFILE"] = "work";
    variables["AWS_SHARED_CREDENTIALS_FILE"] = elsewhere.string();
    EXPECT_EQ(resolved(), "MOVED/s/-");
    variables.erase("AWS_SHARED_CREDENTIALS_FILE");
    variables["AWS_CONFIG_FILE"] = elsewhere.string();
    EXPECT_TRUE(resolved().starts_with("error: AWS credentials not found")) << "the config file names its profiles [profile work]";
}

TEST_F(AwsCredentialChain, MissingMalformedAndUnreadableSourcesAreClearErrors)
{
    EXPECT_EQ(resolved(), "error: AWS credentials not found for request authentication: no account keys, no "
                          "environment keys, no credentials for profile \"default\", no container endpoint and the "
                          "instance metadata service is disabled");
    AwsCredentials named;
    named.profile = "absent";
    EXPECT_EQ(resolved(named), "error: AWS credentials not found for request authentication: profile \"absent\" has "
                               "no credentials in the shared files");

    write("credentials", "[default]\naws_access_key_id = ONLYHALF\n");
    EXPECT_EQ(resolved(), "error: AWS credentials not found for request authentication: profile \"default\" lacks "
                          "half of its key pair");

    auto path = (home.path() / ".aws" / "credentials").string();
    write("credentials", "[default]\naws_secret_access_key = SECRETVALUE\nthis line has no equals sign\n");
    EXPECT_EQ(resolved(), "error: AWS shared file is malformed: " + path + " line 3");
    write("credentials", "aws_secret_access_key = SECRETVALUE\n");
    EXPECT_EQ(resolved(), "error: AWS shared file is malformed: " + path + " line 1");
    write("credentials", "[default\n");
    EXPECT_EQ(resolved(), "error: AWS shared file is malformed: " + path + " line 1");

    std::filesystem::remove(path);
    std::filesystem::create_directories(path);
    EXPECT_EQ(resolved(), "error: AWS shared file is unreadable: " + path);
}

// Option names are matched without case, section names with it, as the AWS tools read the files:
// each row is checked against Python's configparser, the reader of the AWS command line tools.
TEST_F(AwsCredentialChain, OptionNamesAreReadWithoutCase)
{
    struct Case {
        char const* name;
        std::string credentials;
        std::string config;
        std::string profile;
        std::string expected; // "id/secret/token", or "none"
    };
    std::vector<Case> const cases{
        {"upper-case names in [default]", "[default]\nAWS_ACCESS_KEY_ID = UPPER\nAWS_SECRET_ACCESS_KEY = s1\n", "",
         "default", "UPPER/s1/-"},
        {"mixed-case names in a config profile", "",
         "[profile work]\nAws_Access_Key_Id=MIXED\naws_secret_access_KEY=s2\nAWS_Session_Token = t2\n", "work",
         "MIXED/s2/t2"},
        {"the credentials file's upper-case name wins over the config file's",
         "[default]\nAWS_ACCESS_KEY_ID = CRED\nAWS_SECRET_ACCESS_KEY = s3\n",
         "[default]\naws_access_key_id = CONF\naws_secret_access_key = c3\n", "default", "CRED/s3/-"},
        {"a section name keeps its case", "[Default]\naws_access_key_id = OTHER\naws_secret_access_key = s4\n", "",
         "default", "none"},
    };
    auto peer = home.path() / "peer.py";
    std::ofstream(peer) << "import configparser, sys\n"
                           "creds, conf, profile, out = sys.argv[1:5]\n"
                           "def read(path):\n"
                           "    parser = configparser.RawConfigParser()\n"
                           "    parser.read(path)\n"
                           "    return parser\n"
                           "c, f = read(creds), read(conf)\n"
                           "merged = {}\n"
                           "section = 'default' if profile == 'default' else 'profile ' + profile\n"
                           "if f.has_section(section): merged.update(f[section])\n"
                           "if c.has_section(profile): merged.update(c[profile])\n"
                           "keys = [merged.get(k, '-') for k in ('aws_access_key_id', 'aws_secret_access_key', "
                           "'aws_session_token')]\n"
                           "open(out, 'w').write('none' if keys[0] == '-' and keys[1] == '-' else '/'.join(keys))\n";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        write("credentials", c.credentials);
        write("config", c.config);
        variables["AWS_PROFILE"] = c.profile;
        auto ours = resolved();
        if (ours.starts_with("error: AWS credentials not found"))
            ours = "none";
        EXPECT_EQ(ours, c.expected);

        auto answer = home.path() / "peer-answer";
        auto command = "python3 " + peer.string() + " " + (home.path() / ".aws" / "credentials").string() + " " +
                       (home.path() / ".aws" / "config").string() + " " + c.profile + " " + answer.string();
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::stringstream peer_answer;
        peer_answer << std::ifstream(answer).rdbuf();
        EXPECT_EQ(peer_answer.str(), c.expected) << "configparser reads the row otherwise";
    }
}

} // namespace
} // namespace tarvex::llm::chat_client
