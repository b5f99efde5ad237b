/*
 * Tests for the file helpers: splitting manifest text into lines and writing lines back as
 * CRLF-terminated UTF-8, telling regular files apart, reading lengths, building error messages,
 * writing whole files atomically, preparing pending files that are flushed together and renamed
 * later, sweeping leftover temporaries, keeping undecodable name bytes, and spooling or sizing
 * free space. Most tests work in a TempTree and end by comparing a directory's entries, so any
 * temporary left behind fails the test. Expected messages are assembled with Reason and MessageOf,
 * so they use the same reason table as the code under test. FileSizeLimit and ScopedUmask change
 * process-wide settings only for the block they live in.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/Error.h"
#include "platform/FileSystem.h"
#include "platform/UserDirectories.h"
#include "support/TempTree.h"

namespace kelvane {
namespace {

using test::TempTree;

// Expected messages take their reason from the same ErrorText the code uses: German for the tabled
// errors, the system's text for the rest.
QString Reason(int errorNumber) {
    return FileSystem::ErrorText(errorNumber);
}

// Returns the message of the kelvane Error the action throws; an action that returns normally adds
// a non-fatal failure and yields an empty string, so the comparison that follows fails as well.
// Exceptions of other types are not caught and leave the test.
QString MessageOf(const auto& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.message();
    }
    ADD_FAILURE() << "no error raised";
    return {};
}

// ---- Splitting the manifest body into lines ----

struct SplitCase {
    // Used as the parameterized test's name suffix; the generator at the end of the instantiation
    // converts it from UTF-16.
    const char16_t* name;
    QString text;
    QStringList lines;
};

class SplitIntoLinesTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitIntoLinesTest, EndsLinesAtEveryKindOfBreakAndStopsAtNul) {
    // Each case fixes the exact list, including whether a trailing break adds an empty last line.
    EXPECT_EQ(FileSystem::SplitIntoLines(GetParam().text), GetParam().lines);
}

// The manifest copy's bytes come from one pass over the body; they must be those of its lines one by one.
TEST_P(SplitIntoLinesTest, ContentInOnePassIsTheLinesEncodedOneByOne) {
    // Any case the single pass splits differently from SplitIntoLines, such as text after a NUL or
    // a surrogate half next to a break, shows up as differing bytes.
    EXPECT_EQ(FileSystem::TextLinesContentOf(GetParam().text),
              FileSystem::TextLinesContent(FileSystem::SplitIntoLines(GetParam().text)));
}

// Worked cases: "a\r\nb\r\n" gives two lines with no empty third; "\r\n" alone gives one empty
// line; "a\n\rb" gives three, because LF followed by CR is two breaks while CR followed by LF is
// one. The first NUL ends the text even when a break follows it. fromUtf16 with an explicit length
// keeps the NUL inside the string.
INSTANTIATE_TEST_SUITE_P(
    Breaks, SplitIntoLinesTest,
    ::testing::Values(
        SplitCase{u"Empty", u""_qs, {}}, SplitCase{u"NoBreak", u"a"_qs, {u"a"_qs}},
        SplitCase{u"CrLf", u"a\r\nb"_qs, {u"a"_qs, u"b"_qs}}, SplitCase{u"Lf", u"a\nb"_qs, {u"a"_qs, u"b"_qs}},
        SplitCase{u"CrAlone", u"a\rb"_qs, {u"a"_qs, u"b"_qs}},
        SplitCase{u"TrailingCrLfAddsNoLine", u"a\r\nb\r\n"_qs, {u"a"_qs, u"b"_qs}},
        SplitCase{u"TrailingLfAddsNoLine", u"a\n"_qs, {u"a"_qs}},
        SplitCase{u"TrailingCrAddsNoLine", u"a\r"_qs, {u"a"_qs}}, SplitCase{u"OnlyABreak", u"\r\n"_qs, {u""_qs}},
        SplitCase{u"EmptyLineBetween", u"a\r\n\r\nb"_qs, {u"a"_qs, u""_qs, u"b"_qs}},
        SplitCase{u"LfThenCrAreTwoBreaks", u"a\n\rb"_qs, {u"a"_qs, u""_qs, u"b"_qs}},
        SplitCase{u"MixedBreaks", u"a\nb\r\nc\rd"_qs, {u"a"_qs, u"b"_qs, u"c"_qs, u"d"_qs}},
        SplitCase{u"NulEndsTheText", QString::fromUtf16(u"a\nb\0c\nd", 8), {u"a"_qs, u"b"_qs}},
        SplitCase{u"NulAtTheStart", QString::fromUtf16(u"\0a\nb", 4), {}},
        SplitCase{u"NulAfterCr", QString::fromUtf16(u"a\r\0\nb", 5), {u"a"_qs}},
        SplitCase{u"BlanksKept", u" a \t\n"_qs, {u" a \t"_qs}},
        SplitCase{u"NotAscii", u"\u00e4\U0001F600\r\n\u2028x"_qs, {u"\u00e4\U0001F600"_qs, u"\u2028x"_qs}},
        SplitCase{u"ByteOrderMarkInside", u"\ufeffa\n\ufeffb"_qs, {u"\ufeffa"_qs, u"\ufeffb"_qs}},
        // Halves of a surrogate pair that a break parts, and one alone at each end.
        SplitCase{u"HalvesOfAPairParted",
                  QString::fromUtf16(u"a\xd83d\r\n\xde00"
                                     u"b\xd83d",
                                     7),
                  {QString::fromUtf16(u"a\xd83d", 2), QString::fromUtf16(u"\xde00"
                                                                         u"b\xd83d",
                                                                         3)}},
        SplitCase{u"LowHalfFirst", QString::fromUtf16(u"\xde00\n", 2), {QString::fromUtf16(u"\xde00", 1)}}),
    [](const auto& info) { return QString::fromUtf16(info.param.name).toStdString(); });

// ---- Writing text lines ----

TEST(WriteTextLinesTest, EndsEveryLineWithCrLfInUtf8WithoutByteOrderMark) {
    // Every line, the empty last one included, ends in CRLF, so the file ends with two of them;
    // non-ASCII letters appear as their UTF-8 bytes with nothing in front of the first line.
    TempTree tree;
    FileSystem::WriteTextLines(tree.Path(u"Kelvane.tmp"_qs), {u"[common_client]"_qs, u"größe=1"_qs, u""_qs});
    EXPECT_EQ(tree.Read(u"Kelvane.tmp"_qs), QByteArray("[common_client]\r\ngr\xC3\xB6\xC3\x9F"
                                                       "e=1\r\n\r\n"));
}

// Passing no lines must still truncate: the twelve old bytes are gone and the file has length
// zero.
TEST(WriteTextLinesTest, NoLinesGiveAnEmptyFileReplacingTheOldOne) {
    TempTree tree;
    tree.Write(u"Kelvane.tmp"_qs, "old manifest");
    FileSystem::WriteTextLines(tree.Path(u"Kelvane.tmp"_qs), {});
    EXPECT_EQ(tree.Read(u"Kelvane.tmp"_qs), QByteArray());
}

TEST(WriteTextLinesTest, FailureKeepsTheOldCopy) {
    TempTree tree;
    tree.Write(u"Kelvane.tmp"_qs, "old manifest");
    // About 102 bytes have to be written, more than the 16 the scoped limit allows, so the write
    // must throw, and afterwards the old content must still read back unchanged.
    const test::FileSizeLimit limit(16);
    EXPECT_THROW(FileSystem::WriteTextLines(tree.Path(u"Kelvane.tmp"_qs), {QString(100, u'x')}), Error);
    EXPECT_EQ(tree.Read(u"Kelvane.tmp"_qs), QByteArray("old manifest"));
}

// ---- Existence ----

TEST(IsRegularFileTest, TellsFilesFromEverythingElse) {
    TempTree tree;
    tree.Write(u"file.dll"_qs, "x");
    tree.Write(u"empty.dll"_qs, "");
    QDir(tree.Root()).mkdir(u"dir"_qs);
    // QFile::link makes symbolic links; the dangling one points at a name that never exists.
    ASSERT_TRUE(QFile::link(tree.Path(u"file.dll"_qs), tree.Path(u"link-to-file"_qs)));
    ASSERT_TRUE(QFile::link(tree.Path(u"dir"_qs), tree.Path(u"link-to-dir"_qs)));
    ASSERT_TRUE(QFile::link(tree.Path(u"gone"_qs), tree.Path(u"dangling"_qs)));

    EXPECT_TRUE(FileSystem::IsRegularFile(tree.Path(u"file.dll"_qs)));
    EXPECT_TRUE(FileSystem::IsRegularFile(tree.Path(u"empty.dll"_qs)));
    // Links are followed: a link to a file counts, while links to a directory or to nothing do
    // not.
    EXPECT_TRUE(FileSystem::IsRegularFile(tree.Path(u"link-to-file"_qs)));
    EXPECT_FALSE(FileSystem::IsRegularFile(tree.Path(u"dir"_qs)));
    EXPECT_FALSE(FileSystem::IsRegularFile(tree.Path(u"link-to-dir"_qs)));
    EXPECT_FALSE(FileSystem::IsRegularFile(tree.Path(u"dangling"_qs)));
    EXPECT_FALSE(FileSystem::IsRegularFile(tree.Path(u"missing"_qs)));
    // A path through a regular file gives false rather than an error.
    EXPECT_FALSE(FileSystem::IsRegularFile(tree.Path(u"file.dll/below"_qs)));
    EXPECT_FALSE(FileSystem::IsRegularFile(QString()));
}

// ---- Length ----

TEST(FileLengthTest, IsTheNumberOfBytes) {
    TempTree tree;
    // TempTree::Write returns the full path of what it wrote, which is passed straight to
    // FileLength.
    EXPECT_EQ(FileSystem::FileLength(tree.Write(u"a.bin"_qs, QByteArray(12345, 'a'))), 12345);
    EXPECT_EQ(FileSystem::FileLength(tree.Write(u"empty.bin"_qs, "")), 0);
}

TEST(FileLengthTest, MissingFileFailsWithTheOpenMessageNamingTheFullPath) {
    TempTree tree;
    const QString path = tree.Path(u"bin/missing.dll"_qs);
    // The open failure format is "Datei <path> kann nicht geöffnet werden. " followed by the
    // reason.
    EXPECT_EQ(MessageOf([&] { FileSystem::FileLength(path); }),
              u"Datei "_qs + path + u" kann nicht geöffnet werden. "_qs + Reason(ENOENT));
}

TEST(FileLengthTest, RelativePathIsNamedInFull) {
    TempTree tree;
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(tree.Root()));
    // The current directory is put back before the expectation runs, so a failure here leaves no
    // changed working directory for later tests.
    const QString message = MessageOf([] { FileSystem::FileLength(u"missing.dll"_qs); });
    QDir::setCurrent(previous);
    // A relative argument still appears in the message as the absolute path it resolves to.
    EXPECT_EQ(message, u"Datei "_qs + QDir(tree.Root()).absoluteFilePath(u"missing.dll"_qs) +
                           u" kann nicht geöffnet werden. "_qs + Reason(ENOENT));
}

// Opening a directory as a file must fail with EISDIR, not report the directory's size.
TEST(FileLengthTest, DirectoryCannotBeOpenedAsAFile) {
    TempTree tree;
    EXPECT_EQ(MessageOf([&] { FileSystem::FileLength(tree.Root()); }),
              u"Datei "_qs + tree.Root() + u" kann nicht geöffnet werden. "_qs + Reason(EISDIR));
}

TEST(FileLengthTest, FifoDoesNotHangAndHasNoLength) {
    TempTree tree;
    const QString path = tree.Path(u"fifo"_qs);
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
    // Opening a FIFO must not block waiting for a writer; the test hangs if it does, and the
    // length comes back as 0.
    EXPECT_EQ(FileSystem::FileLength(path), 0);
}

// ---- Reasons ----

// The common errors speak German whatever the locale; the rest keep the system's own text.
struct ReasonCase {
    // Test name suffix, passed through unchanged by the generator.
    const char* name;
    int errorNumber;
    const char* german;
};

class GermanReasonTest : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(GermanReasonTest, IsTheTableText) {
    // The German text is compared byte for byte after UTF-8 decoding, so umlauts in the table have
    // to match exactly.
    EXPECT_EQ(FileSystem::ErrorText(GetParam().errorNumber), QString::fromUtf8(GetParam().german));
}

INSTANTIATE_TEST_SUITE_P(
    Errors, GermanReasonTest,
    ::testing::Values(ReasonCase{"NoSuchFile", ENOENT, "Datei oder Verzeichnis nicht gefunden"},
                      ReasonCase{"PermissionDenied", EACCES, "Keine Berechtigung"},
                      ReasonCase{"ReadOnlyFileSystem", EROFS, "Das Dateisystem ist nur lesbar"},
                      ReasonCase{"NoSpace", ENOSPC, "Auf dem Gerät ist kein Speicherplatz mehr frei"},
                      ReasonCase{"QuotaExceeded", EDQUOT, "Das Kontingent (Quota) an Speicherplatz ist erschöpft"},
                      ReasonCase{"NotADirectory", ENOTDIR, "Ist kein Verzeichnis"},
                      ReasonCase{"IsADirectory", EISDIR, "Ist ein Verzeichnis"},
                      ReasonCase{"TooManyOpenFiles", EMFILE, "Zu viele offene Dateien"},
                      ReasonCase{"FileTooLarge", EFBIG, "Die Datei ist zu groß"},
                      ReasonCase{"Busy", EBUSY, "Das Gerät oder die Ressource ist belegt"},
                      ReasonCase{"TextFileBusy", ETXTBSY, "Die Programmdatei wird gerade ausgeführt"},
                      ReasonCase{"InputOutput", EIO, "Ein- oder Ausgabefehler"},
                      ReasonCase{"NameTooLong", ENAMETOOLONG, "Der Dateiname ist zu lang"},
                      ReasonCase{"TooManyLinks", EMLINK, "Zu viele Verknüpfungen"}),
    [](const ::testing::TestParamInfo<ReasonCase>& info) { return std::string(info.param.name); });

TEST(GermanReasonTest, AnErrorOutsideTheTableKeepsTheSystemsText) {
    // EPROTO has no German entry, so the expected text is strerror's output, decoded from the
    // local 8-bit encoding.
    EXPECT_EQ(FileSystem::ErrorText(EPROTO), QString::fromLocal8Bit(std::strerror(EPROTO)));
}

TEST(OpenForReadingErrorTest, HasTheFrameworkFormat) {
    // Same format as FileLength's open failure, with the path kept as given.
    EXPECT_EQ(FileSystem::OpenForReadingError(u"/opt/client/a.dll"_qs, EACCES),
              u"Datei /opt/client/a.dll kann nicht geöffnet werden. "_qs + Reason(EACCES));
}

// ---- Directories ----

TEST(CreateDirectoryPathTest, CreatesEveryMissingLevel) {
    TempTree tree;
    EXPECT_TRUE(FileSystem::CreateDirectoryPath(tree.Path(u"a/b/c"_qs)));
    EXPECT_TRUE(QFileInfo(tree.Path(u"a/b/c"_qs)).isDir());
    // Calling it again on a path that already exists still returns true.
    EXPECT_TRUE(FileSystem::CreateDirectoryPath(tree.Path(u"a/b"_qs)));
}

TEST(CreateDirectoryPathTest, FailureIsOnlyReportedByTheResult) {
    TempTree tree;
    tree.Write(u"file"_qs, "x");
    // Creating below a regular file fails; so does asking for a directory where a file already
    // sits, and an empty path. None of these throw, and the file is left as it was.
    EXPECT_FALSE(FileSystem::CreateDirectoryPath(tree.Path(u"file/sub"_qs)));
    EXPECT_FALSE(FileSystem::CreateDirectoryPath(tree.Path(u"file"_qs)));
    EXPECT_FALSE(FileSystem::CreateDirectoryPath(QString()));
    EXPECT_EQ(tree.Read(u"file"_qs), QByteArray("x"));
}

// ---- Atomic whole-file writes ----

class WriteFileAtomicallyTest : public ::testing::Test {
protected:
    // The bin directory is not created here; each test either makes it or deliberately leaves it
    // missing.
    QString Target() const { return tree.Path(u"bin/client.dll"_qs); }
    void ExpectOnlyEntries(const QString& dir, const QStringList& names) const {
        // Any entry besides the listed names, such as a leftover temporary, makes this fail.
        EXPECT_EQ(tree.Entries(dir), names) << "a temporary file was left behind";
    }

    TempTree tree;
};

TEST_F(WriteFileAtomicallyTest, CreatesANewFile) {
    QDir(tree.Root()).mkdir(u"bin"_qs);
    // With bin present but no client.dll, the write creates it and leaves only that one entry.
    FileSystem::WriteFileAtomically(Target(), "new content");
    EXPECT_EQ(tree.Read(u"bin/client.dll"_qs), QByteArray("new content"));
    ExpectOnlyEntries(u"bin"_qs, {u"client.dll"_qs});
}

TEST_F(WriteFileAtomicallyTest, ReplacesTheWholeOldContent) {
    tree.Write(u"bin/client.dll"_qs, QByteArray(5000, 'o'));
    // Shorter content must replace the file entirely: 5000 bytes of 'o' followed by "short" must
    // read back exactly "short", and empty content gives an empty file.
    FileSystem::WriteFileAtomically(Target(), "short");
    EXPECT_EQ(tree.Read(u"bin/client.dll"_qs), QByteArray("short"));
    FileSystem::WriteFileAtomically(Target(), "");
    EXPECT_EQ(tree.Read(u"bin/client.dll"_qs), QByteArray());
    ExpectOnlyEntries(u"bin"_qs, {u"client.dll"_qs});
}

struct NewFileModeCase {
    const char* name;
    QByteArray content;
    // Permission bits expected for a newly created file with that content.
    mode_t mode;
};

class NewFileModeTest : public ::testing::TestWithParam<NewFileModeCase> {};

TEST_P(NewFileModeTest, NewFileGetsItsModeFromTheContentWhateverTheUmask) {
    TempTree tree;
    // Under umask 0077 a plain create would give 0600, so 0644 or 0755 shows the mode is set
    // explicitly. Content starting with the seven-byte "\x7f" "ELF" header or with "#!" gets 0755;
    // a three-byte "\x7f" "EL", a "#" without "!", or empty content gets 0644.
    const test::ScopedUmask umask(0077);
    FileSystem::WriteFileAtomically(tree.Path(u"file"_qs), GetParam().content);
    EXPECT_EQ(tree.Mode(u"file"_qs), GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(Contents, NewFileModeTest,
                         ::testing::Values(NewFileModeCase{"Data", "data", 0644}, NewFileModeCase{"Empty", "", 0644},
                                           NewFileModeCase{"Elf",
                                                           QByteArray("\x7f"
                                                                      "ELF\x02\x01\x01",
                                                                      7),
                                                           0755},
                                           NewFileModeCase{"Script", "#!/bin/sh\nexit 0\n", 0755},
                                           NewFileModeCase{"HalfElfHeader",
                                                           "\x7f"
                                                           "EL",
                                                           0644},
                                           NewFileModeCase{"HashWithoutBang", "# comment", 0644}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriteFileAtomicallyTest, ReplacedFileKeepsItsPermissionBits) {
    const QString path = tree.Write(u"bin/client.dll"_qs, "old");
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0600), 0);
    // An existing 0600 file stays 0600 even though this content would make a new file 0755.
    FileSystem::WriteFileAtomically(path, QByteArray("\x7f"
                                                     "ELF",
                                                     4));
    EXPECT_EQ(tree.Mode(u"bin/client.dll"_qs), 0600u);

    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0750), 0);
    // The reverse case: a 0750 file keeps its execute bits when plain data is written over it.
    FileSystem::WriteFileAtomically(path, "plain data");
    EXPECT_EQ(tree.Mode(u"bin/client.dll"_qs), 0750u);
}

TEST_F(WriteFileAtomicallyTest, SymbolicLinkIsReplacedAndItsTargetLeftAlone) {
    const QString outside = tree.Write(u"outside/lib.so.1"_qs, "shared");
    QDir(tree.Root()).mkdir(u"bin"_qs);
    ASSERT_TRUE(QFile::link(outside, Target()));
    // The link itself is replaced by a regular file; the file it pointed to outside bin is not
    // written through.
    FileSystem::WriteFileAtomically(Target(), "replaced");
    EXPECT_FALSE(QFileInfo(Target()).isSymLink());
    EXPECT_EQ(tree.Read(u"bin/client.dll"_qs), QByteArray("replaced"));
    EXPECT_EQ(tree.Read(u"outside/lib.so.1"_qs), QByteArray("shared"));
}

TEST_F(WriteFileAtomicallyTest, VeryLongNameStillGetsATemporaryFile) {
    // On file systems that limit names to 255 bytes, nothing can be added to this name; the write
    // must still succeed and leave only this one entry.
    const QString name(255, u'n');
    FileSystem::WriteFileAtomically(tree.Path(name), "x");
    EXPECT_EQ(tree.Read(name), QByteArray("x"));
    ExpectOnlyEntries(QString(), {name});
}

TEST_F(WriteFileAtomicallyTest, FailureHalfWayKeepsTheOldFileAndLeavesNoTemporary) {
    tree.Write(u"bin/client.dll"_qs, "old content");
    QString message;
    {
        // A 1 MiB write runs into the 64 KiB scoped limit part way through, failing with EFBIG;
        // the limit ends with the block, before the checks run.
        const test::FileSizeLimit limit(64 * 1024);
        message = MessageOf([&] { FileSystem::WriteFileAtomically(Target(), QByteArray(1024 * 1024, 'n')); });
    }
    // Write failures use the "kann nicht erstellt werden" form, naming the destination rather than
    // any temporary.
    EXPECT_EQ(message, u"Datei "_qs + Target() + u" kann nicht erstellt werden. "_qs + Reason(EFBIG));
    EXPECT_EQ(tree.Read(u"bin/client.dll"_qs), QByteArray("old content"));
    ExpectOnlyEntries(u"bin"_qs, {u"client.dll"_qs});
}

TEST_F(WriteFileAtomicallyTest, DirectoryInTheWayIsLeftAlone) {
    tree.Write(u"bin/client.dll/inside"_qs, "kept");
    // A directory at the destination gives EISDIR, and its contents are not touched.
    EXPECT_EQ(MessageOf([&] { FileSystem::WriteFileAtomically(Target(), "new"); }),
              u"Datei "_qs + Target() + u" kann nicht erstellt werden. "_qs + Reason(EISDIR));
    EXPECT_EQ(tree.Read(u"bin/client.dll/inside"_qs), QByteArray("kept"));
    ExpectOnlyEntries(u"bin"_qs, {u"client.dll"_qs});
}

TEST_F(WriteFileAtomicallyTest, FileInPlaceOfTheDirectoryFailsNamingTheDestination) {
    tree.Write(u"bin"_qs, "a file, not a directory");
    // A regular file named bin where the directory should be gives ENOTDIR, and that file keeps
    // its bytes.
    EXPECT_EQ(MessageOf([&] { FileSystem::WriteFileAtomically(Target(), "new"); }),
              u"Datei "_qs + Target() + u" kann nicht erstellt werden. "_qs + Reason(ENOTDIR));
    EXPECT_EQ(tree.Read(u"bin"_qs), QByteArray("a file, not a directory"));
}

TEST_F(WriteFileAtomicallyTest, MissingDirectoryFails) {
    // A missing bin gives ENOENT; the write does not create the directory.
    EXPECT_EQ(MessageOf([&] { FileSystem::WriteFileAtomically(Target(), "new"); }),
              u"Datei "_qs + Target() + u" kann nicht erstellt werden. "_qs + Reason(ENOENT));
    // The root stays empty, so neither bin nor a temporary was made.
    ExpectOnlyEntries(QString(), {});
}

TEST_F(WriteFileAtomicallyTest, TryReportsTheReasonInsteadOfRaising) {
    tree.Write(u"bin"_qs, "file");
    // The Try form returns only the reason text, without the "Datei ..." prefix, and nullopt on
    // success.
    EXPECT_EQ(FileSystem::TryWriteFileAtomically(Target(), "x"), Reason(ENOTDIR));
    EXPECT_EQ(FileSystem::TryWriteFileAtomically(tree.Path(u"ok"_qs), "x"), std::nullopt);
}

// ---- Pending files: written now, flushed together, renamed later ----

class PendingFileTest : public WriteFileAtomicallyTest {};

TEST_F(PendingFileTest, DestinationChangesOnlyOnCommit) {
    tree.Write(u"bin/client.dll"_qs, "old");
    // The pending write puts its bytes in a temporary in the destination's own directory, so bin
    // holds two entries until the commit.
    FileSystem::PendingFile pending = FileSystem::WritePendingFile(Target(), "new");
    EXPECT_EQ(tree.Read(u"bin/client.dll"_qs), QByteArray("old"));
    EXPECT_EQ(QFileInfo(pending.TemporaryPath()).path(), tree.Path(u"bin"_qs));
    EXPECT_EQ(tree.Entries(u"bin"_qs).size(), 2);

    std::vector<FileSystem::PendingFile> files;
    files.push_back(std::move(pending));
    // Flushing alone leaves the destination at its old content; only Commit replaces it.
    FileSystem::FlushPendingFiles(files);
    EXPECT_EQ(tree.Read(u"bin/client.dll"_qs), QByteArray("old"));
    files[0].Commit();
    EXPECT_TRUE(files[0].IsCommitted());
    EXPECT_EQ(tree.Read(u"bin/client.dll"_qs), QByteArray("new"));
    ExpectOnlyEntries(u"bin"_qs, {u"client.dll"_qs});
}

TEST_F(PendingFileTest, DroppingWithoutCommitRemovesTheTemporaryAndKeepsTheOldFile) {
    tree.Write(u"bin/client.dll"_qs, "old");
    {
        FileSystem::PendingFile first = FileSystem::WritePendingFile(Target(), "first");
        FileSystem::PendingFile second = FileSystem::WritePendingFile(tree.Path(u"bin/other.dll"_qs), "second");
        // Move assignment drops the temporary first held; the two entries left are client.dll and
        // second's temporary.
        first = std::move(second);  // the overwritten one drops its temporary at once
        EXPECT_EQ(tree.Entries(u"bin"_qs).size(), 2);
        std::vector<FileSystem::PendingFile> moved;
        // When the vector goes out of scope it removes second's temporary; the moved-from first
        // removes nothing, so no name is removed twice.
        moved.push_back(std::move(first));  // a moved-from file owns nothing
    }
    EXPECT_EQ(tree.Read(u"bin/client.dll"_qs), QByteArray("old"));
    ExpectOnlyEntries(u"bin"_qs, {u"client.dll"_qs});
}

TEST_F(PendingFileTest, GetsThePermissionBitsOfTheAtomicWrite) {
    // Pending files follow the atomic write's mode rules under umask 0077: an existing 0600 file
    // keeps 0600 even for script content, new scripts and "\x7f" "ELF" files get 0755, and new
    // data gets 0644.
    const test::ScopedUmask umask(0077);
    const QString kept = tree.Write(u"bin/kept"_qs, "old");
    ASSERT_EQ(::chmod(QFile::encodeName(kept).constData(), 0600), 0);
    const struct {
        QString name;
        QByteArray content;
        mode_t mode;
    } cases[] = {
        {u"bin/kept"_qs, "#!/bin/sh\n", 0600},
        {u"bin/script"_qs, "#!/bin/sh\n", 0755},
        {u"bin/program"_qs,
         QByteArray("\x7f"
                    "ELF\x02",
                    5),
         0755},
        {u"bin/data"_qs, "data", 0644},
    };
    std::vector<FileSystem::PendingFile> files;
    // All four temporaries are written before one flush and then committed one by one.
    for (const auto& c : cases) files.push_back(FileSystem::WritePendingFile(tree.Path(c.name), c.content));
    FileSystem::FlushPendingFiles(files);
    for (FileSystem::PendingFile& file : files) file.Commit();
    for (const auto& c : cases) {
        EXPECT_EQ(tree.Read(c.name), c.content) << c.name.toStdString();
        EXPECT_EQ(tree.Mode(c.name), c.mode) << c.name.toStdString();
    }
}

TEST_F(PendingFileTest, FailedWriteRaisesTheFileMessageAndLeavesNoTemporary) {
    tree.Write(u"bin/client.dll"_qs, "old content");
    QString message;
    {
        const test::FileSizeLimit limit(64 * 1024);
        // Same limit as the atomic write test: the failure throws the destination's create message
        // and removes the partly written temporary.
        message = MessageOf([&] { FileSystem::WritePendingFile(Target(), QByteArray(1024 * 1024, 'n')); });
    }
    EXPECT_EQ(message, u"Datei "_qs + Target() + u" kann nicht erstellt werden. "_qs + Reason(EFBIG));
    EXPECT_EQ(tree.Read(u"bin/client.dll"_qs), QByteArray("old content"));
    ExpectOnlyEntries(u"bin"_qs, {u"client.dll"_qs});
}

// Something put in the destination's place between the write and the rename is left alone.
TEST_F(PendingFileTest, FailedCommitRemovesTheTemporary) {
    QDir(tree.Root()).mkdir(u"bin"_qs);
    FileSystem::PendingFile pending = FileSystem::WritePendingFile(Target(), "new");
    // The directory appears after the temporary was written, so the failure only shows at the
    // rename.
    tree.Write(u"bin/client.dll/inside"_qs, "kept");
    // The commit throws EISDIR, leaves the directory and its contents alone, and removes its own
    // temporary.
    EXPECT_EQ(MessageOf([&] { pending.Commit(); }),
              u"Datei "_qs + Target() + u" kann nicht erstellt werden. "_qs + Reason(EISDIR));
    EXPECT_FALSE(pending.IsCommitted());
    EXPECT_EQ(tree.Read(u"bin/client.dll/inside"_qs), QByteArray("kept"));
    ExpectOnlyEntries(u"bin"_qs, {u"client.dll"_qs});
}

TEST_F(PendingFileTest, FlushSkipsCommittedFilesAndCoversSeveralDirectories) {
    std::vector<FileSystem::PendingFile> files;
    files.push_back(FileSystem::WritePendingFile(tree.Path(u"a"_qs), "a"));
    QDir(tree.Root()).mkpath(u"x/y"_qs);
    files.push_back(FileSystem::WritePendingFile(tree.Path(u"x/y/b"_qs), "b"));
    // Committing the first before the flush checks that the flush skips it; the two files also lie
    // in different directories.
    files[0].Commit();
    FileSystem::FlushPendingFiles(files);
    files[1].Commit();
    // With every file committed, this second flush has nothing left to do and must not fail.
    FileSystem::FlushPendingFiles(files);  // nothing left to flush
    EXPECT_EQ(tree.Read(u"a"_qs), QByteArray("a"));
    EXPECT_EQ(tree.Read(u"x/y/b"_qs), QByteArray("b"));
    ExpectOnlyEntries(u"x/y"_qs, {u"b"_qs});
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

using namespace Qt::StringLiterals;

class UnnamedPendingFileTest : public ::testing::Test {
protected:
    // Each test gets its own temporary tree, removed with the fixture.
    test::TempTree tree;
};

// Where the file system allows it, a pending file has no name at all until its commit, so a crash before the
// commit leaves nothing in the installation; written piece by piece, it gets the bits of the atomic write.
TEST_F(UnnamedPendingFileTest, HasNoNameUntilItsCommit) {
    tree.Write(u"bin/old.dll"_s, "old");
    FileSystem::PendingFile replacing = FileSystem::PendingFile::Open(tree.Path(u"bin/old.dll"_s));
    FileSystem::PendingFile fresh = FileSystem::PendingFile::Open(tree.Path(u"bin/tool"_s));
    // Both files are already open when the check runs; the skip only happens when the file system
    // cannot keep an unnamed file.
    if (!replacing.IsUnnamed()) GTEST_SKIP() << "this file system keeps no unnamed files";
    // Writes can come in pieces; the two calls together give the three bytes checked after the
    // commit.
    replacing.Write("ne", 2);
    replacing.Write("w", 1);
    fresh.Write("#!/bin/sh\n", 10);
    fresh.Finish();
    // An unnamed pending file reports an empty temporary path, and bin shows only the old file
    // until the commit.
    EXPECT_TRUE(replacing.TemporaryPath().isEmpty());
    EXPECT_EQ(tree.Entries(u"bin"_s), QStringList{u"old.dll"_s});

    std::vector<FileSystem::PendingFile> files;
    files.push_back(std::move(replacing));
    files.push_back(std::move(fresh));
    FileSystem::FlushPendingFiles(files);
    for (FileSystem::PendingFile& file : files) file.Commit();
    EXPECT_EQ(tree.Read(u"bin/old.dll"_s), QByteArray("new"));
    EXPECT_EQ(tree.Read(u"bin/tool"_s), QByteArray("#!/bin/sh\n"));
    // Only the permission bits are compared; "#!" content gives 0755 here as it does for the
    // atomic write.
    EXPECT_EQ(tree.Mode(u"bin/tool"_s) & 0777, 0755u);
    EXPECT_EQ(tree.Entries(u"bin"_s), (QStringList{u"old.dll"_s, u"tool"_s}));

    {
        // Dropped without a commit, this file must change neither old.dll's content nor the
        // directory's entries.
        const FileSystem::PendingFile dropped = FileSystem::WritePendingFile(
            tree.Path(u"bin/old.dll"_s), "dropped", FileSystem::PendingNaming::UnnamedWherePossible);
    }
    EXPECT_EQ(tree.Read(u"bin/old.dll"_s), QByteArray("new"));
    EXPECT_EQ(tree.Entries(u"bin"_s), (QStringList{u"old.dll"_s, u"tool"_s}));
}

TEST_F(UnnamedPendingFileTest, ACommitOverADirectoryFailsAndLeavesNothing) {
    tree.Write(u"bin/client.dll/inside"_s, "kept");
    QString message;
    try {
        FileSystem::PendingFile file = FileSystem::PendingFile::Open(tree.Path(u"bin/x"_s));
        file.Write("x", 1);
        // Renaming the directory onto the target's name puts a directory where the commit will
        // land.
        QDir(tree.Root()).rename(u"bin/client.dll"_s, u"bin/x"_s);
        file.Commit();
    } catch (const Error& error) {
        message = error.message();
    }
    // Only the message's fixed part is checked, since the path it names is not built here.
    EXPECT_TRUE(message.contains(u"kann nicht erstellt werden."_s)) << message.toStdString();
    // Afterwards bin holds only the moved directory with its file; nothing from the failed commit
    // remains.
    EXPECT_EQ(tree.Entries(u"bin"_s), QStringList{u"x"_s});
    EXPECT_EQ(tree.Read(u"bin/x/inside"_s), QByteArray("kept"));
}

// Only regular files named like a pending file of ours go; everything else in the directory stays.
TEST(RemoveStalePendingFiles, RemovesOnlyOurLeftovers) {
    test::TempTree tree;
    // Stale names are "." + original name + ".kelvane-" + six letters or digits. Each kept name
    // breaks that shape once: no leading dot, no original name, three characters, an extra suffix,
    // or a "!" among the six.
    const QStringList stale = {u".client.dll.kelvane-Ab12Cd"_s, u".x.kelvane-000000"_s};
    const QStringList kept = {u"client.dll"_s,       u".client.dll"_s,     u".client.dll.kelvane-abc"_s,
                              u"a.kelvane-Ab12Cd"_s, u".kelvane-Ab12Cd"_s, u".x.kelvane-Ab12Cd.bak"_s,
                              u".x.kelvane-Ab!2Cd"_s};
    for (const QString& name : stale + kept) tree.Write(u"lib/"_s + name, "x");
    // A directory with a matching name is not a regular file, so the sweep leaves it alone.
    QDir(tree.Root()).mkpath(u"lib/.d.kelvane-Ab12Cd"_s);  // a directory of that name is not ours
    // The sweep returns how many entries it removed: the two stale files.
    EXPECT_EQ(FileSystem::RemoveStalePendingFiles(tree.Path(u"lib"_s)), 2);
    QStringList expected = kept;
    expected << u".d.kelvane-Ab12Cd"_s;
    expected.sort();
    EXPECT_EQ(tree.Entries(u"lib"_s), expected);
    // A missing directory gives 0 rather than an error.
    EXPECT_EQ(FileSystem::RemoveStalePendingFiles(tree.Path(u"missing"_s)), 0);
}

// A named pending file carries its owner's process id and start time: the sweep leaves it while that process runs
// (this one here), and removes it once the process has ended or its id belongs to a later process.
TEST(RemoveStalePendingFiles, LeavesThePendingFilesOfARunningProcess) {
    test::TempTree tree;
    QDir(tree.Root()).mkpath(u"lib"_s);
    const FileSystem::PendingFile live = FileSystem::WritePendingFile(tree.Path(u"lib/a.dll"_s), "live");
    const QString liveName = QFileInfo(live.TemporaryPath()).fileName();
    // A named temporary carries the writer's pid, a start-time number and six random characters;
    // the first capture is that start-time number, reused below to build foreign names.
    const QRegularExpression marked(
        QStringLiteral("^\\.a\\.dll\\.kelvane-%1-([0-9]+)-[A-Za-z0-9]{6}$").arg(::getpid()));
    const QRegularExpressionMatch match = marked.match(liveName);
    ASSERT_TRUE(match.hasMatch()) << liveName.toStdString();

    // The child exits at once and is reaped, so its pid belongs to a process that has ended.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const QString ofEndedProcess = QStringLiteral(".b.dll.kelvane-%1-%2-Ab12Cd").arg(ended).arg(match.captured(1));
    // Same pid as this process but a start time one greater, so the name matches a pid that is
    // running yet a start time that is not this process's.
    const QString ofEarlierOwnerOfMyId =
        QStringLiteral(".c.dll.kelvane-%1-%2-Ab12Cd").arg(::getpid()).arg(match.captured(1).toULongLong() + 1);
    tree.Write(u"lib/"_s + ofEndedProcess, "x");
    tree.Write(u"lib/"_s + ofEarlierOwnerOfMyId, "x");

    // Both foreign names go, while the live temporary of this still-running process stays.
    EXPECT_EQ(FileSystem::RemoveStalePendingFiles(tree.Path(u"lib"_s)), 2);
    EXPECT_EQ(tree.Entries(u"lib"_s), QStringList{liveName});
}

// An atomic write first clears what an earlier, killed writer of the same file left, and only that.
TEST(RemoveStalePendingFiles, AnAtomicWriteClearsTheLeftoversOfItsOwnFile) {
    test::TempTree tree;
    // Both naming forms of a Kelvane.tmp leftover are removed; leftovers of Kelvane.ini and of
    // Kelvane.tmp.bak belong to other files and stay.
    const QStringList ofThisFile = {u".Kelvane.tmp.kelvane-Ab12Cd"_s, u".Kelvane.tmp.kelvane-9999999-1-Ab12Cd"_s};
    const QStringList ofOthers = {u".Kelvane.ini.kelvane-Ab12Cd"_s, u".Kelvane.tmp.bak.kelvane-Ab12Cd"_s};
    for (const QString& name : ofThisFile + ofOthers) tree.Write(name, "left");
    FileSystem::WriteFileAtomically(tree.Path(u"Kelvane.tmp"_s), "copy");
    QStringList expected = ofOthers;
    expected << u"Kelvane.tmp"_s;
    expected.sort();
    EXPECT_EQ(tree.Entries(), expected);
}

// Names are bytes: every byte that is not UTF-8 survives the way into a QString and back, UTF-8 reads as text, and
// only a name that is text all through counts as one Qt's own file classes can name.
TEST(FileNames, DecodeAndEncodeKeepEveryByte) {
    // The list mixes names that are valid UTF-8 with ones that are not; isValidUtf8 sorts them, so
    // no case needs a label.
    const QByteArray names[] = {
        "plain",
        "gr\xc3\xb6\xc3\x9f"
        "e",
        "inst_\xff",
        "\xc3",
        "\xc3\x28",
        "\xed\xa0\x80",
        "\xf0\x9f\x98\x80",
        "\xf4\x90\x80\x80",
        "\xc0\xaf",
        "a\x80z\xfe",
        "\xe2\x82",
        "\xef\xbf\xbd",
    };
    for (const QByteArray& name : names) {
        const QString decoded = FileSystem::DecodeName(name);
        // Whatever the bytes, decoding and then encoding must give back exactly the original name.
        EXPECT_EQ(FileSystem::EncodeName(decoded), name) << name.toHex().constData();
        // IsTextName holds exactly for names that are valid UTF-8.
        EXPECT_EQ(FileSystem::IsTextName(decoded), name.isValidUtf8()) << name.toHex().constData();
        if (name.isValidUtf8()) {
            // Valid UTF-8 decodes just as Qt decodes it.
            EXPECT_EQ(decoded, QString::fromUtf8(name));
        }
    }
    // Here the undecodable byte 0xff is kept as the single code unit U+DCFF.
    EXPECT_EQ(FileSystem::DecodeName("inst_\xff"), u"inst_\xdcff"_s);
    // A real U+FFFD and a slash are ordinary text and are accepted.
    EXPECT_NO_THROW(FileSystem::RequireTextName(u"gr\u00f6\u00dfe/\ufffd"_s));
    EXPECT_THROW(FileSystem::RequireTextName(FileSystem::DecodeName("inst_\xff")), Error);
}

// Qt's own file classes would turn such a name into another one: nothing is written or made under it.
TEST(FileNames, NothingIsWrittenOrMadeUnderANameThatIsNotText) {
    test::TempTree tree;
    const QString file = FileSystem::DecodeName(QFile::encodeName(tree.Root()) + "/file_\xff");
    // Writing under a name with an undecodable byte throws instead of writing under another name.
    EXPECT_THROW(FileSystem::WriteFileAtomically(file, "x"), Error);
    const QString directory = FileSystem::DecodeName(QFile::encodeName(tree.Root()) + "/dir_\xff/sub");
    EXPECT_FALSE(FileSystem::CreateDirectoryPath(directory));
    // errno is cleared first, so EILSEQ can only have come from CreatePrivateDirectoryPath.
    errno = 0;
    EXPECT_FALSE(UserDirectories::CreatePrivateDirectoryPath(directory));
    EXPECT_EQ(errno, EILSEQ);
    // Read with readdir: QDir leaves out names that are not UTF-8.
    std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(QFile::encodeName(tree.Root()).constData()), &::closedir);
    ASSERT_TRUE(entries);
    // Names starting with '.' are skipped, which leaves out "." and ".." as well as hidden
    // temporaries; a count of 0 means no visible file or directory was made.
    int count = 0;
    while (const dirent* entry = ::readdir(entries.get())) count += entry->d_name[0] != '.';
    EXPECT_EQ(count, 0);
}

TEST(SpoolFile, HoldsDataWithoutAName) {
    test::TempTree tree;
    // The spool file has no entry in the tree, yet takes writes through its descriptor, and Size
    // reports the seven bytes written.
    FileSystem::SpoolFile spool = FileSystem::SpoolFile::Create(tree.Root());
    ASSERT_EQ(::write(spool.Descriptor(), "spooled", 7), 7);
    EXPECT_EQ(spool.Size(), 7);
    EXPECT_TRUE(tree.Entries().isEmpty());
    // A directory that cannot take it falls back to the system's temporary directory.
    FileSystem::SpoolFile elsewhere = FileSystem::SpoolFile::Create(tree.Path(u"no/such/dir"_s));
    // The fallback spool exists and starts empty.
    EXPECT_EQ(elsewhere.Size(), 0);
}

TEST(FreeBytes, AreKnownForAPathThatDoesNotExistYet) {
    test::TempTree tree;
    // FreeBytes must give a positive value even though none of the path's components exist yet.
    const auto free = FileSystem::FreeBytes(tree.Path(u"not/yet/made"_s));
    ASSERT_TRUE(free.has_value());
    EXPECT_GT(*free, 0);
    // Two paths that do not exist yet, both below the tree, count as lying on one file system.
    EXPECT_TRUE(FileSystem::OnSameFileSystem(tree.Path(u"a"_s), tree.Path(u"b/c"_s)));
}

}  // namespace
}  // namespace kelvane
