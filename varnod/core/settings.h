#pragma once

#include "configfile.h"

#include <QString>

// The process-wide settings of varnod: the model of its settings file. Filled
// once at start-up (and changed by the command-line overrides), read-only
// afterwards, so readers on any thread take no lock.
extern ConfigFile settings;

// The value of a full settings key such as "Network/kestro", or defaultValue
// when the key is absent.
QString settingValue(const QString& key, const QString& defaultValue = QString());
