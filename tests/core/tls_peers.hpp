/*
 * Sets up throwaway HTTPS endpoints on the loopback address. The certificate function returns PEM
 * texts, which TlsServer loads into its context and which a test can also hand to its client as
 * the certificate to accept. Each socket the scripted server passes on goes through serve, which
 * finishes the handshake before the script sees the stream. Tinyproxy runs as a child process: it
 * gets a configuration file, is polled until its port takes connections, and is ended before its
 * folder is deleted.
 */
#pragma once
// Peers for HTTPS tests: a certificate for 127.0.0.1 made fresh for each run, a local TLS server
// whose every connection follows a script, and Debian's tinyproxy as a real HTTP proxy in front
// of it (a CONNECT tunnel answered the way proxies in the field answer it).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>

#include "core/scripted_server.hpp"
#include "support/time_net.hpp"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the proxy gets
// the test's own environment.
extern char** environ;

namespace tarvex::testing {

// A self-signed certificate naming the address 127.0.0.1, valid for a day, and its key.
struct LocalCertificate {
    std::string certificate_pem;
    std::string key_pem;
};

inline LocalCertificate make_local_certificate()
{
    // BIO_get_mem_data only points into the BIO's own memory, so the text is copied out before the
    // BIO is freed. The helper uses up the BIO it is given, and the caller must not touch it
    // afterwards.
    auto bio_text = [](BIO* bio) {
        char* data = nullptr;
        long size = BIO_get_mem_data(bio, &data);
        std::string text(data, static_cast<std::size_t>(size));
        BIO_free(bio);
        return text;
    };
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    // The version field counts from zero, so 2 means X.509 version 3, the version that allows
    // extensions such as the alternative name below.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // The validity starts an hour in the past, so a clock that is slightly behind does not find
    // the certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    // This name belongs to the certificate: the entry changes it in place, and it must not be
    // freed here. Copying it to the issuer below makes the certificate its own issuer.
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    // A client that connects to an IP address looks for it among the alternative names of type IP,
    // so the common name alone is not enough.
    X509_EXTENSION* alt_name = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
    // The certificate takes its own copy of the extension, which is why ours is freed next.
    X509_add_ext(certificate, alt_name, -1);
    X509_EXTENSION_free(alt_name);
    // The signature covers the fields set above, so it comes after them. A later change would make
    // it invalid.
    X509_sign(certificate, key, EVP_sha256());

    LocalCertificate out;
    BIO* certificate_bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(certificate_bio, certificate);
    out.certificate_pem = bio_text(certificate_bio);
    BIO* key_bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase are given, so the key is written unencrypted and the server can
    // load it without asking for one.
    PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    out.key_pem = bio_text(key_bio);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return out;
}

// A TLS server on 127.0.0.1: each connection is handshaken, then handed to the script.
class TlsServer {
public:
    using Stream = asio::ssl::stream<tcp::socket&>;
    using Script = std::function<asio::awaitable<void>(Stream&)>;

    TlsServer(LocalCertificate const& certificate, Script script) : script_(std::move(script))
    {
        context_.use_certificate_chain(asio::buffer(certificate.certificate_pem));
        context_.use_private_key(asio::buffer(certificate.key_pem), asio::ssl::context::pem);
    }

    [[nodiscard]] std::uint16_t port() const { return server_.port(); }
    [[nodiscard]] int accepted() const { return server_.accepted(); }
    [[nodiscard]] std::string url(std::string const& path = "/") const
    {
        return "https://127.0.0.1:" + std::to_string(port()) + path;
    }

private:
    // The stream only refers to the socket and lives in this coroutine's frame, so a script must
    // not keep the reference after it returns.
    asio::awaitable<void> serve(tcp::socket& socket)
    {
        Stream stream(socket, context_);
        // as_tuple delivers a failed handshake as a value instead of an exception. A client that
        // rejects the certificate then just ends its own connection, and the script is not run for
        // it.
        auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return;
        co_await script_(stream);
    }

    Script script_;
    asio::ssl::context context_{asio::ssl::context::tls_server};
    // Declared last, so it is destroyed first, while the script and the context that its callback
    // reaches through this still exist.
    ScriptedServer server_{[this](tcp::socket& socket) { return serve(socket); }};
};

inline constexpr char const* tinyproxy_program = "/usr/bin/tinyproxy";

// tinyproxy in the foreground on a free port of 127.0.0.1, its configuration and log in a folder
// of its own. port() is 0 when it did not come up.
class Tinyproxy {
public:
    Tinyproxy()
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a modifiable
        // array.
        char folder[] = "/tmp/tarvex-tinyproxy-XXXXXX";
        if (::mkdtemp(folder) == nullptr)
            return;
        folder_ = folder;
        // A port found free can be taken by another process before the proxy binds it, so up to
        // five ports are tried. The loop ends as soon as start has set port_.
        for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt)
            start(free_port());
    }
    ~Tinyproxy()
    {
        // The process goes first, since it may still write its log into the folder. The error_code
        // form of remove_all keeps a failed removal from throwing out of the destructor.
        stop();
        std::error_code ignored;
        if (!folder_.empty())
            std::filesystem::remove_all(folder_, ignored);
    }
    // A copy would end the same process and delete the same folder a second time.
    Tinyproxy(Tinyproxy const&) = delete;
    Tinyproxy& operator=(Tinyproxy const&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // What the proxy logged: each request it took ("CONNECT 127.0.0.1:PORT HTTP/1.1").
    [[nodiscard]] std::string log() const
    {
        // A log that does not exist yet reads as an empty text.
        std::ifstream in(folder_ / "log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    // Binding to port 0 lets the kernel choose a port, and getsockname reads which one it was. The
    // socket is closed again, so the port is free only at that moment, not reserved.
    static std::uint16_t free_port()
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }

    // A connection shows that something listens on the port, but not that it is our proxy. That is
    // why start looks first whether its child has ended.
    static bool answers(std::uint16_t port)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    }

    void start(std::uint16_t port)
    {
        auto const config = folder_ / "tinyproxy.conf";
        // No ConnectPort line: a tunnel to any port is allowed, the test server's included.
        std::ofstream(config) << "Port " << port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\n"
                              << "LogLevel Connect\nLogFile \"" << (folder_ / "log").string() << "\"\n";
        // The three standard streams go to /dev/null, so the proxy's output does not mix with the
        // test's.
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // posix_spawn takes an array of non-const char pointers, so the arguments are held in
        // local strings that outlive the call.
        std::string program = tinyproxy_program;
        std::string foreground = "-d";
        std::string config_flag = "-c";
        std::string config_path = config.string();
        char* argv[] = {program.data(), foreground.data(), config_flag.data(), config_path.data(), nullptr};
        // posix_spawn returns the error number itself. After a failure the pid is unspecified, so
        // it is set back to the value that means no process.
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0)
            pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        if (pid_ <= 0)
            return;
        auto const until = std::chrono::steady_clock::now() + tarvex::test::time_net(std::chrono::seconds(10));
        while (std::chrono::steady_clock::now() < until) {
            // With WNOHANG the call returns 0 while the child runs and its pid once it has ended.
            // It has then been collected, and pid_ must be cleared so that stop does not signal a
            // number the system may have given to another process.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1; // the port was taken meanwhile
                return;
            }
            if (answers(port)) {
                port_ = port;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Time ran out with the child still running: it is ended and port_ stays 0, so the
        // constructor can try another port.
        stop();
    }

    void stop()
    {
        // The guard matters, since kill with -1 would signal every process this user may signal.
        // It also makes a second call do nothing.
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::filesystem::path folder_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace tarvex::testing
