#include "llm/chat_client/aws_credentials.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tarvex::llm::chat_client {

namespace {

namespace fs = std::filesystem;

using Section = std::map<std::string, std::string, std::less<>>;
using Sections = std::map<std::string, Section, std::less<>>;

enum class FileKind { Credentials, Config };

AppError missing_credentials(std::string_view detail)
{
    // "authentication" in the text lets the connection test classify it with the provider's 401s.
    return AppError::invalid_input(fmt::format("AWS credentials not found for request authentication: {}", detail));
}

// The profile a section header names, or none for sections that hold no profile (the config
// file's "sso-session" and "services" sections).
std::optional<std::string> profile_of_section(std::string_view name, FileKind kind)
{
    if (kind == FileKind::Credentials)
        return std::string(name);
    if (name == "default")
        return std::string(name);
    if (name.starts_with("profile ") || name.starts_with("profile\t"))
        return std::string(trim_unicode_whitespace(name.substr(8)));
    return std::nullopt;
}

// The shared files are INI-like with AWS's own rules: "#" and ";" comment lines, "[section]"
// headers, "key = value" settings, and indented lines that belong to a nested setting (as in
// "s3 =\n  max_concurrent_requests = 20"), which carry no credential and are skipped. Written by
// hand: the general INI readers refuse the nested lines and repeated sections AWS allows.
Result<std::optional<Sections>> read_shared_file(fs::path const& path, FileKind kind)
{
    std::error_code error;
    if (!fs::exists(path, error))
        return std::optional<Sections>();
    std::ifstream file(path);
    if (!file || fs::is_directory(path, error))
        return std::unexpected(AppError::invalid_input("AWS shared file is unreadable: " + path.string()));
    auto malformed = [&](std::size_t line_number) {
        return std::unexpected(AppError::invalid_input(
            fmt::format("AWS shared file is malformed: {} line {}", path.string(), line_number)));
    };
    Sections sections;
    Section* current = nullptr;
    bool in_section = false;
    std::string line;
    for (std::size_t number = 1; std::getline(file, line); ++number) {
        auto text = trim_unicode_whitespace(line);
        if (text.empty() || text.starts_with('#') || text.starts_with(';'))
            continue;
        if (text.starts_with('[')) {
            if (!text.ends_with(']'))
                return malformed(number);
            auto profile = profile_of_section(trim_unicode_whitespace(text.substr(1, text.size() - 2)), kind);
            current = profile ? &sections[*profile] : nullptr;
            in_section = true;
            continue;
        }
        // An indented line belongs to a nested setting.
        if (line.front() == ' ' || line.front() == '\t')
            continue;
        auto equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0 || !in_section)
            return malformed(number);
        if (!current)
            continue;
        auto key = std::string(trim_unicode_whitespace(text.substr(0, equals)));
        (*current)[key] = std::string(trim_unicode_whitespace(text.substr(equals + 1)));
    }
    return std::optional<Sections>(std::move(sections));
}

// The keys of a profile section, none when it names no key, an error when it names only half.
Result<std::optional<AwsSigningKey>> keys_of(Section const& section, std::string_view profile)
{
    auto id = section.find("aws_access_key_id");
    auto secret = section.find("aws_secret_access_key");
    bool has_id = id != section.end() && !id->second.empty();
    bool has_secret = secret != section.end() && !secret->second.empty();
    if (!has_id && !has_secret)
        return std::optional<AwsSigningKey>();
    if (has_id != has_secret)
        return std::unexpected(missing_credentials(fmt::format("profile \"{}\" lacks half of its key pair", profile)));
    AwsSigningKey key{id->second, secret->second, std::nullopt};
    if (auto token = section.find("aws_session_token"); token != section.end() && !token->second.empty())
        key.session_token = token->second;
    return std::optional<AwsSigningKey>(std::move(key));
}

fs::path shared_path(EnvironmentLookup const& environment, std::string_view variable, std::string_view name)
{
    if (auto set = environment(variable); set && !set->empty())
        return *set;
    auto home = environment("HOME").value_or("");
    return fs::path(home) / ".aws" / name;
}

Result<std::optional<AwsSigningKey>> keys_of_profile(std::string const& profile, EnvironmentLookup const& environment)
{
    for (auto kind : {FileKind::Credentials, FileKind::Config}) {
        auto path = kind == FileKind::Credentials
                        ? shared_path(environment, "AWS_SHARED_CREDENTIALS_FILE", "credentials")
                        : shared_path(environment, "AWS_CONFIG_FILE", "config");
        auto sections = TRY(read_shared_file(path, kind));
        if (!sections)
            continue;
        auto section = sections->find(profile);
        if (section == sections->end())
            continue;
        auto keys = TRY(keys_of(section->second, profile));
        if (keys)
            return keys;
    }
    return std::optional<AwsSigningKey>();
}

std::optional<std::string> non_empty(EnvironmentLookup const& environment, std::string_view name)
{
    auto value = environment(name);
    if (!value || value->empty())
        return std::nullopt;
    return value;
}

} // namespace

EnvironmentLookup process_environment()
{
    return [](std::string_view name) -> std::optional<std::string> {
        if (auto const* value = std::getenv(std::string(name).c_str()))
            return std::string(value);
        return std::nullopt;
    };
}

Result<AwsSigningKey> resolve_aws_credentials(AwsCredentials const& account, EnvironmentLookup const& environment)
{
    if (account.access_key_id && account.secret_access_key)
        return AwsSigningKey{*account.access_key_id, *account.secret_access_key, account.session_token};
    if (account.profile) {
        auto keys = TRY(keys_of_profile(*account.profile, environment));
        if (!keys)
            return std::unexpected(
                missing_credentials(fmt::format("profile \"{}\" has no keys in the shared files", *account.profile)));
        return std::move(*keys);
    }
    auto id = non_empty(environment, "AWS_ACCESS_KEY_ID");
    auto secret = non_empty(environment, "AWS_SECRET_ACCESS_KEY");
    if (id && secret)
        return AwsSigningKey{*id, *secret, non_empty(environment, "AWS_SESSION_TOKEN")};
    auto profile = non_empty(environment, "AWS_PROFILE").value_or("default");
    auto keys = TRY(keys_of_profile(profile, environment));
    if (!keys)
        return std::unexpected(missing_credentials(
            fmt::format("no account keys, no environment keys and no keys for profile \"{}\"", profile)));
    return std::move(*keys);
}

} // namespace tarvex::llm::chat_client
