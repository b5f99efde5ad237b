/*
 * Runs a private copy of kelvane-cli as a child process and snapshots the files it leaves, and
 * builds a scripted source version for TestHttpServer. ServeSourceVersion walks the SourceFile
 * list once: it derives each manifest entry through ManifestValue, registers each gzip image at
 * SourceImagePath, then registers the finished manifest. ReadTree and TreeDirectories skip the
 * paths IsRecordPath accepts, so before and after snapshots of an installation compare by value.
 */
#include "CliTestSupport.h"

#include <sys/stat.h>
#include <zlib.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <stdexcept>

#include "core/install/InstallSteps.h"
#include "support/TestHttpServer.h"

namespace kelvane::test {

QStringList CliRun::OutLines() const {
    QStringList lines = out.split(u'\n');
    // Only one trailing empty piece is dropped. "a\nb\n" gives two lines, "" gives none, and
    // "a\n\n" gives "a" and "".
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

QString CopyCliInto(const QString& directory) {
    const QString copy = QDir(directory).filePath(QStringLiteral("kelvane-cli"));
    // QFile::copy refuses to overwrite, so a copy left from an earlier run is removed first.
    QFile::remove(copy);
    if (!QFile::copy(QStringLiteral(KELVANE_CLI_EXECUTABLE), copy))
        throw std::runtime_error("cannot copy " KELVANE_CLI_EXECUTABLE);
    // Adds owner read and execute to whatever the copy received, so the copy can be started.
    QFile::setPermissions(copy, QFile::permissions(copy) | QFile::ExeOwner | QFile::ReadOwner);
    return copy;
}

CliRun RunCli(const QString& executable, const QStringList& arguments, const std::function<void()>& childSetup,
              const QString& workingDirectory) {
    QProcess process;
    // Qt runs the modifier in the child after fork and before exec.
    if (childSetup) process.setChildProcessModifier(childSetup);
    if (!workingDirectory.isEmpty()) process.setWorkingDirectory(workingDirectory);
    process.start(executable, arguments);
    CliRun run;
    // On a failed start, out stays empty, exitCode stays -1, and err holds Qt's reason.
    if (!process.waitForStarted(10'000)) {
        run.err = process.errorString();
        return run;
    }
    // Standard input reaches end of file at once, so a read of stdin cannot wait for the test.
    process.closeWriteChannel();
    // After two minutes the child is killed. Its exit status is then a crash, so exitCode stays
    // -1.
    if (!process.waitForFinished(120'000)) {
        process.kill();
        process.waitForFinished();
    }
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    if (process.exitStatus() == QProcess::NormalExit) run.exitCode = process.exitCode();
    return run;
}

std::map<QString, TreeFile> ReadTree(const QString& root) {
    std::map<QString, TreeFile> tree;
    const QDir base(root);
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (IsRecordPath(base.relativeFilePath(path))) continue;  // the installation's own records
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
        // st_mode & 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the
        // file type.
        struct stat info {};
        ::stat(QFile::encodeName(path).constData(), &info);
        tree[base.relativeFilePath(path)] = TreeFile{file.readAll(), static_cast<unsigned>(info.st_mode & 07777)};
    }
    return tree;
}

QStringList TreeDirectories(const QString& root) {
    QStringList dirs;
    const QDir base(root);
    // QDirIterator gives no fixed order, so the list is sorted to compare against an expected
    // list.
    QDirIterator it(root, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString dir = base.relativeFilePath(it.next());
        if (!IsRecordPath(dir)) dirs << dir;
    }
    dirs.sort();
    return dirs;
}

QByteArray GzipImage(const QByteArray& content) {
    z_stream stream{};
    // 16 + MAX_WBITS makes zlib write a gzip header and trailer instead of a zlib wrapper.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflateBound plus 32 bytes of slack lets one Z_FINISH call finish the stream. If it does
    // not, the function throws rather than looping.
    QByteArray image(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(content.size()))) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.constData()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(image.data());
    stream.avail_out = static_cast<uInt>(image.size());
    const int result = deflate(&stream, Z_FINISH);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
    // The buffer was sized for the worst case and is cut to the bytes actually written.
    image.truncate(static_cast<qsizetype>(stream.total_out));
    return image;
}

QString Md5Text(const QByteArray& bytes) {
    // 32 lowercase hex digits, as toHex writes them.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

QString ManifestValue(const SourceFile& file) {
    // Same input and settings give the same bytes, so this MD5 and size match the image
    // ServeSourceVersion serves. Example: "new a" for a.txt gives "<image md5>::<image size>::<md5
    // of new a>::5::a.txt".
    const QByteArray image = GzipImage(file.content);
    return QStringLiteral("%1::%2::%3::%4::%5")
        .arg(Md5Text(image))
        .arg(image.size())
        .arg(Md5Text(file.content))
        .arg(file.content.size())
        .arg(file.installedPath);
}

QString SourceImagePath(const QString& basePath, const QString& version, const SourceFile& file) {
    // No separator is inserted after basePath, so it must end in "/". With "/s/", 1234,
    // common_client and key "d\e.gz" the result is "/s/1234/common_client/d/e.gz".
    return basePath + version + u'/' + file.section + u'/' + QString(file.key).replace(u'\\', u'/');
}

QByteArray ServeSourceVersion(TestHttpServer& server, const QString& basePath, const QString& version,
                              const QString& platform, const QList<SourceFile>& files) {
    QString manifest = QStringLiteral("[update]\r\nversion=%1\r\n").arg(version);
    QString section;
    for (const SourceFile& file : files) {
        // A header is written whenever the section differs from the previous file's. Files of one
        // section must therefore be adjacent, or the section header repeats.
        if (file.section != section) {
            section = file.section;
            manifest += QStringLiteral("[%1]\r\n").arg(section);
        }
        manifest += file.key + u'=' + ManifestValue(file) + QStringLiteral("\r\n");
        server.Serve(SourceImagePath(basePath, version, file),
                     TestHttpServer::Response{.contentType = "application/x-gzip", .body = GzipImage(file.content)});
    }
    const QByteArray text = manifest.toUtf8();
    // Example: "/s/" with 1234 and win32 serves the manifest at "/s/1234/client_win32.ini". Its
    // lines end in CRLF.
    server.Serve(basePath + version + QStringLiteral("/client_") + platform + QStringLiteral(".ini"),
                 TestHttpServer::Response{.contentType = "text/plain", .body = text});
    return text;
}

}  // namespace kelvane::test
