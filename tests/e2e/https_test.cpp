// varnod over HTTPS: with a certificate and a private key the listener speaks
// TLS only, and a certificate that cannot be used stops the start.

#include "e2e.h"
#include "waituntil.h"

#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <string>

namespace {

// Runs a program to its end; its standard output, or "FAILED" when it could
// not run or failed.
QString run(const QString& program, const QStringList& args)
{
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return QStringLiteral("FAILED");
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

// A self-signed certificate and its key in dir, named by prefix.
bool makeCertificate(const QString& dir, const QString& prefix)
{
    return run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                           "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", dir + "/" + prefix + ".key", "-out",
                           dir + "/" + prefix + ".crt"})
           != "FAILED";
}

class VarnodHttps : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(makeCertificate(varnod.dir(), "robot"));
        ASSERT_TRUE(makeCertificate(varnod.dir(), "other"));
    }
    // curl's output for a request over TLS, or "FAILED".
    QString curl(const QStringList& args) const
    {
        return run("curl", QStringList{"-sS", "--max-time", "10", "--cacert", varnod.dir() + "/robot.crt"} + args);
    }
    QString url(const QString& path, const QString& scheme = "https") const
    {
        return QString("%1://127.0.0.1:%2%3").arg(scheme).arg(varnod.port()).arg(path);
    }
    e2e::VarnodProcess varnod;
};

TEST_F(VarnodHttps, WithCertificateAndKeyOnlyTlsIsServed)
{
    varnod.settings["Network/certificate"] = varnod.dir() + "/robot.crt";
    varnod.settings["Network/privatekey"] = varnod.dir() + "/robot.key";
    varnod.writeResource("index.html", "<html>robot</html>");
    ASSERT_TRUE(varnod.start());
    // The port may answer a moment before the line is printed.
    EXPECT_TRUE(testsupport::waitUntil([&] { return varnod.standardOutput().contains(url("/") + "\n"); }))
        << varnod.standardOutput().toStdString();

    // The certificate checks out against the client's copy of it.
    EXPECT_EQ(curl({url("/")}), "<html>robot</html>");
    EXPECT_TRUE(curl({url("/data/userrole")}).contains("\"admin\""));
    // Writes of the daemon's own page name the https origin.
    EXPECT_TRUE(curl({"-X", "PUT", "-H", "Origin: " + url(QString()), "--data", R"({"role":"admin","password":""})",
                      url("/data/login?sid=a")})
                    .contains("Logged in as admin"));
    // Plain HTTP on the same port gets no HTTP answer.
    EXPECT_EQ(e2e::httpRequest(varnod.port(), "GET", "/data/userrole", std::string(), {}, 3000).status, 0);
    EXPECT_EQ(varnod.stop(), 0);
}

// Over HTTPS every reply asks the browser to keep to HTTPS for this host,
// refusals included; pages also keep out of other sites' frames.
TEST_F(VarnodHttps, EveryReplyCarriesStrictTransportSecurity)
{
    varnod.settings["Network/certificate"] = varnod.dir() + "/robot.crt";
    varnod.settings["Network/privatekey"] = varnod.dir() + "/robot.key";
    varnod.writeResource("index.html", "<html>robot</html>");
    ASSERT_TRUE(varnod.start());
    // The reply heads, as curl prints them.
    const auto head = [this](const QStringList& args) { return curl(QStringList{"-D", "-", "-o", "/dev/null"} + args); };
    struct Case
    {
        QStringList args;
        QString status;
        bool page;
    } cases[] = {
        {{url("/")}, "200", true},
        {{url("/missing.html")}, "500", true},
        {{url("/data/userrole")}, "200", false},
        {{"-X", "PUT", "--data", "[]", url("/data/nothing")}, "400", false}, // answered from the head
        {{"-X", "PUT", "-H", "Origin: https://evil.example", "--data", "[]", url("/data/omnidrive")}, "403", false},
        {{"-H", "Host: attacker.example", url("/data/userrole")}, "421", false},
    };
    for (const Case& c : cases) {
        const QString text = head(c.args);
        const QString what = c.args.join(' ') + ":\n" + text;
        EXPECT_TRUE(text.startsWith("HTTP/1.1 " + c.status + " ")) << what.toStdString();
        EXPECT_TRUE(text.contains(QRegularExpression("\\r\\nstrict-transport-security: max-age=31536000\\r\\n",
                                                     QRegularExpression::CaseInsensitiveOption)))
            << what.toStdString();
        if (c.page) {
            EXPECT_TRUE(text.contains(QRegularExpression("\\r\\ncontent-security-policy: frame-ancestors 'self'\\r\\n",
                                                         QRegularExpression::CaseInsensitiveOption)))
                << what.toStdString();
            EXPECT_TRUE(text.contains(QRegularExpression("\\r\\nx-frame-options: SAMEORIGIN\\r\\n",
                                                         QRegularExpression::CaseInsensitiveOption)))
                << what.toStdString();
        }
    }
    EXPECT_EQ(varnod.stop(), 0);
}

