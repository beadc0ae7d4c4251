// The sign-in callback parser: any request text yields a code or a reason.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/google_sign_in.hpp"
#include "core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view request(reinterpret_cast<char const*>(data), size);
    (void)tarvex::auth::parse_google_callback(request, "fuzz-state");
    (void)tarvex::percent_decode_component(request);
    return 0;
}
