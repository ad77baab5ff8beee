#pragma once
// The pieces of varnod's start-up that do not need the running daemon: the
// command line, the settings file search, the option overrides, the printed
// settings and the listener address.

#include <QMap>
#include <QString>
#include <QStringList>

struct StartupOptions
{
    int verbosity = 0;
    bool daemonMode = false;
    bool showHelp = false;   // an argument matched no option
    QString httpServer;      // -httpserver=
    QString kestro;          // -kestro=
    QString resourcePath;    // -resourcepath=
    QString confFile;        // -conf=
};

// Examines the arguments (without the program name) in order; the first
// argument that is no option sets showHelp and ends the examination.
StartupOptions parseStartupOptions(const QStringList& arguments);

// The help text, eleven lines, each ended by a line feed.
QString startupHelpText();

// The settings file to read: the -conf= value, else varnod.conf in
// currentDir when it exists there, else currentDir/../etc/kestro/varnod.conf.
QString settingsFilePath(const QString& confOption, const QString& currentDir);

// Puts the -kestro= and -httpserver= values into the settings map when given
// and always sets General/resourcepath (the -resourcepath= value, else
// currentDir/../opt/kestro/kestroweb).
void applyStartupOverrides(QMap<QString, QString>& values, const StartupOptions& options,
                           const QString& currentDir);

// The settings map with the login passwords and the metrics token replaced
// by "***", for the console and the debug output.
QMap<QString, QString> printableSettings(const QMap<QString, QString>& values);

// One "key = value" line per entry, in key order, passwords masked.
QString settingsListing(const QMap<QString, QString>& values);
