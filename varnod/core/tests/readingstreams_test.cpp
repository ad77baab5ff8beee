#include "qt_print.h"
#include "readingstreams.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace {

// The compact value of an answer as the reads write it (Qt's indented form)
// is what Qt writes compactly, numbers and strings untouched.
TEST(ReadingStreams, CompactValuesOfJsonAnswersAreQtsCompactForm)
{
    const QJsonDocument documents[] = {
        QJsonDocument(QJsonArray{0.1, -2.5e-7, 3, 123456789.125, 0, 7}),
        QJsonDocument(QJsonObject{{"voltage", 24.137}, {"batteryType", "lead acid \"AGM\""}, {"low", false}}),
        QJsonDocument(QJsonObject{{"text", "a\tb\nc \\ d"}, {"nested", QJsonObject{{"x", QJsonArray{}}}}}),
        QJsonDocument(QJsonArray{QJsonObject{}, QJsonArray{1, 2}, "  spaced  "}),
    };
    for (const QJsonDocument& document : documents) {
        const QByteArray indented = document.toJson(QJsonDocument::Indented);
        EXPECT_EQ(ReadingStreams::compactValue(indented, false), document.toJson(QJsonDocument::Compact))
            << indented.toStdString();
    }
    // A read without an answer (no robot object) is null.
    EXPECT_EQ(ReadingStreams::compactValue(QByteArray(), false), "null");
}

TEST(ReadingStreams, TextAnswersBecomeJsonStrings)
{
    struct Case
    {
        QByteArray answer;
        QByteArray value;
    } cases[] = {
        {"firmware 1.4", R"("firmware 1.4")"},
        {"{\"looks\": \"like json\"}", R"("{\"looks\": \"like json\"}")"},
        {"two\nlines", R"("two\nlines")"},
        {"", R"("")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadingStreams::compactValue(c.answer, true), c.value) << c.answer.toStdString();
    }
}

} // namespace
