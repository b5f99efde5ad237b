// What kelvane-cli prints for people and for scripts: fields from outside can neither steer the terminal nor break
// a line, and --json says the same as the tab-separated lines.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "CliFixture.h"

namespace kelvane::test {
namespace {

const QString kVersion = QStringLiteral("1234");

// True when text holds a character a terminal acts on, or one that a reader splitting lines would split at, other
// than the line breaks and tabs that are the output's own.
bool HoldsControlCharacter(const QString& text, bool tabsAllowed) {
    return std::any_of(text.begin(), text.end(), [tabsAllowed](QChar c) {
        if (c == u'\n') return false;
        if (c == u'\t') return !tabsAllowed;
        return c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f) || c == QChar(0x2028) ||
               c == QChar(0x2029);
    });
}

QJsonObject ParseDocument(const QString& text) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << "\n" << text.toStdString();
    return document.object();
}

class CliOutput : public CliFixture {
protected:
    void SetUp() override {
        CliFixture::SetUp();
        WriteSettings(QStringLiteral("Client=%1\r\n").arg(InstallDir()));
    }

    CliRun Diff(const QStringList& extra = {}) {
        return Cli(QStringList{QStringLiteral("diff"), QStringLiteral("-s"), QStringLiteral("1"), QStringLiteral("-v"),
                               kVersion} +
                   extra);
    }

    void ServeManifest(const QByteArray& manifest) {
        Server().Serve(BasePath(1) + kVersion + QStringLiteral("/client_win32.ini"),
                       TestHttpServer::Response{.contentType = "text/plain; charset=utf-8", .body = manifest});
    }
};

// A hostile manifest puts ESC, BEL, TAB, DEL, a C1 "next line", a Unicode line separator and backslashes into its
// names and fields: every row is still exactly one line of exactly ten fields, and the characters show escaped.
TEST_F(CliOutput, ControlCharactersInTheManifestAreEscaped) {
    Install().Write(QStringLiteral("plain.txt"), "abc");
    ServeManifest(
        "[common_client]\n"
        "img\x1b[2J.gz=\x07md5::12::t\tmd5::3::evil\x1b]0;owned\x07name\xc2\x85x\xe2\x80\xa8y.txt\n"
        "dir\\plain.gz=m::1::900150983cd24fb0d6963f7d28e17f72::3::plain.txt\n"
        "back.gz=m::1\x7f::m::1::back\\slash.txt\n");

    const CliRun run = Diff();
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(HoldsControlCharacter(run.out, true));
    const QStringList lines = run.OutLines();
    ASSERT_EQ(lines.size(), 3) << run.out.toStdString();
    for (const QString& line : lines) EXPECT_EQ(line.split(u'\t').size(), 10) << line.toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("x\tcommon_client\tevil\\x1b]0;owned\\x07name\\x85x\\u2028y.txt\t\t\t3\t"
                                       "t\\tmd5\t12\t\\x07md5\timg\\x1b[2J.gz"));
    EXPECT_EQ(lines[1], QStringLiteral("-\tcommon_client\tplain.txt\t3\t900150983cd24fb0d6963f7d28e17f72\t3\t"
                                       "900150983cd24fb0d6963f7d28e17f72\t1\tm\tdir/plain.gz"));
    EXPECT_EQ(lines[2], QStringLiteral("x\tcommon_client\tback\\\\slash.txt\t\t\t1\tm\t1\\x7f\tm\tback.gz"));
}

// Characters that stay as they are reach the terminal exactly, whatever surrounds them: a byte-order mark at the
// start of a field, a character beyond the BMP, letters beside escapes. A mark that starts a manifest line is not
// part of the key, as in every line of an INI file.
TEST_F(CliOutput, PrintableCharactersStayExactlyAsTheyAre) {
    ServeManifest(
        "[common_client]\n"
        "\xEF\xBB\xBFimg.gz=\xEF\xBB\xBFm::\xF0\x9F\x98\x80::t\xE2\x80\xA9::7::\xC3\xA4\\x\xC2\x85y.txt\n");

    const CliRun run = Diff();
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_EQ(run.OutLines(), QStringList{QStringLiteral("x\tcommon_client\t\u00e4\\\\x\\x85y.txt\t\t\t7\tt\\u2029\t"
                                                         "\U0001F600\t\ufeffm\timg.gz")});
}

