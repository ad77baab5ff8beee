/*
 * Checks the tags that stand for session keys and the request lines fit for a log. The second test
 * feeds whole request texts through redactedRequestLines() and compares the complete list of
 * lines, so a lost, added or wrongly split line fails as well. Its expected lines are put together
 * with sidHash(), which the first test covers on its own.
 */
#include "logredaction.h"
#include "qt_print.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

namespace {

TEST(SidHash, ShortStableTagThatDoesNotShowTheKey)
{
    const QString sid = "0123456789abcdef0123456789abcdef";
    const QString tag = sidHash(sid);
    // The tag is "#" plus the first 4 bytes of the keyed hash as 8 lower-case hex digits.
    EXPECT_TRUE(QRegularExpression("^#[0-9a-f]{8}$").match(tag).hasMatch()) << tag.toStdString();
    EXPECT_EQ(sidHash(sid), tag);
    EXPECT_NE(sidHash(sid + "0"), tag);
    EXPECT_NE(sidHash("adm1"), sidHash("adm2"));
    EXPECT_FALSE(tag.contains("0123"));
    EXPECT_EQ(sidHash(QString()), QString());
}

// Every line a client sent comes out with its session keys as tags, its
// credentials as "***" and its control characters escaped.
TEST(RedactedRequestLines, HidesSessionKeysAndCredentialsAndEscapesControlCharacters)
{
    // The hash key is random for each process, so the expected tag has to be computed here and
    // cannot be a literal.
    const QString abc = sidHash("abc");
    const struct
    {
        const char* what;
        // U+0085 is added as a QChar, because the lone byte 0x85 in a literal would not be valid
        // UTF-8.
        QString text;
        // Splitting keeps empty parts: a text that ends in two CRLFs gives two empty lines at the
        // end. A backslash from the client comes out doubled, so a typed \n stays distinct from an
        // escaped line feed.
        QStringList lines;
    } cases[] = {
        {"request line, credentials and the end of the headers",
         "DELETE /x?sid=abc&y=1 HTTP/1.1\r\nHost: robot\r\nAuthorization: Basic Zm9vOmJhcg==\r\n"
         "Cookie: a=b; sid=abc\r\n\r\n",
         {"DELETE /x?sid=" + abc + "&y=1 HTTP/1.1", "Host: robot", "Authorization: ***", "Cookie: ***", "", ""}},
        {"header names in any case, blanks before the colon",
         "GET / HTTP/1.1\r\nauthorization: Bearer t0k3n\r\nPROXY-AUTHORIZATION: Basic cHJveHk=\r\n"
         "cookie : x=y",
         {"GET / HTTP/1.1", "authorization: ***", "PROXY-AUTHORIZATION: ***", "cookie : ***"}},
        {"a sid in a header value, in the middle and at the end of the query",
         "GET /data/odometry?a=1&sid=abc HTTP/1.1\r\nReferer: http://robot/index.html?x=2&sid=abc#top",
         {"GET /data/odometry?a=1&sid=" + abc + " HTTP/1.1", "Referer: http://robot/index.html?x=2&sid=" + abc + "#top"}},
        {"a percent-encoded name is the same parameter; other names are not",
         "GET /?%73id=abc&SID=keep&xsid=keep&sidx=keep HTTP/1.1",
         {"GET /?%73id=" + abc + "&SID=keep&xsid=keep&sidx=keep HTTP/1.1"}},
        {"folded continuation of a credential header",
         "GET / HTTP/1.1\r\nAuthorization: Basic\r\n  Zm9vOmJhcg==\r\nHost: robot",
         {"GET / HTTP/1.1", "Authorization: ***", "Host: robot"}},
        {"a lone line feed or carriage return ends no line but hides nothing",
         "GET / HTTP/1.1\r\nX-A: 1\nAuthorization: Basic Zm9v\r\nX-B: 2\rCookie: c=secret",
         {"GET / HTTP/1.1", "X-A: 1\\nAuthorization: ***", "X-B: 2\\rCookie: ***"}},
        {"control characters and backslashes",
         QString("GET /\x1b[31m HTTP/1.1\r\nX-Probe: a\x01") + QChar(0x85) + "b\\n\tc",
         {"GET /\\x1b[31m HTTP/1.1", "X-Probe: a\\x01\\x85b\\\\n\\tc"}},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since the loop reports the same source line for all
        // of them.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(redactedRequestLines(c.text), c.lines);
    }
}

} // namespace
