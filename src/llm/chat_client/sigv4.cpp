/*
 * Signs an HTTP request with AWS Signature Version 4 and returns the headers to add to it.
 * sign_sigv4 brings path, query and headers into canonical form, hashes them with the body, and
 * signs that hash with a key derived from date, region and service. The server repeats the same
 * steps, so a difference of one byte in order, case or encoding makes the signature fail.
 */
#include "llm/chat_client/sigv4.hpp"

#include <algorithm>
#include <ctime>

#include <boost/url/parse.hpp>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace tarvex::llm::chat_client {

namespace {

constexpr std::string_view algorithm = "AWS4-HMAC-SHA256";

// Works segment by segment so that the slashes stay unencoded. For the segment "a%20b", Twice
// encodes the text as it stands and gives "a%2520b"; the other mode decodes it first and gives
// "a%20b" again.
std::string canonical_path(std::string_view path, PathEncoding encoding)
{
    if (path.empty())
        return "/";
    std::string out;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        auto segment = path.substr(start, end - start);
        out += encoding == PathEncoding::Twice ? percent_encode(segment)
                                               : percent_encode(percent_decode(segment));
        if (end == path.size())
            break;
        out += '/';
        start = end + 1;
    }
    return out;
}

// Decoding before encoding gives one spelling to values that arrive encoded or plain, and sorting
// follows on the encoded pairs. "b=2&a=1&&c" becomes "a=1&b=2&c=": the empty item is dropped and a
// bare name gets an equals sign.
std::string canonical_query(std::string_view query)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    while (start < query.size()) {
        auto end = query.find('&', start);
        if (end == std::string_view::npos)
            end = query.size();
        auto item = query.substr(start, end - start);
        if (!item.empty()) {
            auto equals = item.find('=');
            auto name = item.substr(0, equals);
            auto value = equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
            pairs.emplace_back(percent_encode(percent_decode(name)), percent_encode(percent_decode(value)));
        }
        start = end + 1;
    }
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (auto const& [name, value] : pairs) {
        if (!out.empty())
            out += '&';
        out += name + "=" + value;
    }
    return out;
}

// Header values are trimmed and inner runs of spaces become one space.
std::string canonical_value(std::string_view value)
{
    std::string out;
    bool space = false;
    for (char c : trim_unicode_whitespace(value)) {
        if (c == ' ' || c == '\t') {
            space = true;
            continue;
        }
        if (space && !out.empty())
            out += ' ';
        space = false;
        out += c;
    }
    return out;
}

std::string utc_stamp(std::chrono::system_clock::time_point at)
{
    auto seconds = std::chrono::system_clock::to_time_t(at);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    // A four-digit year gives 16 characters and the terminator. sign_sigv4 takes the first 8 as
    // the date.
    char text[20];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

std::span<std::uint8_t const> bytes_of(Sha256Digest const& digest)
{
    return {digest.data(), digest.size()};
}

} // namespace

// Every header in request.headers is signed, so each must be sent along with the returned ones.
// The result holds only the additions.
Result<HeaderList> sign_sigv4(SigV4Request const& request, AwsSigningKey const& key, SigV4Scope const& scope,
                              std::chrono::system_clock::time_point at, PathEncoding encoding)
{
    auto parsed = tarvex::url::parse_absolute_uri(request.url);
    if (!parsed)
        return std::unexpected(AppError::invalid_input("request URL does not parse"));
    std::string host(parsed->encoded_host());
    // The port is signed only when it differs from the scheme's default: https with 443 signs the
    // bare host, with 8443 it signs host:8443.
    if (parsed->has_port()) {
        auto default_port = parsed->scheme() == "https" ? "443" : "80";
        if (parsed->port() != default_port)
            host += ":" + std::string(parsed->port());
    }
    auto stamp = utc_stamp(at);
    auto date = stamp.substr(0, 8);

    HeaderList added{{"x-amz-date", stamp}};
    if (key.session_token)
        added.emplace_back("x-amz-security-token", *key.session_token);

    std::vector<std::pair<std::string, std::string>> signed_headers{{"host", host}};
    for (auto const& [name, value] : request.headers)
        signed_headers.emplace_back(ascii_lowercase(name), canonical_value(value));
    for (auto const& [name, value] : added)
        signed_headers.emplace_back(name, value);
    // The order of equal names is kept by the stable sort, so joined values stay in the order in
    // which they were given.
    std::stable_sort(signed_headers.begin(), signed_headers.end(),
                     [](auto const& a, auto const& b) { return a.first < b.first; });

    std::string canonical_headers;
    std::string header_names;
    for (std::size_t i = 0; i < signed_headers.size(); ++i) {
        auto const& [name, value] = signed_headers[i];
        // Repeated names are one line with their values joined by commas.
        if (i > 0 && signed_headers[i - 1].first == name) {
            // Overwrites the newline that ended the previous line: "x:1\n" followed by the value 2
            // becomes "x:1,2\n". The name is not listed again in header_names.
            canonical_headers.back() = ',';
            canonical_headers += value + "\n";
            continue;
        }
        canonical_headers += name + ":" + value + "\n";
        if (!header_names.empty())
            header_names += ';';
        header_names += name;
    }

    auto canonical_request = request.method + "\n" + canonical_path(parsed->encoded_path(), encoding) + "\n" +
                             canonical_query(parsed->encoded_query()) + "\n" + canonical_headers + "\n" +
                             header_names + "\n" + hex_lower(bytes_of(sha256(request.body)));
    // The same scope text goes into the string to sign and into the Credential field, and the two
    // must agree.
    auto credential_scope = date + "/" + scope.region + "/" + scope.service + "/aws4_request";
    auto string_to_sign = std::string(algorithm) + "\n" + stamp + "\n" + credential_scope + "\n" +
                          hex_lower(bytes_of(sha256(canonical_request)));

    auto secret = "AWS4" + key.secret_access_key;
    // Each digest is the key of the next step, so the order date, region, service is fixed, and
    // the final key is good for that one scope only.
    auto k_date = hmac_sha256({reinterpret_cast<std::uint8_t const*>(secret.data()), secret.size()}, date);
    auto k_region = hmac_sha256(bytes_of(k_date), scope.region);
    auto k_service = hmac_sha256(bytes_of(k_region), scope.service);
    auto k_signing = hmac_sha256(bytes_of(k_service), "aws4_request");
    auto signature = hex_lower(bytes_of(hmac_sha256(bytes_of(k_signing), string_to_sign)));

    // Added last because it carries the signature and cannot be part of what is signed.
    added.emplace_back("authorization", std::string(algorithm) + " Credential=" + key.access_key_id + "/" +
                                            credential_scope + ", SignedHeaders=" + header_names +
                                            ", Signature=" + signature);
    return added;
}

} // namespace tarvex::llm::chat_client
