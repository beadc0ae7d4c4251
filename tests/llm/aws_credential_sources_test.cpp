// The AWS credential chain's temporary sources against one loopback fake that plays STS, the
// single sign-on portal, a container endpoint, the instance metadata service (IMDSv2) and Bedrock,
// which recomputes each signature with the secret of the key it names.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "llm/bedrock_fake.hpp"
#include "llm/chat_client/aws_credentials.hpp"
#include "llm/chat_client/chat_client.hpp"
#include "storage/storage_fixture.hpp"
#include "support/fake_cloud.hpp"
#include "support/form_fields.hpp"
#include "support/held_reader.hpp"
#include "support/time_net.hpp"

namespace tarvex::testing {
namespace {

using namespace llm::chat_client;
using nlohmann::json;

// One set of keys that the fake can hand out or recognise. The ids are all different, so the id in
// an answer is enough to tell which source the chain used. An empty token stands for long-term
// keys that have no session.
struct Issued {
    std::string id;
    std::string secret;
    std::string token;
};
Issued const web{"WEBIDKEY", "web-secret-0123456789", "web-session-0123456789"};
Issued const role{"ROLEKEY", "role-secret-0123456789", "role-session-0123456789"};
Issued const sso{"SSOKEY", "sso-secret-0123456789", "sso-session-0123456789"};
Issued const process{"PROCKEY", "proc-secret-0123456789", "proc-session-0123456789"};
Issued const container{"CONTKEY", "cont-secret-0123456789", "cont-session-0123456789"};
Issued const instance{"IMDSKEY", "imds-secret-0123456789", "imds-session-0123456789"};
// These two sets come straight from a file or from variables and carry no session token, so key()
// shows them as "FILEKEY/-" and "ENVKEY/-".
Issued const file_keys{"FILEKEY", "file-secret-0123456789", ""};
Issued const env_keys{"ENVKEY", "env-secret-0123456789", ""};

// The fake compares this with the form field exactly. One test writes it to its file with a
// trailing newline, so the chain has to drop that newline before it sends the token.
constexpr std::string_view web_token = "web-identity-token-0123456789";
constexpr std::string_view sso_token = "sso-access-token-0123456789";
constexpr std::string_view container_token = "container-token-0123456789";
constexpr std::string_view imds_session = "imds-session-token-0123456789";
constexpr std::string_view web_role = "arn:aws:iam::111122223333:role/web";

// Fixture that joins the process environment, a private home folder and the fake. A test arranges
// variables and files, then calls reply() for a whole signed chat or key() for the chain alone,
// and fetches() to count what reached the fake. The environment belongs to the whole process, so
// tests of this fixture cannot run side by side in one process.
class AwsSources : public ::testing::Test {
protected:
    AwsSources()
    {
        // Copied into a string before clear() replaces HOME, because a later setenv may invalidate
        // the pointer that getenv returned.
        saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        clear();
        // Installed in the constructor body, when all members exist, since handle() reads the
        // atomics below through the captured pointer.
        cloud.set_handler([this](CloudRequest const& request) { return handle(request); });
    }
    ~AwsSources() override
    {
        // clear() itself points HOME at the temporary folder, so the saved value has to be put
        // back after it, not before.
        clear();
        ::setenv("HOME", saved_home_.c_str(), 1);
    }

    // Every variable the chain reads, unset; HOME a fresh folder; the endpoints that the SDKs let
    // a user move pointed at the fake.
    void clear()
    {
        // A variable left over from the shell or from an earlier row could win over the source
        // under test: environment keys, for example, come before web identity. Any new variable
        // that the chain learns to read belongs in this list.
        for (auto name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                          "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE", "AWS_WEB_IDENTITY_TOKEN_FILE",
                          "AWS_ROLE_ARN", "AWS_ROLE_SESSION_NAME", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                          "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_AUTHORIZATION_TOKEN",
                          "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "AWS_EC2_METADATA_DISABLED",
                          "AWS_EC2_METADATA_SERVICE_ENDPOINT", "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE",
                          "AWS_ENDPOINT_URL_STS", "AWS_ENDPOINT_URL_SSO", "AWS_REGION"})
            ::unsetenv(name);
        // Only .aws goes, with its config, credentials and sign-on cache. Token files and programs
        // elsewhere under home stay, so a test can write them once and use their paths after each
        // clear().
        std::filesystem::remove_all(home.path() / ".aws");
        ::setenv("HOME", home.path().c_str(), 1);
        set("AWS_EC2_METADATA_SERVICE_ENDPOINT", cloud.base());
        set("AWS_ENDPOINT_URL_STS", cloud.base() + "/sts");
        set("AWS_ENDPOINT_URL_SSO", cloud.base() + "/sso");
    }
    // Static, so that lambdas without a captured fixture can call it, as the web identity source
    // of the token file test does.
    static void set(std::string const& name, std::string const& value) { ::setenv(name.c_str(), value.c_str(), 1); }

