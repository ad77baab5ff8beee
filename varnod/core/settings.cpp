/*
 * Holds the shared settings object and its lookup with a fallback.
 */
#include "settings.h"

ConfigFile settings;

QString settingValue(const QString& key, const QString& defaultValue)
{
    return settings.values.value(key, defaultValue);
}
