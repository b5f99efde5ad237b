// The local comparison of the shown difference window: local columns and check marks after the first timer tick.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <cerrno>
#include <cstring>

#include "core/settings/ProgramSettings.h"
#include "gui/DifferenceCheck.h"
#include "platform/FileSystem.h"
#include "support/ReadWatch.h"

namespace kelvane::test {
namespace {

// Root reads any file whatever its permission bits. Dropping the two file-access overrides from this thread's
// effective capabilities makes them count again, so a file that exists but cannot be opened is a real case for
// root too; the permitted set keeps them, so they come back afterwards.
class WithoutFileAccessOverride {
public:
    WithoutFileAccessOverride() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2];
        std::memcpy(lowered, saved_, sizeof lowered);
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~WithoutFileAccessOverride() {
        if (active_) ::syscall(SYS_capset, &header_, saved_);
    }
    WithoutFileAccessOverride(const WithoutFileAccessOverride&) = delete;
    WithoutFileAccessOverride& operator=(const WithoutFileAccessOverride&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

bool CanOpenForReading(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

const QByteArray kHello = "hello";

// One manifest entry for an installed file; the image fields are placeholders the comparison never reads.
QByteArray Entry(const QString& path, const QString& size, const QString& md5) {
    static int next = 0;  // keys must differ even where several entries name the same file
    return "img" + QByteArray::number(++next) + ".gz=i::1::" + md5.toUtf8() + "::" + size.toUtf8() +
           "::" + path.toUtf8() + "\r\n";
}

using LocalComparison = DifferenceCheck;

struct RowCase {
    const char* name;
    QString caption;
    QString targetSize;
    QString targetMd5;
    QString localSize;  // the local columns the row shows afterwards
    QString localMd5;
    bool checked;
};

TEST_F(LocalComparison, FillsTheLocalColumnsAndChecksMissingOrDifferingFiles) {
    // The target is a directory inside the temporary tree, so that "../" has somewhere to lead.
    const QString target = Install().Path("Client");
    const QString outside = Install().Write("secret.dat", kHello);
    Install().Write("Client/same.dat", kHello);
    Install().Write("Client/sub/dir/deep.dat", kHello);
    Install().Write("Client/empty.dat", QByteArray());
    ASSERT_TRUE(QDir().mkpath(target + "/folder.dat"));
    const QString hello = Md5Text(kHello);

    const RowCase cases[] = {
        {"missing", "missing.dat", "5", hello, "", "", true},
        {"same size and digest", "same.dat", "5", hello, "5", hello, false},
        {"nested path", "sub/dir/deep.dat", "5", hello, "5", hello, false},
        {"other size", "same.dat", "6", hello, "5", hello, true},
        {"other digest", "same.dat", "5", kEmptyDigest, "5", hello, true},
        {"digest in capitals", "same.dat", "5", hello.toUpper(), "5", hello, true},
        {"size with a leading zero", "same.dat", "05", hello, "5", hello, true},
        {"size with a blank", "same.dat", " 5", hello, "5", hello, true},
        {"zero-length file", "empty.dat", "0", kEmptyDigest, "0", kEmptyDigest, false},
        {"directory in place of the file", "folder.dat", "0", kEmptyDigest, "", "", true},
        {"path leaving the target", "../secret.dat", "5", hello, "", "", true},
        {"absolute path", outside, "5", hello, "", "", true},
    };
    QByteArray manifest = "[common_client]\r\n";
    QList<QStringList> expectedLocal;
    QList<bool> expectedMarks;
    for (const RowCase& c : cases) {
        manifest += Entry(c.caption, c.targetSize, c.targetMd5);
        expectedLocal << QStringList{c.name, c.localSize, c.localMd5};
        expectedMarks << c.checked;
    }
    ServeManifest(manifest);

    for (const QString& field : {target, target + "/"}) {
        SCOPED_TRACE(field.toStdString());
        Main().Edit1->setText(field);
        const ShownList shown = Check();
        ASSERT_EQ(shown.rows.size(), std::size(cases));
        for (qsizetype i = 0; i < shown.rows.size(); ++i) {
            const QStringList local{cases[i].name, shown.rows[i][kColumnLocalSize], shown.rows[i][kColumnLocalMd5]};
            EXPECT_EQ(local, expectedLocal[i]);
            EXPECT_EQ(shown.marks[i], expectedMarks[i]) << cases[i].name;
        }
        EXPECT_EQ(messages, QStringList());
    }
}

TEST_F(LocalComparison, ATargetThatDoesNotExistChecksEveryRowAndFillsNothing) {
    Install().Write("a.dat", kHello);
    ServeManifest("[common_client]\r\n" + Entry("a.dat", "5", Md5Text(kHello)) + "[bin_win32]\r\n" +
                  Entry("b.dat", "0", kEmptyDigest));
    Main().Edit1->setText(Install().Path("no such directory"));
    const ShownList shown = Check();
    EXPECT_EQ(shown.marks, (QList<bool>{true, true}));
    for (const QStringList& row : shown.rows)
        EXPECT_TRUE(row[kColumnLocalSize].isEmpty() && row[kColumnLocalMd5].isEmpty());
}

// A directory field holding a byte that is not UTF-8 (as read from "Client") is refused with a message naming it,
// even where a directory of that very name exists: Qt's own file classes would name another one.
TEST_F(LocalComparison, ATargetWhoseNameIsNotUtf8IsRefusedWithAMessage) {
    const QByteArray target = QFile::encodeName(InstallDir()) + "/inst_\xff";
    ASSERT_EQ(::mkdir(target.constData(), 0755), 0);
    ServeManifest("[common_client]\r\n" + Entry("a.dat", "5", Md5Text(kHello)));
    Main().Edit1->setText(FileSystem::DecodeName(target));
    const ShownList shown = Check();
    EXPECT_EQ(messages, QStringList{QStringLiteral("Der Pfad \u201e%1\u201c enthält Bytes, die kein UTF-8 sind, und "
                                                   "lässt sich nicht genau verwenden; es wird nichts gelesen und "
                                                   "nichts geschrieben.")
                                        .arg(FileSystem::DecodeName(target))});
    EXPECT_EQ(shown.marks, QList<bool>{false});
    ::rmdir(target.constData());  // a name Qt's own removal could not reach
}

TEST_F(LocalComparison, AFileThatCannotBeOpenedStopsTheWalkWithTheFileOpenMessage) {
    Install().Write("a.dat", kHello);
    const QString locked = Install().Write("b.dat", kHello);
    Install().Write("c.dat", kHello);
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0), 0);
    const QString hello = Md5Text(kHello);
    ServeManifest("[common_client]\r\n" + Entry("a.dat", "5", hello) + Entry("b.dat", "5", hello) + "[bin_win32]\r\n" +
                  Entry("c.dat", "6", hello) + Entry("d.dat", "5", hello));

    WithoutFileAccessOverride restricted;
    if (CanOpenForReading(locked)) GTEST_SKIP() << "this process reads files whatever their permission bits";
    bool stillShown = false;
    const ShownList shown = Check([&](TForm2& window) { stillShown = window.isVisible(); });

    EXPECT_EQ(messages, QStringList{QStringLiteral("Datei %1 kann nicht geöffnet werden. %2")
                                        .arg(FileSystem::FullPath(locked), FileSystem::ErrorText(EACCES))});
    EXPECT_TRUE(stillShown);
    // The rows before keep their results; the failing row and all after it stay as they were made.
    EXPECT_EQ(shown.marks, (QList<bool>{false, false, false, false}));
    ASSERT_EQ(shown.rows.size(), 4);
    EXPECT_EQ(shown.rows[0][kColumnLocalSize], "5");
    EXPECT_EQ(shown.rows[0][kColumnLocalMd5], hello);
    for (int i = 1; i < 4; ++i)
        EXPECT_TRUE(shown.rows[i][kColumnLocalSize].isEmpty() && shown.rows[i][kColumnLocalMd5].isEmpty()) << i;
}

// ---- The walk on a window of its own, with rows set up before the first tick ----

class LocalComparisonWalk : public DifferenceCheck {
protected:
    void SetUp() override {
        DifferenceCheck::SetUp();
        form = std::make_unique<TForm2>();
        group = form->AddGroup("common_client");
    }

