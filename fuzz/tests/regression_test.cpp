// Replays the committed seed corpus and every input that once made a fuzz
// target fail through the target's checks, so that CI keeps them fixed.

#include "harness.h"
#include "programstore.h"
#include "qt_print.h"

#include <zor/rpc/protocol.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QString sourceDir()
{
    return QStringLiteral(KESTRO_FUZZ_SOURCE_DIR);
}

// The input files of one target below corpus/ or regressions/.
QStringList inputFiles(const QString& kind, const QString& target)
{
    const QDir dir(sourceDir() + "/" + kind + "/" + target);
    QStringList files;
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden, QDir::Name)) {
        files << dir.filePath(name);
    }
    return files;
}

class Replay : public ::testing::TestWithParam<const char*>
{
};

TEST_P(Replay, CorpusAndRegressionsPassTheChecks)
{
    const fuzz::Target* target = fuzz::findTarget(QString::fromLatin1(GetParam()));
    ASSERT_NE(target, nullptr);
    fuzz::Environment environment;
    ASSERT_TRUE(environment.isValid());
    fuzz::setDebugOutputQuiet(true);

    const QStringList corpus = inputFiles("corpus", GetParam());
    EXPECT_FALSE(corpus.isEmpty()) << "no seed corpus for " << GetParam();
    for (const QString& path : corpus + inputFiles("regressions", GetParam())) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        EXPECT_EQ(target->run(environment, file.readAll()), QString()) << path.toStdString();
    }
}

std::vector<const char*> targetNames()
{
    std::vector<const char*> names;
    for (const fuzz::Target& target : fuzz::targets()) {
        names.push_back(target.name);
    }
    return names;
}

INSTANTIATE_TEST_SUITE_P(Targets, Replay, ::testing::ValuesIn(targetNames()),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

namespace proto = zor::rpc::protocol;

QByteArray frameOf(const QByteArray& payload)
{
    QByteArray frame(4, '\0');
    const quint32 size = quint32(payload.size());
    frame[0] = char(size >> 24);
    frame[1] = char(size >> 16);
    frame[2] = char(size >> 8);
    frame[3] = char(size);
    return frame + payload;
}

proto::FrameDecoder::Result decodeOne(const QByteArray& payload, QString* error)
{
    proto::FrameDecoder decoder;
    decoder.append(frameOf(payload));
    QCborMap message;
    const proto::FrameDecoder::Result result = decoder.next(&message);
    *error = decoder.errorString();
    return result;
}

// Found by rpc_frame: a frame of a few bytes whose CBOR declares a string of
// gigabytes made Qt's decoder reserve that much memory before it noticed that
// the bytes were missing, and end the process when the allocation failed.
TEST(FrameDecoderRegression, StringsLongerThanTheFrameAreRefusedBeforeDecoding)
{
    const struct
    {
        const char* what;
        const char* hex;
    } cases[] = {
        {"text string in a map", "a161747a66636c69" "7878"},
        {"byte string", "a1616c5a66636c69" "7878"},
        {"chunk of a text string", "a161747f7a66636c69" "7878ff"},
        {"tagged string in an array", "a161748201d8207a66636c69"},
        {"64-bit length", "a161747b00000001000000007878"},
        {"one byte more than there is", "a16174637878"},
    };
    for (const auto& c : cases) {
        QString error;
        EXPECT_EQ(decodeOne(QByteArray::fromHex(c.hex), &error), proto::FrameDecoder::Result::Error)
            << c.what;
        EXPECT_TRUE(error.contains("longer than the frame")) << c.what << ": " << error.toStdString();
    }

    // Strings that end exactly at the end of the frame, in one piece or in
    // chunks, still decode.
    for (const char* hex : {"a16174637878 78", "a161747f6178627979ff", "a1616c43010203"}) {
        QString error;
        EXPECT_EQ(decodeOne(QByteArray::fromHex(QByteArray(hex).replace(' ', "")), &error),
                  proto::FrameDecoder::Result::Message)
            << hex << ": " << error.toStdString();
    }
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTRO_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRO_SANITIZED 1
#endif

TEST(FrameDecoderRegression, AFrameDeclaringAHugeStringDoesNotEndAProcessWithLittleMemory)
{
#ifdef KESTRO_SANITIZED
    GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
    // 1.5 GiB declared in a frame of 14 bytes, decoded by a child process
    // that may use 1 GiB of address space.
    const QByteArray frame = frameOf(QByteArray::fromHex("a161747a60000000787878787878"));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{rlim_t(1) << 30, rlim_t(1) << 30};
        setrlimit(RLIMIT_AS, &limit);
        proto::FrameDecoder decoder;
        decoder.append(frame);
        QCborMap message;
        _exit(decoder.next(&message) == proto::FrameDecoder::Result::Error ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the decoding process ended with status " << status;
#endif
}

// Found by json_programs: a "size" beyond the range of a 64-bit integer was
// converted anyway, which is undefined behaviour. Such an upload is refused
// like any other size that does not match.
TEST(ProgramStoreRegression, UploadWithASizeBeyondInt64IsRefused)
{
    fuzz::Environment environment;
    ASSERT_TRUE(environment.isValid());
    ProgramStore store(environment.programDir);
    for (const char* size : {"1.2222222222222222e22", "-1e300", "9.3e18"}) {
        const QByteArray body = QByteArray(R"({"name": "p.prog", "size": )") + size + R"(, "data": "QQ=="})";
        QByteArray reply;
        ASSERT_TRUE(store.upload(body, reply));
        const QJsonObject answer = QJsonDocument::fromJson(reply).object();
        EXPECT_FALSE(answer.value("success").toBool()) << size;
        EXPECT_EQ(answer.value("message").toString(),
                  QString("decoded file size 1 != expected file size -1"))
            << size;
        EXPECT_FALSE(QFile::exists(environment.programDir + "/p.prog")) << size;
    }
    QByteArray reply;
    ASSERT_TRUE(store.upload(R"({"name": "p.prog", "size": 1, "data": "QQ=="})", reply));
    EXPECT_TRUE(QJsonDocument::fromJson(reply).object().value("success").toBool());
}

} // namespace
