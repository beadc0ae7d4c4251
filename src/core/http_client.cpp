#include "core/http_client.hpp"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace tarvex::http {

namespace {

inline constexpr long max_redirects = 5;

// libcurl's global set-up must run once before the first handle, and not concurrently with it.
void ensure_curl_initialised()
{
    static std::once_flag once;
    std::call_once(once, [] { ::curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { ::curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { ::curl_slist_free_all(list); }
};

struct Transfer {
    BodySink const* sink = nullptr;
    std::uint64_t max_bytes = 0;
    std::uint64_t received = 0;
    std::stop_token cancel;
    std::optional<AppError> failure; // why the write callback stopped the transfer
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    if (transfer.cancel.stop_requested()) {
        transfer.failure = AppError::io(IoErrorKind::Interrupted, "transfer cancelled");
        return 0;
    }
    if (transfer.received + bytes > transfer.max_bytes) {
        transfer.failure = AppError::validation(fmt::format("response body exceeds {} bytes", transfer.max_bytes));
        return 0;
    }
    transfer.received += bytes;
    auto sunk = (*transfer.sink)(std::span(reinterpret_cast<std::uint8_t const*>(data), bytes));
    if (!sunk) {
        transfer.failure = std::move(sunk).error();
        return 0;
    }
    return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& transfer = *static_cast<Transfer*>(user);
    return transfer.cancel.stop_requested() ? 1 : 0;
}

bool starts_with_scheme(std::string_view url, std::string_view scheme)
{
    if (url.size() < scheme.size() + 3)
        return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i])
            return false;
    }
    return url.substr(scheme.size(), 3) == "://";
}

AppError error_from_curl(CURLcode code, char const* detail, CURL* handle, Transfer const& transfer)
{
    if (transfer.failure)
        return *transfer.failure;
    std::string text = detail[0] != '\0' ? std::string(detail) : std::string(::curl_easy_strerror(code));
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return AppError::timeout(text);
    case CURLE_ABORTED_BY_CALLBACK: return AppError::io(IoErrorKind::Interrupted, "transfer cancelled");
    case CURLE_FILESIZE_EXCEEDED:
        return AppError::validation(fmt::format("response body exceeds {} bytes", transfer.max_bytes));
    case CURLE_PARTIAL_FILE: return AppError::io(IoErrorKind::UnexpectedEof, "transfer ended early: " + text);
    case CURLE_UNSUPPORTED_PROTOCOL: return AppError::invalid_input("URL scheme not allowed: " + text);
    case CURLE_URL_MALFORMAT: return AppError::invalid_input("malformed URL: " + text);
    case CURLE_HTTP_RETURNED_ERROR: {
        long status = 0;
        ::curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        return AppError::other(fmt::format("HTTP status {}", status));
    }
    default: return AppError::io(IoErrorKind::Other, text);
    }
}

struct HeadWatch {
    std::chrono::steady_clock::time_point started;
    bool status_seen = false;
    bool complete = false;
    std::chrono::milliseconds elapsed{0};
};

// Each answer's head ends with an empty line; a later status line (a redirect's target, an
// interim 100) starts a new head.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& watch = *static_cast<HeadWatch*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        watch.status_seen = true;
        watch.complete = false;
    } else if (line == "\r\n" || line == "\n") {
        watch.complete = true;
        watch.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              watch.started);
    }
    return size * count;
}