    // Writes under home, makes the folders on the way and replaces a file that is already there.
    std::filesystem::path write(std::filesystem::path const& relative, std::string const& text)
    {
        auto path = home.path() / relative;
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the path is handed to anyone.
        std::ofstream(path) << text;
        return path;
    }
    void config(std::string const& text) { write(".aws/config", text); }
    // A credential program: a shell script that prints `output`, writes a secret-looking line to
    // its standard error and exits with `code`.
    std::string program(std::string const& output, int code = 0)
    {
        // The quoted 'EOF' stops the shell from expanding anything in the output, so JSON passes
        // through unchanged; the output must not hold a line that is just EOF. The counter gives
        // each program its own path, which lets one test set up two of them.
        auto path = write("bin/creds-" + std::to_string(programs_++), "#!/bin/sh\ncat <<'EOF'\n" + output +
                                                                          "\nEOF\necho stderr-secret-0123456789 >&2\nexit " +
                                                                          std::to_string(code) + "\n");
        // A file made by a stream has no execute permission, and without it the chain could not
        // start the script.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    }
    // The usual form, with the expiry as a time. The overload below takes raw text, for a cache
    // whose expiry is written in another notation.
    void sso_cache(std::string const& name, std::chrono::system_clock::time_point expires)
    {
        sso_cache(name, format_rfc3339_utc(expires));
    }
    // The name is the file's stem, and the chain must arrive at the same one by itself. Both tests
    // with the session "my-sso" use one name, while the session "old-cli" and the profile with
    // only a start URL each have another.
    void sso_cache(std::string const& name, std::string const& expires_at)
    {
        write(".aws/sso/cache/" + name + ".json", json{{"accessToken", sso_token}, {"expiresAt", expires_at}}.dump());
    }
    // Counted from the moment of the call and cut to whole seconds, so an answer's expiry depends
    // on when the fake gives it.
    static std::string expiration(std::chrono::seconds lifetime)
    {
        return format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now() +
                                                                                     lifetime));
    }
    // The JSON shape that the container endpoint and the instance metadata service share. It reads
    // lifetime for each answer, so a test can change how long the next credentials live without
    // touching those already fetched.
    json document(Issued const& issued, std::string_view token_name) const
    {
        return {{"AccessKeyId", issued.id},
                {"SecretAccessKey", issued.secret},
                {std::string(token_name), issued.token},
                {"Expiration", expiration(lifetime.load())}};
    }

    // The action names both wrapping elements: "AssumeRole" gives AssumeRoleResponse around
    // AssumeRoleResult. Values go in without XML escaping, so an Issued must not hold characters
    // such as < or &.
    CloudAnswer sts_credentials(Issued const& issued, std::string const& action) const
    {
        auto xml = "<" + action + "Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><" + action +
                   "Result><Credentials><AccessKeyId>" + issued.id + "</AccessKeyId><SecretAccessKey>" +
                   issued.secret + "</SecretAccessKey><SessionToken>" + issued.token +
                   "</SessionToken><Expiration>" + expiration(lifetime.load()) + "</Expiration></Credentials></" + action +
                   "Result></" + action + "Response>";
        return CloudAnswer{200, xml, std::chrono::milliseconds(0), std::chrono::milliseconds(0), "text/xml"};
    }
    // The code and the message both reach the user: the failure test expects "HTTP 403:
    // AccessDenied: Not authorized to perform ..." built from them.
    static CloudAnswer sts_error(int status, std::string const& code, std::string const& message)
    {
        return CloudAnswer{status,
                           "<ErrorResponse><Error><Type>Sender</Type><Code>" + code + "</Code><Message>" + message +
                               "</Message></Error></ErrorResponse>",
                           std::chrono::milliseconds(0), std::chrono::milliseconds(0), "text/xml"};
    }

    // Plays all the services, told apart by path. The credential routes check the token, header or
    // signature that the request must carry before they give keys, so a successful answer also
    // proves that the chain sent the right proof. A request that fits no route ends at the 404.
    CloudAnswer handle(CloudRequest const& request)
    {
        // Comes before the routes, so while refuse is set even a correct request fails: STS paths
        // get a 403 in XML, and all others, Bedrock included, a 500 in JSON.
        if (refuse)
            return request.target.starts_with("/sts") ? sts_error(403, "AccessDenied", "Not authorized")
                                                      : json_answer(500, {{"message", "down"}});
        auto const& target = request.target;
        if (target == "/sts/" && request.method == "POST") {
            // The delay applies to STS posts alone, and to refused ones too, since it comes before
            // the checks.
            std::this_thread::sleep_for(answer_delay.load());
            auto form = form_of(request.body);
            if (form["Version"] != "2011-06-15")
                return sts_error(400, "InvalidAction", "no version");
            if (form["Action"] == "AssumeRoleWithWebIdentity") {
                // The session name only has to be non-empty, because most tests set no
                // AWS_ROLE_SESSION_NAME and the chain then has to supply a name of its own.
                if (form["WebIdentityToken"] != web_token || form["RoleArn"] != web_role ||
                    form["RoleSessionName"].empty())
                    return sts_error(403, "AccessDenied", "Not authorized to perform sts:AssumeRoleWithWebIdentity");
                return sts_credentials(web, "AssumeRoleWithWebIdentity");
            }
            if (form["Action"] == "AssumeRole") {
                // AssumeRole is a signed call, unlike the web identity one above. It must be
                // signed for the service "sts" with the keys of the source profile, which are
                // file_keys in these tests.
                if (!signed_with(request, cloud.base(), file_keys.id, file_keys.secret, "sts"))
                    return sts_error(403, "SignatureDoesNotMatch", "The request signature we calculated does not match");
                // Checked after the signature, so a profile with a wrong secret is told about the
                // signature even when it also lacks the external id.
                if (form["RoleArn"] != "arn:aws:iam::111122223333:role/ops" || form["ExternalId"] != "ext-1")
                    return sts_error(403, "AccessDenied", "Not authorized to perform sts:AssumeRole");
                return sts_credentials(role, "AssumeRole");
            }
            return sts_error(400, "InvalidAction", "unknown action");
        }
        // The whole target is compared, so the query parameters must come in this order. A wrong
        // bearer token does not get a 401 here: the request falls through to the 404.
        if (target == "/sso/federation/credentials?account_id=111122223333&role_name=Dev" &&
            request.header("x-amz-sso_bearer_token") == sso_token) {
            // This service states the expiry as a number of milliseconds since the epoch, where
            // the others send text. Read as seconds, it would lie far in the future and the keys
            // would never be fetched again.
            auto expires = std::chrono::duration_cast<std::chrono::milliseconds>(
                (std::chrono::system_clock::now() + lifetime.load()).time_since_epoch());
            // The field names start in lower case and sit one level down, unlike those of
            // document(), so the chain needs a separate reading of this answer.
            return json_answer(200, {{"roleCredentials",
                                      {{"accessKeyId", sso.id},
                                       {"secretAccessKey", sso.secret},
                                       {"sessionToken", sso.token},
                                       {"expiration", expires.count()}}}});
        }
        if (target == "/container/creds") {
            // The header must equal the token exactly, with no scheme such as "Bearer" in front.
            if (request.header("authorization") != container_token)
                return json_answer(401, {{"message", "wrong token"}});
            return json_answer(200, document(container, "Token"));
        }
        // The first step of IMDSv2: a PUT that asks for a session token with a lifetime of 21600
        // seconds, which is six hours. A GET, or another lifetime, is refused.
        if (target == "/latest/api/token")
            return request.method == "PUT" && request.header("x-aws-ec2-metadata-token-ttl-seconds") == "21600"
                       ? CloudAnswer{200, std::string(imds_session), {}, {}, "text/plain"}
                       : json_answer(403, {});
        if (target.starts_with("/latest/meta-data/iam/security-credentials/")) {
            // Guards both the role listing and the credentials below, so the chain must send the
            // session token with each of the two requests.
            if (request.header("x-aws-ec2-metadata-token") != imds_session)
                return json_answer(401, {});
            // The listing ends in a newline, which must not end up in the path of the next
            // request. An empty listing means that the instance has no role. This exact match has
            // to come before the answer below, which serves any longer path as credentials.
            if (target == "/latest/meta-data/iam/security-credentials/")
                return CloudAnswer{200, instance_has_role ? "bedrock-role\n" : "", {}, {}, "text/plain"};
            auto answer = document(instance, "Token");
            answer["Code"] = "Success";
            return json_answer(200, answer);
        }
        if (target.starts_with("/model/")) {
            // Recomputes the signature with each known secret until one fits, then names that key
            // in the reply. "signed by SSOKEY" therefore proves that the sign-on secret made the
            // signature, not merely that its id was sent.
            for (auto const* issued : {&web, &role, &sso, &process, &container, &instance, &file_keys, &env_keys})
                if (signed_with(request, cloud.base(), issued->id, issued->secret))
                    return json_answer(200, {{"output", {{"message", {{"content", {{{"text", "signed by " + issued->id}}}}}}}}});
            return json_answer(403, {{"message", "The request signature we calculated does not match"}});
        }
        return json_answer(404, {{"message", "no such path " + target}});
    }

