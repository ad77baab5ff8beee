// What ordinary HTTP clients rely on beyond plain GET: HEAD, conditional
// requests and compression of the front end's files, byte ranges of
// downloads (curl -C -).

#include "e2e.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

namespace {

// The text of a gzip member, or "<not gzip>".
std::string gunzip(const std::string& bytes)
{
    z_stream stream{};
    // Adding 16 to MAX_WBITS makes zlib take gzip framing only, so a body in bare zlib or plain
    // form fails instead of being decoded by luck.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
        return "<not gzip>";
    }
    std::string out;
    char buffer[16384];
    // The cast only satisfies zlib's non-const field; inflate reads the input and does not write
    // to it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = uInt(bytes.size());
    int result = Z_OK;
    // All input is handed over at once, so the rounds only drain output: a 700 KB script needs at
    // least 44 buffers of 16 KB. A body that was cut short ends the loop with Z_BUF_ERROR once no
    // progress is possible.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    // Both conditions matter: a cut body never reaches Z_STREAM_END, and bytes after the gzip
    // trailer leave avail_in above zero. Either way the marker comes back and cannot equal the
    // expected script.
    return result == Z_STREAM_END && stream.avail_in == 0 ? out : "<not gzip>";
}

std::string header(const e2e::HttpReply& reply, const std::string& name)
{
    const auto found = reply.headers.find(name);
    return found == reply.headers.end() ? std::string("<none>") : found->second;
}

// A text large enough that compression pays, and larger than the part of a
// file that is sent from memory.
QByteArray script(int size, const char* word)
{
    QByteArray text;
    // The size is tested before a line is added, so the text ends with a whole line and may run
    // past size by less than one line. With the word "a", i = 3 adds "var a3 = 21;".
    for (int i = 0; text.size() < size; ++i) {
        text += "var " + QByteArray(word) + QByteArray::number(i) + " = " + QByteArray::number(i * 7) + ";\n";
    }
    return text;
}

