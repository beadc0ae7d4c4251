/*
 * Finds the AWS keys that sign a request. aws_signing_key has plan_source read the account, the
 * environment and the shared files on the blocking pool and settle on one Source, which key_of
 * then turns into keys. Static keys are returned directly; the other kinds go through one cache
 * for the whole process, filled by fetch. A role holds the Source of its signing keys, so
 * assume_role calls key_of again and each link of a chain is cached for itself. Once a source is
 * chosen, its failure is reported and no other source is tried.
 */
#include "llm/chat_client/aws_credentials.hpp"

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <variant>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/async.hpp"
#include "core/crypto.hpp"
#include "core/file_io.hpp"
#include "core/install_url.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "core/url.hpp"
#include "llm/chat_client/credential_cache.hpp"
#include "llm/chat_client/credential_command.hpp"
#include "llm/chat_client/wire.hpp"

namespace tarvex::llm::chat_client {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::system_clock;

using Section = std::map<std::string, std::string, std::less<>>;
using Sections = std::map<std::string, Section, std::less<>>;

// The two files spell section headers differently, which kind_of_section needs to know.
enum class FileKind { Credentials, Config };

constexpr std::string_view container_host = "169.254.170.2";
constexpr std::string_view instance_endpoint = "http://169.254.169.254";
constexpr std::string_view instance_endpoint_ipv6 = "http://[fd00:ec2::254]";
// Kept short because outside a cloud machine or container nothing may answer at the metadata
// addresses, and the request would wait this long before it fails.
constexpr std::chrono::milliseconds metadata_connect{1000};
constexpr std::chrono::milliseconds service_connect{10'000};
// The shared files hold a few profiles; a megabyte is far more than any real one.
constexpr std::size_t max_shared_file_bytes = 1 << 20;
// Token files and the single sign-on cache are a few kilobytes.
constexpr std::uintmax_t max_token_file_bytes = 64 << 10;
constexpr std::chrono::milliseconds process_time{30'000};
constexpr std::size_t max_process_output_bytes = 64 << 10;
// A chain of role profiles longer than this is a mistake, not a configuration.
constexpr std::size_t max_role_depth = 8;

AppError missing_credentials(std::string_view detail)
{
    // "authentication" in the text lets the connection test classify it with the provider's 401s.
    return AppError::invalid_input(fmt::format("AWS credentials not found for request authentication: {}", detail));
}

// This text and that of missing_credentials both begin with "AWS credentials". key_of looks for
// that opening to tell an error that already names its source, so the three have to change
// together.
AppError source_failed(std::string_view source, std::string_view reason)
{
    return AppError::other(
        fmt::format("AWS credentials for request authentication could not be fetched from {}: {}", source, reason));
}

// ---- The shared files -------------------------------------------------------------------------

// The profiles of the files and the config file's "sso-session" sections.
struct SharedFiles {
    // Both files feed the same maps, so a profile can take some settings from one file and the
    // rest from the other.
    Sections profiles;
    Sections sso_sessions;
};

// The section a header names: a profile, an sso-session, or nothing for those that hold neither
// (the config file's "services" sections).
enum class SectionKind { Profile, SsoSession, Other };
// In the config file "profile dev" names the profile dev, "default" needs no prefix, and
// "profiles" or a bare "profile" is Other because a space or tab must follow the prefix. In the
// credentials file the whole header is the name, so "profile dev" there is a profile of exactly
// that name.
std::pair<SectionKind, std::string> kind_of_section(std::string_view name, FileKind kind)
{
    if (kind == FileKind::Credentials || name == "default")
        return {SectionKind::Profile, std::string(name)};
    for (auto [prefix, section] : {std::pair{std::string_view("profile"), SectionKind::Profile},
                                   std::pair{std::string_view("sso-session"), SectionKind::SsoSession}})
        if (name.starts_with(prefix) && name.size() > prefix.size() &&
            (name[prefix.size()] == ' ' || name[prefix.size()] == '\t'))
            return {section, std::string(trim_unicode_whitespace(name.substr(prefix.size())))};
    return {SectionKind::Other, {}};
}

// The shared files are INI-like with AWS's own rules: "#" and ";" comment lines, "[section]"
// headers, "key = value" settings, and indented lines that belong to a nested setting (as in
// "s3 =\n  max_concurrent_requests = 20"), which carry no credential and are skipped. Written by
// hand: the general INI readers refuse the nested lines and repeated sections AWS allows. A
// setting read earlier (from the credentials file) is kept, whatever the case of its name.
Result<void> read_shared_file(fs::path const& path, FileKind kind, SharedFiles& into)
{
    // A FIFO, a device or a folder is refused, never waited on: the open does not block.
    auto read = read_regular_file(path, max_shared_file_bytes);
    // A file that does not exist is no error and leaves `into` as it was; any other failure to
    // read it is one.
    if (!read && read.error().kind() == AppErrorKind::Io && read.error().io_kind() == IoErrorKind::NotFound)
        return {};
    if (!read)
        return std::unexpected(AppError::invalid_input("AWS shared file is unreadable: " + path.string()));
    std::istringstream file(std::move(*read));
    auto malformed = [&](std::size_t line_number) {
        return std::unexpected(AppError::invalid_input(
            fmt::format("AWS shared file is malformed: {} line {}", path.string(), line_number)));
    };
    // A null pointer alone cannot tell a setting before the first header from one in a section
    // that is passed over. in_section does: the former is malformed, the latter is skipped.
    Section* current = nullptr;
    bool in_section = false;
    std::string line;
    for (std::size_t number = 1; std::getline(file, line); ++number) {
        auto text = trim_unicode_whitespace(line);
        if (text.empty() || text.starts_with('#') || text.starts_with(';'))
            continue;
        if (text.starts_with('[')) {
            // The bracket must end the line once it is trimmed, so text after a header, a comment
            // included, makes the file malformed.
            if (!text.ends_with(']'))
                return malformed(number);
            auto [section, name] = kind_of_section(trim_unicode_whitespace(text.substr(1, text.size() - 2)), kind);
            // Indexing creates the section even if no setting follows, so a bare header is enough
            // for plan_source to find the profile. A repeated header goes on filling the same
            // section. The pointer stays good while more sections are added, since map nodes do
            // not move.
            current = section == SectionKind::Profile      ? &into.profiles[name]
                      : section == SectionKind::SsoSession ? &into.sso_sessions[name]
                                                           : nullptr;
            in_section = true;
            continue;
        }
        // An indented line belongs to a nested setting.
        if (line.front() == ' ' || line.front() == '\t')
            continue;
        auto equals = text.find('=');
        // Refuses a line without "=", one with nothing before it, and a setting above the first
        // header.
        if (equals == std::string_view::npos || equals == 0 || !in_section)
            return malformed(number);
        if (!current)
            continue;
        // Option names are read without case, as the AWS tools' readers do; section names keep it.
        auto key = ascii_lowercase(trim_unicode_whitespace(text.substr(0, equals)));
        // The first value read wins, within a file as well as between files. The line is split at
        // its first "=", so `credential_process = tool --a=b` keeps `tool --a=b` as its value.
        current->try_emplace(std::move(key), std::string(trim_unicode_whitespace(text.substr(equals + 1))));
    }
    return {};
}

// A variable that is set but empty counts as unset.
std::optional<std::string> non_empty(EnvironmentLookup const& environment, std::string_view name)
{
    auto value = environment(name);
    if (!value || value->empty())
        return std::nullopt;
    return value;
}

fs::path home_path(EnvironmentLookup const& environment) { return environment("HOME").value_or(""); }

// A path given by the variable is taken as it stands and replaces the whole default, not just the
// folder.
fs::path shared_path(EnvironmentLookup const& environment, std::string_view variable, std::string_view name)
{
    if (auto set = non_empty(environment, variable))
        return *set;
    return home_path(environment) / ".aws" / name;
}

Result<SharedFiles> read_shared_files(EnvironmentLookup const& environment)
{
    SharedFiles files;
    // The credentials file has to come first: the first value read is kept, so its keys win over
    // those of the config file. An error in either file ends the reading.
    TRY(read_shared_file(shared_path(environment, "AWS_SHARED_CREDENTIALS_FILE", "credentials"), FileKind::Credentials,
                         files));
    TRY(read_shared_file(shared_path(environment, "AWS_CONFIG_FILE", "config"), FileKind::Config, files));
    return files;
}

// An empty value counts as absent. Names are stored in lower case, so `key` has to be given that
// way.
std::optional<std::string> setting(Section const& section, std::string_view key)
{
    auto found = section.find(key);
    if (found == section.end() || found->second.empty())
        return std::nullopt;
    return found->second;
}

// ---- The sources ------------------------------------------------------------------------------

struct StaticSource {
    AwsSigningKey key;
};
// Holds where the token lies, not the token, so that a plan never carries a stale one.
struct WebIdentitySource {
    std::string origin; // "the environment" or a profile
    std::string role_arn;
    std::string session_name;
    fs::path token_file;
};
struct SsoSource {
    std::string profile;
    // Its hash is the name of the cache file that single_sign_on reads.
    std::string cache_key; // the sso-session's name, else the legacy start URL
    std::string region;
    std::string account_id;
    std::string role_name;
    fs::path cache_directory;
};
struct ProcessSource {
    std::string profile;
    std::string command;
};
// Declared ahead because a Source can hold a role and a role holds a Source. The shared pointer
// breaks that circle, as a variant cannot contain a type that contains the variant.
struct AssumeRoleSource;
struct ContainerSource {
    std::string url;
    // container() lets the token file win when both are set.
    std::optional<std::string> token;
    std::optional<fs::path> token_file;
};
struct InstanceSource {
    std::string endpoint;
    std::string passed; // what the chain passed on the way, for the text when it gives nothing
};
using Source = std::variant<StaticSource, WebIdentitySource, SsoSource, ProcessSource,
                            std::shared_ptr<AssumeRoleSource const>, ContainerSource, InstanceSource>;
struct AssumeRoleSource {
    std::string profile;
    std::string role_arn;
    std::string session_name;
    std::optional<std::string> external_id;
    Source source; // of the keys that sign the AssumeRole call
};

// One name for the program's life, so that the credentials of a role are shared by its requests.
std::string default_session_name()
{
    static std::string const name = fmt::format(
        "tarvex-{}", std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count());
    return name;
}

// The keys of a profile section, none when it names no key, an error when it names only half.
Result<std::optional<AwsSigningKey>> keys_of(Section const& section, std::string_view profile)
{
    auto id = setting(section, "aws_access_key_id");
    auto secret = setting(section, "aws_secret_access_key");
    if (!id && !secret)
        return std::optional<AwsSigningKey>();
    if (!id || !secret)
        return std::unexpected(missing_credentials(fmt::format("profile \"{}\" lacks half of its key pair", profile)));
    // Long-lived keys have no session token, so it is the only one of the three that may be
    // missing.
    return std::optional<AwsSigningKey>(AwsSigningKey{*id, *secret, setting(section, "aws_session_token")});
}

// Declared ahead because role_source and profile_source call each other along a chain. `visited`
// gathers the profile names of that chain and is shared by all its steps.
Result<std::optional<Source>> profile_source(std::string const& name, SharedFiles const& files,
                                             EnvironmentLookup const& environment, std::set<std::string>& visited);

Result<Source> role_source(std::string const& name, Section const& section, SharedFiles const& files,
                           EnvironmentLookup const& environment, std::set<std::string>& visited)
{
    // The caller has checked that role_arn is set, hence the bare dereference.
    auto role_arn = *setting(section, "role_arn");
    auto session_name = setting(section, "role_session_name").value_or(default_session_name());
    // A token file wins over source_profile: such a role is assumed with the token and needs no
    // signing keys.
    if (auto token_file = setting(section, "web_identity_token_file"))
        return WebIdentitySource{fmt::format("profile \"{}\"", name), role_arn, session_name, *token_file};
    // When a profile names both, source_profile is used; credential_source fails the profile only
    // when it stands alone.
    auto source_profile = setting(section, "source_profile");
    // credential_source (the environment's, the container's or the instance's keys as the role's
    // source) is not built, and no source_profile can name those sources.
    if (auto credential_source = setting(section, "credential_source"); credential_source && !source_profile)
        return std::unexpected(missing_credentials(
            fmt::format("profile \"{}\" names credential_source \"{}\", which is not supported: name a "
                        "source_profile instead",
                        name, *credential_source)));
    if (!source_profile)
        return std::unexpected(missing_credentials(fmt::format(
            "profile \"{}\" names role_arn without source_profile or web_identity_token_file", name)));
    auto role = std::make_shared<AssumeRoleSource>();
    role->profile = name;
    role->role_arn = role_arn;
    role->session_name = session_name;
    role->external_id = setting(section, "external_id");
    // Has to come before the loop check. profile_source has already put this name into `visited`,
    // so a profile that names itself would otherwise be refused as a loop.
    if (*source_profile == name) {
        // A profile that is its own source signs with its own keys.
        auto keys = TRY(keys_of(section, name));
        if (!keys)
            return std::unexpected(
                missing_credentials(fmt::format("profile \"{}\" is its own source_profile but has no keys", name)));
        role->source = StaticSource{std::move(*keys)};
        return role;
    }
    // With a naming b and b naming a, `visited` holds both when b is read, so the second a is
    // refused. The size test allows eight profiles in a chain: the eighth may hold keys but may
    // not name a ninth.
    if (visited.size() >= max_role_depth || visited.contains(*source_profile))
        return std::unexpected(missing_credentials(
            fmt::format("profile \"{}\" is part of a loop (or too long a chain) of source_profile", name)));
    // The source profile may be of any kind a profile can have, another role included.
    auto source = TRY(profile_source(*source_profile, files, environment, visited));
    if (!source)
        return std::unexpected(missing_credentials(
            fmt::format("source_profile \"{}\" of profile \"{}\" has no credentials", *source_profile, name)));
    role->source = std::move(*source);
    return role;
}

Result<Source> sso_source(std::string const& name, Section const& section, SharedFiles const& files,
                          EnvironmentLookup const& environment)
{
    auto lacks = [&](std::string_view what) {
        return std::unexpected(missing_credentials(fmt::format("profile \"{}\" lacks {}", name, what)));
    };
    SsoSource sso;
    sso.profile = name;
    // Two layouts are read. A profile can name an sso-session section, which then gives the
    // region, or carry the start URL and the region itself. If it does both, the session wins.
    if (auto session_name = setting(section, "sso_session")) {
        auto session = files.sso_sessions.find(*session_name);
        if (session == files.sso_sessions.end())
            return std::unexpected(missing_credentials(
                fmt::format("profile \"{}\" names sso-session \"{}\", which the config file lacks", name, *session_name)));
        sso.cache_key = *session_name;
        auto region = setting(session->second, "sso_region");
        if (!region)
            return lacks("the sso_region of its sso-session");
        sso.region = *region;
    } else {
        // Reached only when the profile has no sso_session, and the caller goes on only with one
        // of the two set, so the start URL is there.
        sso.cache_key = *setting(section, "sso_start_url");
        auto region = setting(section, "sso_region");
        if (!region)
            return lacks("sso_region");
        sso.region = *region;
    }
    auto account = setting(section, "sso_account_id");
    auto role = setting(section, "sso_role_name");
    if (!account)
        return lacks("sso_account_id");
    if (!role)
        return lacks("sso_role_name");
    sso.account_id = *account;
    sso.role_name = *role;
    // Only the folder is settled here. The token is looked up at each fetch, so a later sign-in is
    // noticed without a new plan.
    sso.cache_directory = home_path(environment) / ".aws" / "sso" / "cache";
    return sso;
}

// The source a profile configures, none when it has no credential settings (or is absent).
Result<std::optional<Source>> profile_source(std::string const& name, SharedFiles const& files,
                                             EnvironmentLookup const& environment, std::set<std::string>& visited)
{
    auto found = files.profiles.find(name);
    if (found == files.profiles.end())
        return std::optional<Source>();
    // Entered before the role is followed, so that a chain coming back to this profile is
    // recognised.
    visited.insert(name);
    auto const& section = found->second;
    // The order decides which settings count. The role goes first because a profile may hold
    // role_arn beside the very keys that sign for it; looking at the keys first would sign as the
    // user and not as the role.
    if (setting(section, "role_arn")) {
        auto role = TRY(role_source(name, section, files, environment, visited));
        return std::optional<Source>(std::move(role));
    }
    if (setting(section, "sso_session") || setting(section, "sso_start_url")) {
        auto sso = TRY(sso_source(name, section, files, environment));
        return std::optional<Source>(std::move(sso));
    }
    // Half a key pair is an error here and does not fall through to credential_process.
    if (auto keys = TRY(keys_of(section, name)))
        return std::optional<Source>(StaticSource{std::move(*keys)});
    if (auto command = setting(section, "credential_process"))
        return std::optional<Source>(ProcessSource{name, *command});
    // The caller decides what nothing means: an error for the account's profile or a
    // source_profile, the next source for AWS_PROFILE or the default profile.
    return std::optional<Source>();
}

bool is_true(std::optional<std::string> const& value) { return value && ascii_lowercase(*value) == "true"; }

// Reads the files and picks the source, on the blocking pool.
Result<Source> plan_source(AwsCredentials const& account, EnvironmentLookup const& environment)
{
    // A full pair on the account ends the search before any file is read. With only one of the
    // two, the search goes on.
    if (account.access_key_id && account.secret_access_key)
        return StaticSource{{*account.access_key_id, *account.secret_access_key, account.session_token}};
    // Read ahead of the environment's keys, so a malformed file fails the plan even when those
    // keys are set.
    auto files = TRY(read_shared_files(environment));
    std::set<std::string> visited;
    // A profile set on the account is final: when it has no credentials, neither the environment
    // nor a metadata service steps in.
    if (account.profile) {
        auto source = TRY(profile_source(*account.profile, files, environment, visited));
        if (!source)
            return std::unexpected(missing_credentials(
                fmt::format("profile \"{}\" has no credentials in the shared files", *account.profile)));
        return std::move(*source);
    }
    // Both variables are needed; one alone is passed over, unlike half a pair in a profile.
    auto id = non_empty(environment, "AWS_ACCESS_KEY_ID");
    auto secret = non_empty(environment, "AWS_SECRET_ACCESS_KEY");
    if (id && secret)
        return StaticSource{{*id, *secret, non_empty(environment, "AWS_SESSION_TOKEN")}};
    auto token_file = non_empty(environment, "AWS_WEB_IDENTITY_TOKEN_FILE");
    auto role_arn = non_empty(environment, "AWS_ROLE_ARN");
    if (token_file && role_arn)
        return WebIdentitySource{"the environment", *role_arn,
                                 non_empty(environment, "AWS_ROLE_SESSION_NAME").value_or(default_session_name()),
                                 *token_file};
    auto named_profile = non_empty(environment, "AWS_PROFILE");
    auto profile = named_profile.value_or("default");
    // A profile the user named must be there: the container's or the instance's role in its
    // place would sign as someone else.
    if (named_profile && !files.profiles.contains(profile))
        return std::unexpected(
            missing_credentials(fmt::format("AWS_PROFILE names profile \"{}\", which neither shared file has", profile)));
    // A profile that exists but holds no credential settings does not end the search, even when
    // AWS_PROFILE names it.
    if (auto source = TRY(profile_source(profile, files, environment, visited)))
        return std::move(*source);
    // An unusable container setting is an error, not a reason to go on to the instance's role.
    if (auto url = TRY(container_endpoint(environment))) {
        ContainerSource container{*url, non_empty(environment, "AWS_CONTAINER_AUTHORIZATION_TOKEN"), std::nullopt};
        if (auto file = non_empty(environment, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"))
            container.token_file = *file;
        return container;
    }
    // Carried in the InstanceSource, so that a failure of this last source can also tell what was
    // looked at before it.
    auto passed = fmt::format("no account keys, no environment keys, no credentials for profile \"{}\", no "
                              "container endpoint",
                              profile);
    if (is_true(environment("AWS_EC2_METADATA_DISABLED")))
        return std::unexpected(missing_credentials(passed + " and the instance metadata service is disabled"));
    std::string endpoint(instance_endpoint);
    // An endpoint that is named outright wins over the IPv6 mode.
    if (auto named = non_empty(environment, "AWS_EC2_METADATA_SERVICE_ENDPOINT"))
        endpoint = *named;
    else if (ascii_lowercase(environment("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE").value_or("")) == "ipv6")
        endpoint = instance_endpoint_ipv6;
    // instance_metadata appends paths that begin with a slash, so a closing one here would double
    // it.
    while (endpoint.ends_with('/'))
        endpoint.pop_back();
    // Chosen without asking whether the service is there; only the fetch finds out.
    return InstanceSource{endpoint, passed};
}

// ---- Fetching ---------------------------------------------------------------------------------

CredentialCache<AwsSigningKey>& cache()
{
    // Shared by all accounts and requests of the process, so the cache key must tell apart
    // whatever leads to different keys. name_of builds it.
    static CredentialCache<AwsSigningKey> shared;
    return shared;
}

// Opened once, without waiting, and judged as opened: a FIFO swapped in after a size check
// would otherwise hold the open for ever.
Result<std::string> read_token_file(fs::path const& path, std::string_view what)
{
    // Opened without a size limit so that a file that is too large gets its own message. The read
    // is bounded again, as the file can grow once it is open.
    auto opened = open_regular_file(path, std::numeric_limits<std::uint64_t>::max());
    if (opened && opened->size > max_token_file_bytes)
        return std::unexpected(AppError::invalid_input(fmt::format("{} {} is too large", what, path.string())));
    auto text = opened ? read_opened_file(*opened, max_token_file_bytes) : Result<std::string>(std::unexpected(opened.error()));
    if (!text)
        return std::unexpected(AppError::invalid_input(fmt::format("cannot read {} {}", what, path.string())));
    // Trimmed because token files often end in a line break, which has no place in a header or
    // form value.
    return std::string(trim_unicode_whitespace(*text));
}

// Gives nothing both for a missing text and for one it cannot read. A caller that must tell the
// two apart has to look at the text as well, as keys_of_document does.
std::optional<Clock::time_point> time_of(std::optional<std::string> const& text)
{
    if (!text)
        return std::nullopt;
    auto parsed = parse_rfc3339_utc(*text);
    if (!parsed)
        return std::nullopt;
    return std::chrono::time_point_cast<Clock::duration>(*parsed);
}

// The keys of a JSON credential document: the container endpoint's, the instance metadata
// service's and credential_process's spell them alike, but for the session token's name.
Result<Expiring<AwsSigningKey>> keys_of_document(std::string const& body, std::string_view token_name,
                                                 bool expiry_required)
{
    auto parsed = parse_json(body);
    auto id = parsed ? string_at(*parsed, "AccessKeyId") : std::nullopt;
    auto secret = parsed ? string_at(*parsed, "SecretAccessKey") : std::nullopt;
    // The body itself may hold a secret: it is never quoted.
    if (!id || !secret || id->empty() || secret->empty())
        return std::unexpected(AppError::other("the answer holds no AccessKeyId and SecretAccessKey"));
    auto token = string_at(*parsed, token_name);
    auto expiration = string_at(*parsed, "Expiration");
    // A time that is present but unreadable is always an error: taken as absent, it would make the
    // keys look as if they did not expire. A missing time is an error only when `expiry_required`
    // is set.
    auto expiry = time_of(expiration);
    if (expiration && !expiry)
        return std::unexpected(AppError::other("the answer's Expiration is not an RFC 3339 time"));
    if (expiry_required && !expiry)
        return std::unexpected(AppError::other("the answer holds no Expiration"));
    // An empty token counts as none, so no empty session token is signed into requests.
    return Expiring<AwsSigningKey>{{*id, *secret, token && !token->empty() ? token : std::nullopt}, expiry};
}

// Lists what has to be masked in error texts. The access key id is not part of it.
std::vector<std::string> secrets_of_key(AwsSigningKey const& key)
{
    std::vector<std::string> secrets{key.secret_access_key};
    if (key.session_token)
        secrets.push_back(*key.session_token);
    return secrets;
}

// STS is called at this address itself, and the portal's path is appended to it, so both rely on
// exactly this closing slash.
std::string endpoint_root(std::string endpoint)
{
    if (!endpoint.ends_with('/'))
        endpoint += '/';
    return endpoint;
}

// One STS action: a form POST to the regional endpoint, signed when `signer` is given; the
// answer's <Credentials> are XML.
asio::awaitable<Result<Expiring<AwsSigningKey>>> sts_call(Runtime& runtime, AwsChainSettings const& settings,
                                                         std::string body, std::optional<AwsSigningKey> signer,
                                                         std::vector<std::string> secrets)
{
    auto url = endpoint_root(non_empty(settings.environment, "AWS_ENDPOINT_URL_STS")
                                 .value_or(fmt::format("https://sts.{}.amazonaws.com", settings.region)));
    Exchange exchange;
    exchange.url = url;
    std::string content_type = "application/x-www-form-urlencoded; charset=utf-8";
    exchange.headers.push_back("Content-Type: " + content_type);
    // A web identity call has no signer: the token in its form proves who is asking. The signer's
    // secrets join those to be masked in errors.
    if (signer) {
        for (auto& secret : secrets_of_key(*signer))
            secrets.push_back(std::move(secret));
        // The signature covers the content type and the body. The header sent above therefore uses
        // the same string, and the body is moved into the exchange only after signing; a change to
        // either in between would make STS refuse the call.
        auto signed_headers = sign_sigv4({"POST", url, {{"content-type", content_type}}, body}, *signer,
                                         {settings.region, "sts"}, Clock::now());
        for (auto const& [name, value] : CO_TRY(std::move(signed_headers)))
            exchange.headers.push_back(name + ": " + value);
    }
    exchange.body = std::move(body);
    auto bounds = credential_bounds(settings.options, service_connect);
    auto answered = co_await perform(runtime, std::move(exchange), bounds, secrets);
    auto text = CO_TRY(std::move(answered));
    auto credentials = xml_element(text, "Credentials");
    auto id = credentials ? xml_element(*credentials, "AccessKeyId") : std::nullopt;
    auto secret = credentials ? xml_element(*credentials, "SecretAccessKey") : std::nullopt;
    auto token = credentials ? xml_element(*credentials, "SessionToken") : std::nullopt;
    auto expiry = credentials ? time_of(xml_element(*credentials, "Expiration")) : std::nullopt;
    // Keys issued by STS are temporary, so an answer without a session token or a readable expiry
    // is refused just like one without keys.
    if (!id || !secret || !token || !expiry || id->empty() || secret->empty())
        co_return std::unexpected(AppError::other("STS answered without whole credentials"));
    co_return Expiring<AwsSigningKey>{{*id, *secret, *token}, expiry};
}

asio::awaitable<Result<Expiring<AwsSigningKey>>> web_identity(Runtime& runtime, WebIdentitySource source,
                                                             AwsChainSettings const& settings)
{
    // The token file is rotated by whoever mounts it: it is read for every fetch.
    auto read = [&source] { return read_token_file(source.token_file, "the web identity token file"); };
    // File access can block, so it runs on the blocking pool. `source` is a by-value parameter and
    // lives in the coroutine's frame, which keeps the lambda's reference good across the wait.
    auto token_read = co_await run_blocking(runtime, read);
    auto token = CO_TRY(std::move(token_read));
    // Named locals: g++ 12 miscompiles braced lists inside a coroutine's awaited call.
    std::vector<std::pair<std::string_view, std::string_view>> const pairs{
        {"Action", "AssumeRoleWithWebIdentity"},
        {"Version", "2011-06-15"},
        {"RoleArn", source.role_arn},
        {"RoleSessionName", source.session_name},
        {"WebIdentityToken", token}};
    auto body = form_body(pairs);
    // The token travels in the form, so it is masked should the answer's error text repeat it.
    std::vector<std::string> secrets{token};
    co_return co_await sts_call(runtime, settings, std::move(body), std::nullopt, std::move(secrets));
}

// Declared ahead because assume_role needs the keys of its own source, which key_of gets by way of
// fetch and perhaps another assume_role.
asio::awaitable<Result<AwsSigningKey>> key_of(Runtime& runtime, Source const& source, AwsChainSettings const& settings);

asio::awaitable<Result<Expiring<AwsSigningKey>>> assume_role(Runtime& runtime, AssumeRoleSource const& role,
                                                            AwsChainSettings const& settings)
{
    // Going through key_of rather than fetch means the signing keys are cached too, so renewing
    // the role need not fetch them again while they last.
    auto signing = co_await key_of(runtime, role.source, settings);
    auto signer = CO_TRY(std::move(signing));
    std::vector<std::pair<std::string_view, std::string_view>> pairs{{"Action", "AssumeRole"},
                                                                     {"Version", "2011-06-15"},
                                                                     {"RoleArn", role.role_arn},
                                                                     {"RoleSessionName", role.session_name}};
    if (role.external_id)
        pairs.emplace_back("ExternalId", *role.external_id);
    auto body = form_body(pairs);
    // Starts empty because sts_call adds the signer's secrets itself.
    std::vector<std::string> secrets;
    co_return co_await sts_call(runtime, settings, std::move(body), signer, std::move(secrets));
}

// Older command-line tools wrote the cache's expiry as "2030-01-01T00:00:00UTC".
std::optional<std::string> sso_expiry_text(std::optional<std::string> text)
{
    // Turns an ending such as "00:00UTC" into "00:00Z", the form the RFC 3339 parser takes. Other
    // texts, and a missing one, pass unchanged.
    if (text && text->ends_with("UTC"))
        text->replace(text->size() - 3, 3, "Z");
    return text;
}

asio::awaitable<Result<Expiring<AwsSigningKey>>> single_sign_on(Runtime& runtime, SsoSource source,
                                                               AwsChainSettings const& settings)
{
    // The file is named by the SHA-1 of the session name or start URL, in hex. Its absence gets a
    // message of its own, since it means nobody has signed in yet. The token is only read here and
    // not renewed.
    auto read = [&source]() -> Result<std::string> {
        auto path = source.cache_directory / (sha1_hex(source.cache_key) + ".json");
        std::error_code error;
        if (!fs::exists(path, error))
            return std::unexpected(AppError::other("no cached single sign-on token: sign in again"));
        return read_token_file(path, "the single sign-on cache file");
    };
    auto cached_read = co_await run_blocking(runtime, read);
    auto cached = CO_TRY(std::move(cached_read));
    auto parsed = parse_json(cached);
    auto token = parsed ? string_at(*parsed, "accessToken") : std::nullopt;
    auto expiry = parsed ? time_of(sso_expiry_text(string_at(*parsed, "expiresAt"))) : std::nullopt;
    if (!token || token->empty() || !expiry)
        co_return std::unexpected(AppError::other("the cached single sign-on token is unreadable: sign in again"));
    // Checked before the portal is asked, so the user learns when the token ran out instead of
    // getting a bare refusal.
    if (*expiry <= Clock::now())
        co_return std::unexpected(AppError::other(fmt::format(
            "the cached single sign-on token expired at {}: sign in again",
            format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(*expiry)))));
    auto portal = endpoint_root(non_empty(settings.environment, "AWS_ENDPOINT_URL_SSO")
                                    .value_or(fmt::format("https://portal.sso.{}.amazonaws.com", source.region)));
    Exchange exchange;
    exchange.method = "GET";
    exchange.url = portal + "federation/credentials?account_id=" + percent_encode(source.account_id) +
                   "&role_name=" + percent_encode(source.role_name);
    exchange.headers.push_back("x-amz-sso_bearer_token: " + *token);
    std::vector<std::string> const secrets{*token};
    auto bounds = credential_bounds(settings.options, service_connect);
    auto answered = co_await perform(runtime, std::move(exchange), bounds, secrets);
    auto text = CO_TRY(std::move(answered));
    auto document = parse_json(text);
    // The conditional yields a copy, and the const reference keeps that temporary alive to the end
    // of the coroutine. With no such member the lookups below run on a null value and find
    // nothing.
    auto const& role = document && document->is_object() && document->contains("roleCredentials")
                           ? (*document)["roleCredentials"]
                           : json();
    auto id = string_at(role, "accessKeyId");
    auto secret = string_at(role, "secretAccessKey");
    auto session = string_at(role, "sessionToken");
    auto const& expiration = role.is_object() && role.contains("expiration") ? role["expiration"] : json();
    if (!id || !secret || !session || !expiration.is_number_integer())
        co_return std::unexpected(AppError::other("the portal answered without whole role credentials"));
    // The portal gives this time as a number of milliseconds since the epoch, unlike the RFC 3339
    // texts of the other sources: 1700000000000 is 1700000000 seconds.
    auto expires = Clock::time_point(std::chrono::milliseconds(expiration.get<std::int64_t>()));
    co_return Expiring<AwsSigningKey>{{*id, *secret, *session}, expires};
}

// The AWS settings of the chain that a credential program may need to find its own way (the
// profile, the files, the endpoints, the region). The keys, the session token and the container's
// token stay out: a child's environment is no place for a secret.
constexpr std::string_view process_variables[] = {
    "AWS_PROFILE",
    "AWS_CONFIG_FILE",
    "AWS_SHARED_CREDENTIALS_FILE",
    "AWS_REGION",
    "AWS_WEB_IDENTITY_TOKEN_FILE",
    "AWS_ROLE_ARN",
    "AWS_ROLE_SESSION_NAME",
    "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
    "AWS_CONTAINER_CREDENTIALS_FULL_URI",
    "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
    "AWS_EC2_METADATA_DISABLED",
    "AWS_EC2_METADATA_SERVICE_ENDPOINT",
    "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE",
    "AWS_ENDPOINT_URL_STS",
    "AWS_ENDPOINT_URL_SSO",
};

asio::awaitable<Result<Expiring<AwsSigningKey>>> credential_process(Runtime&, ProcessSource source,
                                                                   AwsChainSettings const& settings)
{
    // Variables that are not set are left out, while one set to an empty value is passed on,
    // because the lookup is used here without non_empty.
    std::vector<std::string> variables;
    for (auto name : process_variables)
        if (auto value = settings.environment(name))
            variables.push_back(std::string(name) + "=" + *value);
    CommandRun run{source.command, std::move(variables), process_time, max_process_output_bytes};
    auto ran = co_await run_credential_command(std::move(run));
    auto output = CO_TRY(std::move(ran));
    if (output.exit_code != 0)
        co_return std::unexpected(AppError::other(fmt::format("the program exited with code {}", output.exit_code)));
    auto parsed = parse_json(output.output);
    // Indexing a mutable object adds a null for a missing member, so an output without Version
    // fails the integer test instead of throwing.
    if (!parsed || !parsed->is_object() || !(*parsed)["Version"].is_number_integer() ||
        (*parsed)["Version"].get<std::int64_t>() != 1)
        co_return std::unexpected(AppError::other("the program's output is not a JSON object of Version 1"));
    // No expiry is required, as the program may hand out long-lived keys.
    co_return keys_of_document(output.output, "SessionToken", false);
}

asio::awaitable<Result<Expiring<AwsSigningKey>>> container(Runtime& runtime, ContainerSource source,
                                                          AwsChainSettings const& settings)
{
    Exchange exchange;
    exchange.method = "GET";
    exchange.url = source.url;
    exchange.direct = true;
    std::vector<std::string> secrets;
    // A token file replaces the token of the environment and is read again for each fetch, so a
    // changed file takes effect.
    auto token = source.token;
    if (source.token_file) {
        auto read = [&source] { return read_token_file(*source.token_file, "the container authorization token file"); };
        auto token_read = co_await run_blocking(runtime, read);
        token = CO_TRY(std::move(token_read));
    }
    if (token) {
        // The token becomes part of a header line, where a line break would end the header early.
        // A token from the environment has not been trimmed, so even a closing line break is
        // refused.
        if (token->find_first_of("\r\n") != std::string::npos)
            co_return std::unexpected(AppError::invalid_input("the container authorization token spans lines"));
        exchange.headers.push_back("Authorization: " + *token);
        secrets.push_back(*token);
    }
    auto bounds = credential_bounds(settings.options, metadata_connect);
    auto answered = co_await perform(runtime, std::move(exchange), bounds, secrets);
    auto text = CO_TRY(std::move(answered));
    co_return keys_of_document(text, "Token", false);
}

// Takes three requests in a fixed order: a PUT for a session token, a GET for the role's name and
// a GET for that role's keys. Both GETs carry the token from the first step.
asio::awaitable<Result<Expiring<AwsSigningKey>>> instance_metadata(Runtime& runtime, InstanceSource source,
                                                                  AwsChainSettings const& settings)
{
    auto bounds = credential_bounds(settings.options, metadata_connect);
    Exchange session;
    session.method = "PUT";
    session.url = source.endpoint + "/latest/api/token";
    // Six hours, far more than the two requests that use this token need; it is not kept for the
    // next fetch.
    session.headers.push_back("X-aws-ec2-metadata-token-ttl-seconds: 21600");
    session.body = std::string();
    session.direct = true;
    std::vector<std::string> secrets;
    auto granted = co_await perform(runtime, std::move(session), bounds, secrets);
    auto token = CO_TRY(std::move(granted));
    // The token is sent back as a header value, so an empty one or one with line breaks cannot be
    // used.
    if (token.empty() || token.find_first_of("\r\n") != std::string::npos)
        co_return std::unexpected(AppError::other("the session token answer is not one line"));
    // Captures the token by reference, so it can be defined only once the token is there. An empty
    // path asks for the list of roles.
    auto get = [&](std::string path) {
        Exchange exchange;
        exchange.method = "GET";
        exchange.url = source.endpoint + "/latest/meta-data/iam/security-credentials/" + path;
        exchange.headers.push_back("X-aws-ec2-metadata-token: " + token);
        exchange.direct = true;
        return exchange;
    };
    secrets.push_back(token);
    auto listing = get("");
    auto listed = co_await perform(runtime, std::move(listing), bounds, secrets);
    auto roles = CO_TRY(std::move(listed));
    // Only the first line counts: "web-role\nother" gives "web-role". Without a line break the
    // whole answer is the name.
    auto role = std::string(trim_unicode_whitespace(roles.substr(0, roles.find('\n'))));
    if (role.empty())
        co_return std::unexpected(AppError::other("the instance has no role"));
    auto asking = get(percent_encode(role));
    auto answered = co_await perform(runtime, std::move(asking), bounds, secrets);
    auto text = CO_TRY(std::move(answered));
    auto parsed = parse_json(text);
    // The service can answer successfully and still report in Code that it has no keys. Testing
    // this first gives that reason rather than a complaint about missing keys; an answer without
    // Code goes on.
    if (auto code = parsed ? string_at(*parsed, "Code") : std::nullopt; code && *code != "Success")
        co_return std::unexpected(AppError::other(fmt::format("the role's credentials are not available ({})",
                                                              utf8_lossy(*code))));
    // The expiry is required because these keys are replaced regularly, and without a time nothing
    // would tell when to fetch them again.
    co_return keys_of_document(text, "Token", true);
}

struct Named {
    std::string name;             // the source as error texts name it
    std::vector<std::string> key; // its configuration, for the cache
};

// Each cache key opens with a word for its kind, so that sources of different kinds cannot meet on
// one entry. A setting that changes which keys come back belongs in the key; the profile name
// appears only in the text, so two profiles with equal settings share an entry.
Named name_of(Source const& source)
{
    return std::visit(
        [](auto const& s) -> Named {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, WebIdentitySource>)
                return {fmt::format("web identity ({})", s.origin),
                        {"web", s.role_arn, s.session_name, s.token_file.string()}};
            else if constexpr (std::is_same_v<S, SsoSource>)
                return {fmt::format("single sign-on (profile \"{}\")", s.profile),
                        {"sso", s.cache_key, s.region, s.account_id, s.role_name, s.cache_directory.string()}};
            else if constexpr (std::is_same_v<S, ProcessSource>)
                return {fmt::format("credential_process (profile \"{}\")", s.profile), {"process", s.command}};
            else if constexpr (std::is_same_v<S, ContainerSource>)
                return {"the container endpoint", {"container", s.url}};
            else if constexpr (std::is_same_v<S, InstanceSource>)
                return {"the instance metadata service", {"instance", s.endpoint}};
            else if constexpr (std::is_same_v<S, std::shared_ptr<AssumeRoleSource const>>) {
                // The key of the inner source is appended, so one role assumed from two different
                // sources has two entries. For a role on top of single sign-on, the list runs from
                // "role" through its settings to "sso" and its settings.
                auto inner = name_of(s->source);
                std::vector<std::string> key{"role", s->role_arn, s->session_name, s->external_id.value_or("")};
                key.insert(key.end(), inner.key.begin(), inner.key.end());
                return {fmt::format("role {} (profile \"{}\")", s->role_arn, s->profile), std::move(key)};
            } else {
                // Reached only as the inner source of a role, since key_of returns static keys
                // before it asks for a name.
                return {"static keys", {"static", s.key.access_key_id, s.key.secret_access_key,
                                        s.key.session_token.value_or("")}};
            }
        },
        source);
}

// The last line takes it that only a role is left. Static keys would make std::get throw, but
// key_of has returned them by then.
asio::awaitable<Result<Expiring<AwsSigningKey>>> fetch(Runtime& runtime, Source const& source,
                                                      AwsChainSettings const& settings)
{
    if (auto const* s = std::get_if<WebIdentitySource>(&source))
        co_return co_await web_identity(runtime, *s, settings);
    if (auto const* s = std::get_if<SsoSource>(&source))
        co_return co_await single_sign_on(runtime, *s, settings);
    if (auto const* s = std::get_if<ProcessSource>(&source))
        co_return co_await credential_process(runtime, *s, settings);
    if (auto const* s = std::get_if<ContainerSource>(&source))
        co_return co_await container(runtime, *s, settings);
    if (auto const* s = std::get_if<InstanceSource>(&source))
        co_return co_await instance_metadata(runtime, *s, settings);
    co_return co_await assume_role(runtime, *std::get<std::shared_ptr<AssumeRoleSource const>>(source), settings);
}

asio::awaitable<Result<AwsSigningKey>> key_of(Runtime& runtime, Source const& source, AwsChainSettings const& settings)
{
    if (auto const* keys = std::get_if<StaticSource>(&source))
        co_return keys->key;
    auto named = name_of(source);
    auto key = CredentialCache<AwsSigningKey>::key_of(named.key);
    // The fetcher holds references only, so the runtime, the source and the settings must outlive
    // the fetch.
    CredentialCache<AwsSigningKey>::Fetch fetcher = [&runtime, &source, &settings] {
        return fetch(runtime, source, settings);
    };
    auto got = co_await cache().get(std::move(key), std::move(fetcher));
    if (got)
        co_return std::move(*got);
    // When a role fails because the sign-in below it did, the inner key_of has already written the
    // full text. Wrapping it again would blame the role for the failure of its source.
    auto const& error = got.error();
    // A failure of a source further down names its own source already.
    if (error.message().starts_with("AWS credentials"))
        co_return std::unexpected(error);
    // As the last source of the chain, its failure is reported as missing credentials, together
    // with everything that was passed on the way.
    if (auto const* instance = std::get_if<InstanceSource>(&source))
        co_return std::unexpected(missing_credentials(
            fmt::format("{} and the instance metadata service at {} gave none: {}", instance->passed,
                        instance->endpoint, error.message())));
    co_return std::unexpected(source_failed(named.name, error.message()));
}

} // namespace

EnvironmentLookup process_environment()
{
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise, hence the copy.
        if (auto const* value = std::getenv(std::string(name).c_str()))
            return std::string(value);
        return std::nullopt;
    };
}

// Has three outcomes: a URL, nothing when neither variable is set, and an error for a setting that
// cannot be used. The relative form wins when both are set.
Result<std::optional<std::string>> container_endpoint(EnvironmentLookup const& environment)
{
    if (auto relative = non_empty(environment, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
        // The text is appended directly to the host. Without the slash it could change the host:
        // "@other/x" would turn the fixed address into a user name and "other" into the host.
        if (!relative->starts_with('/'))
            return std::unexpected(
                missing_credentials("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI does not start with \"/\""));
        return std::optional<std::string>("http://" + std::string(container_host) + *relative);
    }
    auto full = non_empty(environment, "AWS_CONTAINER_CREDENTIALS_FULL_URI");
    if (!full)
        return std::optional<std::string>();
    // The agent's token goes with the request: the host must be this machine or an agent even
    // over https.
    auto parsed = tarvex::url::parse_absolute_uri(*full);
    // Asked separately so that a bad port gets its own message instead of the general one about
    // the host.
    if (!parsed && tarvex::url::has_invalid_port(*full))
        return std::unexpected(missing_credentials("AWS_CONTAINER_CREDENTIALS_FULL_URI has an invalid port"));
    constexpr auto agents = install::LocalHosts::LoopbackAndContainerAgents;
    // Both tests are needed: https to a public host passes the first and fails the second.
    // `parsed` is tested first because the others dereference it.
    if (!parsed || !install::is_https_or_loopback_http(*parsed, agents) || !install::names_local_host(*parsed, agents))
        return std::unexpected(missing_credentials(
            "AWS_CONTAINER_CREDENTIALS_FULL_URI must name this machine or a container agent's link-local address"));
    return std::optional<std::string>(*full);
}

// Both arguments are taken by value and so live in this frame, which the plan on the blocking pool
// and the later fetch refer to. The plan is made anew for each call, so edits to the files or the
// environment show at once; only fetched keys are cached.
asio::awaitable<Result<AwsSigningKey>> aws_signing_key(Runtime& runtime, AwsCredentials account,
                                                       AwsChainSettings settings)
{
    auto plan = [&account, &settings] { return plan_source(account, settings.environment); };
    auto planned = co_await run_blocking(runtime, plan);
    auto source = CO_TRY(std::move(planned));
    co_return co_await key_of(runtime, source, settings);
}

} // namespace tarvex::llm::chat_client
