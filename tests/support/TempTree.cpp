/*
 * Implements TempTree's path helpers over a QTemporaryDir, and two guards that change process-wide
 * state (the file size limit and the umask) for their lifetime and put it back in their
 * destructors.
 */
#include "support/TempTree.h"

#include "support/TestFiles.h"

#include "core/install/InstallSteps.h"

#include <QDir>
#include <QFile>

#include <stdexcept>
#include <sys/stat.h>

namespace kelvane::test {

TempTree::TempTree() {
    if (!dir_.isValid()) throw std::runtime_error("cannot create a temporary directory");
}

QString TempTree::Path(const QString& relative) const {
    // An empty relative path names the root itself.
    return relative.isEmpty() ? Root() : dir_.filePath(relative);
}

QString TempTree::Write(const QString& relative, const QByteArray& bytes) const {
    const QString path = Path(relative);
    WriteFile(path, bytes);
    return path;
}

QByteArray TempTree::Read(const QString& relative) const {
    return ReadFile(Path(relative));
}

QStringList TempTree::Entries(const QString& relativeDir) const {
    QStringList entries =
        QDir(Path(relativeDir))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    // Only the root listing drops the install record directory; a subdirectory of that name is
    // still listed.
    if (relativeDir.isEmpty()) entries.removeAll(QLatin1String(kRecordDirectoryName));
    return entries;
}

mode_t TempTree::Mode(const QString& relative) const {
    struct stat info {};
    if (::stat(QFile::encodeName(Path(relative)).constData(), &info) != 0)
        throw std::runtime_error("cannot stat " + relative.toStdString());
    // Keeps the permission, setuid, setgid and sticky bits; the file type bits are masked out.
    return info.st_mode & 07777;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &previous_) != 0) throw std::runtime_error("getrlimit failed");
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previousAction_);
    rlimit limited = previous_;
    // Only the soft limit changes; the hard limit stays as it was.
    limited.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) throw std::runtime_error("setrlimit failed");
}

FileSizeLimit::~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::sigaction(SIGXFSZ, &previousAction_, nullptr);
}

ScopedUmask::ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}

ScopedUmask::~ScopedUmask() {
    ::umask(previous_);
}

}  // namespace kelvane::test
