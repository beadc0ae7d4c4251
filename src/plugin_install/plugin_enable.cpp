#include "plugin_install/plugin_enable.hpp"