// Plain ASCII is copied as it is up to the first character that is not; what follows it is encoded and escaped as
// anywhere else in a field.
TEST_F(CliOutput, WhatFollowsPlainTextInAFieldIsEncodedAndEscapedAlike) {
    ServeManifest(
        "[common_client]\n"
        "a.gz=ab\xF0\x9F\x98\x80" "c::7::m\\::1::d\xC3\xA4\x1b.txt\n");

    const CliRun run = Diff();
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_EQ(run.OutLines(), QStringList{QStringLiteral("x\tcommon_client\td\u00e4\\x1b.txt\t\t\t1\tm\\\\\t7\t"
                                                         "ab\U0001F600c\ta.gz")});
}

// Wherever in a field a character stands that is not plain ASCII or must be escaped (eight characters are looked at
// a step), the field is the same: the plain characters before and after it as they are, the character escaped or
// encoded.
TEST_F(CliOutput, ACharacterToEscapeOrEncodeIsFoundAnywhereInAField) {
    const struct {
        QByteArray raw;
        QByteArray shown;
    } kinds[] = {{"\x1b", "\\x1b"},           {"\\", "\\\\"},       {"\xc3\xa4", "\xc3\xa4"}, {"\x7f", "\\x7f"},
                 {"\xe2\x80\xa8", "\\u2028"}, {"\xc2\x85", "\\x85"}};
    const QByteArray plain = "abcdefghijklmnopq";  // two steps of eight and one more
    QByteArray manifest = "[common_client]\n";
    QStringList expected;
    int row = 0;
    for (const auto& kind : kinds) {
        for (qsizetype at = 0; at < plain.size(); ++at, ++row) {
            const QByteArray field = plain.first(at) + kind.raw + plain.sliced(at + 1);
            const QByteArray name = "r" + QByteArray::number(row);
            manifest += name + ".gz=" + field + "::7::m::1::" + name + ".txt\n";
            expected << QString::fromUtf8("x\tcommon_client\t" + name + ".txt\t\t\t1\tm\t7\t" + plain.first(at) +
                                          kind.shown + plain.sliced(at + 1) + "\t" + name + ".gz");
        }
    }
    ServeManifest(manifest);

    const CliRun run = Diff();
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_EQ(run.OutLines(), expected);
}

// Names from Versions.ini and file names given to hash are escaped the same way.
TEST_F(CliOutput, VersionNamesAndHashedPathsAreEscaped) {
    Exe().Write(QStringLiteral("Versions.ini"), "[Versions]\r\n7=seven\x1b[31m\tred\r\n");
    Server().Serve(BasePath(1), TestHttpServer::Response{.body = "<a href=\"7/\">7</a>"});
    const CliRun versions = Cli({QStringLiteral("versions"), QStringLiteral("-s"), QStringLiteral("1")});
    EXPECT_EQ(versions.exitCode, 0) << versions.err.toStdString();
    EXPECT_EQ(versions.out, "7\tseven\\x1b[31m\\tred\n");

    const QString odd = Install().Write(QStringLiteral("two\nlines\x1b.txt"), "abc");
    const CliRun hash = Cli({QStringLiteral("hash"), odd});
    EXPECT_EQ(hash.exitCode, 0);
    EXPECT_EQ(hash.out,
              QStringLiteral("3\t900150983cd24fb0d6963f7d28e17f72\t%1/two\\nlines\\x1b.txt\n").arg(InstallDir()));
}

