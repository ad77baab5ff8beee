// GoogleTest main for tests that need a QCoreApplication (events, timers,
// QProcess). The application name is "testapp" unless a test changes it.
#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("testapp");
    return RUN_ALL_TESTS();
}
