#pragma once
// Chunked bodies that pass a loopback server's bounds by their framing rather than by their data:
// a trailer field larger than a header field can hold, many trailer fields, a long chunk
// extension, a long chunk-size line and many tiny chunks. Each follows a head that ends with
// "Transfer-Encoding: chunked" and the blank line; sent over a raw socket
// (support/loopback_socket.hpp), since no client library would send them.

#include <cstddef>
#include <string>
#include <vector>

namespace tarvex::testing {

struct ChunkedFlood {
    std::string name;
    std::string body;
    unsigned status = 0; // what a server that reads the body answers: 431 or 413
};

// For a server whose body limit is `body_limit`. Each flood passes its bound within the first
// part of what it sends, so that the server answers while the rest is still well inside what it
// reads and drops after its answer.
inline std::vector<ChunkedFlood> chunked_floods(std::size_t body_limit)
{
    std::string fields;
    for (int i = 0; i < 10'000; ++i)
        fields += "X-T: v\r\n";
    std::string tiny;
    for (std::size_t i = 0; i < body_limit / 4; ++i)
        tiny += "1\r\n \r\n";
    return {
        // One past what a header field may hold (65,533 bytes) once aborted the whole program.
        {"a trailer field past a field's room", "2\r\n{}\r\n0\r\nX-Trailer: " + std::string(70'000, 'a') + "\r\n\r\n", 431},
        {"many trailer fields", "2\r\n{}\r\n0\r\n" + fields + "\r\n", 431},
        {"a long chunk extension", "2;ext=" + std::string(100'000, 'e') + "\r\n{}\r\n0\r\n\r\n", 413},
        {"a long chunk-size line", std::string(100'000, '0') + "2\r\n{}\r\n0\r\n\r\n", 413},
        // A quarter of the limit as data, one byte a chunk: six times that on the wire.
        {"many tiny chunks", tiny + "0\r\n\r\n", 413},
    };
}

// The status of a reply's first line; 0 when it has none.
inline unsigned reply_status(std::string const& reply)
{
    if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12)
        return 0;
    return static_cast<unsigned>(std::stoul(reply.substr(9, 3)));
}

} // namespace tarvex::testing
