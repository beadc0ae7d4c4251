#pragma once
// Text files of unknown encoding (imported memory files, and the like) turned into UTF-8.

#include <optional>
#include <string>
#include <string_view>

namespace tarvex::ingest {

struct DecodedText {
    std::string text;     // UTF-8, the byte-order mark dropped
    std::string encoding; // the mark's or "UTF-8" for valid UTF-8, else the detector's guess
    bool replaced = false; // some bytes could not be mapped and became U+FFFD
};

// A byte-order mark decides (EF BB BF UTF-8, FF FE UTF-16LE, FE FF UTF-16BE); otherwise valid
// UTF-8 is kept as it is, and only other bytes go to the detector, whose guess decodes the whole
// content (UTF-8 when it names nothing iconv knows). Malformed sequences become U+FFFD, reported
// by one WARN event per call; a leading U+FEFF is removed.
[[nodiscard]] DecodedText decode_text_bytes(std::string_view bytes);

// Text whose sender named its character set (a response's Content-Type charset): a byte-order
// mark decides first, then the named set, and UTF-8 when it names none or one iconv does not
// know. Malformed sequences become U+FFFD; no detector is asked.
[[nodiscard]] DecodedText decode_declared_text(std::string_view bytes, std::string_view charset);

// The charset parameter of a Content-Type ("text/xml; charset=\"GBK\""), its quotes (double, or
// the single ones some servers send) taken off; empty when it names none.
[[nodiscard]] std::string content_type_charset(std::optional<std::string> const& content_type);

} // namespace tarvex::ingest