    // Fills in the adapter, the model and the endpoint but no keys of an account, so the signing
    // key has to come from the chain.
    ServiceTarget target() const
    {
        ServiceTarget t;
        t.adapter = ChatAdapter::BedrockSigV4;
        t.model = "amazon.nova-pro-v1:0";
        t.endpoint = cloud.base() + "/";
        return t;
    }
    // The chat client's own entry: its text, or the error's.
    std::string reply()
    {
        ChatRequest request;
        request.messages.push_back(ChatMessage{ChatRole::User, {}, "", "hi"});
        // Runs the whole path: the chain finds a key, the client signs with it, and the fake
        // checks the signature. An error comes back as text with "error:" in front, so one string
        // comparison covers both outcomes.
        auto answered = run(runtime, chat(runtime, target(), std::move(request), options));
        if (!answered)
            return "error:" + answered.error().message();
        // Looks at the first part alone. An empty answer, or a first part that is no text, gives
        // "no text" instead of a crash.
        auto const* text = answered->parts.empty() ? nullptr : std::get_if<TextPart>(&answered->parts.front());
        return text ? text->text : "no text";
    }
    // The chain alone: "id/token" of the key it gives, or the error's text.
    std::string key(AwsCredentials account = {})
    {
        // The environment is read anew for each call, so variables that a test has just set take
        // effect. An empty account makes the chain look further; a test may pass its own.
        auto got = run(runtime, aws_signing_key(runtime, std::move(account),
                                                {process_environment(), "us-east-1", options}));
        if (!got)
            return "error:" + got.error().message();
        // A key without a session token shows as "-", which keeps it apart from one whose token is
        // present but empty.
        return got->access_key_id + "/" + got->session_token.value_or("-");
    }
    // Counts by prefix over the fake's whole life. clear() does not reset it, so a test that calls
    // clear() midway has to expect running totals.
    std::size_t fetches(std::string const& prefix) const { return cloud.count(prefix); }

    TempDirectory home;
    Runtime runtime{2, 2};
    ClientOptions options{std::chrono::milliseconds(5'000), std::chrono::milliseconds(10'000)};
    // What the fake answers, changed between requests (its threads read them).
    std::atomic<std::chrono::seconds> lifetime{std::chrono::seconds(3600)};
    // Read for each STS post; the other routes answer without it.
    std::atomic<std::chrono::milliseconds> answer_delay{std::chrono::milliseconds(0)};
    std::atomic<bool> refuse{false};
    // clear() leaves this alone, so a test that turns it off has to turn it on again before its
    // next case.
    std::atomic<bool> instance_has_role{true};
    // Declared after the atomics and so destroyed before them, which keeps them alive for as long
    // as its threads can call the handler. The handler given here is a placeholder until the
    // constructor sets the real one.
    FakeCloud cloud{[](CloudRequest const&) { return json_answer(500, {}); }};

private:
    std::string saved_home_;
    // Number of the next program file, so that no two programs of one test overwrite each other.
    int programs_ = 0;
};

// What a credential program prints. It states no expiry, unlike document(), and Version has to be
// 1: a failure case below shows 2 being turned down.
std::string process_output(Issued const& issued)
{
    return json{{"Version", 1},
                {"AccessKeyId", issued.id},
                {"SecretAccessKey", issued.secret},
                {"SessionToken", issued.token}}
        .dump();
}

