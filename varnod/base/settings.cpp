/*
 * Defines the one settings object, default-constructed during static initialisation.
 */
#include "settings.h"

ConfigFile settings;
