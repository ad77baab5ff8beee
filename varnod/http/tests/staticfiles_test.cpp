#include "staticfiles.h"
#include "qt_print.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The download opens a name only when the caller's check lets it: the same
// stored file is served or refused by the check alone, and the check sees
// the decoded name.
TEST(ProgramDownload, TheCallersNameCheckDecides)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QFile file(folder.filePath("my prog.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write("drive 1\n"), 8);
    file.close();

    HttpRequest request;
    request.path = QStringLiteral("/download/program/my%20prog.txt");
    QStringList checked;
    const auto allowAll = [&checked](const QString& name) {
        checked << name;
        return true;
    };
    const auto refuseAll = [&checked](const QString& name) {
        checked << name;
        return false;
    };

    const HttpReply served = programDownloadReply(folder.path(), QStringLiteral("my%20prog.txt"), request, allowAll);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, QByteArray("drive 1\n"));

    const HttpReply refused = programDownloadReply(folder.path(), QStringLiteral("my%20prog.txt"), request, refuseAll);
    EXPECT_EQ(refused.status, 500);
    EXPECT_NE(refused.body, QByteArray("drive 1\n"));

    EXPECT_EQ(checked, (QStringList{"my prog.txt", "my prog.txt"}));
}

} // namespace