// Error messages go through the same filter: a hostile path in a refusal reaches standard error escaped.
TEST_F(CliOutput, ControlCharactersInMessagesAreEscaped) {
    ServeManifest("[common_client]\ne.gz=m::1::m::1::../\x1b]2;x\x07.txt\n");
    const CliRun run =
        Cli({QStringLiteral("install"), QStringLiteral("-s"), QStringLiteral("1"), QStringLiteral("-v"), kVersion});
    EXPECT_EQ(run.exitCode, 3);  // a manifest row
    EXPECT_FALSE(HoldsControlCharacter(run.err, false)) << run.err.toStdString();
    EXPECT_TRUE(run.err.startsWith(QStringLiteral("kelvane-cli: Datei \u201e../\\x1b]2;x\\x07.txt\u201c")))
        << run.err.toStdString();
    EXPECT_EQ(run.err.count(u'\n'), 1);
}

// --json says what the lines say: the same rows in the same order with the same texts, plus numbers for sizes
// that are integer text.
TEST_F(CliOutput, DiffJsonAgreesWithTheLinesRowForRow) {
    Install().Write(QStringLiteral("same.txt"), "same");
    Install().Write(QStringLiteral("other.txt"), "other");
    const QList<SourceFile> files{
        {QStringLiteral("common_client"), QStringLiteral("same.gz"), QStringLiteral("same.txt"), "same"},
        {QStringLiteral("common_client"), QStringLiteral("other.gz"), QStringLiteral("other.txt"), "new other"},
        {QStringLiteral("bin_win32"), QStringLiteral("new.gz"), QStringLiteral("new\tdir/new.txt"), "new"},
    };
    QByteArray manifest = ServeVersion(kVersion, QStringLiteral("win32"), files);
    manifest += "odd.gz=m::$10::m::007::odd\x1b.txt\r\n";
    ServeManifest(manifest);

    const CliRun lines = Diff();
    const CliRun json = Diff({QStringLiteral("--json")});
    EXPECT_EQ(lines.exitCode, 1);
    EXPECT_EQ(json.exitCode, 1);
    EXPECT_EQ(json.err, "");
    EXPECT_FALSE(HoldsControlCharacter(json.out, false));

    const QJsonObject document = ParseDocument(json.out);
    EXPECT_EQ(document[QStringLiteral("version")].toString(), kVersion);
    EXPECT_EQ(document[QStringLiteral("platform")].toString(), QStringLiteral("win32"));
    EXPECT_EQ(document[QStringLiteral("target")].toString(), InstallDir());
    const QJsonArray rows = document[QStringLiteral("rows")].toArray();
    const QStringList printed = lines.OutLines();
    ASSERT_EQ(rows.size(), printed.size());
    ASSERT_EQ(rows.size(), 4);
    const QStringList names{
        QStringLiteral("section"),       QStringLiteral("file"),           QStringLiteral("localSizeText"),
        QStringLiteral("localMd5"),      QStringLiteral("targetSizeText"), QStringLiteral("targetMd5"),
        QStringLiteral("imageSizeText"), QStringLiteral("imageMd5"),       QStringLiteral("imagePath")};
    for (qsizetype i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const QJsonObject row = rows[i].toObject();
        QStringList fields{row[QStringLiteral("checked")].toBool() ? QStringLiteral("x") : QStringLiteral("-")};
        for (const QString& name : names) {
            // The lines escape what the JSON keeps as it is.
            const QString text = row[name].toString();
            fields << QString(text)
                          .replace(u'\\', QStringLiteral("\\\\"))
                          .replace(u'\t', QStringLiteral("\\t"))
                          .replace(QChar(0x1b), QStringLiteral("\\x1b"));
        }
        EXPECT_EQ(fields.join(u'\t'), printed[i]);
        for (const QString& size :
             {QStringLiteral("localSize"), QStringLiteral("targetSize"), QStringLiteral("imageSize")}) {
            const QString text = row[size + QStringLiteral("Text")].toString();
            if (text.isEmpty()) {
                EXPECT_TRUE(row[size].isNull()) << size.toStdString();
            } else if (text != QLatin1String("$10")) {
                EXPECT_EQ(row[size].toInteger(), text.toLongLong()) << size.toStdString();
            }
        }
        EXPECT_EQ(row[QStringLiteral("exists")].toBool(), !row[QStringLiteral("localSizeText")].toString().isEmpty());
    }
    // Integer text is read as the install reads "LZMA-Größe": hexadecimal and leading zeros included.
    EXPECT_EQ(rows[3].toObject()[QStringLiteral("imageSize")].toInteger(), 16);
    EXPECT_EQ(rows[3].toObject()[QStringLiteral("targetSize")].toInteger(), 7);
    EXPECT_EQ(rows[3].toObject()[QStringLiteral("file")].toString(), QStringLiteral("odd\x1b.txt"));
}

