/*
 * Checks three text rules for request paths with tables of cases: which program names may be used,
 * which paths hold no parent segment, and which content type a path gets. The tests share no
 * state, and each failure prints its input.
 */
#include "programname.h"
#include "staticfiles.h"
#include "qt_print.h"

#include <gtest/gtest.h>

namespace {

TEST(HandlerRules, ProgramNamesThatLeaveTheFolderAreRefused)
{
    struct Case
    {
        QString name;
        bool safe;
    } cases[] = {
        {"drive.prog", true},
        {"my prog.txt", true},
        {"...", true},
        {"..prog", true},
        {".hidden", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../etc/passwd", false},
        {"sub/prog", false},
        {"..\\prog", false},
        {"prog\\x", false},
        {QString("prog") + QChar(0) + "x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isSafeProgramName(c.name), c.safe) << c.name.toStdString();
    }
}

TEST(HandlerRules, ParentSegmentsAreFound)
{
    struct Case
    {
        QString path;
        // Only a whole segment equal to ".." counts, so "/a/b../c" passes while "/a/.." does not.
        bool clean;
    } cases[] = {
        {"/index.html", true},
        {"/a/..b/c", true},
        {"/a/b../c", true},
        {"/%2e%2e/etc/passwd", true}, // stays encoded, names no parent
        {"/../etc/passwd", false},
        {"/a/../../b", false},
        {"/a/..", false},
        {"..", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hasNoParentSegment(c.path), c.clean) << c.path.toStdString();
    }
}

TEST(HandlerRules, ContentTypeByTextAfterLastDot)
{
    struct Case
    {
        QString path;
        // The match is exact and case-sensitive. "/app.min.js" gives "js", but "/dir.js/file"
        // gives "js/file", which is no known ending and falls back to HTML.
        QString type;
    } cases[] = {
        {"/favicon.ico", "image/x-icon"},
        {"/a.png", "image/png"},
        {"/a.jpeg", "image/jpeg"},
        {"/a.jpg", "image/jpeg"},
        {"/app.min.js", "text/javascript"},
        {"/style.css", "text/css"},
        {"/README", "text/html; charset=utf-8"},
        {"/a.PNG", "text/html; charset=utf-8"},
        {"/a.json", "text/html; charset=utf-8"},
        {"/dir.js/file", "text/html; charset=utf-8"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(staticContentType(c.path), c.type) << c.path.toStdString();
    }
}

} // namespace
