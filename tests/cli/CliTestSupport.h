#pragma once

#include "support/QtPrinting.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <ostream>

namespace kelvane::test {

class TestHttpServer;

// What one run of kelvane-cli left behind.
struct CliRun {
    int exitCode = -1;  // -1 when it did not end normally (crashed, killed, timed out)
    QString out;
    QString err;
    QStringList OutLines() const;  // stdout split at "\n", the empty piece after the last one dropped
};

// kelvane-cli reads Kelvane.ini and Versions.ini beside its executable, so every test runs its own copy of the
// built program from its own temporary directory. Returns the copy's path.
QString CopyCliInto(const QString& directory);

// Runs the program and waits for it (two minutes at most). childSetup, when given, runs in the child just before
// the program starts (to change its standard error or its limits).
CliRun RunCli(const QString& executable, const QStringList& arguments, const std::function<void()>& childSetup = {},
              const QString& workingDirectory = QString());

// Every regular file below root by relative path ("/" between parts), with its bytes and permission bits.
struct TreeFile {
    QByteArray bytes;
    unsigned mode = 0;
    friend bool operator==(const TreeFile&, const TreeFile&) = default;
};
std::map<QString, TreeFile> ReadTree(const QString& root);
// Every directory below root, relative, sorted.
QStringList TreeDirectories(const QString& root);

// A gzip member holding content, as an update image.
QByteArray GzipImage(const QByteArray& content);
QString Md5Text(const QByteArray& bytes);

// One file of a scripted client version: its manifest entry and the image the server hands out for it.
struct SourceFile {
    QString section;  // "common_client" or "bin_<platform>"
    QString key;      // the image path as the manifest writes it
    QString installedPath;
    QByteArray content;
};

// The manifest value of a file: image MD5, image size, content MD5, content size, installed path.
QString ManifestValue(const SourceFile& file);
// Where the server keeps a file's image: base path, version, section, key with "/" between its parts.
QString SourceImagePath(const QString& basePath, const QString& version, const SourceFile& file);
// Serves client_<platform>.ini of the version below basePath (an "[update]" section, then the files' sections in
// the order the files come) and every file's image. Returns the manifest text.
QByteArray ServeSourceVersion(TestHttpServer& server, const QString& basePath, const QString& version,
                              const QString& platform, const QList<SourceFile>& files);

}  // namespace kelvane::test

