#pragma once

#include <QByteArray>

// Takes {"daemons": ["name", ...]} and starts command (the setting
// Scripts/reloadconfig) as a detached process with each name as an argument
// of its own (no shell). Names are letters, digits, "_", "-", ".", "@", and do
// not begin with "-". False when the body is not JSON, a name is refused,
// the setting is empty or the command cannot be started. A list without
// names starts nothing and answers true.
bool restartDaemons(const QByteArray& body, const QString& command);
