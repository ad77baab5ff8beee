/*
 * Checks which camera buffers become a JPEG reply and which become an error text, and how a
 * countdown behaves around zero. No camera is needed: the images are made up in memory, and fetch
 * is called only with a null pointer.
 */
#include "cameraimage.h"
#include "countdown.h"
#include "qt_print.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(CameraImage, JpegIsSentFromTheRequestBufferWithoutACopy)
{
    QByteArray buffer(CameraImage::bufferSize, '\0');
    std::memcpy(buffer.data(), "\xff\xd8jpeg\xff\xd9", 8);
    // Noted before the buffer is moved away; finding the same address in the reply shows that the
    // bytes were cut to length in place and not copied.
    const char* filled = buffer.constData();

    const CameraImage reply = CameraImage::fromImage(std::move(buffer), 0, 8);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, QString("image/jpeg"));
    EXPECT_EQ(reply.body, QByteArray("\xff\xd8jpeg\xff\xd9", 8));
    EXPECT_EQ(reply.body.constData(), filled);
}

TEST(CameraImage, DecodedOrEmptyImagesAreRefused)
{
    const struct
    {
        unsigned width;
        // The first case is a decoded image. {1, 10} shows that a width above 0 is enough for a
        // refusal even when the size would fit, {0, 0} is an empty image, and the last one claims
        // one byte more than the buffer holds.
        unsigned size;
    } cases[] = {{640, 921600}, {0, 0}, {1, 10}, {0, CameraImage::bufferSize + 1u}};
    for (const auto& c : cases) {
        const CameraImage reply =
            CameraImage::fromImage(QByteArray(CameraImage::bufferSize, '\0'), c.width, c.size);
        EXPECT_EQ(reply.status, 500) << c.width << " " << c.size;
        EXPECT_EQ(reply.contentType, QString("text/plain; charset=utf-8"));
        EXPECT_EQ(reply.body, QByteArray("No jpeg image available"));
    }
}

TEST(CameraImage, WithoutACameraThereIsNoImage)
{
    const CameraImage reply = CameraImage::fetch(nullptr);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, QByteArray("No camera connected"));
}

TEST(Countdown, ReachesZeroOnceAndStaysThere)
{
    std::atomic<int> countdown{3};
    // The value goes 3, 2, 1, 0, and only the call that takes it from 1 to 0 returns true.
    EXPECT_FALSE(countDownReachedZero(countdown));
    EXPECT_FALSE(countDownReachedZero(countdown));
    EXPECT_TRUE(countDownReachedZero(countdown));
    EXPECT_EQ(countdown.load(), 0);
    EXPECT_FALSE(countDownReachedZero(countdown)); // stays 0, fires no more
    EXPECT_EQ(countdown.load(), 0);

    // A negative value is left alone: it is neither lowered further nor reported as having reached
    // zero.
    countdown = -2;
    EXPECT_FALSE(countDownReachedZero(countdown));
    EXPECT_EQ(countdown.load(), -2);
}

} // namespace