// Each row sets up one source and sends a real chat request, so it covers the fetch, the reading
// of the answer and the signature together.
TEST_F(AwsSources, EachSourceAloneSignsTheBedrockRequestWithItsCredentials)
{
    // The setup is a function because it must run after clear(), which would delete a config or a
    // sign-on cache written any earlier.
    struct Case {
        std::string name;
        std::function<void()> setup;
        Issued const* expected;
    };
    Case const cases[] = {
        {"web identity from the environment",
         [this] {
             set("AWS_WEB_IDENTITY_TOKEN_FILE", write("token", std::string(web_token) + "\n").string());
             set("AWS_ROLE_ARN", std::string(web_role));
             set("AWS_ROLE_SESSION_NAME", "session-1");
         },
         &web},
        {"web identity of a profile",
         [this] {
             // The same token file as above but without the newline, so both ways of ending the
             // file are covered.
             config("[default]\nrole_arn = " + std::string(web_role) + "\nweb_identity_token_file = " +
                      write("token", std::string(web_token)).string() + "\n");
         },
         &web},
        {"single sign-on through an sso-session",
         [this] {
             // The profile only names the session, and the region stands in the section of that
             // session, so the chain has to follow the reference. AWS_PROFILE picks "dev" because
             // there is no default profile here.
             config("[profile dev]\nsso_session = my-sso\nsso_account_id = 111122223333\nsso_role_name = Dev\n"
                      "[sso-session my-sso]\nsso_region = us-east-1\nsso_start_url = https://example.awsapps.com/start\n");
             set("AWS_PROFILE", "dev");
             sso_cache("0ad374308c5a4e22f723adf10145eafad7c4031c", std::chrono::system_clock::now() + std::chrono::hours(1));
         },
         &sso},
        // Older command-line tools wrote the expiry as "2030-01-01T00:00:00UTC".
        {"single sign-on whose cache ends its expiry in UTC",
         [this] {
             config("[default]\nsso_session = old-cli\nsso_account_id = 111122223333\nsso_role_name = Dev\n"
                    "[sso-session old-cli]\nsso_region = us-east-1\n");
             auto in_an_hour = format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now() + std::chrono::hours(1)));
             // Drops the final "Z" and puts "UTC" in its place. The expiry is still an hour ahead,
             // so a reader that failed on this ending could not pass by treating the token as
             // expired.
             sso_cache("1d128eb0b5c0be1fca18805853fed7b9c2567a1c", in_an_hour.substr(0, in_an_hour.size() - 1) + "UTC");
         },
         &sso},
        {"legacy single sign-on",
         [this] {
             // Without an sso_session all settings stand in the profile itself, and the cached
             // token lies under a different name.
             config("[default]\nsso_start_url = https://example.awsapps.com/start\nsso_region = us-east-1\n"
                      "sso_account_id = 111122223333\nsso_role_name = Dev\n");
             sso_cache("e8be5486177c5b5392bd9aa76563515b29358e6e", std::chrono::system_clock::now() + std::chrono::hours(1));
         },
         &sso},
        {"credential_process",
         [this] {
             // The command line carries arguments, one of them quoted with a blank inside, so the
             // chain has to split it to find the program. The script ignores them.
             config("[default]\ncredential_process = " + program(process_output(process)) + " --role 'a b'\n");
         },
         &process},
        {"role_arn with source_profile",
         [this] {
             // Two steps: the keys of "base" sign an AssumeRole call, and the role's temporary
             // keys from its answer sign the Bedrock request. The external id must be the one that
             // the fake asks for.
             config("[profile base]\naws_access_key_id = FILEKEY\naws_secret_access_key = " + file_keys.secret +
                      "\n[default]\nrole_arn = arn:aws:iam::111122223333:role/ops\nsource_profile = base\n"
                      "external_id = ext-1\n");
         },
         &role},
        {"container endpoint",
         [this] {
             set("AWS_CONTAINER_CREDENTIALS_FULL_URI", cloud.base() + "/container/creds");
             set("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", write("container-token", std::string(container_token)).string());
         },
         &container},
        {"instance metadata service", [] {}, &instance},
    };
    for (auto const& c : cases) {
        // Without this, the settings of earlier rows would pile up. The last row relies on it
        // most: its setup is empty, so the chain reaches the instance only because nothing else is
        // left.
        clear();
        c.setup();
        EXPECT_EQ(reply(), "signed by " + c.expected->id) << c.name;
        // The credentials are fetched before the request can be signed, so the last recorded
        // request is the Bedrock call. Its header must carry the session token that belongs to the
        // key.
        auto converse = cloud.requests().back();
        EXPECT_EQ(converse.header("x-amz-security-token"), c.expected->token) << c.name;
    }
    // The credential program's standard error is neither shown nor kept.
    for (auto const& request : cloud.requests())
        EXPECT_EQ(request.body.find("stderr-secret"), std::string::npos);
}

