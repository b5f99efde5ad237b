#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

namespace kelvane {

class DigestCache;

// Going back by version leaves the files a newer install created and the older version does not list. Those that
// an install of Kelvane created (by the target's history), that the history says are still in place and that are
// unchanged since (size and MD5) may go again; a file Kelvane did not create (a save, a setting of the user) is
// never one of them.
struct ExtraFile {
    QString path;     // relative to the target, "/" between parts
    QString version;  // the version directory of the install that last wrote it
};

// The files of target that an install in effect created, that are unchanged since it was last written by one and
// that listed (the installed paths of the chosen version's manifest) does not name; in path order.
std::vector<ExtraFile> FindExtraFiles(const QString& target, const QStringList& listed, DigestCache* cache);

// „3 Dateien stammen aus Version 3.0.13 und gehören nicht zu 3.0.10" (versions by versionName when given; several
// versions: „2 Dateien stammen aus Version 3.0.13, 1 Datei aus Version 3.0.12, und gehören nicht zu …").
QString ExtraFilesText(const std::vector<ExtraFile>& files, const QString& chosenVersion,
                       const std::function<QString(const QString&)>& versionName = {});

// Removes the files as one journalled change with the target's lock held, recorded in the history as kind
// "remove" with the chosen version and platform; with undoKeep > 0 each file is kept in the backups, so that undo
// brings them back. Each file is checked again under the lock: one changed or gone meanwhile is left alone.
// Returns how many were removed.
int RemoveExtraFiles(const QString& target, const std::vector<ExtraFile>& files, const QString& chosenVersion,
                     const QString& platform, int undoKeep, DigestCache* cache);

}  // namespace kelvane
