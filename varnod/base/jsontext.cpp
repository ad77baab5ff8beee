#include "jsontext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QString>
#include <QTextCodec>

#include <cstring>

QByteArray jsonString(const QByteArray& text)
{
    // The one element of an array, written compactly, is its JSON string.
    // The whole text, zero bytes included (written as \u0000).
    const QByteArray array =
        QJsonDocument(QJsonArray{QString::fromUtf8(text.constData(), text.size())}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

bool isJsonValue(const QByteArray& text)
{
    // A zero byte would cut the reply short; Qt's parser takes it inside a
    // string.
    if (text.trimmed().isEmpty() || std::memchr(text.constData(), 0, size_t(text.size())) != nullptr) {
        return false;
    }
    QTextCodec::ConverterState state;
    QTextCodec::codecForMib(106)->toUnicode(text.constData(), text.size(), &state);
    if (state.invalidChars != 0) {
        return false;
    }
    // Qt's parser takes objects and arrays only: a value on its own is the
    // one element of an array. "1, 2" would be two.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson("[" + text + "]", &error);
    return error.error == QJsonParseError::NoError && document.array().size() == 1;
}

QByteArray asJsonValue(const QByteArray& text)
{
    if (text.isEmpty() || isJsonValue(text)) {
        return text;
    }
    return jsonString(text);
}