// Each row but the one about AWS_PROFILE offers two sources at once and expects the key of the one
// that comes first. In that row the chosen profile exists but gives nothing, and the chain moves
// on.
TEST_F(AwsSources, TheChainTakesTheFirstSourceInItsOrder)
{
    // Lies outside .aws, so it survives the clear() of each row.
    auto token_file = write("token", std::string(web_token)).string();
    auto with_web_identity = [&] {
        set("AWS_WEB_IDENTITY_TOKEN_FILE", token_file);
        set("AWS_ROLE_ARN", std::string(web_role));
    };
    auto with_default_keys = [&] {
        config("[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = " + file_keys.secret + "\n");
    };
    // Sets no authorization token. In the row where the profile must win, a chain that went to the
    // container would be refused, so the mistake would show; the next row adds the token.
    auto with_container = [&] { set("AWS_CONTAINER_CREDENTIALS_FULL_URI", cloud.base() + "/container/creds"); };
    struct Case {
        std::string name;
        std::function<void()> setup;
        std::string expected;
    };
    Case const cases[] = {
        {"environment keys before web identity",
         [&] {
             with_web_identity();
             set("AWS_ACCESS_KEY_ID", env_keys.id);
             set("AWS_SECRET_ACCESS_KEY", env_keys.secret);
         },
         "ENVKEY/-"},
        {"web identity before the profile", [&] { with_web_identity(); with_default_keys(); }, web.id + "/" + web.token},
        {"the profile before the container", [&] { with_default_keys(); with_container(); }, "FILEKEY/-"},
        {"the container before the instance", [&] {
             with_container();
             set("AWS_CONTAINER_AUTHORIZATION_TOKEN", std::string(container_token));
         },
         container.id + "/" + container.token},
        {"a profile's role before its keys",
         [&] {
             // The default profile holds both a role and plain keys. If the keys won, the result
             // would be "OTHER/-" and not the role's id and token.
             config("[profile base]\naws_access_key_id = FILEKEY\naws_secret_access_key = " + file_keys.secret +
                    "\n[default]\nrole_arn = arn:aws:iam::111122223333:role/ops\nsource_profile = base\n"
                    "external_id = ext-1\naws_access_key_id = OTHER\naws_secret_access_key = other-secret\n");
         },
         role.id + "/" + role.token},
        {"a profile's keys before its credential_process",
         [&] {
             config("[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = " + file_keys.secret +
                    "\ncredential_process = " + program(process_output(process)) + "\n");
         },
         "FILEKEY/-"},
        {"a profile of AWS_PROFILE without credentials before the instance",
         [&] {
             // The profile exists and sets a region but no credentials, so the chain goes on to
             // the instance. A profile that neither file has is an error instead, as a failure
             // case below shows.
             config("[profile work]\nregion = eu-west-1\n");
             set("AWS_PROFILE", "work");
         },
         instance.id + "/" + instance.token},
        {"the credentials file's setting before the config file's",
         [&] {
             // Both files set the same key of the same profile with different programs. The values
             // of container serve only to tell the second program from the first; no container
             // endpoint takes part here.
             config("[default]\ncredential_process = " + program(process_output(process)) + "\n");
             write(".aws/credentials", "[default]\ncredential_process = " +
                                           program(process_output(container)) + "\n");
         },
         container.id + "/" + container.token},
    };
    for (auto const& c : cases) {
        clear();
        c.setup();
        EXPECT_EQ(key(), c.expected) << c.name;
    }
}

// Counts the fetches for credentials that live an hour and for ones that live four minutes. Reuse
// does not end with clear(), which touches files and variables but not what the chain has already
// fetched.
TEST_F(AwsSources, TemporaryCredentialsAreReusedUntilFiveMinutesBeforeTheirExpiry)
{
    set("AWS_WEB_IDENTITY_TOKEN_FILE", write("token", std::string(web_token)).string());
    set("AWS_ROLE_ARN", std::string(web_role));
    EXPECT_EQ(key(), web.id + "/" + web.token);
    // The chat client goes through the same reuse as the bare chain, so this call adds no fetch.
    EXPECT_EQ(reply(), "signed by " + web.id);
    EXPECT_EQ(fetches("/sts"), 1u) << "an hour of life: reused";

    // Another token file is another source: its own fetch, then reuse.
    clear();
    set("AWS_WEB_IDENTITY_TOKEN_FILE", write("token2", std::string(web_token)).string());
    set("AWS_ROLE_ARN", std::string(web_role));
    // 240 seconds are less than the margin of five minutes, or 300 seconds, so credentials with
    // this lifetime are due for renewal as soon as they arrive.
    lifetime = std::chrono::seconds(240);
    EXPECT_EQ(key(), web.id + "/" + web.token);
    EXPECT_EQ(key(), web.id + "/" + web.token);
    // The total counts the earlier part too: one fetch for the first token file and two for the
    // second, which makes 3.
    EXPECT_EQ(fetches("/sts"), 3u) << "four minutes of life are inside the margin: fetched again";

    // The instance metadata service: a session token, the role, its credentials, once.
    clear();
    // Back to an hour before the fetch, since the fake stamps the lifetime into its answer; with
    // 240 seconds the second call would fetch again.
    lifetime = std::chrono::seconds(3600);
    EXPECT_EQ(key(), instance.id + "/" + instance.token);
    EXPECT_EQ(key(), instance.id + "/" + instance.token);
    EXPECT_EQ(fetches("/latest/api/token"), 1u);
    // The role's name is part of the prefix, so the listing request that comes before it is not
    // counted.
    EXPECT_EQ(fetches("/latest/meta-data/iam/security-credentials/bedrock-role"), 1u);
}

TEST_F(AwsSources, ConcurrentRequestsShareOneFetch)
{
    set("AWS_WEB_IDENTITY_TOKEN_FILE", write("token", std::string(web_token)).string());
    set("AWS_ROLE_ARN", std::string(web_role));
    answer_delay = std::chrono::milliseconds(300);
    auto both = run(runtime, [](Runtime& rt, ClientOptions options) -> asio::awaitable<std::string> {
        AwsChainSettings settings{process_environment(), "us-east-1", options};
        auto first = asio::co_spawn(rt.io(), aws_signing_key(rt, {}, settings), asio::use_awaitable);
        auto second = asio::co_spawn(rt.io(), aws_signing_key(rt, {}, settings), asio::use_awaitable);
        auto a = co_await std::move(first);
        auto b = co_await std::move(second);
        // An error's text takes the place of the key, so a failure of either call shows up in the
        // comparison below.
        co_return (a ? a->access_key_id : a.error().message()) + "," + (b ? b->access_key_id : b.error().message());
    }(runtime, options));
    EXPECT_EQ(both, web.id + "," + web.id);
    EXPECT_EQ(fetches("/sts"), 1u);
}

