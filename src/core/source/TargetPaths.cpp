/*
 * Rules for where a manifest row's relative path lands in the target directory. IsSafeRelativePath
 * and IsRecordPath decide which paths may be used, and InstallDestination applies them before
 * LocalPath joins the path onto the target.
 */
#include "core/source/TargetPaths.h"

#include "base/Error.h"

namespace kelvane {

QString LocalPath(const QString& targetDirectory, const QString& relativePath) {
    QString path = targetDirectory;
    // Example: "/opt/c" and "a/b" give "/opt/c/a/b", and "/opt/c/" is not given a second
    // separator.
    if (!path.endsWith(u'/')) path += u'/';
    return path + relativePath;
}

bool IsRecordPath(const QString& relativePath) {
    const qsizetype slash = relativePath.indexOf(u'/');
    // Only the first part counts: ".KELVANE/x" matches, while ".kelvanex" and "a/.kelvane" do not.
    const QStringView first = QStringView(relativePath).first(slash < 0 ? relativePath.size() : slash);
    return first.compare(QLatin1String(kRecordDirectoryName), Qt::CaseInsensitive) == 0;
}

// Looked at for every row of every comparison: the parts are views, nothing is copied.
bool IsSafeRelativePath(const QString& relativePath) {
    if (relativePath.isEmpty() || relativePath.startsWith(u'/') || IsRecordPath(relativePath)) return false;
    for (const QStringView part : QStringView(relativePath).tokenize(u'/')) {
        // Any "." or ".." part refuses the whole path, so "a/../b" is rejected even though it
        // would stay inside.
        if (part == u"." || part == u".." || part.contains(QChar(u'\0'))) return false;
    }
    return true;
}

QString InstallDestination(const QString& targetDirectory, const QString& relativePath) {
    if (targetDirectory.isEmpty())
        throw Error(
            QStringLiteral("Es ist kein Ziel-Verzeichnis angegeben. Bitte das Verzeichnis der "
                           "Client-Installation unter \u201eZiel-Verzeichnis:\u201c eintragen."));
    // Tested before IsSafeRelativePath, which also rejects record paths, so the message naming the
    // record directory is the one shown.
    if (IsRecordPath(relativePath))
        throw SourceError(
            QStringLiteral("Der Dateipfad \u201e%1\u201c zielt auf das Verzeichnis \u201e%2\u201c, in dem "
                           "Kelvane das Protokoll und die Sicherungen der Installation führt. Es wurde nichts "
                           "installiert.")
                .arg(relativePath, QLatin1String(kRecordDirectoryName)));
    if (!IsSafeRelativePath(relativePath))
        throw SourceError(QStringLiteral("Der Dateipfad \u201e%1\u201c liegt nicht innerhalb des Ziel-Verzeichnisses "
                                         "(absolute Pfade und die Teile \u201e.\u201c und \u201e..\u201c sind nicht "
                                         "erlaubt). Es wurde nichts installiert.")
                              .arg(relativePath));
    return LocalPath(targetDirectory, relativePath);
}

}  // namespace kelvane
