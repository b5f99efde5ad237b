#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/Error.h"
#include "platform/AntiFreeze.h"
#include "platform/HttpClient.h"
#include "support/TestHttpServer.h"

namespace kelvane {
namespace {

using std::chrono::milliseconds;
using test::TestHttpServer;

TEST(AntiFreezeTest, OnlyOneMayExistAtATime) {
    EXPECT_FALSE(AntiFreeze::IsActive());
    {
        AntiFreeze first;
        EXPECT_TRUE(AntiFreeze::IsActive());
        EXPECT_THROW(AntiFreeze second, std::logic_error);
        EXPECT_TRUE(AntiFreeze::IsActive()) << "the failed second one must not unregister the first";
    }
    EXPECT_FALSE(AntiFreeze::IsActive());
    AntiFreeze again;  // the place is free once the first is gone
    EXPECT_TRUE(AntiFreeze::IsActive());
}

// A slow download next to a timer that is due long before the download ends.
class AntiFreezeTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.Serve("/slow.gz", {.contentType = "application/octet-stream",
                                  .body = QByteArray(8000, 'x'),
                                  .pieceSize = 1000,
                                  .pieceDelay = milliseconds(60)});
        timer.setSingleShot(true);
        timer.setInterval(milliseconds(30));
        QObject::connect(&timer, &QTimer::timeout, [this] { fired = true; });
    }

    // Starts the timer, runs the GET, and tells whether the timer fired before the GET returned.
    bool TimerFiredDuring(const QString& path) {
        fired = false;
        timer.start();
        QByteArray buffer;
        client.GetToStream(server.Url(path), buffer);
        const bool firedDuringTransfer = fired;
        EXPECT_EQ(buffer.size(), 8000);
        timer.stop();
        QCoreApplication::processEvents();
        return firedDuringTransfer;
    }

    TestHttpServer server;
    HttpClient client;
    QTimer timer;
    bool fired = false;
};

TEST_F(AntiFreezeTransferTest, WithoutAnAntiFreezeATransferProcessesNoEvents) {
    EXPECT_FALSE(TimerFiredDuring("/slow.gz"));
}

TEST_F(AntiFreezeTransferTest, WithAnAntiFreezeTimersFireDuringATransfer) {
    const AntiFreeze antiFreeze;
    EXPECT_TRUE(TimerFiredDuring("/slow.gz"));
}

TEST_F(AntiFreezeTransferTest, EventsAreProcessedWhileWaitingForASilentServer) {
    // Nothing arrives for 700 ms: only the 250 ms idle pumping can let the timer fire.
    server.Serve("/thinking.gz", {.contentType = "application/octet-stream",
                                  .body = QByteArray(8000, 'x'),
                                  .delayBeforeHeaders = milliseconds(700)});
    std::optional<bool> firedBeforeFirstByte;
    client.SetWorkHandler([&](qint64) {
        if (!firedBeforeFirstByte) firedBeforeFirstByte = fired;
    });
    const AntiFreeze antiFreeze;
    EXPECT_TRUE(TimerFiredDuring("/thinking.gz"));
    EXPECT_EQ(firedBeforeFirstByte, true);
}

TEST_F(AntiFreezeTransferTest, AnEventHandlerCannotStartASecondGetOnTheSameClient) {
    server.Serve("/other", {.body = "other"});
    std::optional<std::string> refusal;
    QObject::connect(&timer, &QTimer::timeout, [this, &refusal] {
        try {
            client.GetText(server.Url("/other"));
        } catch (const std::logic_error& error) {
            refusal = error.what();
        }
    });
    const AntiFreeze antiFreeze;
    EXPECT_TRUE(TimerFiredDuring("/slow.gz")) << "the running transfer finishes untouched";
    EXPECT_TRUE(refusal.has_value());
    EXPECT_EQ(server.RequestCount("/other"), 0);
    EXPECT_EQ(client.GetText(server.Url("/other")), "other") << "and the client serves the next GET";
}

TEST_F(AntiFreezeTransferTest, AnotherClientMayWorkInsideAnEventHandler) {
    server.Serve("/other", {.body = "other"});
    QString nested;
    QObject::connect(&timer, &QTimer::timeout, [this, &nested] {
        HttpClient second;
        nested = second.GetText(server.Url("/other"));
    });
    const AntiFreeze antiFreeze;
    EXPECT_TRUE(TimerFiredDuring("/slow.gz"));
    EXPECT_EQ(nested, "other");
}

// The window's events belong to the window's thread: a transfer on a worker thread never processes them, even
// while the window's anti-freeze exists.
TEST_F(AntiFreezeTransferTest, ATransferOnAnotherThreadProcessesNoEvents) {
    const AntiFreeze antiFreeze;
    bool activeThere = true;
    std::size_t received = 0;
    std::thread worker([&] {
        activeThere = AntiFreeze::IsActive();
        HttpClient own;
        QByteArray buffer;
        own.GetToStream(server.Url("/slow.gz"), buffer);
        received = static_cast<std::size_t>(buffer.size());
    });
    worker.join();
    EXPECT_FALSE(activeThere);
    EXPECT_EQ(received, 8000u);
    EXPECT_TRUE(AntiFreeze::IsActive());
}

TEST_F(AntiFreezeTransferTest, LongEventHandlerDoesNotCountAsAStall) {
    // The handler blocks for longer than the stall time-out while the server keeps sending.
    client.SetTimeouts(30, 1);
    QObject::connect(&timer, &QTimer::timeout, [] { std::this_thread::sleep_for(milliseconds(1500)); });
    const AntiFreeze antiFreeze;
    EXPECT_TRUE(TimerFiredDuring("/slow.gz"));
}

}  // namespace
}  // namespace kelvane
