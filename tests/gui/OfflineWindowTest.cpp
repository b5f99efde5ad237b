#include <QTreeWidget>

#include "guisupport/GuiFixture.h"
#include "Unit2.h"
#include "base/EncodedText.h"
#include "core/source/FetchedManifests.h"
#include "core/source/UpdateUrls.h"
#include "support/PrivateUserDirectories.h"

namespace kelvane::test {
namespace {

const QByteArray kManifest =
    "[update]\r\n"
    "[common_client]\r\n"
    "a.gz=00000000000000000000000000000001::10::00000000000000000000000000000002::5::a.txt\r\n"
    "[bin_win32]\r\n"
    "b.gz=00000000000000000000000000000003::10::00000000000000000000000000000004::5::b.txt\r\n";

// With the source out of reach, the window lists the versions fetched ahead and compares with the kept manifest,
// saying so in its status line; a source that answers is asked as always.
class OfflineWindow : public GuiFixture {
protected:
    PrivateUserDirectories userDirectories;  // a cache home of this test's own
};

TEST_F(OfflineWindow, ComparesWithTheKeptManifestWhenTheSourceCannotBeReached) {
    WriteSettings(QStringLiteral("Platform=3\r\nClient=%1\r\n").arg(InstallDir()));
    const QString baseUrl = SourceBaseUrl(1, Server().HostAndPort());
    FetchedManifests kept;
    ASSERT_TRUE(kept.Usable());
    kept.Keep({baseUrl, QStringLiteral("1234"), QStringLiteral("win32")}, EncodedText{kManifest, TextEncoding::Latin1});
    kept.Keep({baseUrl, QStringLiteral("999"), QStringLiteral("linux_amd64")}, EncodedText{kManifest, TextEncoding::Latin1});
    Server().Stop();

    TForm1& main = CreateMainWindow();
    ChooseSource(1);
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    EXPECT_EQ(main.VersionDirs, (QStringList{QStringLiteral("999"), QStringLiteral("1234")}));
    EXPECT_TRUE(main.Label7->text().startsWith(QStringLiteral("Die Quelle ist nicht erreichbar; die Liste zeigt die "
                                                              "vorab geholten Versionen")))
        << main.Label7->text().toStdString();

    ChooseVersion(1);
    int rows = 0;
    CheckDifference([&](TForm2& list) { rows = static_cast<int>(list.Rows().size()); });
    EXPECT_EQ(rows, 2);
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    EXPECT_TRUE(main.Label7->text().startsWith(
        QStringLiteral("Die Quelle ist nicht erreichbar; verglichen wird mit dem vorab geholten Manifest von 1234")))
        << main.Label7->text().toStdString();
}

}  // namespace
}  // namespace kelvane::test