    void AddRow(const QString& caption, const QString& size, const QString& md5) {
        form->AddRow(group, ManifestRow{caption, size, md5, "1", "i", caption + ".gz"});
    }

    // Lets the window's timer run the walk once, as the first tick after showing does.
    void RunComparison() {
        form->Timer1->start();
        QElapsedTimer clock;
        clock.start();
        while (form->Timer1->isActive() && clock.elapsed() < 10000)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        ASSERT_FALSE(form->Timer1->isActive());
    }

    std::unique_ptr<TForm2> form;
    int group = 0;
};

TEST_F(LocalComparisonWalk, ARowCheckedBeforeTheWalkStaysChecked) {
    Install().Write("same.dat", kHello);
    AddRow("same.dat", "5", Md5Text(kHello));
    AddRow("same.dat", "5", Md5Text(kHello));
    form->Rows()[0]->setCheckState(kColumnFile, Qt::Checked);
    RunComparison();
    EXPECT_EQ(RowMarks(*form), (QList<bool>{true, false}));
    EXPECT_EQ(form->Rows()[0]->text(kColumnLocalMd5), Md5Text(kHello));
}

TEST_F(LocalComparisonWalk, ReadsTheDirectoryFieldAndTheCaptionsAsTheyAreWhenItRuns) {
    Install().Write("later/renamed.dat", kHello);
    AddRow("original.dat", "5", Md5Text(kHello));
    // Both were changed after the list was built: the walk uses what they hold now.
    Main().Edit1->setText(Install().Path("later"));
    form->Rows()[0]->setText(kColumnFile, "renamed.dat");
    RunComparison();
    EXPECT_EQ(RowMarks(*form), QList<bool>{false});
    EXPECT_EQ(form->Rows()[0]->text(kColumnLocalSize), "5");
}

TEST_F(LocalComparisonWalk, RunsOnceForEachEnabling) {
    AddRow("a.dat", "5", Md5Text(kHello));
    RunComparison();
    EXPECT_EQ(RowMarks(*form), QList<bool>{true});
    // A file that appears later changes nothing until the timer is enabled again.
    Install().Write("a.dat", kHello);
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(form->Rows()[0]->text(kColumnLocalSize).isEmpty());
}

// A later window over unchanged files reads none of them again; with "DigestCache=0" every window reads them.
TEST_F(LocalComparisonWalk, AnotherWalkOverUnchangedFilesReadsThemOnlyWithoutTheCache) {
    Install().Write("a.dat", kHello);
    WaitForNextSecond();  // files changed in the second of the look are not recorded
    ReadWatch reads(InstallDir());
    ASSERT_TRUE(reads.IsValid());
    auto walkInANewWindow = [&] {
        form = std::make_unique<TForm2>();
        group = form->AddGroup("common_client");
        AddRow("a.dat", "5", Md5Text(kHello));
        RunComparison();
        EXPECT_EQ(form->Rows()[0]->text(kColumnLocalMd5), Md5Text(kHello));
        EXPECT_EQ(RowMarks(*form), QList<bool>{false});
        return reads.Drain();
    };
    EXPECT_GT(walkInANewWindow(), 0);
    EXPECT_EQ(walkInANewWindow(), 0);
    Main().SettingsFile->WriteString(kSettingsSection, QStringLiteral("DigestCache"), QStringLiteral("0"));
    EXPECT_GT(walkInANewWindow(), 0);
}

}  // namespace
}  // namespace kelvane::test
