/*
 * Replaces the values at a policy's paths in a copy of a JSON payload and can later put the
 * original texts back into another JSON value. Rules run in policy order on the same copy, so a
 * later rule sees what an earlier one wrote. Each replacement that restore can undo is recorded in
 * the result's mapping, which the caller keeps and hands to restore_payload. Pseudonym numbers
 * last for one redaction call, while the hash key lasts as long as the process.
 */
#include "bug_report/payload_redactor.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tarvex::bug_report {

namespace {

constexpr std::string_view redaction_target = "tarvex::io::redaction";

// The key of the "hash" strategy: random per process, so that nobody holding the program can
// reverse a low-entropy pseudonym by hashing guesses.
std::pair<std::uint64_t, std::uint64_t> const& hash_key()
{
    // A function-local static is initialised once even when threads race for it. Equal texts
    // therefore hash alike across payloads, but not across restarts.
    static auto const key = [] {
        std::uint64_t words[2];
        fill_random(words, sizeof words);
        return std::pair{words[0], words[1]};
    }();
    return key;
}

// The whole text must be a number: "12kg" gives none, and so does a value out of a double's range.
// The leading "+" is dropped by hand because from_chars does not accept one.
std::optional<double> read_number(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// "a.b" -> {"a", "b"}; an empty path is one empty segment.
std::vector<std::string> path_segments(std::string_view path)
{
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (true) {
        auto dot = path.find('.', start);
        segments.emplace_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos)
            return segments;
        start = dot + 1;
    }
}

struct Applied {
    std::string replacement;
    bool mapped = true; // whether restore may put the text back
};

// Carries the pseudonym counter through one redact_payload call; a fresh instance starts again at
// 001.
class Call {
public:
    Applied apply(RedactionStrategy const& strategy, std::string const& text)
    {
        // Overload resolution picks the apply_one of the strategy held, so a new variant
        // alternative does not compile until it has one.
        return std::visit([&](auto const& s) { return apply_one(s, text); }, strategy);
    }

private:
    Applied apply_one(HashStrategy const&, std::string const& text)
    {
        auto const& [k0, k1] = hash_key();
        std::string data = text;
        // The byte 0xFF never occurs in UTF-8 text, so it marks the end of the value. It is part
        // of the hashed input: leaving it out would change every hash.
        data += '\xFF';
        return {fmt::format("HASH_{:016x}", siphash13(k0, k1, data))};
    }
    Applied apply_one(MaskStrategy const& mask, std::string const& text)
    {
        auto const n = utf8_char_count(text);
        std::string out;
        // Lengths are in characters, not bytes. With 2 kept at each end, "abcdefgh" becomes
        // "ab****gh"; "abcd" would show in full, so it takes the other branch and becomes "****".
        if (n > mask.keep_prefix + mask.keep_suffix) {
            out = std::string(utf8_prefix(text, mask.keep_prefix));
            for (std::size_t i = 0; i < n - mask.keep_prefix - mask.keep_suffix; ++i)
                out += mask.mask_char;
            // The suffix starts at a byte offset, found as the byte length of all the characters
            // before it, so a multi-byte character is not split.
            auto const prefix_bytes = utf8_prefix(text, n - mask.keep_suffix).size();
            out += text.substr(prefix_bytes);
        } else {
            log::warn(redaction_target, "Mask 策略字段值过短（≤ 前缀+后缀），整值打码，不明文外发",
                      {{"original_len", std::uint64_t{n}},
                       {"keep_prefix", std::uint64_t{mask.keep_prefix}},
                       {"keep_suffix", std::uint64_t{mask.keep_suffix}}});
            for (std::size_t i = 0; i < n; ++i)
                out += mask.mask_char;
        }
        return {std::move(out)};
    }
    // One marker stands for every removed value, so no mapping could say which to restore.
    Applied apply_one(RemoveStrategy const&, std::string const&) { return {"[REDACTED]", false}; }
    Applied apply_one(PseudonymizeStrategy const& pseudonym, std::string const&)
    {
        // The counter is shared by all labels and ignores the text: the same value met twice gets
        // two numbers, and no two pseudonyms of a payload collide. The width of 3 is a minimum, so
        // 1000 is written in full.
        ++counter_;
        return {fmt::format("__TVXT_{}_{:03}__", pseudonym.label, counter_)};
    }
    Applied apply_one(NumericPerturbStrategy const& perturb, std::string const& text)
    {
        auto value = read_number(text);
        if (!value)
            return {text};
        // The shift is derived from the text's digest, so equal texts always move equally. For 200
        // at ratio 0.1, x % 1000 = 250 is even and gives 200 + 20 * 0.25 = "205.00", while 251 is
        // odd and gives 200 - 20 * 0.251 = "194.98".
        auto digest = sha256(text);
        std::uint64_t x = 0;
        for (int i = 0; i < 8; ++i)
            x = (x << 8) | digest[static_cast<std::size_t>(i)];
        double const f = static_cast<double>(x % 1000) / 1000.0;
        double const sign = (x % 2 == 1) ? -1.0 : 1.0;
        return {fmt::format("{:.2f}", *value + sign * perturb.ratio * *value * f)};
    }