// The first keys would still be valid for four minutes when the refresh fails. The request fails
// all the same, and the message gives the source and the reason.
TEST_F(AwsSources, AFailedRefreshFailsTheRequestWithTheSourceNamed)
{
    set("AWS_CONTAINER_CREDENTIALS_FULL_URI", cloud.base() + "/container/creds");
    set("AWS_CONTAINER_AUTHORIZATION_TOKEN", std::string(container_token));
    // Inside the margin of five minutes, so the second reply() must fetch again. With an hour of
    // life it would reuse the key and never meet the refusal.
    lifetime = std::chrono::seconds(240);
    EXPECT_EQ(reply(), "signed by " + container.id);
    refuse = true;
    auto failed = reply();
    EXPECT_EQ(failed, "error:AWS credentials for request authentication could not be fetched from the container "
                      "endpoint: HTTP 500: down");
    // The error must not carry the secret fetched earlier.
    EXPECT_EQ(failed.find(container.secret), std::string::npos);
}

// Compares whole messages, so a change of wording in the chain has to be made here as well.
TEST_F(AwsSources, FailuresSayWhichSourceFailedAndWhy)
{
    // Writes the profile and its cached token together; the caller chooses only the expiry.
    auto sso_profile = [&](std::chrono::system_clock::time_point expires) {
        config("[default]\nsso_session = my-sso\nsso_account_id = 111122223333\nsso_role_name = Dev\n"
               "[sso-session my-sso]\nsso_region = us-east-1\n");
        sso_cache("0ad374308c5a4e22f723adf10145eafad7c4031c", expires);
    };
    // Just a path: nothing is written there, so opening it has to fail.
    auto missing_token = (home.path() / "absent-token").string();
    struct Case {
        std::string name;
        std::function<void()> setup;
        std::string expected;
    };
    // The two openings mark two kinds of failure. "could not be fetched" means that a source was
    // chosen and then failed; "not found" means that the settings lead to no usable source.
    std::string const fetched = "error:AWS credentials for request authentication could not be fetched from ";
    std::string const not_found = "error:AWS credentials not found for request authentication: ";
    Case const cases[] = {
        {"a missing web identity token file",
         [&] {
             set("AWS_WEB_IDENTITY_TOKEN_FILE", missing_token);
             set("AWS_ROLE_ARN", std::string(web_role));
         },
         fetched + "web identity (the environment): cannot read the web identity token file " + missing_token},
        {"STS refuses the token",
         [&] {
             set("AWS_WEB_IDENTITY_TOKEN_FILE", write("token", "another-token").string());
             set("AWS_ROLE_ARN", std::string(web_role));
         },
         fetched + "web identity (the environment): HTTP 403: AccessDenied: Not authorized to perform "
                   "sts:AssumeRoleWithWebIdentity"},
        {"no cached single sign-on token",
         [&] {
             // Writes the profile without a cache file. The clear() before each row has removed
             // the cache of earlier ones, so no token can be found.
             config("[default]\nsso_session = my-sso\nsso_account_id = 111122223333\nsso_role_name = Dev\n"
                    "[sso-session my-sso]\nsso_region = us-east-1\n");
         },
         fetched + "single sign-on (profile \"default\"): no cached single sign-on token: sign in again"},
        {"an expired single sign-on token",
         [&] { sso_profile(std::chrono::sys_days(std::chrono::year(2020) / 1 / 1)); },
         fetched + "single sign-on (profile \"default\"): the cached single sign-on token expired at "
                   "2020-01-01T00:00:00Z: sign in again"},
        {"an sso-session the config lacks",
         [&] { config("[default]\nsso_session = nowhere\nsso_account_id = 1\nsso_role_name = Dev\n"); },
         not_found + "profile \"default\" names sso-session \"nowhere\", which the config file lacks"},
        {"a credential program that fails",
         [&] { config("[default]\ncredential_process = " + program("{}", 3) + "\n"); },
         fetched + "credential_process (profile \"default\"): the program exited with code 3"},
        {"a credential program of another version",
         [&] {
             // Exits with 0, so the complaint is about what it printed and not about its exit
             // code.
             config("[default]\ncredential_process = " + program(R"({"Version":2,"AccessKeyId":"A"})") + "\n");
         },
         fetched + "credential_process (profile \"default\"): the program's output is not a JSON object of Version 1"},
        {"a credential program not found",
         [&] { config("[default]\ncredential_process = no-such-credential-program-0\n"); },
         fetched + "credential_process (profile \"default\"): program \"no-such-credential-program-0\" not found"},
        {"a role without a source",
         [&] { config("[default]\nrole_arn = arn:aws:iam::1:role/x\n"); },
         not_found + "profile \"default\" names role_arn without source_profile or web_identity_token_file"},
        {"a role whose keys come from credential_source",
         [&] { config("[default]\nrole_arn = arn:aws:iam::1:role/x\ncredential_source = Ec2InstanceMetadata\n"); },
         not_found + "profile \"default\" names credential_source \"Ec2InstanceMetadata\", which is not supported: "
                     "name a source_profile instead"},
        {"AWS_PROFILE naming a profile neither file has",
         [&] {
             // The default profile has keys, yet the chain must not fall back to them when
             // AWS_PROFILE names another.
             write(".aws/credentials", "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = x\n");
             set("AWS_PROFILE", "nowhere");
         },
         not_found + "AWS_PROFILE names profile \"nowhere\", which neither shared file has"},
        {"a loop of source profiles",
         [&] {
             // "default" takes its keys from "b", and "b" takes them from "default" again. The
             // message names "b", the profile that leads back.
             config("[default]\nrole_arn = r\nsource_profile = b\n[profile b]\nrole_arn = r\nsource_profile = default\n");
         },
         not_found + "profile \"b\" is part of a loop (or too long a chain) of source_profile"},
        {"the source profile's keys refused by STS",
         [&] {
             // The id is the known one but the secret is wrong, so only the recomputed signature
             // can give it away.
             config("[profile base]\naws_access_key_id = FILEKEY\naws_secret_access_key = wrong-secret-0123\n"
                    "[default]\nrole_arn = arn:aws:iam::111122223333:role/ops\nsource_profile = base\n");
         },
         fetched + "role arn:aws:iam::111122223333:role/ops (profile \"default\"): HTTP 403: SignatureDoesNotMatch: "
                   "The request signature we calculated does not match"},
        {"a container address off this machine",
         [&] { set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://10.1.2.3/creds"); },
         not_found + "AWS_CONTAINER_CREDENTIALS_FULL_URI must name this machine or a container agent's link-local "
                     "address"},
        {"a container address with a signed port",
         [&] { set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:+80/creds"); },
         not_found + "AWS_CONTAINER_CREDENTIALS_FULL_URI has an invalid port"},
        {"a container endpoint refusing the token",
         [&] {
             set("AWS_CONTAINER_CREDENTIALS_FULL_URI", cloud.base() + "/container/creds");
             set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "wrong-token-0123456789");
         },
         fetched + "the container endpoint: HTTP 401: wrong token"},
        {"the instance metadata service disabled",
         [&] { set("AWS_EC2_METADATA_DISABLED", "TRUE"); },
         not_found + "no account keys, no environment keys, no credentials for profile \"default\", no container "
                     "endpoint and the instance metadata service is disabled"},
        {"an instance without a role", [&] { instance_has_role = false; },
         not_found + "no account keys, no environment keys, no credentials for profile \"default\", no container "
                     "endpoint and the instance metadata service at " + cloud.base() + " gave none: the instance has "
                     "no role"},
    };
    for (auto const& c : cases) {
        clear();
        // One row turns this off, and clear() does not restore it.
        instance_has_role = true;
        c.setup();
        auto got = key();
        EXPECT_EQ(got, c.expected) << c.name;
        // Text that the rows put into standard error, files or variables, and that must not reach
        // the user through an error message.
        for (auto secret : {"stderr-secret", "wrong-secret-0123", "wrong-token-0123456789", "another-token"})
            EXPECT_EQ(got.find(secret), std::string::npos) << c.name;
    }
}

// Calls container_endpoint() directly with a made-up environment, so no request is sent and no
// variable of the process is read.
TEST_F(AwsSources, ContainerEndpointsOfTheEnvironment)
{
    // "none" means that no endpoint is set, "refused" that one is set but not accepted; any other
    // expected text is the address itself.
    struct Case {
        std::string relative;
        std::string full;
        std::string expected;
    };
    Case const cases[] = {
        {"/v2/credentials/abc", "", "http://169.254.170.2/v2/credentials/abc"},
        {"/v2/x", "http://127.0.0.1/other", "http://169.254.170.2/v2/x"},
        {"", "http://127.0.0.1:8080/creds", "http://127.0.0.1:8080/creds"},
        {"", "https://localhost/creds", "https://localhost/creds"},
        {"", "http://[::1]:9/c", "http://[::1]:9/c"},
        {"", "http://169.254.170.23/v1/credentials", "http://169.254.170.23/v1/credentials"},
        {"", "http://[fd00:ec2::23]/v1/credentials", "http://[fd00:ec2::23]/v1/credentials"},
        {"", "", "none"},
        {"relative", "", "refused"},
        {"", "http://169.254.169.254/latest", "refused"},
        {"", "http://127.0.0.1.example.com/", "refused"},
        {"", "https://user@127.0.0.1/", "refused"},
        {"", "http://%6Cocalhost/creds", "refused"}, // curl would look the encoded name up
        {"", "https://remote.example/creds", "refused"},
        {"", "file:///etc/passwd", "refused"},
    };
    for (auto const& c : cases) {
        // Hands out an empty string for a variable that a row leaves blank, not an absent value.
        // The row with two blanks expects "none", so empty must count as unset.
        auto environment = [&c](std::string_view name) -> std::optional<std::string> {
            if (name == "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")
                return c.relative;
            if (name == "AWS_CONTAINER_CREDENTIALS_FULL_URI")
                return c.full;
            return std::nullopt;
        };
        auto url = container_endpoint(environment);
        // The result has two layers: an error gives "refused", and a success without an address
        // gives "none".
        EXPECT_EQ(url ? url->value_or("none") : "refused", c.expected) << c.relative << c.full;
    }
}

// A shared file is read as a regular file of bounded size: a FIFO or a device would hold the
// blocking pool (and the program's end) for ever, or fill the memory.
TEST_F(AwsSources, SharedFilesThatAreNoRegularFileAreRefusedAtOnce)
{
    // The FIFO has no writer, so a plain blocking open for reading would wait without end.
    auto fifo = home.path() / "config-fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto large = home.path() / "large-config";
    std::ofstream(large) << "[default]\n";
    // Grows the file to 2 << 20 = 2097152 bytes. Its first line is a valid section, so the size is
    // what sets it apart from a usable config.
    std::filesystem::resize_file(large, 2 << 20);
    struct Case {
        char const* variable;
        std::string path;
    };
    // A FIFO, under each of the two variables, then an endless device, a folder and an oversized
    // file. The paths lie outside .aws, so clear() keeps them.
    Case const cases[] = {
        {"AWS_CONFIG_FILE", fifo.string()},
        {"AWS_SHARED_CREDENTIALS_FILE", fifo.string()},
        {"AWS_CONFIG_FILE", "/dev/zero"},
        {"AWS_CONFIG_FILE", home.path().string()},
        {"AWS_CONFIG_FILE", large.string()},
    };
    for (auto const& c : cases) {
        clear();
        set(c.variable, c.path);
        // Runs on its own thread, so the test can give up waiting and report the path where a
        // direct call would hang with the chain.
        auto answer = std::async(std::launch::async, [this] { return key(); });
        if (answer.wait_for(tarvex::test::time_net(std::chrono::seconds(10))) != std::future_status::ready) {
            ADD_FAILURE() << c.path << " held the chain";
            // A writer that closes at once lets a reader blocked in its open go on to an end of file.
            if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0)
                ::close(fd);
        }
        // get() waits for the thread to end, so it has to come after the writer above has released
        // a blocked reader.
        EXPECT_EQ(answer.get(), "error:AWS shared file is unreadable: " + c.path) << c.variable << " " << c.path;
    }
}

