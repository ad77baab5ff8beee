#pragma once

#include <QMap>
#include <QString>

// The query parameters of one request, key to value, as they stand in the
// request URI (not percent-decoded).
using QueryMap = QMap<QString, QString>;
