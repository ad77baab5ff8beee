#pragma once

#include <QByteArray>
#include <QString>

// The directory of the annotated configuration files (General/configpath),
// made absolute.
QString configDirectory(const QString& configPath);

// True when path names a configuration file that the tree offers: a "*.conf"
// entry (any case, not hidden) directly inside configDirectory(configPath).
bool isConfigFilePath(const QString& path, const QString& configPath);

// The configuration tree of every annotated value of the "*.conf" files of
// the configuration directory, as indented JSON: an array of file nodes, each
// holding its ungrouped item nodes followed by one node per group.
QByteArray createConfigData(const QString& configPath);
