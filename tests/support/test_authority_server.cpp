#include "support/test_authority_server.hpp"

namespace tarvex::testing {

std::filesystem::path tls_fixtures_dir() { return TARVEX_TLS_FIXTURES; }

} // namespace tarvex::testing
