#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

// Splits one chunk of interpreter output into lines and sorts them: variable
// report lines ("## name;;value ##") update globalVars, other non-empty lines
// are appended to output, which keeps at most maxLines lines (the newest).
void parseTesselOutput(const QString& chunk, QMap<QString, QString>& globalVars,
                       QStringList& output, int maxLines);