    std::uint32_t counter_ = 0;
};

void restore_value(nlohmann::json& value, std::vector<std::pair<std::string, std::string>> const& ordered)
{
    if (value.is_string()) {
        auto text = value.get<std::string>();
        // Replacements are also found inside longer strings, since a service may quote one in the
        // middle of a sentence.
        for (auto const& [replacement, original] : ordered)
            text = replace_every(text, replacement, original);
        value = std::move(text);
    } else if (value.is_array()) {
        for (auto& element : value)
            restore_value(element, ordered);
    } else if (value.is_object()) {
        for (auto& [key, member] : value.items())
            restore_value(member, ordered);
    }
}

} // namespace

std::string_view strategy_name(RedactionStrategy const& strategy)
{
    // Indexed by the variant's alternative, so this order must match the one in RedactionStrategy.
    constexpr std::string_view names[] = {"hash", "mask", "remove", "pseudonymize", "numeric_perturb"};
    return names[strategy.index()];
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data)
{
    auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
    std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
    std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    auto const* bytes = reinterpret_cast<unsigned char const*>(data.data());
    std::size_t const length = data.size();
    std::size_t const whole = length - length % 8;
    for (std::size_t at = 0; at < whole; at += 8) {
        // Each word is assembled in little-endian order by hand, so the result does not depend on
        // the machine's byte order.
        std::uint64_t m = 0;
        for (int i = 7; i >= 0; --i)
            m = (m << 8) | bytes[at + static_cast<std::size_t>(i)];
        v3 ^= m;
        round();
        v0 ^= m;
    }
    // The final word holds the low byte of the length on top and the 0 to 7 left-over bytes below.
    // For 11 bytes that is 11 in the top byte and bytes 8 to 10 at the bottom; it is mixed in even
    // when nothing is left over.
    std::uint64_t last = static_cast<std::uint64_t>(length & 0xff) << 56;
    for (std::size_t i = 0; i < length % 8; ++i)
        last |= static_cast<std::uint64_t>(bytes[whole + i]) << (8 * i);
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

std::string shortest_fixed_text(double value)
{
    // Fixed notation can be long: the largest double has 309 digits, and the tiniest ones need
    // well over 300 places after the point.
    char buffer[400];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (error != std::errc{})
        return fmt::format("{}", value);
    return std::string(buffer, end);
}

RedactedPayload DefaultRedactor::redact_payload(nlohmann::json const& value, RedactionPolicy const& policy) const
{
    RedactedPayload result{value, {}, {}, 0};
    Call call;
    for (auto const& rule : policy.fields) {
        auto segments = path_segments(rule.path);
        // The lookup creates the entry, so a strategy whose rules matched nothing is still listed,
        // with a count of 0.
        auto& count = result.strategy_counts[std::string(strategy_name(rule.strategy))];
        if (segments.size() > 2) {
            log::warn(redaction_target, "暂不支持超过两层的字段路径脱敏", {{"path", rule.path}});
            continue;
        }
        nlohmann::json* holder = &result.value;
        if (segments.size() == 2) {
            if (!holder->is_object())
                continue;
            auto outer = holder->find(segments[0]);
            if (outer == holder->end())
                continue;
            holder = &*outer;
        }
        if (!holder->is_object())
            continue;
        auto target = holder->find(segments.back());
        if (target == holder->end())
            continue;
        bool treated = false;
        // Strings and numbers are treated; a boolean, null, array or object at the path stays as
        // it is and is not counted.
        if (target->is_string()) {
            auto const original = target->get<std::string>();
            auto applied = call.apply(rule.strategy, original);
            if (applied.mapped)
                result.mapping[applied.replacement] = original;
            *target = applied.replacement;
            treated = true;
        } else if (target->is_number()) {
            auto const original = shortest_fixed_text(target->get<double>());
            auto applied = call.apply(rule.strategy, original);
            // Restore touches strings only, so a perturbed number gets no entry.
            bool const perturbed = std::holds_alternative<NumericPerturbStrategy>(rule.strategy);
            if (applied.mapped && !perturbed)
                result.mapping[applied.replacement] = original;
            // A replacement that reads as a number keeps the field numeric: "205.00" is stored as
            // 205.0. Others, such as a hash, turn the field into a string.
            if (auto number = read_number(applied.replacement)) {
                if (std::isfinite(*number))
                    *target = *number;
            } else {
                *target = applied.replacement;
            }
            treated = true;
        }
        if (treated) {
            ++result.fields_redacted;
            ++count;
        }
    }
    log::info(redaction_target, "数据脱敏完成", {{"fields_redacted", result.fields_redacted}});
    return result;
}

nlohmann::json DefaultRedactor::restore_payload(nlohmann::json value, RedactionMapping const& mapping) const
{
    if (mapping.empty())
        return value;
    std::vector<std::pair<std::string, std::string>> ordered(mapping.begin(), mapping.end());
    // Longest first, because one replacement may contain another: with masks "**" and "****",
    // taking the short one first would consume the long one as two short ones. Among equal lengths
    // the order is that of the unordered map.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](auto const& a, auto const& b) { return a.first.size() > b.first.size(); });
    restore_value(value, ordered);
    return value;
}

std::vector<MappingRecord> DefaultRedactor::mapping_records(RedactedPayload const& payload) const
{
    std::vector<MappingRecord> records;
    // The mapping holds only the two texts, hence the empty path and the "unknown" strategy. The
    // records come in no particular order.
    for (auto const& [replacement, original] : payload.mapping)
        records.push_back({"", original, replacement, "unknown"});
    return records;
}

} // namespace tarvex::bug_report
