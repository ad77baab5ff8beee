#pragma once

#include "configfile.h"

#include <QString>

// The process-wide settings of varnod: the model of its settings file. Filled
// once at start-up (and changed by the command-line overrides); the parts of
// the daemon get their values as VarnodOptions (options.h), built from it once.
extern ConfigFile settings;
