#include "platform/shell/access_authority.hpp"

// Placeholder until the permission tables land: the mechanism is built with them.
