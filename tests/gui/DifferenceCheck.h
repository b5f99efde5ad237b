#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "guisupport/GuiFixture.h"

namespace kelvane::test {

inline const QString kVersionDir = QStringLiteral("4711");
inline const QString kEmptyDigest = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");

inline QString Md5Text(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// What a difference window showed once its comparison had run.
struct ShownList {
    QPointer<TForm2> window;
    QStringList groups;       // headers in list order
    QList<int> groupSizes;    // rows per group
    QList<QStringList> rows;  // caption and seven sub-items per row, in list order
    QList<bool> marks;
};

// Both update sources list one version directory; the main window has source 1 ("ab 3.0.11"), that version and
// the platform win32 chosen, and its directory field names the temporary installation.
class DifferenceCheck : public GuiFixture {
protected:
    void SetUp() override {
        GuiFixture::SetUp();
        WriteSettings();
        for (int source : {0, 1})
            Server().Serve(BasePath(source), TestHttpServer::Response{.body = "<a href=\"4711/\">4711/</a>"});
        CreateMainWindow();
        Main().Edit1->setText(InstallDir());
        ChooseSource(1);
        ChooseVersion(0);
        Server().ClearRequests();
    }

    static QString ManifestPath(int source = 1, const QString& platform = QStringLiteral("win32")) {
        return BasePath(source) + kVersionDir + QStringLiteral("/client_") + platform + QStringLiteral(".ini");
    }

    void ServeManifest(const QByteArray& body, int source = 1, const QString& platform = QStringLiteral("win32")) {
        Server().Serve(ManifestPath(source, platform),
                       TestHttpServer::Response{.contentType = "text/plain; charset=utf-8", .body = body});
    }

    // Presses "Differenz prüfen"; whileShown (if given) runs while the window is shown and compared. Gives an
    // empty window pointer when no window was shown.
    ShownList Check(const std::function<void(TForm2&)>& whileShown = {}) {
        ShownList shown;
        CheckDifference([&](TForm2& window) {
            shown.window = &window;
            for (int g = 0; g < window.ListView1->topLevelItemCount(); ++g) {
                shown.groups << window.ListView1->topLevelItem(g)->text(kColumnFile);
                shown.groupSizes << window.ListView1->topLevelItem(g)->childCount();
            }
            shown.rows = RowTexts(window);
            shown.marks = RowMarks(window);
            if (whileShown) whileShown(window);
        });
        return shown;
    }

    QByteArray Copy() { return Exe().Read(QStringLiteral("Kelvane.tmp")); }

    QStringList RequestedPaths() {
        QStringList paths;
        for (const auto& request : Server().Requests()) paths << QString::fromUtf8(request.path);
        return paths;
    }
};

}  // namespace kelvane::test
