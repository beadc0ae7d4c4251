#include "ingest/text_decode.hpp"

#include <cerrno>
#include <memory>
#include <optional>

#include <iconv.h>
#include <uchardet.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tarvex::ingest {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

std::string detect_text_encoding(std::string_view bytes)
{
    std::unique_ptr<std::remove_pointer_t<uchardet_t>, decltype(&uchardet_delete)> detector(uchardet_new(),
                                                                                           &uchardet_delete);
    if (!detector || uchardet_handle_data(detector.get(), bytes.data(), bytes.size()) != 0)
        return {};
    uchardet_data_end(detector.get());
    char const* name = uchardet_get_charset(detector.get());
    return name ? std::string(name) : std::string();
}

// UTF-8 input is only checked; anything else goes through iconv, one U+FFFD per byte it refuses.
std::string decode_with(std::string_view encoding, std::string_view bytes, bool& replaced)
{
    auto utf8 = [&] {
        if (is_valid_utf8(bytes))
            return std::string(bytes);
        replaced = true;
        return utf8_lossy(bytes);
    };
    if (encoding.empty() || encoding == "UTF-8" || encoding == "ASCII")
        return utf8();
    iconv_t converter = iconv_open("UTF-8", std::string(encoding).c_str());
    if (converter == reinterpret_cast<iconv_t>(-1))
        return utf8();
    std::string out;
    auto* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char buffer[4096];
    while (in_left > 0) {
        char* next = buffer;
        std::size_t out_left = sizeof buffer;
        auto const converted = iconv(converter, &in, &in_left, &next, &out_left);
        out.append(buffer, static_cast<std::size_t>(next - buffer));
        if (converted != static_cast<std::size_t>(-1) || errno == E2BIG)
            continue;
        // EILSEQ or a sequence cut at the end: one replacement, then go on after the byte.
        out += replacement;
        replaced = true;
        ++in;
        --in_left;
    }
    iconv_close(converter);
    return out;
}

// The encoding a byte-order mark names, the mark taken off; none without one.
std::optional<std::string> take_byte_order_mark(std::string_view& bytes)
{
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
        return "UTF-8";
    }
    if (bytes.starts_with("\xFF\xFE")) {
        bytes.remove_prefix(2);
        return "UTF-16LE";
    }
    if (bytes.starts_with("\xFE\xFF")) {
        bytes.remove_prefix(2);
        return "UTF-16BE";
    }
    return std::nullopt;
}

DecodedText finish_decoding(std::string encoding, std::string_view bytes)
{
    DecodedText decoded;
    decoded.encoding = std::move(encoding);
    decoded.text = decode_with(decoded.encoding, bytes, decoded.replaced);
    if (decoded.replaced)
        log::warn("tarvex::ingest::encoding", "编码转换存在无法映射的字符（已替换为 U+FFFD）",
                  {{"encoding", decoded.encoding}});
    if (decoded.text.starts_with("\xEF\xBB\xBF"))
        decoded.text.erase(0, 3);
    return decoded;
}

} // namespace

DecodedText decode_declared_text(std::string_view bytes, std::string_view charset)
{
    if (auto marked = take_byte_order_mark(bytes))
        return finish_decoding(std::move(*marked), bytes);
    auto named = ascii_lowercase(trim_unicode_whitespace(charset));
    if (named.empty() || named == "utf-8" || named == "utf8")
        return finish_decoding("UTF-8", bytes);
    iconv_t probe = iconv_open("UTF-8", named.c_str());
    if (probe == reinterpret_cast<iconv_t>(-1))
        return finish_decoding("UTF-8", bytes);
    iconv_close(probe);
    return finish_decoding(std::move(named), bytes);
}

DecodedText decode_text_bytes(std::string_view bytes)
{
    if (auto marked = take_byte_order_mark(bytes))
        return finish_decoding(std::move(*marked), bytes);
    // Valid UTF-8 is kept as it is: a detector reads a short text with a few accented letters as
    // a legacy code page ("café" as windows-1250) and would garble it.
    if (is_valid_utf8(bytes))
        return finish_decoding("UTF-8", bytes);
    return finish_decoding(detect_text_encoding(bytes), bytes);
}

std::string content_type_charset(std::optional<std::string> const& content_type)
{
    if (!content_type)
        return {};
    auto const at = ascii_lowercase(*content_type).find("charset=");
    if (at == std::string::npos)
        return {};
    auto value = std::string_view(*content_type).substr(at + 8);
    value = trim_unicode_whitespace(value.substr(0, value.find(';')));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

} // namespace tarvex::ingest