TEST_F(CliOutput, VersionsAndHashJsonAgreeWithTheLines) {
    Exe().Write(QStringLiteral("Versions.ini"), "[Versions]\r\n1234=3.0.13.1\r\n");
    Server().Serve(BasePath(1), TestHttpServer::Response{.body = "<a href=\"1234/\">x</a><a href=\"0099/\">y</a>"});
    const QStringList versions{QStringLiteral("versions"), QStringLiteral("--source"), QStringLiteral("1")};
    const CliRun lines = Cli(versions);
    const CliRun json = Cli(versions + QStringList{QStringLiteral("--json")});
    ASSERT_EQ(json.exitCode, 0) << json.err.toStdString();
    const QJsonObject document = ParseDocument(json.out);
    EXPECT_EQ(document[QStringLiteral("url")].toString(), Server().Url(BasePath(1)));
    QStringList fromJson;
    for (const QJsonValue& entry : document[QStringLiteral("versions")].toArray())
        fromJson << entry[QStringLiteral("directory")].toString() + u'\t' + entry[QStringLiteral("name")].toString();
    EXPECT_EQ(fromJson, lines.OutLines());
    EXPECT_EQ(document[QStringLiteral("versions")][1][QStringLiteral("number")].toInteger(), 99);

    const QString present = Install().Write(QStringLiteral("a.txt"), "abc");
    const QString missing = Install().Path(QStringLiteral("missing.txt"));
    const CliRun hashLines = Cli({QStringLiteral("hash"), present, missing});
    const CliRun hashJson = Cli({QStringLiteral("hash"), QStringLiteral("--json"), present, missing});
    EXPECT_EQ(hashJson.exitCode, 4);  // a file that cannot be opened
    EXPECT_EQ(hashJson.err, hashLines.err);
    const QJsonArray files = ParseDocument(hashJson.out)[QStringLiteral("files")].toArray();
    ASSERT_EQ(files.size(), 2);
    const QJsonObject first = files[0].toObject();
    EXPECT_EQ(QStringLiteral("%1\t%2\t%3")
                  .arg(first[QStringLiteral("size")].toInteger())
                  .arg(first[QStringLiteral("md5")].toString(), first[QStringLiteral("path")].toString()),
              hashLines.OutLines().value(0));
    EXPECT_EQ(files[1].toObject()[QStringLiteral("path")].toString(), missing);
    EXPECT_TRUE(files[1].toObject()[QStringLiteral("error")].toString().contains(QStringLiteral("missing.txt")));
}

