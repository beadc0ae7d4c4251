// Addresses of the account service.
#include "auth/account.hpp"

namespace tarvex::auth {

std::string_view strip_trailing_slashes(std::string_view base)
{
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    return base;
}

} // namespace tarvex::auth
