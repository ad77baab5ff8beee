#pragma once

#include <QByteArray>
#include <QString>

// The directory of the annotated configuration files: the setting
// General/configpath (default "/etc/kestro"), made absolute.
QString configDirectory();

// True when path names a configuration file that the tree offers: a "*.conf"
// entry (any case, not hidden) directly inside configDirectory().
bool isConfigFilePath(const QString& path);

// The configuration tree of every annotated value of the "*.conf" files of
// configDirectory(), as indented JSON: an array of file nodes, each holding
// its ungrouped item nodes followed by one node per group.
QByteArray createConfigData();
