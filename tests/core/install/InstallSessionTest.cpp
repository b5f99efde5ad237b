#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QDir>
#include <functional>

#include "base/Error.h"
#include "core/install/ImageDownloads.h"
#include "core/install/InstallPlan.h"
#include "core/install/InstallSession.h"
#include "platform/HttpClient.h"
#include "support/ErrorMessageOf.h"
#include "support/GzipMembers.h"
#include "support/TempTree.h"
#include "support/TestHttpServer.h"

namespace kelvane {
namespace {

using test::TempTree;
using test::TestHttpServer;

const QByteArray kOld = "the file before the install\n";

// Images served by a real test server, installed the window's way into a real temporary directory.
class InstallSessionTest : public ::testing::Test {
protected:
    // One row per image: its destination, the body the server sends, the listed image size and content.
    struct Row {
        QString path;
        TestHttpServer::Response response;
        QString listedImageSize;
        ExpectedContent content;
    };

    static Row Image(const QString& path, const QByteArray& content) {
        const QByteArray image = test::ZlibGzipMember(content);
        return {path,
                {.contentType = "application/octet-stream", .body = image},
                QString::number(image.size()),
                ExpectedContentOf(content)};
    }

    InstallPlan Plan(const std::vector<Row>& rows) {
        std::vector<InstallRow> install;
        for (const Row& row : rows) {
            server.Serve(QStringLiteral("/images/1/common_client/") + row.path + QStringLiteral(".gz"), row.response);
            install.push_back({row.path, QStringLiteral("common_client"), row.path + QStringLiteral(".gz"),
                               row.listedImageSize, QString::number(row.content.size), row.content.md5});
        }
        return PlanInstall(install, tree.Root(), server.Url(QStringLiteral("/images/")), QStringLiteral("1"));
    }

    // One image at a time, as the window does with "Downloads=1".
    void InstallOrThrow(const InstallPlan& plan) {
        InstallImages(plan, {&client}, {.retries = 3, .firstRetryDelay = std::chrono::milliseconds(10)}, {},
                      std::chrono::milliseconds(20));
    }

    QString Install(const InstallPlan& plan) {
        return test::ErrorMessageOf([&] { InstallOrThrow(plan); });
    }

    TestHttpServer server;
    HttpClient client;
    TempTree tree;
};

TEST_F(InstallSessionTest, InstallsEveryImageInListOrder) {
    const InstallPlan plan = Plan({Image("a.dll", "new a"), Image("sub/b.dll", QByteArray(300000, 'b')),
                                   Image("sub/deeper/c.dll", test::NoiseContent(500000, 3))});
    tree.Write("sub/b.dll", kOld);
    InstallOrThrow(plan);
    std::vector<QByteArray> requested;
    for (const TestHttpServer::Request& request : server.Requests()) requested.push_back(request.path);
    EXPECT_EQ(requested,
              (std::vector<QByteArray>{"/images/1/common_client/a.dll.gz", "/images/1/common_client/sub/b.dll.gz",
                                       "/images/1/common_client/sub/deeper/c.dll.gz"}));
    EXPECT_EQ(tree.Read("a.dll"), "new a");
    EXPECT_EQ(tree.Read("sub/b.dll"), QByteArray(300000, 'b'));
    EXPECT_EQ(tree.Read("sub/deeper/c.dll"), test::NoiseContent(500000, 3));
    EXPECT_EQ(tree.Entries("sub"), (QStringList{"b.dll", "deeper"}));
}

// A server that never stops sending is cut off at the row's "LZMA-Größe"; nothing is written.
TEST_F(InstallSessionTest, AnEndlessImageStopsAtItsListedSize) {
    Row endless = Image("b.dll", "new b");
    endless.response = {.body = test::NoiseContent(65536, 1), .endless = true};
    endless.listedImageSize = QStringLiteral("500000");
    const InstallPlan plan = Plan({Image("a.dll", "new a"), endless});
    tree.Write("a.dll", kOld);
    const QString message = Install(plan);
    EXPECT_TRUE(message.endsWith(QStringLiteral(": Die Antwort ist länger als die erwarteten 500000 Bytes.")))
        << message.toStdString();
    EXPECT_EQ(tree.Read("a.dll"), kOld);
    EXPECT_EQ(tree.Entries(), QStringList{"a.dll"});
}

// An image of a few hundred kilobytes that inflates to 256 MiB, listed as a small file, stops at the listed size
// with bounded memory; the rows before it are installed, it and the rows after it stay as they were.
TEST_F(InstallSessionTest, ADecompressionBombListedSmallStopsAtTheListedSize) {
    const QByteArray bomb = test::GzipMemberOfZeros(std::int64_t{256} << 20);
    Row row{"bomb.dat",
            {.body = bomb},
            QString::number(bomb.size()),
            {4096, QStringLiteral("0123456789abcdef0123456789abcdef")}};
    const InstallPlan plan = Plan({Image("before.dll", "new before"), row, Image("after.dll", "new after")});
    tree.Write("bomb.dat", kOld);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const QString message = Install(plan);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(message, QStringLiteral("Der entpackte Inhalt von %1 ist länger als die in der Liste angegebenen 4096 "
                                      "Bytes. Die Datei wurde nicht verändert.")
                           .arg(QDir::toNativeSeparators(tree.Path("bomb.dat"))));
    EXPECT_EQ(tree.Read("before.dll"), "new before");
    EXPECT_EQ(tree.Read("bomb.dat"), kOld);
    EXPECT_EQ(tree.Entries(), (QStringList{"before.dll", "bomb.dat"}));
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // KiB
}

// Content that is a whole gzip member but not what the list says fails its row; a later download failure still
// wins, as then nothing at all may be written.
TEST_F(InstallSessionTest, ADownloadFailureAfterABadRowWritesNothing) {
    Row wrong = Image("wrong.dll", "not what is listed");
    wrong.content = ExpectedContentOf("what is listed");
    Row missing = Image("missing.dll", "x");
    missing.response = {.status = 404, .body = "gone"};
    const InstallPlan bad = Plan({Image("a.dll", "new a"), wrong, Image("c.dll", "new c")});
    tree.Write("wrong.dll", kOld);
    EXPECT_TRUE(Install(bad).contains(QStringLiteral("ist länger als die in der Liste angegebenen 14 Bytes")));
    EXPECT_EQ(tree.Read("a.dll"), "new a");
    EXPECT_EQ(tree.Read("wrong.dll"), kOld);
    EXPECT_EQ(tree.Entries(), (QStringList{"a.dll", "wrong.dll"}));

    const InstallPlan failing = Plan({Image("a.dll", "newer a"), wrong, missing});
    EXPECT_EQ(Install(failing), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(tree.Read("a.dll"), "new a");
    EXPECT_EQ(tree.Entries(), (QStringList{"a.dll", "wrong.dll"}));
}

// A disk too small for the update refuses before anything is asked for or written.
TEST_F(InstallSessionTest, TooLittleFreeSpaceRefusesBeforeTheFirstDownload) {
    Row huge = Image("huge.dat", "x");
    huge.content.size = std::int64_t{1000000000000000};  // a petabyte
    const InstallPlan plan = Plan({Image("a.dll", "new a"), huge});
    const QString message = Install(plan);
    EXPECT_TRUE(message.startsWith(QStringLiteral("Zu wenig freier Speicherplatz in "))) << message.toStdString();
    EXPECT_TRUE(message.endsWith(QStringLiteral("Es wurde nichts heruntergeladen und nichts geschrieben.")));
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_TRUE(tree.Entries().isEmpty());
}

}  // namespace
}  // namespace kelvane
