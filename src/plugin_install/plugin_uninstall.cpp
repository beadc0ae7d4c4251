#include "plugin_install/plugin_uninstall.hpp"
