#pragma once

// The fuzz target functions; fuzz::targets() lists them by name.

#include "harness.h"

#include <QMap>

namespace fuzz {

QString confRead(Environment& environment, const QByteArray& input);
QString confRewrite(Environment& environment, const QByteArray& input);
QString rpcFrame(Environment& environment, const QByteArray& input);
QString ethFile(Environment& environment, const QByteArray& input);
QString wlanFiles(Environment& environment, const QByteArray& input);
QString serviceStates(Environment& environment, const QByteArray& input);
QString tesselOutput(Environment& environment, const QByteArray& input);
QString jsonLogin(Environment& environment, const QByteArray& input);
QString jsonConfig(Environment& environment, const QByteArray& input);
QString jsonPrograms(Environment& environment, const QByteArray& input);
QString jsonRobot(Environment& environment, const QByteArray& input);
QString jsonNetwork(Environment& environment, const QByteArray& input);
QString jsonServices(Environment& environment, const QByteArray& input);

// Shared by the target files.
namespace detail {

// "name: what failed" for a failed check.
QString failure(const char* target, const QString& what);

// True when text parses as a JSON document.
bool isJson(const QByteArray& text);

// True when the dispatcher refuses the body before any write sees it (a key
// repeated with an array or object value); such bodies need no further run.
bool refusedByDispatcher(const QByteArray& body);

// Every file below root outside the excluded directory, with a digest of its
// content: what a request must leave unchanged.
QMap<QString, QByteArray> filesOutside(const QString& root, const QString& excluded);

} // namespace detail

} // namespace fuzz