// The cipher openssl's client agrees on over TLS 1.2 when it offers only
// ciphers, or "" when the handshake fails.
QString tls12Cipher(int port, const QString& ciphers)
{
    QProcess process;
    process.start("openssl", {"s_client", "-connect", "127.0.0.1:" + QString::number(port), "-tls1_2", "-cipher",
                              ciphers, "-servername", "127.0.0.1"});
    process.closeWriteChannel();
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        return QString();
    }
    const QRegularExpressionMatch match =
        QRegularExpression("Cipher is (\\S+)").match(QString::fromUtf8(process.readAllStandardOutput()));
    return match.hasMatch() ? match.captured(1) : QString();
}

// TLS 1.2 offers key exchanges with forward secrecy and authenticated
// encryption only, and the server's order decides.
TEST_F(VarnodHttps, Tls12OffersOnlyForwardSecretAeadCiphersInTheServersOrder)
{
    varnod.settings["Network/certificate"] = varnod.dir() + "/robot.crt";
    varnod.settings["Network/privatekey"] = varnod.dir() + "/robot.key";
    ASSERT_TRUE(varnod.start());
    for (const QString& refused : {"AES128-SHA", "AES256-SHA256", "ECDHE-RSA-AES128-SHA", "AES128-GCM-SHA256",
                                   "DHE-RSA-AES128-SHA"}) {
        EXPECT_EQ(tls12Cipher(varnod.port(), refused).toStdString(), "") << refused.toStdString();
    }
    EXPECT_EQ(tls12Cipher(varnod.port(), "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256").toStdString(),
              "ECDHE-RSA-AES128-GCM-SHA256");
    EXPECT_EQ(tls12Cipher(varnod.port(), "ECDHE-RSA-CHACHA20-POLY1305").toStdString(), "ECDHE-RSA-CHACHA20-POLY1305");
    EXPECT_EQ(varnod.stop(), 0);
}

TEST_F(VarnodHttps, ACertificateThatCannotBeUsedStopsTheStart)
{
    struct Case
    {
        QString certificate;
        QString privateKey;
        QString reason;
    } cases[] = {
        {"missing.crt", "robot.key", "the certificate"},
        {"robot.crt", "missing.key", "the private key"},
        {"robot.crt", "other.key", "the private key"}, // of another certificate
        {"robot.key", "robot.key", "the certificate"},
        {"robot.crt", "", "both a certificate and a private key"},
    };
    for (const Case& c : cases) {
        QStringList settings;
        settings << "[Network]" << "httpserver=127.0.0.1:" + QString::number(varnod.port())
                 << "certificate=" + varnod.dir() + "/" + c.certificate
                 << "privatekey=" + (c.privateKey.isEmpty() ? QString() : varnod.dir() + "/" + c.privateKey);
        ASSERT_TRUE(varnod.writeFile("tls.conf", settings.join('\n').toUtf8() + "\n"));
        EXPECT_EQ(varnod.runToEnd({"-conf=" + varnod.dir() + "/tls.conf"}), 1) << c.certificate.toStdString();
        const QString log = varnod.logText();
        EXPECT_TRUE(log.contains("Error: main - HTTPS cannot be set up, varnod does not start: ")) << log.toStdString();
        EXPECT_TRUE(log.contains(c.reason)) << log.toStdString();
        EXPECT_FALSE(varnod.standardOutput().contains("Listening for requests at:"));
    }
}

} // namespace
