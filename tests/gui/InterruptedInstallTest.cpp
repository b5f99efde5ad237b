// An install that a dead process left half renamed is completed by the window before it compares or installs.
#include <QFileInfo>

#include "gui/DifferenceCheck.h"
#include "platform/FileSystem.h"

namespace kelvane::test {
namespace {

const QByteArray kNew = "the new build";

class InterruptedInstall : public DifferenceCheck {
protected:
    // What a process killed between its journal and its first rename leaves: the new a.dll under its hidden pending
    // name, and the journal that names it.
    void PlantInterruptedInstall() {
        Install().Write(QStringLiteral("a.dll"), "the old build");
        Install().Write(QStringLiteral(".a.dll.kelvane-AbC123"), kNew);
        const QByteArray md5 = Md5Text(kNew).toLatin1();
        Install().Write(QStringLiteral(".kelvane/journal"),
                        R"({"steps":[{"from":".a.dll.kelvane-AbC123","to":"a.dll","keep":""}],)"
                        R"("record":{"number":1,"kind":"install","version":"4711","end":"complete","files":[)"
                        R"({"path":"a.dll","existedBefore":true,"kept":false,"exists":true,"size":13,"md5":")" +
                            md5 + R"("}]}})");
        // One row, as the interrupted install left it: once completed, nothing differs.
        ServeManifest("[common_client]\r\na.gz=i::1::" + md5 + "::13::a.dll\r\n");
    }

    QString Notice() const {
        return QStringLiteral("Eine unterbrochene Installation in %1 wurde abgeschlossen: 1 Datei umbenannt.")
            .arg(FileSystem::FullPath(InstallDir()));
    }

    void ExpectCompleted() {
        EXPECT_EQ(Install().Read(QStringLiteral("a.dll")), kNew);
        EXPECT_FALSE(QFileInfo::exists(Install().Path(QStringLiteral(".kelvane/journal"))));
        EXPECT_FALSE(QFileInfo::exists(Install().Path(QStringLiteral(".a.dll.kelvane-AbC123"))));
    }
};

TEST_F(InterruptedInstall, IsCompletedWithAMessageBeforeTheComparison) {
    PlantInterruptedInstall();
    const ShownList shown = Check();
    EXPECT_EQ(messages, QStringList{Notice()});
    ExpectCompleted();
    EXPECT_EQ(shown.marks, QList<bool>{false});  // compared after the rename
    EXPECT_EQ(shown.rows.value(0).value(kColumnLocalMd5), Md5Text(kNew));
}

TEST_F(InterruptedInstall, IsCompletedWithAMessageWhenTheInstallStarts) {
    Install().Write(QStringLiteral("a.dll"), kNew);
    ServeManifest("[common_client]\r\na.gz=i::1::" + Md5Text(kNew).toLatin1() + "::13::a.dll\r\n");
    CheckDifference([&](TForm2& list) {
        // Another process dies half way through its renames while the list is shown.
        PlantInterruptedInstall();
        GuiFixture::Install(list);
    });
    EXPECT_EQ(messages, QStringList{Notice()});
    ExpectCompleted();
}

TEST_F(InterruptedInstall, NothingIsSaidWhenNoneIsWaiting) {
    Install().Write(QStringLiteral("a.dll"), kNew);
    ServeManifest("[common_client]\r\na.gz=i::1::" + Md5Text(kNew).toLatin1() + "::13::a.dll\r\n");
    Check();
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    EXPECT_FALSE(QFileInfo::exists(Install().Path(QStringLiteral(".kelvane"))));  // a comparison writes nothing
}

}  // namespace
}  // namespace kelvane::test