bool has_header(std::vector<std::string> const& headers, std::string_view name)
{
    for (auto const& header : headers) {
        if (header.size() <= name.size() || header[name.size()] != ':')
            continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(header[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (same)
            return true;
    }
    return false;
}

// What every transfer shares: the scheme policy (redirects included), the handle, the header
// list and the options of body collection, cancellation, compression and the total time-out.
struct PreparedTransfer {
    std::unique_ptr<CURL, EasyDeleter> handle;
    std::unique_ptr<curl_slist, ListDeleter> headers;
};

Result<PreparedTransfer> prepare_transfer(std::string const& url, Schemes schemes, std::stop_token const& cancel,
                                          std::vector<std::string> const& header_lines,
                                          std::chrono::milliseconds total_timeout, std::uint64_t max_body_bytes,
                                          Transfer& transfer, char* detail)
{
    bool https = starts_with_scheme(url, "https");
    bool http = starts_with_scheme(url, "http");
    if (!https && !(http && schemes == Schemes::HttpOrHttps))
        return std::unexpected(AppError::invalid_input("URL scheme not allowed"));
    if (cancel.stop_requested())
        return std::unexpected(AppError::io(IoErrorKind::Interrupted, "transfer cancelled"));

    ensure_curl_initialised();
    PreparedTransfer prepared;
    prepared.handle.reset(::curl_easy_init());
    if (!prepared.handle)
        return std::unexpected(AppError::internal("cannot create an HTTP transfer"));
    for (auto const& header : header_lines) {
        curl_slist* extended = ::curl_slist_append(prepared.headers.get(), header.c_str());
        if (extended == nullptr)
            return std::unexpected(AppError::internal("cannot build request headers"));
        (void)prepared.headers.release();
        prepared.headers.reset(extended);
    }

    CURL* easy = prepared.handle.get();
    char const* protocols = schemes == Schemes::HttpsOnly ? "https" : "http,https";
    ::curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    ::curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
    ::curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    ::curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    ::curl_easy_setopt(easy, CURLOPT_MAXREDIRS, max_redirects);
    ::curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L); // time-outs must not raise signals in a pool thread
    ::curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    ::curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
    ::curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
    ::curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body_bytes));
    ::curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    ::curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    ::curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    ::curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    ::curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    if (prepared.headers)
        ::curl_easy_setopt(easy, CURLOPT_HTTPHEADER, prepared.headers.get());
    return prepared;
}

} // namespace

Result<ResponseHead> get_streaming(GetRequest const& request, BodySink const& sink)
{
    Transfer transfer{&sink, request.max_body_bytes, 0, request.cancel, std::nullopt};
    char detail[CURL_ERROR_SIZE] = {};
    auto prepared = TRY(prepare_transfer(request.url, request.schemes, request.cancel, request.headers,
                                         request.total_timeout, request.max_body_bytes, transfer, detail));
    CURL* easy = prepared.handle.get();
    ::curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    ::curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    ::curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    ::curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));

    CURLcode code = ::curl_easy_perform(easy);
    if (code != CURLE_OK)
        return std::unexpected(error_from_curl(code, detail, easy, transfer));

    ResponseHead head;
    ::curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
    return head;
}

Result<Response> get(GetRequest const& request)
{
    Response response;
    BodySink collect = [&response](std::span<std::uint8_t const> chunk) -> Result<void> {
        response.body.append(reinterpret_cast<char const*>(chunk.data()), chunk.size());
        return {};
    };
    auto head = TRY(get_streaming(request, collect));
    response.status = head.status;
    return response;
}

} // namespace tarvex::http

namespace tarvex::http {

Result<Exchange> send(Request const& request)
{
    std::vector<std::string> header_lines = request.headers;
    bool sends_body = request.body.has_value() || (request.method != "GET" && request.method != "HEAD");
    if (sends_body && !has_header(header_lines, "Content-Type"))
        header_lines.emplace_back("Content-Type:"); // no made-up form type for a bare POST
    header_lines.emplace_back("Expect:");           // no 100-continue round trip

    Exchange exchange;
    BodySink collect = [&exchange](std::span<std::uint8_t const> chunk) -> Result<void> {
        exchange.body.append(reinterpret_cast<char const*>(chunk.data()), chunk.size());
        return {};
    };
    Transfer transfer{&collect, request.max_body_bytes, 0, request.cancel, std::nullopt};
    char detail[CURL_ERROR_SIZE] = {};
    auto prepared = TRY(prepare_transfer(request.url, request.schemes, request.cancel, header_lines,
                                         request.total_timeout, request.max_body_bytes, transfer, detail));
    CURL* easy = prepared.handle.get();
    HeadWatch watch{std::chrono::steady_clock::now()};
    ::curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    ::curl_easy_setopt(easy, CURLOPT_HEADERDATA, &watch);
    if (sends_body) {
        std::string const& body = request.body ? *request.body : std::string();
        ::curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        ::curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
    if (request.method == "HEAD")
        ::curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    else if (request.method != "GET" || sends_body)
        ::curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());

    CURLcode code = ::curl_easy_perform(easy);
    // An announced body over the cap is refused as soon as its length is read: the answer
    // arrived, its body is what failed.
    if (code == CURLE_FILESIZE_EXCEEDED && watch.status_seen && !watch.complete) {
        watch.complete = true;
        watch.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              watch.started);
    }
    if (code != CURLE_OK && !watch.complete)
        return std::unexpected(error_from_curl(code, detail, easy, transfer));
    ::curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &exchange.status);
    exchange.head_elapsed = watch.elapsed;
    if (code != CURLE_OK)
        exchange.body_error = error_from_curl(code, detail, easy, transfer);
    return exchange;
}

} // namespace tarvex::http
