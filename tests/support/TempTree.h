#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <csignal>
#include <sys/resource.h>
#include <sys/types.h>

namespace kelvane::test {

// A real temporary directory that tests fill and inspect by relative path; removed with everything in it.
class TempTree {
public:
    TempTree();  // throws when no temporary directory can be made

    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    QString Root() const { return dir_.path(); }
    QString Path(const QString& relative) const;
    // Writes the file (creating missing directories) and returns its full path.
    QString Write(const QString& relative, const QByteArray& bytes) const;
    QByteArray Read(const QString& relative) const;
    // The names in a directory of the tree, hidden ones included, sorted; at the root without the record directory
    // an install keeps there (.kelvane), which tests of the installed files look past.
    QStringList Entries(const QString& relativeDir = QString()) const;
    // The permission bits of a file of the tree.
    mode_t Mode(const QString& relative) const;

private:
    QTemporaryDir dir_;
};

// Limits the size of files this process writes, so that a write fails part-way through with "File too large"
// on a real file system, even for root. SIGXFSZ is ignored meanwhile so the write reports the error instead of
// ending the process. Restores both on destruction.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();

    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    struct sigaction previousAction_ {};
};

// Sets the process's umask and restores the previous one on destruction.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask);
    ~ScopedUmask();

    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

}  // namespace kelvane::test
