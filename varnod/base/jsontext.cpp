#include "jsontext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QString>
#include <QTextCodec>

#include <charconv>
#include <cmath>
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

void appendJsonNumber(QByteArray& out, double value)
{
    char text[maxJsonNumberLength];
    out.append(text, int(writeJsonNumber(text, value) - text));
}

char* writeJsonNumber(char* out, double value)
{
    const auto put = [&out](const char* text, int length) {
        std::memcpy(out, text, size_t(length));
        out += length;
    };
    if (!std::isfinite(value)) {
        put("null", 4);
        return out;
    }
    if (value == 0) {
        *out++ = '0';
        return out;
    }
    // The shortest digits that read back as the value, as "[-]d[.ddd]e[+-]XX".
    char text[32];
    const std::to_chars_result written = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    const char* p = text;
    if (*p == '-') {
        *out++ = '-';
        ++p;
    }
    const char* const e = static_cast<const char*>(std::memchr(p, 'e', size_t(written.ptr - p)));
    char digits[24];
    int count = 0;
    for (const char* c = p; c < e; ++c) {
        if (*c != '.') {
            digits[count++] = *c;
        }
    }
    int exponent = 0;
    for (const char* c = e + 2; c < written.ptr; ++c) {
        exponent = exponent * 10 + (*c - '0');
    }
    if (e[1] == '-') {
        exponent = -exponent;
    }
    // Qt's choice of form, by the position of the decimal point after the
    // digits: decimal for fractions down to 0.000d, for anything with digits
    // after the point, for whole numbers below 2^64 (written as integers), and
    // for larger whole numbers while the zeros they need are no longer than an
    // exponent would be.
    const int point = exponent + 1;
    bool decimal = true;
    if (point <= 0) {
        decimal = point >= -3;
    } else if (point > count) {
        decimal = std::fabs(value) < 18446744073709551616.0 || point <= count + 5;
    }
    if (!decimal) {
        *out++ = digits[0];
        if (count > 1) {
            *out++ = '.';
            put(digits + 1, count - 1);
        }
        put(exponent < 0 ? "e-" : "e+", 2);
        const int magnitude = std::abs(exponent);
        if (magnitude < 10) {
            *out++ = '0';
        }
        return std::to_chars(out, out + 3, magnitude).ptr;
    }
    if (point <= 0) {
        put("0.", 2);
        std::memset(out, '0', size_t(-point));
        out += -point;
        put(digits, count);
    } else if (point >= count) {
        put(digits, count);
        std::memset(out, '0', size_t(point - count));
        out += point - count;
    } else {
        put(digits, point);
        *out++ = '.';
        put(digits + point, count - point);
    }
    return out;
}