TEST(VarnodClients, HeadAnswersLikeGetWithoutTheBody)
{
    e2e::VarnodProcess varnod;
    varnod.settings["Tessel/programpath"] = varnod.dir() + "/programs";
    // With a single place for streams, a HEAD request that kept one would make the real stream
    // request further down fail.
    varnod.settings["Network/maxstreams"] = "1";
    varnod.writeFile("programs/p.tsl", "move 1\n");
    varnod.writeResource("index.html", "<html>start</html>");
    varnod.writeResource("big.js", script(700 * 1024, "big"));
    ASSERT_TRUE(varnod.start());

    // The targets mix files, data paths and downloads, both present and absent. HEAD is compared
    // with what GET answered rather than with fixed numbers, so error replies are covered as well.
    for (const std::string target : {"/", "/index.html", "/big.js", "/missing.html", "/data/userrole",
                                     "/data/nothing", "/download/program/p.tsl", "/download/program/none"}) {
        const e2e::HttpReply get = varnod.get(target);
        const e2e::HttpReply head = varnod.request("HEAD", target);
        EXPECT_EQ(head.status, get.status) << target;
        EXPECT_EQ(head.contentType, get.contentType) << target;
        // The length announced is that of the body GET delivered, although HEAD sends none of it.
        EXPECT_EQ(header(head, "content-length"), std::to_string(get.body.size())) << target;
        EXPECT_EQ(header(head, "etag"), header(get, "etag")) << target;
        // Nothing follows the head: the server closes right after it.
        const std::string raw = e2e::rawExchange(
            varnod.port(), "HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        // The position of the blank line plus its 4 bytes is the size of the head, so equality
        // means no body byte followed. Without a blank line, npos + 4 wraps to 3, which an empty
        // or ordinary reply does not match.
        EXPECT_EQ(raw.size(), raw.find("\r\n\r\n") + 4) << target;
    }

    // On a kept connection the next request's answer follows the head at once.
    const std::string both = e2e::rawExchange(varnod.port(),
                                              "HEAD /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                              "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // The search text runs from the blank line of the first reply straight into the status line of
    // the second. A body sent by mistake for HEAD would stand between them and break the match.
    const size_t second = both.find("\r\n\r\nHTTP/1.1 200 OK\r\n");
    ASSERT_NE(second, std::string::npos) << both;
    // 18 is the length of "<html>start</html>". The match found above is longer than that, so the
    // subtraction cannot wrap.
    EXPECT_EQ(both.substr(both.size() - 18), "<html>start</html>");

    // A stream's head opens no stream that would hold the one place.
    for (int i = 0; i < 3; ++i) {
        const e2e::HttpReply head = varnod.request("HEAD", "/data/stream?topics=connection");
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.contentType, "text/event-stream");
    }
    const std::string stream = e2e::rawExchange(
        varnod.port(), "GET /data/stream?topics=connection HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 300);
    // rfind with position 0 can match only at the very start, so this is a "starts with" test.
    EXPECT_EQ(stream.rfind("HTTP/1.1 200", 0), 0u) << stream;

    const e2e::HttpReply options = varnod.request("OPTIONS", "/");
    EXPECT_EQ(header(options, "allow"), "GET, HEAD, PUT, POST, DELETE, OPTIONS");
    EXPECT_EQ(varnod.stop(), 0);
}

TEST(VarnodClients, FrontEndFilesAreRevalidatedAndCompressed)
{
    e2e::VarnodProcess varnod;
    const QByteArray app = script(40 * 1024, "a");
    const QByteArray big = script(700 * 1024, "b");
    // The length must be given because the data holds zero bytes; without it the array would end
    // after the first 8 of the 16.
    const QByteArray png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    varnod.writeResource("app.js", app);
    varnod.writeResource("big.js", big);
    // A thousand repeats make 16000 bytes that gzip would shrink well, so an uncompressed reply
    // later is due to the file type and not to its size or content.
    varnod.writeResource("logo.png", png.repeated(1000));
    ASSERT_TRUE(varnod.start());

    // Every file names its version and asks the browser to check it before use.
    const e2e::HttpReply first = varnod.get("/app.js");
    ASSERT_EQ(first.status, 200);
    // The tag and date are taken from the server's own reply and sent back below, so the test does
    // not depend on how they are computed.
    const std::string etag = header(first, "etag");
    const std::string modified = header(first, "last-modified");
    // The pattern wants a non-empty quoted tag with nothing in front, so a weak tag beginning with
    // W/ would fail.
    EXPECT_TRUE(QRegularExpression("^\"[^\"]+\"$").match(QString::fromStdString(etag)).hasMatch()) << etag;
    EXPECT_TRUE(QRegularExpression("^[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT$")
                    .match(QString::fromStdString(modified))
                    .hasMatch())
        << modified;
    EXPECT_EQ(header(first, "cache-control"), "no-cache");
    EXPECT_EQ(header(first, "content-encoding"), "<none>");

    // The rows contain etag and modified, so the table has to be built after the first request.
    // Extra header lines come first, then the status expected for them.
    struct Case
    {
        std::vector<std::string> headers;
        int status;
    } cases[] = {
        {{"If-None-Match: " + etag}, 304},
        {{"If-None-Match: \"other\", " + etag}, 304},
        {{"If-None-Match: W/" + etag}, 304},
        {{"If-None-Match: *"}, 304},
        {{"If-None-Match: \"other\""}, 200},
        {{"If-Modified-Since: " + modified}, 304},
        {{"If-Modified-Since: Thu, 01 Jan 1998 00:00:00 GMT"}, 200},
        {{"If-Modified-Since: not a date"}, 200},
        // The tag decides when both are sent.
        {{"If-None-Match: \"other\"", "If-Modified-Since: " + modified}, 200},
    };
    for (const Case& c : cases) {
        const e2e::HttpReply reply = varnod.request("GET", "/app.js", std::string(), c.headers);
        EXPECT_EQ(reply.status, c.status) << c.headers.front();
        // A 304 carries no body but repeats the tag and the cache rule, so the browser's stored
        // copy keeps being checked. A 200 must bring the complete file.
        if (c.status == 304) {
            EXPECT_EQ(reply.body, "") << c.headers.front();
            EXPECT_EQ(header(reply, "etag"), etag);
            EXPECT_EQ(header(reply, "cache-control"), "no-cache");
        } else {
            EXPECT_EQ(reply.body, app.toStdString()) << c.headers.front();
        }
    }

    // Text goes compressed to clients that take gzip, under a tag of its own.
    for (const char* target : {"/app.js", "/big.js"}) {
        const e2e::HttpReply zipped = varnod.request("GET", target, std::string(), {"Accept-Encoding: gzip, deflate, br"});
        EXPECT_EQ(zipped.status, 200) << target;
        EXPECT_EQ(header(zipped, "content-encoding"), "gzip") << target;
        EXPECT_EQ(header(zipped, "vary"), "Accept-Encoding") << target;
        // Wrapping the literal in std::string compares the characters; two plain char pointers
        // would compare addresses.
        const QByteArray& original = target == std::string("/app.js") ? app : big;
        EXPECT_EQ(gunzip(zipped.body), original.toStdString()) << target;
        // The scripts are repetitive, so less than half is a modest demand: about 20 KB for
        // app.js.
        EXPECT_LT(zipped.body.size(), size_t(original.size()) / 2) << target;
        const std::string zippedTag = header(zipped, "etag");
        // Plain and compressed bytes need different tags, or a cache could have one form confirmed
        // while holding the other.
        EXPECT_NE(zippedTag, header(varnod.get(target), "etag")) << target;
        const e2e::HttpReply again = varnod.request("GET", target, std::string(),
                                                    {"Accept-Encoding: gzip", "If-None-Match: " + zippedTag});
        EXPECT_EQ(again.status, 304) << target;
        // With gzip accepted, HEAD must announce the compressed size, not the size of the file on
        // disk.
        const e2e::HttpReply head = varnod.request("HEAD", target, std::string(), {"Accept-Encoding: gzip"});
        EXPECT_EQ(header(head, "content-length"), std::to_string(zipped.body.size())) << target;
    }
    // A quality of 0 refuses a coding. In "gzip;q=0, *" the star would admit gzip, but the
    // explicit refusal takes precedence.
    for (const std::string accepted : {"gzip;q=0", "identity", "br", "gzip;q=0, *", "*;q=0"}) {
        const e2e::HttpReply plain = varnod.request("GET", "/app.js", std::string(), {"Accept-Encoding: " + accepted});
        EXPECT_EQ(header(plain, "content-encoding"), "<none>") << accepted;
        EXPECT_EQ(plain.body, app.toStdString()) << accepted;
        // Vary is sent with the plain form too, since a shared cache must know that another client
        // could get different bytes from the same address.
        EXPECT_EQ(header(plain, "vary"), "Accept-Encoding") << accepted;
    }
    EXPECT_EQ(header(varnod.request("GET", "/app.js", std::string(), {"Accept-Encoding: *"}), "content-encoding"),
              "gzip");
    // Images are compressed already.
    const e2e::HttpReply image = varnod.request("GET", "/logo.png", std::string(), {"Accept-Encoding: gzip"});
    EXPECT_EQ(header(image, "content-encoding"), "<none>");
    EXPECT_EQ(image.body.size(), size_t(png.size() * 1000));

    // After an upgrade the old tag no longer matches: the new file comes.
    const QByteArray upgraded = script(50 * 1024, "c");
    // The file is replaced while varnod runs, and the next request has to notice. The request goes
    // by the tag because an HTTP date counts whole seconds, and both writes can fall within one.
    ASSERT_TRUE(varnod.writeResource("app.js", upgraded));
    const e2e::HttpReply fresh = varnod.request("GET", "/app.js", std::string(), {"If-None-Match: " + etag});
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(fresh.body, upgraded.toStdString());
    EXPECT_NE(header(fresh, "etag"), etag);
    EXPECT_EQ(varnod.stop(), 0);
}

TEST(VarnodClients, DownloadsServeByteRanges)
{
    e2e::VarnodProcess varnod;
    varnod.settings["Tessel/programpath"] = varnod.dir() + "/programs";
    // Content and offset are easy to match: the digits stand at 0 to 9 and the letters a to j at
    // 10 to 19.
    const std::string program = "0123456789abcdefghij"; // 20 bytes
    varnod.writeFile("programs/p.tsl", QByteArray::fromStdString(program));
    ASSERT_TRUE(varnod.start());

    const e2e::HttpReply whole = varnod.get("/download/program/p.tsl");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(header(whole, "accept-ranges"), "bytes");
    const std::string tag = header(whole, "etag");

    // Both ends of a range are inclusive, so 0-3 is four bytes. A suffix of 4 starts at 20 - 4 =
    // 16, an end of 100 is cut to 19, and a start of 20 lies just past the last byte and gives
    // 416.
    struct Case
    {
        std::string range;
        int status;
        std::string contentRange;
        std::string body;
    } cases[] = {
        {"bytes=0-3", 206, "bytes 0-3/20", "0123"},
        {"bytes=5-", 206, "bytes 5-19/20", program.substr(5)},
        {"bytes=-4", 206, "bytes 16-19/20", "ghij"},
        {"bytes=18-100", 206, "bytes 18-19/20", "ij"},
        {"bytes = 2-2", 206, "bytes 2-2/20", "2"},
        {"bytes=20-", 416, "bytes */20", ""},
        {"bytes=-0", 416, "bytes */20", ""},
        // Not understood or more than one range: the whole file.
        {"bytes=3-1", 200, "<none>", program},
        {"bytes=0-1,4-5", 200, "<none>", program},
        {"lines=1-2", 200, "<none>", program},
        {"bytes=x-y", 200, "<none>", program},
    };
    for (const Case& c : cases) {
        const e2e::HttpReply reply =
            varnod.request("GET", "/download/program/p.tsl", std::string(), {"Range: " + c.range});
        EXPECT_EQ(reply.status, c.status) << c.range;
        EXPECT_EQ(header(reply, "content-range"), c.contentRange) << c.range;
        // The body of a 416 is left unchecked; the empty string in those rows is only a filler.
        if (c.status != 416) {
            EXPECT_EQ(reply.body, c.body) << c.range;
            EXPECT_EQ(reply.contentType, "application/octet-stream") << c.range;
        }
    }
    // A range asked for a file that has changed since gets the whole file.
    EXPECT_EQ(varnod.request("GET", "/download/program/p.tsl", std::string(), {"Range: bytes=0-3", "If-Range: " + tag})
                  .status,
              206);
    // The tag "older" does not match the file's tag, so the range is ignored. Otherwise a client
    // could join parts of two different versions.
    EXPECT_EQ(varnod.request("GET", "/download/program/p.tsl", std::string(),
                             {"Range: bytes=0-3", "If-Range: \"older\""})
                  .body,
              program);

    // curl resumes a download that broke off.
    const QString partial = varnod.dir() + "/partial.tsl";
    // The file holds the first 7 of the 20 bytes. With "-C -" curl takes the offset from that size
    // and asks for the rest from byte 7.
    ASSERT_TRUE(varnod.writeFile("partial.tsl", "0123456"));
    QProcess curl;
    curl.start("curl", {"-s", "-S", "-C", "-", "-o", partial,
                        QString("http://127.0.0.1:%1/download/program/p.tsl").arg(varnod.port())});
    ASSERT_TRUE(curl.waitForFinished(15000));
    EXPECT_EQ(curl.exitCode(), 0) << curl.readAllStandardError().toStdString();
    QFile result(partial);
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    // The 7 bytes already there and the 13 fetched must join without a gap or overlap; a range off
    // by one would show here.
    EXPECT_EQ(result.readAll().toStdString(), program);
    EXPECT_EQ(varnod.stop(), 0);
}

} // namespace
