#pragma once

// The windows' install as a user makes it, for the benches built with the windows (this header needs kelvane_app).
#include <QStringList>
#include <QTimer>
#include <cstdio>
#include <functional>

#include "Application.h"
#include "Unit1.h"
#include "Unit2.h"

namespace kelvane::bench {

// Runs in a child process of its own: the real windows on the offscreen platform, with the Kelvane.ini of
// directory; every step through the windows' own handlers: the source chosen, the version chosen, "Differenz
// prüfen", then "Installieren" until the download window has closed. started runs just before "Installieren" is
// clicked, ended once the download window has closed. Returns the child's exit code: 0 when the install ran and no
// message was shown (messages go to standard error).
inline int InstallThroughTheWindows(const char* programName, const QString& directory, int source,
                                    const QString& version, const std::function<void()>& started = {},
                                    const std::function<void()>& ended = {}) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    QByteArray name(programName);
    char* argv[] = {name.data(), nullptr};
    Application application(argc, argv);
    QStringList messages;
    Application::SetPresenter([&messages](const QString& message) { messages << message; });

    TForm1 main(directory);
    Form1 = &main;
    main.ComboBox1->setCurrentIndex(source);
    Application::RunHandler([&main] { main.ComboBox1Change(); });
    main.ComboBox4->setCurrentIndex(main.VersionDirs.indexOf(version));

    bool installed = false;
    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!Form2 || !Form2->isVisible() || Form2->Timer1->isActive()) return;
        poll.stop();
        if (started) started();
        Form2->Button1->click();  // returns once the download window has closed
        if (ended) ended();
        installed = true;
        Form2->reject();
    });
    poll.start();
    main.Button3->click();
    for (const QString& message : messages) std::fprintf(stderr, "%s\n", message.toUtf8().constData());
    return installed && messages.isEmpty() ? 0 : 1;
}

}  // namespace kelvane::bench
