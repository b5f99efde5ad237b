#pragma once

#include <QByteArray>
#include <QString>

namespace kelvane::test {

// Small helpers for tests that work in real temporary directories.
void WriteFile(const QString& path, const QByteArray& bytes);  // creates missing directories
QByteArray ReadFile(const QString& path);                        // throws when the file is missing

}  // namespace kelvane::test
