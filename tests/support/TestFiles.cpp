/*
 * File helpers for tests that throw std::runtime_error on failure instead of returning a status.
 */
#include "support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace kelvane::test {

void WriteFile(const QString& path, const QByteArray& bytes) {
    // Makes the parent directories first; if that fails, the open below fails and throws.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A short write counts as a failure too.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write test file " + path.toStdString());
}

QByteArray ReadFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read test file " + path.toStdString());
    return file.readAll();
}

}  // namespace kelvane::test