// install --json: one JSON object per line, the plan first, then each file written, then the summary.
TEST_F(CliOutput, InstallJsonPrintsOneEventPerLine) {
    const QList<SourceFile> files{
        {QStringLiteral("common_client"), QStringLiteral("a.gz"), QStringLiteral("a.txt"), "new a"},
        {QStringLiteral("bin_win32"), QStringLiteral("b.gz"), QStringLiteral("sub/b.txt"), "new b"},
        {QStringLiteral("bin_win32"), QStringLiteral("c.gz"), QStringLiteral("c.txt"), "new c"},
    };
    ServeVersion(kVersion, QStringLiteral("win32"), files);
    const QStringList install{
        QStringLiteral("install"), QStringLiteral("-s"), QStringLiteral("1"),     QStringLiteral("-v"), kVersion,
        QStringLiteral("-j"),      QStringLiteral("2"),  QStringLiteral("--json")};

    const auto events = [](const CliRun& run) {
        QList<QJsonObject> parsed;
        for (const QString& line : run.OutLines()) parsed << ParseDocument(line);
        return parsed;
    };
    const QList<QJsonObject> done = events(Cli(install));
    ASSERT_EQ(done.size(), 5);
    EXPECT_EQ(done[0][QStringLiteral("event")].toString(), QStringLiteral("plan"));
    EXPECT_EQ(done[0][QStringLiteral("count")].toInt(), 3);
    const QJsonArray planned = done[0][QStringLiteral("rows")].toArray();
    ASSERT_EQ(planned.size(), 3);
    qint64 total = 0;
    for (qsizetype i = 0; i < 3; ++i) {
        EXPECT_EQ(planned[i][QStringLiteral("file")].toString(), files[i].installedPath);
        EXPECT_EQ(planned[i][QStringLiteral("url")].toString(), Server().Url(ImagePath(kVersion, files[i])));
        total += planned[i][QStringLiteral("imageSize")].toInteger();
        EXPECT_EQ(done[1 + i][QStringLiteral("event")].toString(), QStringLiteral("file"));
        EXPECT_EQ(done[1 + i][QStringLiteral("index")].toInt(), i);
        EXPECT_EQ(done[1 + i][QStringLiteral("file")].toString(), files[i].installedPath);
        EXPECT_EQ(done[1 + i][QStringLiteral("received")].toInteger(), GzipImage(files[i].content).size());
    }
    EXPECT_EQ(done[0][QStringLiteral("bytes")].toInteger(), total);
    EXPECT_EQ(done[4][QStringLiteral("event")].toString(), QStringLiteral("summary"));
    EXPECT_TRUE(done[4][QStringLiteral("ok")].toBool());
    EXPECT_EQ(done[4][QStringLiteral("installed")].toInt(), 3);
    EXPECT_EQ(done[4][QStringLiteral("received")].toInteger(), total);
    EXPECT_EQ(done[4][QStringLiteral("fromCache")].toInteger(), 0);

    // A damaged third image: the two before it are written and reported, then the summary carries the error.
    // (Without the image cache, which holds the good image since the first run.)
    for (const SourceFile& file : files) Install().Write(file.installedPath, "old");
    Server().Serve(ImagePath(kVersion, files[2]), TestHttpServer::Response{.body = "not gzip"});
    const CliRun failedRun = Cli(install + QStringList{QStringLiteral("--no-cache")});
    EXPECT_EQ(failedRun.exitCode, 5);  // the content
    const QList<QJsonObject> failed = events(failedRun);
    ASSERT_EQ(failed.size(), 4);
    EXPECT_EQ(failed[2][QStringLiteral("file")].toString(), QStringLiteral("sub/b.txt"));
    EXPECT_FALSE(failed[3][QStringLiteral("ok")].toBool());
    EXPECT_EQ(failed[3][QStringLiteral("installed")].toInt(), 2);
    EXPECT_EQ(QStringLiteral("kelvane-cli: ") + failed[3][QStringLiteral("error")].toString() + u'\n', failedRun.err);

    // A failure before the plan still ends the events with a summary.
    const CliRun refused = Cli(install + QStringList{QStringLiteral("--target"), QString()});
    const QList<QJsonObject> early = events(refused);
    ASSERT_EQ(early.size(), 1);
    EXPECT_EQ(early[0][QStringLiteral("event")].toString(), QStringLiteral("summary"));
    EXPECT_EQ(early[0][QStringLiteral("installed")].toInt(), 0);
}

}  // namespace
}  // namespace kelvane::test
