// GoogleTest main for tests that need a QCoreApplication (events, timers,
// QProcess). The application name is "testapp" unless a test changes it.
//
// A string-based signal-slot connection that names a wrong signature compiles
// and only makes Qt print a warning "QObject::connect: ..." when it is made;
// the connection is then missing. Such a warning fails the running test.
#include <QCoreApplication>
#include <QString>
#include <gtest/gtest.h>

namespace {

QtMessageHandler previousHandler = nullptr;

void failOnBrokenConnection(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg && message.startsWith(QLatin1String("QObject::connect"))) {
        ADD_FAILURE() << "a signal-slot connection could not be made: " << message.toStdString();
    }
    if (previousHandler) {
        previousHandler(type, context, message);
    }
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    previousHandler = qInstallMessageHandler(failOnBrokenConnection);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("testapp");
    return RUN_ALL_TESTS();
}