// A token file is opened once, without waiting, and judged as opened: a FIFO swapped in after a
// size check would hold the open (and the program's end) for ever. The rows are each kind of
// entry a user may leave there; the last one swaps a regular file and a FIFO at the path while
// the chain reads it again and again.
TEST_F(AwsSources, TokenFilesAreReadAsBoundedRegularFiles)
{
    HeldReaderFifo fifo(home.path() / "fifo-kept");
    auto sparse = write("sparse-token", std::string(web_token));
    // Grows the file to 2 << 30 = 2147483648 bytes. The token still stands at its start, so a
    // reader that took only the beginning would wrongly succeed.
    std::filesystem::resize_file(sparse, std::uintmax_t{2} << 30);
    // A link to a device and, below, a link to nothing: the check has to hold for what the path
    // leads to, not only for the entry itself.
    std::filesystem::create_symlink("/dev/zero", home.path() / "zero-link");
    std::filesystem::create_symlink(home.path() / "nowhere", home.path() / "dangling");
    auto const swapped = home.path() / "swapped-token";
    write("swapped-token", std::string(web_token));
    lifetime = std::chrono::seconds(240); // inside the reuse margin: every call reads the file again

    // The text in "what" is how the chain's error must describe the file, so a user can tell which
    // of the two token files is meant.
    struct Source {
        char const* name;
        std::function<void(std::string const&)> use;
        std::string what;
    };
    Source const sources[] = {
        {"web identity",
         [](std::string const& path) {
             set("AWS_WEB_IDENTITY_TOKEN_FILE", path);
             set("AWS_ROLE_ARN", std::string(web_role));
         },
         "the web identity token file"},
        {"container",
         [this](std::string const& path) {
             set("AWS_CONTAINER_CREDENTIALS_FULL_URI", cloud.base() + "/container/creds");
             set("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", path);
         },
         "the container authorization token file"},
    };
    // Every read in this test goes through here; the label says which source and path, or which
    // round, was running if a call is held.
    auto bounded_key = [&](std::string const& label) { return fifo.bounded([this] { return key(); }, label); };
    for (auto const& source : sources) {
        // Five kinds of entry: a FIFO, an oversized file, a link to an endless device, a folder
        // and a dangling link. Each has to end in an error that names the token file, not in a
        // hang.
        for (auto const& path : {fifo.path(), sparse, home.path() / "zero-link", home.path(), home.path() / "dangling"}) {
            clear();
            source.use(path.string());
            auto const got = bounded_key(std::string(source.name) + " " + path.string());
            EXPECT_TRUE(got.starts_with("error:")) << source.name << " " << path << ": " << got;
            EXPECT_NE(got.find(source.what), std::string::npos) << got;
        }
        clear();
        source.use(swapped.string());
        fifo.swap_with_file(swapped, std::string(web_token));
        // The result is dropped because a round may meet the file or the FIFO, and either a key or
        // an error is then right. What counts is that each call returns. The short lifetime set
        // above makes each round open the path again.
        for (int round = 0; round < 300; ++round)
            (void)bounded_key(std::string(source.name) + " while swapped, round " + std::to_string(round));
        // Ends the swapping before the next source is set up or the test's folder is removed.
        fifo.stop_swapping();
    }
}

