/*
 * Turns a request body into a list of switch states, or into the reason why it was refused. The
 * parser's verdict comes first, then the number of elements, and only then is each element
 * converted, so values stays empty unless the outcome is Accepted.
 */
#include "switchvalues.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

bool jsonValueToBool(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double:
        return value.toDouble() > 0.0;
    case QJsonValue::String: {
        const QString text = value.toString().toLower();
        return text == QLatin1String("true") || text == QLatin1String("yes");
    }
    default:
        return false;
    }
}

SwitchValues SwitchValues::parse(const QByteArray& body, int count)
{
    SwitchValues result;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    // Tested before the count, because a broken body also yields an empty array and would
    // otherwise be reported as WrongCount.
    if (parseError.error != QJsonParseError::NoError) {
        result.outcome = InvalidJson;
        result.jsonError = parseError.errorString();
        return result;
    }
    // An object yields an empty array here, so {} is refused as WrongCount unless count is 0.
    const QJsonArray array = document.array();
    if (array.size() != count) {
        result.outcome = WrongCount;
        return result;
    }
    result.values.reserve(size_t(count));
    for (const QJsonValue& value : array) {
        result.values.push_back(jsonValueToBool(value) ? 1 : 0);
    }
    result.outcome = Accepted;
    return result;
}
