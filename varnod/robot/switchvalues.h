#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <vector>

// One JSON value as a switch state: a boolean gives itself, a number is true
// above 0, a string is true when it reads "true" or "yes" in any case; null,
// arrays and objects give false.
bool jsonValueToBool(const QJsonValue& value);

// A request body that sets a fixed number of outputs.
struct SwitchValues
{
    enum Outcome { Accepted, InvalidJson, WrongCount };

    Outcome outcome = InvalidJson;
    std::vector<int> values; // count entries, each 0 or 1, when accepted
    QString jsonError;       // the parser's text for InvalidJson

    // A document that is not an array counts as an empty one.
    static SwitchValues parse(const QByteArray& body, int count);
};
