/*
 * Checks logSafe() against fixed pairs of input and output, then against the characters 0x00 to
 * 0xff together.
 */
#include "logtext.h"

#include <gtest/gtest.h>
#include "qt_print.h"

using zor::kestro::daemons::logSafe;

TEST(LogSafe, EscapesControlCharactersAndKeepsTheRest)
{
    // A backslash in the input is doubled, so a typed \n stays distinct from an escaped line feed.
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {"plain text 1.5 äöü", "plain text 1.5 äöü"},
        {"a\nb=c", "a\\nb=c"},
        {"x\r\n12:00:00.000 | forged", "x\\r\\n12:00:00.000 | forged"},
        {"tab\there", "tab\\there"},
        {QString("nul") + QChar(0) + "end", "nul\\x00end"},
        {"esc\x1b[2Jbell\x07", "esc\\x1b[2Jbell\\x07"},
        {QString("del") + QChar(0x7f) + QChar(0x9b), "del\\x7f\\x9b"},
        {"back\\slash\\n", "back\\\\slash\\\\n"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logSafe(c.in), c.out) << c.in.toStdString();
    }
}

TEST(LogSafe, ResultHoldsNoControlCharacter)
{
    QString all;
    // The range takes in both blocks of control characters, 0x00 to 0x1f and 0x7f to 0x9f.
    for (int u = 0; u < 0x100; ++u) {
        all += QChar(u);
    }
    const QString safe = logSafe(all);
    for (const QChar c : safe) {
        EXPECT_NE(c.category(), QChar::Other_Control) << int(c.unicode());
    }
}