// A credential program sees the chain's own AWS settings (its profile, its files, the endpoints
// and the region), never a secret of the environment.
TEST_F(AwsSources, ACredentialProgramSeesTheChainsSettingsButNoSecret)
{
    // The script prints its own AWS_ variables as the session token, so key() shows after the
    // slash exactly what the program could see. Sorting in the C locale gives a fixed order, and
    // turning newlines into blanks keeps the JSON on one line.
    auto script = write("bin/env-creds", "#!/bin/sh\nprintf '{\"Version\":1,\"AccessKeyId\":\"PROCKEY\","
                                         "\"SecretAccessKey\":\"s\",\"SessionToken\":\"%s\"}' "
                                         "\"$(env | grep '^AWS_' | LC_ALL=C sort | tr '\\n' ' ')\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // Lies outside .aws, so the chain finds the profile only through AWS_CONFIG_FILE, and the
    // program must be given that variable as well.
    auto config_file = write("elsewhere/config", "[profile work]\ncredential_process = " + script.string() + "\n");
    set("AWS_CONFIG_FILE", config_file.string());
    set("AWS_PROFILE", "work");
    set("AWS_REGION", "eu-west-1");
    set("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv4");
    set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/x");
    // Half a key pair does not sign; the program must not see it either.
    set("AWS_SECRET_ACCESS_KEY", "env-secret-0123456789");
    set("AWS_SESSION_TOKEN", "env-session-0123456789");
    set("AWS_CONTAINER_AUTHORIZATION_TOKEN", std::string(container_token));
    // The three secrets set above must not appear in this list. "=" sorts before "_", so the
    // endpoint comes before its _MODE; the blank at the end is the script's last newline. The
    // container address is passed on but not used, since the profile comes first.
    EXPECT_EQ(key(), "PROCKEY/AWS_CONFIG_FILE=" + config_file.string() +
                         " AWS_CONTAINER_CREDENTIALS_RELATIVE_URI=/v2/credentials/x"
                         " AWS_EC2_METADATA_SERVICE_ENDPOINT=" + cloud.base() +
                         " AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE=IPv4 AWS_ENDPOINT_URL_SSO=" + cloud.base() +
                         "/sso AWS_ENDPOINT_URL_STS=" + cloud.base() + "/sts AWS_PROFILE=work AWS_REGION=eu-west-1 ");
}

} // namespace
} // namespace tarvex::testing
