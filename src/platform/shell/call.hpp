#pragma once
// One front-end call as the shell delivers it: a name, its arguments, where it came from and a
// one-shot answer channel. Every accepted call is answered exactly once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace tarvex::shell {

enum class CallOrigin : std::uint8_t { Local, Remote };

struct CallSource {
    std::string window_label = "main";
    std::string webview_label = "main";
    CallOrigin origin = CallOrigin::Local;
    std::string url; // the calling page's URL (checked against remote patterns)
};

// Success carries a JSON text; an error carries a JSON value (a fault object or a string).
struct CallAnswer {
    bool ok = true;
    std::string body; // JSON text in both cases

    [[nodiscard]] static CallAnswer success(std::string json_text) { return {true, std::move(json_text)}; }
    [[nodiscard]] static CallAnswer failure(nlohmann::json const& value) { return {false, value.dump()}; }
    [[nodiscard]] static CallAnswer failure_text(std::string_view text)
    {
        return {false, nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    }
};

// A one-shot answer channel. Copies share the channel; the first answer wins and later ones
// are dropped, so a call can never be answered twice.
class Responder {
public:
    using Deliver = std::function<void(CallAnswer)>;

    Responder() = default;
    explicit Responder(Deliver deliver);

    void answer(CallAnswer answer) const;
    [[nodiscard]] bool answered() const;

private:
    struct Channel;
    std::shared_ptr<Channel> channel_;
};

using RawBytes = std::vector<std::uint8_t>;
using CallArgs = std::variant<nlohmann::json, RawBytes>;

// A grant entry that admitted a call (see access_authority.hpp).
struct GrantEntry;

struct Call {
    std::string name;
    CallArgs args = nlohmann::json::object();
    CallSource source;
    Responder respond;
    // The entries that admitted the call; absent when no check was made.
    std::optional<std::vector<std::shared_ptr<GrantEntry const>>> grants;
};

} // namespace tarvex::shell
