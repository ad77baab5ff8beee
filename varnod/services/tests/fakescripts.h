#pragma once

#include "settings.h"

#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Base fixture: an empty settings map and a temporary directory for small
// shell scripts that stand in for the service scripts and systemctl.
class FakeScriptTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        settings.values.clear();
        ASSERT_TRUE(dir.isValid());
    }

    void TearDown() override { settings.values.clear(); }

    QString path(const QString& name) const { return dir.filePath(name); }

    // Writes an executable /bin/sh script with the given body; returns its path.
    QString writeScript(const QString& name, const QByteArray& body) const
    {
        const QString file = path(name);
        QFile out(file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write("#!/bin/sh\n" + body + "\n");
        out.close();
        EXPECT_TRUE(out.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        return file;
    }

    // A script that records its arguments, one per line, in the file record.
    QString writeRecordingScript(const QString& name, const QString& record,
                                 const QByteArray& extra = QByteArray()) const
    {
        return writeScript(name, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                                     + path(record).toUtf8() + "'\n" + extra);
    }

    QByteArray readFile(const QString& name) const
    {
        QFile in(path(name));
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    }

    bool exists(const QString& name) const { return QFile::exists(path(name)); }

    QTemporaryDir dir;
};
